// The agent's policy commands.

import { invokeEnvelope } from '../invoke';
import type { PendingReply } from '../types/command';
import type { CommandMatchPreview, PreviewAllowedCommandMatchRequest } from '../types/agent';

/** Whether a command line would run without asking under the given rules. */
export function previewAllowedCommandMatch(req: PreviewAllowedCommandMatchRequest): PendingReply<CommandMatchPreview> {
  return invokeEnvelope('preview_allowed_command_match', { req });
}
