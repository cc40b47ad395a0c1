// The program's update check: answered with the bare value. A check that could not reach the
// update endpoint answers so (it is no failed call); a call that fails is a desktop-only call in
// a browser tab without the program.

import { invoke } from '../invoke';
import type { UpdateFound, UpdateUnknown } from '../types/updater';

/** The newer release, null when this one is the latest, or why the check could not tell. */
export function checkForUpdate(): Promise<UpdateFound | UpdateUnknown | null> {
  return invoke<UpdateFound | UpdateUnknown | null>('plugin:updater|check', {});
}
