// The settings commands: the global configuration, the model providers and the tier bindings.

import { invokeEnvelope } from '../invoke';
import type { PendingReply } from '../types/command';
import type {
  ActiveConfigView,
  AddProviderRequest,
  CheckProxyConnectivityRequest,
  GlobalConfigView,
  ProviderSummary,
  ProxyCheckResult,
  SwitchRoleRequest,
  UpdateGlobalConfigRequest,
  UpdateProviderBasicRequest,
  UpdateProviderHeadersRequest,
} from '../types/settings';

export function getGlobalConfig(): PendingReply<GlobalConfigView> {
  return invokeEnvelope('get_global_config');
}

export function updateGlobalConfig(req: UpdateGlobalConfigRequest): PendingReply<null> {
  return invokeEnvelope('update_global_config', { req });
}

export function listProviders(): PendingReply<ProviderSummary[]> {
  return invokeEnvelope('list_providers');
}

/** Answers with the new provider's id. */
export function addProvider(req: AddProviderRequest): PendingReply<string> {
  return invokeEnvelope('add_provider_cmd', { req });
}

export function updateProviderBasic(req: UpdateProviderBasicRequest): PendingReply<null> {
  return invokeEnvelope('update_provider_basic_cmd', { req });
}

export function updateProviderHeaders(req: UpdateProviderHeadersRequest): PendingReply<null> {
  return invokeEnvelope('update_provider_headers_cmd', { req });
}

export function deleteProvider(providerId: string): PendingReply<null> {
  return invokeEnvelope('delete_provider_cmd', { providerId });
}

export function addModelToProvider(providerId: string, modelId: string): PendingReply<null> {
  return invokeEnvelope('add_model_to_provider_cmd', { providerId, modelId });
}

export function updateModelCapabilities(providerId: string, modelId: string, capabilities: string[]): PendingReply<null> {
  return invokeEnvelope('update_model_capabilities_cmd', { providerId, modelId, capabilities });
}

export function deleteModelFromProvider(providerId: string, modelId: string): PendingReply<null> {
  return invokeEnvelope('delete_model_from_provider_cmd', { providerId, modelId });
}

export function getActiveConfig(): PendingReply<ActiveConfigView> {
  return invokeEnvelope('get_active_config');
}

export function switchRole(req: SwitchRoleRequest): PendingReply<null> {
  return invokeEnvelope('switch_role_cmd', { req });
}

export function checkProxyConnectivity(req: CheckProxyConnectivityRequest): PendingReply<ProxyCheckResult> {
  return invokeEnvelope('check_proxy_connectivity_cmd', { req });
}
