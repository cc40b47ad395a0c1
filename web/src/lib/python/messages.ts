// Messages between the runner (main page), the sandbox frame and its worker.

import type { SandboxResult } from '../types/agent';

export type RuntimeFiles = Record<string, ArrayBuffer>;

/** Runner → frame. */
export type ToFrame =
  | { type: 'init'; workerSource: string; files: RuntimeFiles }
  | { type: 'exec'; execId: string; code: string }
  | { type: 'reset' }
  | Fetched;

/** A file the worker asked for: its bytes, or why it could not be had. */
export interface Fetched {
  type: 'fetched';
  id: number;
  buffer?: ArrayBuffer;
  /** For the lock file: why the bundled one came instead of the index's. */
  problem?: string;
  /** For the lock file: the index is off in the settings. */
  off?: boolean;
  error?: string;
}

/** Frame → worker. */
export type ToWorker = { type: 'files'; files: RuntimeFiles } | { type: 'exec'; execId: string; code: string } | Fetched;

export type RuntimeStatus = 'loading' | 'ready' | 'error';

/** Worker → frame → runner. */
export type FromWorker =
  | { type: 'result'; execId: string; result: SandboxResult }
  | { type: 'status'; status: RuntimeStatus; detail?: string }
  // A file of the package index (its lock file or a package file), which only the runner fetches.
  | { type: 'fetch'; id: number; name: string };

/** Frame → runner, besides what the worker says. */
export type FromFrame = FromWorker | { type: 'frame-loaded' } | { type: 'worker-error'; message: string };
