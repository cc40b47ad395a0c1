// Messages between the runner (main page), the sandbox frame and its worker.

import type { SandboxResult } from '../types/agent';

export type RuntimeFiles = Record<string, ArrayBuffer>;

/** Runner → frame. */
export type ToFrame =
  | { type: 'init'; workerSource: string; files: RuntimeFiles }
  | { type: 'exec'; execId: string; code: string }
  | { type: 'reset' };

/** Frame → worker. */
export type ToWorker = { type: 'files'; files: RuntimeFiles } | { type: 'exec'; execId: string; code: string };

export type RuntimeStatus = 'loading' | 'ready' | 'error';

/** Worker → frame → runner. */
export type FromWorker =
  | { type: 'result'; execId: string; result: SandboxResult }
  | { type: 'status'; status: RuntimeStatus; detail?: string };

/** Frame → runner, besides what the worker says. */
export type FromFrame = FromWorker | { type: 'frame-loaded' } | { type: 'worker-error'; message: string };
