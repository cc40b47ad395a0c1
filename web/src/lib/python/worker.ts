/// <reference lib="webworker" />
// The Python worker. It runs inside the sandbox frame (an opaque origin, no network: its content
// security policy allows nothing but its own blob: scripts), so the runtime's files arrive as
// buffers and are served to the runtime's loader from memory.

import { cutOutput, missingModuleText, PYODIDE_VERSION, TEXTS } from './constants';
import type { FromWorker, RuntimeFiles, ToWorker } from './messages';
import type { SandboxResult } from '../types/agent';

interface PyProxy {
  toJs(): unknown;
  destroy(): void;
  get(key: string): unknown;
}
interface Pyodide {
  globals: PyProxy;
  runPython(code: string, options?: { globals?: PyProxy }): unknown;
  runPythonAsync(code: string, options?: { globals?: PyProxy }): Promise<unknown>;
  loadPackagesFromImports(code: string, options?: { messageCallback?: () => void; errorCallback?: () => void }): Promise<unknown>;
}
type LoadPyodide = (options: Record<string, unknown>) => Promise<Pyodide>;

const scope = self as unknown as DedicatedWorkerGlobalScope & { loadPyodide?: LoadPyodide };
// The loader fetches everything below this address; nothing is ever fetched from it.
const INDEX_URL = `https://runtime.invalid/pyodide/v${PYODIDE_VERSION}/`;
const LOAD_LIMIT_MS = 60_000;
const MAX_FAILED_LOADS = 3;

let files: RuntimeFiles = {};
let pyodide: Pyodide | null = null;
let loading: Promise<Pyodide> | null = null;
let failedLoads = 0;
let attempts = 0;
let helpers: PyProxy | null = null;
// Runs share one interpreter and its standard streams: one at a time.
let queue: Promise<void> = Promise.resolve();

function post(message: FromWorker): void {
  scope.postMessage(message);
}

function mimeOf(name: string): string {
  if (name.endsWith('.wasm')) return 'application/wasm';
  if (name.endsWith('.json')) return 'application/json';
  if (name.endsWith('.js')) return 'text/javascript';
  return 'application/octet-stream';
}

// The runtime's loader reads its files with fetch: they come from memory; any other address is
// refused (a package that is not in the bundle, or code trying to reach out).
scope.fetch = async (input: RequestInfo | URL): Promise<Response> => {
  const url = typeof input === 'string' ? input : input instanceof URL ? input.href : input.url;
  if (url.startsWith(INDEX_URL)) {
    const name = url.slice(INDEX_URL.length).split(/[?#]/)[0] ?? '';
    const buffer = files[name];
    if (buffer) return new Response(buffer.slice(0), { status: 200, headers: { 'Content-Type': mimeOf(name) } });
    return new Response('', { status: 404, statusText: 'not bundled' });
  }
  throw new TypeError('沙箱中的 Python 不能访问网络');
};

function runBundledScript(name: string): void {
  const buffer = files[name];
  if (!buffer) throw new Error(`缺少运行时文件 ${name}`);
  const url = URL.createObjectURL(new Blob([buffer], { type: 'text/javascript' }));
  try {
    scope.importScripts(url);
  } catch (err) {
    // WebKit does not load blob: scripts made in an opaque origin; the text itself is run then
    // (the frame's policy allows that, and it has nothing to reach).
    try {
      (0, eval)(new TextDecoder().decode(buffer));
    } catch (second) {
      throw new Error(`${name}: ${messageOf(err)}; ${messageOf(second)}`);
    }
  } finally {
    URL.revokeObjectURL(url);
  }
}

function messageOf(err: unknown): string {
  return err instanceof Error ? err.message : String(err);
}

function withLimit<T>(p: Promise<T>, ms: number, text: string): Promise<T> {
  return new Promise<T>((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(text)), ms);
    p.then(
      (v) => {
        clearTimeout(timer);
        resolve(v);
      },
      (e: unknown) => {
        clearTimeout(timer);
        reject(e);
      },
    );
  });
}

// Runs one piece of code in the shared namespace with the standard streams captured. The
// traceback is formatted here, while the streams are still ours, so it never lands in them.
const HELPERS = `
import io, sys, traceback
from pyodide.code import eval_code_async

async def run(code, namespace):
    out, err = io.StringIO(), io.StringIO()
    sys.stdout, sys.stderr = out, err
    failure = None
    try:
        await eval_code_async(code, namespace)
    except BaseException:
        failure = traceback.format_exc().rstrip("\\n")
    finally:
        sys.stdout, sys.stderr = sys.__stdout__, sys.__stderr__
    return [out.getvalue(), err.getvalue(), failure]
`;

async function load(): Promise<Pyodide> {
  attempts += 1;
  post({ type: 'status', status: 'loading', detail: attempts > 1 ? `${TEXTS.loading} 第${attempts}次尝试` : TEXTS.loading });
  try {
    runBundledScript('pyodide.js');
    // With the module factory defined, the loader does not fetch the script itself.
    runBundledScript('pyodide.asm.js');
    const loader = scope.loadPyodide;
    if (!loader) throw new Error('运行时脚本没有提供 loadPyodide');
    const py = await withLimit(loader({ indexURL: INDEX_URL, packageCacheDir: INDEX_URL }), LOAD_LIMIT_MS, TEXTS.waitTimeout);
    const dict = py.globals.get('dict') as () => PyProxy;
    helpers = dict();
    py.runPython(HELPERS, { globals: helpers });
    failedLoads = 0;
    post({ type: 'status', status: 'ready' });
    return py;
  } catch (err) {
    failedLoads += 1;
    post({ type: 'status', status: 'error', detail: messageOf(err) });
    throw err;
  }
}

async function runtime(): Promise<Pyodide> {
  if (pyodide) return pyodide;
  if (loading) {
    const waiting = loading;
    try {
      return await withLimit(waiting, LOAD_LIMIT_MS, TEXTS.waitTimeout);
    } catch (err) {
      if (messageOf(err) === TEXTS.waitTimeout) throw err;
      throw new Error(TEXTS.loadFailed);
    }
  }
  if (failedLoads >= MAX_FAILED_LOADS) throw new Error(TEXTS.tooManyFailures(failedLoads));
  loading = load();
  try {
    pyodide = await loading;
    return pyodide;
  } finally {
    loading = null;
  }
}

// The interpreter's message for a failed run, with a plain explanation for an import of a
// module the bundle does not have.
function failureText(text: string): string {
  const missing = /ModuleNotFoundError: No module named '([^']+)'/.exec(text);
  if (!missing) return text;
  const head = text.slice(0, missing.index);
  return head + missingModuleText(missing[1] ?? '');
}

async function execute(code: string): Promise<SandboxResult> {
  let py: Pyodide;
  try {
    py = await runtime();
  } catch (err) {
    return { stdout: '', stderr: TEXTS.runtimeError + messageOf(err), exit_code: 1, images: [] };
  }
  try {
    await py.loadPackagesFromImports(code, { messageCallback: () => {}, errorCallback: () => {} });
  } catch {
    // A package that cannot be loaded fails at its import, with the text above.
  }
  const run = helpers!.get('run') as (code: string, namespace: PyProxy) => Promise<PyProxy>;
  let out = '';
  let err = '';
  let failure: string | null = null;
  try {
    const streams = await run(code, py.globals);
    const values = streams.toJs() as [string, string, string | undefined | null];
    streams.destroy();
    [out, err] = values;
    failure = values[2] ?? null;
  } catch (e) {
    failure = messageOf(e);
  }
  if (failure !== null) return { stdout: cutOutput(out), stderr: cutOutput(failureText(failure)), exit_code: 1, images: [] };
  return { stdout: cutOutput(out), stderr: cutOutput(err), exit_code: 0, images: [] };
}

scope.onmessage = (event: MessageEvent<ToWorker>) => {
  const message = event.data;
  if (message.type === 'files') {
    files = message.files;
    return;
  }
  if (message.type === 'exec') {
    const { execId, code } = message;
    queue = queue.then(async () => {
      const result = await execute(code);
      post({ type: 'result', execId, result });
    });
  }
};
