// The agent's policy commands.

import { invokeEnvelope } from '../invoke';
import type { PendingReply } from '../types/command';
import type { CommandMatchPreview, PreviewAllowedCommandMatchRequest, SandboxResult } from '../types/agent';

/** Whether a command line would run without asking under the given rules. */
export function previewAllowedCommandMatch(req: PreviewAllowedCommandMatchRequest): PendingReply<CommandMatchPreview> {
  return invokeEnvelope('preview_allowed_command_match', { req });
}

/** Hands the result of a Python run back to the tool call waiting for it. */
export function sandboxPythonResult(execId: string, result: SandboxResult): PendingReply<null> {
  return invokeEnvelope('sandbox_python_result', { execId, result });
}
