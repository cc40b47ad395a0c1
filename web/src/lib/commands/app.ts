// What the shell itself knows about the program (not a core command): answered with the bare
// value, and a failure arrives as a thrown error.

import { invoke, REQUEST_FAILED_TEXT } from '../invoke';

/** The program's version, e.g. `0.1.43`. */
export async function getAppVersion(): Promise<string> {
  const version = await invoke('plugin:app|version', {});
  if (typeof version !== 'string') throw new Error(REQUEST_FAILED_TEXT);
  return version;
}
