// The skill and plugin commands: the list with install state, own and imported skills, the
// security scan, and fetching a skill from GitHub.

import { invokeEnvelope } from '../invoke';
import type { PendingReply } from '../types/command';
import type {
  CreatePluginRequest,
  GithubSkillInfo,
  ImportPluginRequest,
  PluginContent,
  PluginRef,
  PluginSecurityReport,
  PluginView,
} from '../types/skills';

export function listPlugins(): PendingReply<PluginView[]> {
  return invokeEnvelope('list_plugins', {});
}

export function installPlugin(pluginId: string): PendingReply<null> {
  return invokeEnvelope('install_plugin_cmd', { pluginId });
}

export function uninstallPlugin(pluginId: string): PendingReply<null> {
  return invokeEnvelope('uninstall_plugin_cmd', { pluginId });
}

/** Writes a new skill of the user's own and installs it. */
export function createPlugin(request: CreatePluginRequest): PendingReply<PluginRef> {
  return invokeEnvelope('create_plugin_cmd', { request });
}

/** Stores an imported skill; it is installed once its security scan is confirmed. */
export function importPlugin(request: ImportPluginRequest): PendingReply<PluginRef> {
  return invokeEnvelope('import_plugin_cmd', { request });
}

export function updatePluginContent(pluginId: string, skillContent: string): PendingReply<null> {
  return invokeEnvelope('update_plugin_content_cmd', { pluginId, skillContent });
}

export function deletePlugin(pluginId: string): PendingReply<null> {
  return invokeEnvelope('delete_plugin_cmd', { pluginId });
}

export function getPluginContent(pluginId: string): PendingReply<PluginContent> {
  return invokeEnvelope('get_plugin_content_cmd', { pluginId });
}

export function scanPluginSecurity(pluginId: string): PendingReply<PluginSecurityReport> {
  return invokeEnvelope('scan_plugin_security_cmd', { pluginId });
}

export function confirmPluginSecurity(pluginId: string): PendingReply<null> {
  return invokeEnvelope('confirm_plugin_security_cmd', { pluginId });
}

export function fetchGithubSkill(url: string): PendingReply<GithubSkillInfo> {
  return invokeEnvelope('fetch_github_skill_cmd', { url });
}
