// Exporting a session as a notebook file.

import { invokeEnvelope } from '../invoke';
import type { PendingReply } from '../types/command';
import type { ExportZvknbReply, ExportZvknbRequest } from '../types/zvknb';

export function exportSessionZvknb(req: ExportZvknbRequest): PendingReply<ExportZvknbReply> {
  return invokeEnvelope('export_session_zvknb', { req });
}
