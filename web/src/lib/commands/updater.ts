// The program's update check: answered with the bare value, a failure thrown (a check that could
// not reach the update endpoint, or a desktop-only call in a browser tab).

import { invoke } from '../invoke';
import type { UpdateFound } from '../types/updater';

/** The newer release, or null when this one is the latest. */
export function checkForUpdate(): Promise<UpdateFound | null> {
  return invoke<UpdateFound | null>('plugin:updater|check', {});
}
