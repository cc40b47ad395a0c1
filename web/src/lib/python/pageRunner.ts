// The main window's side of the agent's Python runs: while the chat screen is shown it listens for
// the core's requests, and the runner (its sandbox frame, the runtime's files and the package
// index) is loaded with the first one. A window that never runs Python holds none of it.

import { useEffect } from 'react';
import { sandboxPythonResult } from '../commands/agent';
import { listen } from '../invoke';
import { PYTHON_EXEC_EVENT, PYTHON_STATUS_EVENT, TEXTS } from './constants';
import type { PythonExecPayload, PythonRunner } from './runner';

/** Answers the core's Python runs while `enabled` holds (the chat screen has been shown). */
export function usePythonRunner(enabled: boolean): void {
  useEffect(() => {
    if (!enabled) return;
    let stopped = false;
    let runner: Promise<PythonRunner> | null = null;
    const load = () =>
      import('./runner').then(
        ({ PythonRunner: Runner }) =>
          new Runner({
            // Anything that shows the runtime's progress listens for this.
            onStatus: (status, detail) =>
              window.dispatchEvent(new CustomEvent(PYTHON_STATUS_EVENT, { detail: { status, detail } })),
          }),
      );
    const unlistening = listen<PythonExecPayload>(PYTHON_EXEC_EVENT, (payload) => {
      if (!payload || typeof payload.exec_id !== 'string' || typeof payload.code !== 'string') return;
      runner ??= load();
      runner.then(
        (r) => {
          if (!stopped) r.run(payload.exec_id, payload.code);
        },
        (err: unknown) => {
          runner = null; // the next run tries to load it again
          const message = TEXTS.runtimeError + (err instanceof Error ? err.message : String(err));
          void sandboxPythonResult(payload.exec_id, { stdout: '', stderr: message, exit_code: 1, images: [] });
        },
      );
    });
    return () => {
      stopped = true;
      void unlistening.then((unlisten) => unlisten());
      void runner?.then((r) => r.stop(), () => undefined);
    };
  }, [enabled]);
}
