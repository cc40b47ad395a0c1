// The shell's event bus between the program's windows (desktop only: a browser tab has no other
// windows, and the call fails there).

import { invoke } from '../invoke';

/** Sends an event to every window of the program. */
export function emitEvent(event: string, payload: unknown): Promise<null> {
  return invoke<null>('plugin:event|emit', { event, payload });
}
