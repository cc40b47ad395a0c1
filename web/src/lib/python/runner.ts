// The page's Python runner: it answers the core's `sandbox-python-exec` events by running the
// code in a sandboxed frame (opaque origin, no command token, no network) and sending the result
// back with `sandbox_python_result`. One runner per main window, loaded with the first run the
// core asks for (see pageRunner.ts).

import { listen } from '../invoke';
import { sandboxPythonResult } from '../commands/agent';
import { getGlobalConfig } from '../commands/settings';
import type { SandboxResult } from '../types/agent';
import type { Unlisten } from '../types/command';
import { FRAME_PATH, PAGE_TIMEOUT_MS, PYTHON_EXEC_EVENT, RUNTIME_FILES, RUNTIME_PATH, TEXTS } from './constants';
import type { FromFrame, RuntimeFiles, RuntimeStatus, ToFrame } from './messages';
import { LOCK_FILE, PackageIndex } from './packages';
import workerUrl from './worker.ts?worker&url';

export { PYTHON_EXEC_EVENT, PYTHON_STATUS_EVENT } from './constants';

export interface PythonExecPayload {
  exec_id: string;
  code: string;
}

export interface RunnerOptions {
  /** The page's own limit per run (tests shorten it). */
  timeoutMs?: number;
  /** Where results go; by default the core's `sandbox_python_result`. */
  answer?: (execId: string, result: SandboxResult) => Promise<unknown>;
  onStatus?: (status: RuntimeStatus, detail?: string) => void;
  /** The package index address; by default the settings' `python_package_index_url`. */
  indexUrl?: () => Promise<string>;
}

async function configuredIndexUrl(): Promise<string> {
  const reply = await getGlobalConfig();
  if (!reply.ok || !reply.data) throw new Error(reply.error ?? 'get_global_config');
  return reply.data.python_package_index_url;
}

function failure(stderr: string, exitCode: number): SandboxResult {
  return { stdout: '', stderr, exit_code: exitCode, images: [] };
}

async function fetchRuntime(): Promise<{ workerSource: string; files: RuntimeFiles }> {
  const get = async (url: string) => {
    const response = await fetch(url);
    if (!response.ok) throw new Error(`${url}: ${response.status}`);
    return response;
  };
  const [workerSource, ...buffers] = await Promise.all([
    get(workerUrl).then((r) => r.text()),
    ...RUNTIME_FILES.map((name) => get(RUNTIME_PATH + name).then((r) => r.arrayBuffer())),
  ]);
  const files: RuntimeFiles = {};
  RUNTIME_FILES.forEach((name, i) => {
    files[name] = buffers[i]!;
  });
  return { workerSource, files };
}

export class PythonRunner {
  private readonly timeoutMs: number;
  private readonly answer: (execId: string, result: SandboxResult) => Promise<unknown>;
  private readonly onStatus?: (status: RuntimeStatus, detail?: string) => void;
  private readonly indexUrl: () => Promise<string>;
  private packages: PackageIndex | null = null;
  private readonly pending = new Map<string, ReturnType<typeof setTimeout>>();
  private frame: HTMLIFrameElement | null = null;
  private frameReady: Promise<void> | null = null;
  private unlisten: Unlisten | null = null;
  private stopped = false;
  private readonly onMessage = (event: MessageEvent) => this.handleFrameMessage(event);

  constructor(options: RunnerOptions = {}) {
    this.timeoutMs = options.timeoutMs ?? PAGE_TIMEOUT_MS;
    this.answer = options.answer ?? ((execId, result) => sandboxPythonResult(execId, result));
    this.onStatus = options.onStatus;
    this.indexUrl = options.indexUrl ?? configuredIndexUrl;
  }

  async start(): Promise<void> {
    const unlisten = await listen<PythonExecPayload>(PYTHON_EXEC_EVENT, (payload) => {
      if (payload && typeof payload.exec_id === 'string' && typeof payload.code === 'string') {
        this.run(payload.exec_id, payload.code);
      }
    });
    if (this.stopped) unlisten();
    else this.unlisten = unlisten;
  }

  /** Runs one piece of code; the result goes to `answer`. */
  run(execId: string, code: string): void {
    if (this.stopped || this.pending.has(execId)) return;
    this.pending.set(
      execId,
      setTimeout(() => this.timedOut(execId), this.timeoutMs),
    );
    this.ensureFrame().then(
      () => this.toFrame({ type: 'exec', execId, code }),
      (err: unknown) => this.finish(execId, failure(TEXTS.runtimeError + (err instanceof Error ? err.message : String(err)), 1)),
    );
  }

  stop(): void {
    if (this.stopped) return;
    this.stopped = true;
    this.unlisten?.();
    this.unlisten = null;
    window.removeEventListener('message', this.onMessage);
    for (const execId of [...this.pending.keys()]) this.finish(execId, failure(TEXTS.stopped, 1));
    this.frame?.remove();
    this.frame = null;
    this.frameReady = null;
  }

  private timedOut(execId: string): void {
    if (!this.pending.has(execId)) return;
    this.finish(execId, failure(TEXTS.timeout, 124));
    // A run that never ends holds the interpreter: a fresh worker takes over.
    this.toFrame({ type: 'reset' });
  }

  private finish(execId: string, result: SandboxResult): void {
    const timer = this.pending.get(execId);
    if (timer === undefined) return;
    clearTimeout(timer);
    this.pending.delete(execId);
    this.answer(execId, result).then(
      (reply) => {
        const r = reply as { ok?: boolean; error?: unknown } | null;
        if (r && r.ok === false) console.warn('sandbox_python_result refused:', r.error);
      },
      (err: unknown) => console.warn('sandbox_python_result failed:', err),
    );
  }

  private toFrame(message: ToFrame, transfer: Transferable[] = []): void {
    // The frame's origin is opaque, so no origin can be named here; only the frame gets it.
    this.frame?.contentWindow?.postMessage(message, '*', transfer);
  }

  private ensureFrame(): Promise<void> {
    if (this.frameReady) return this.frameReady;
    window.addEventListener('message', this.onMessage);
    const frame = document.createElement('iframe');
    frame.setAttribute('sandbox', 'allow-scripts');
    frame.setAttribute('aria-hidden', 'true');
    frame.tabIndex = -1;
    frame.style.display = 'none';
    frame.src = FRAME_PATH;
    this.frame = frame;
    let loaded!: () => void;
    const frameLoaded = new Promise<void>((resolve) => {
      loaded = resolve;
    });
    this.frameLoaded = loaded;
    document.body.appendChild(frame);
    this.frameReady = Promise.all([frameLoaded, fetchRuntime()]).then(([, runtime]) => {
      // Kept before the runtime's buffers go to the frame.
      this.packages = new PackageIndex({ bundledLock: runtime.files[LOCK_FILE]!, indexUrl: this.indexUrl });
      this.toFrame({ type: 'init', workerSource: runtime.workerSource, files: runtime.files }, Object.values(runtime.files));
    });
    this.frameReady.catch(() => {
      // The next run tries again.
      this.frame?.remove();
      this.frame = null;
      this.frameReady = null;
    });
    return this.frameReady;
  }

  private frameLoaded: (() => void) | null = null;

  private handleFrameMessage(event: MessageEvent): void {
    if (!this.frame || event.source !== this.frame.contentWindow) return;
    const message = event.data as FromFrame | null;
    if (!message || typeof message !== 'object') return;
    switch (message.type) {
      case 'frame-loaded':
        this.frameLoaded?.();
        break;
      case 'result':
        if (typeof message.execId === 'string' && isSandboxResult(message.result)) this.finish(message.execId, message.result);
        break;
      case 'status':
        this.onStatus?.(message.status, message.detail);
        break;
      case 'fetch':
        if (Number.isInteger(message.id) && typeof message.name === 'string') this.fetchForWorker(message.id, message.name);
        break;
      case 'worker-error':
        for (const execId of [...this.pending.keys()]) this.finish(execId, failure(TEXTS.workerCrashed, 1));
        this.toFrame({ type: 'reset' });
        break;
    }
  }

  private fetchForWorker(id: number, name: string): void {
    const packages = this.packages;
    if (!packages) return;
    const answer =
      name === LOCK_FILE
        ? packages.lock().then((lock) => ({ type: 'fetched' as const, id, buffer: lock.buffer, problem: lock.problem, off: lock.off }))
        : packages.file(name).then((buffer) => ({ type: 'fetched' as const, id, buffer }));
    answer.then(
      (m) => this.toFrame(m, [m.buffer]),
      (err: unknown) => this.toFrame({ type: 'fetched', id, error: err instanceof Error ? err.message : String(err) }),
    );
  }
}

function isSandboxResult(v: unknown): v is SandboxResult {
  if (!v || typeof v !== 'object') return false;
  const r = v as Record<string, unknown>;
  return (
    typeof r.stdout === 'string' &&
    typeof r.stderr === 'string' &&
    typeof r.exit_code === 'number' &&
    Number.isInteger(r.exit_code) &&
    Array.isArray(r.images)
  );
}
