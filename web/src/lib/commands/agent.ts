// The agent's policy commands.

import { invokeEnvelope } from '../invoke';
import type { PendingReply } from '../types/command';
import type { CommandMatchPreview, FileAccessPolicy, PreviewAllowedCommandMatchRequest, SandboxResult } from '../types/agent';

/** Whether a command line would run without asking under the given rules. */
export function previewAllowedCommandMatch(req: PreviewAllowedCommandMatchRequest): PendingReply<CommandMatchPreview> {
  return invokeEnvelope('preview_allowed_command_match', { req });
}

/** Hands the result of a Python run back to the tool call waiting for it. */
export function sandboxPythonResult(execId: string, result: SandboxResult): PendingReply<null> {
  return invokeEnvelope('sandbox_python_result', { execId, result });
}

// ---- the directory policy; each change answers with the policy after it

export function getFileAccessPolicy(): PendingReply<FileAccessPolicy> {
  return invokeEnvelope('get_file_access_policy');
}

export function setAllowAllDirectories(enabled: boolean): PendingReply<FileAccessPolicy> {
  return invokeEnvelope('set_allow_all_directories_cmd', { enabled });
}

export type PolicyRootChange =
  | 'add_default_allowed_root_cmd'
  | 'remove_default_allowed_root_cmd'
  | 'add_protected_root_cmd'
  | 'remove_protected_root_cmd';

export function changePolicyRoot(command: PolicyRootChange, path: string): PendingReply<FileAccessPolicy> {
  return invokeEnvelope(command, { path });
}

export function clearRuntimeAllowedRoots(): PendingReply<FileAccessPolicy> {
  return invokeEnvelope('clear_runtime_allowed_roots_cmd');
}
