// The shell's own file dialogs (desktop only: in a browser tab the call fails with the shell's
// text). Answered with the bare value, failures thrown.

import { invoke } from '../invoke';

export interface OpenFilesOptions {
  title: string;
  /** The session the files are picked for (in the main window each picked file is granted to it);
   * null for a new task not saved yet. */
  sessionId: string | null;
}

/** The files the user picked (several at once); none when the dialog was closed. */
export async function pickFiles(options: OpenFilesOptions): Promise<string[]> {
  const picked = await invoke<string[] | string | null>('plugin:dialog|open', {
    options: { multiple: true, title: options.title, sessionId: options.sessionId },
  });
  return picked === null ? [] : Array.isArray(picked) ? picked : [picked];
}
