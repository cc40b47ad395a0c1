/// <reference lib="webworker" />
// The Python worker. It runs inside the sandbox frame (an opaque origin, no network: its content
// security policy allows nothing but its own blob: scripts), so the runtime's files arrive as
// buffers and are served to the runtime's loader from memory. The package index's files (its lock
// file and the packages the bundle lacks) are asked of the runner, which fetches and checks them.

import { cutOutput, notInIndexText, PYODIDE_VERSION, TEXTS } from './constants';
import type { Fetched, FromWorker, RuntimeFiles, ToWorker } from './messages';
import { LOCK_FILE } from './packages';
import type { SandboxResult } from '../types/agent';

// The runtime's own package list, which the index's lock file replaces once it is fetched.
interface RuntimeApi {
  lockfile_info: unknown;
  lockfile_packages: Record<string, LockPackage>;
  repodata_info: unknown;
  repodata_packages: Record<string, LockPackage>;
  lockfile_unvendored_stdlibs: string[];
  lockfile_unvendored_stdlibs_and_test: string[];
  _import_name_to_package_name: Map<string, string>;
}
interface LockPackage {
  name?: string;
  file_name?: string;
  imports?: string[];
  package_type?: string;
}

interface PyProxy {
  toJs(): unknown;
  destroy(): void;
  get(key: string): unknown;
}
interface Pyodide {
  globals: PyProxy;
  runPython(code: string, options?: { globals?: PyProxy }): unknown;
  runPythonAsync(code: string, options?: { globals?: PyProxy }): Promise<unknown>;
  loadedPackages: Record<string, unknown>;
  _api: RuntimeApi;
  loadPackagesFromImports(code: string, options?: LoadOptions): Promise<unknown>;
  loadPackage(names: string[], options?: LoadOptions): Promise<unknown>;
}
interface LoadOptions {
  messageCallback?: (message: string) => void;
  errorCallback?: (message: string) => void;
}
type LoadPyodide = (options: Record<string, unknown>) => Promise<Pyodide>;

const scope = self as unknown as DedicatedWorkerGlobalScope & { loadPyodide?: LoadPyodide };
// The loader fetches everything below this address, and nothing goes out to it: the bundle's
// files come from memory, the package index's through the runner.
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

const FIGURE_TRIGGERS = ['matplotlib', 'plt.'];

// ---- the package index, through the runner ---------------------------------------------------

// Answers of a replaced worker may still arrive: ids start anywhere.
let nextFetch = Math.floor(Math.random() * 2 ** 30);
const fetching = new Map<number, { resolve: (a: Fetched) => void; reject: (e: Error) => void }>();

function askRunner(name: string): Promise<Fetched> {
  const id = nextFetch++;
  return new Promise<Fetched>((resolve, reject) => {
    fetching.set(id, { resolve, reject });
    post({ type: 'fetch', id, name });
  });
}

function fetched(answer: Fetched): void {
  const waiting = fetching.get(answer.id);
  if (!waiting) return;
  fetching.delete(answer.id);
  if (answer.buffer) waiting.resolve(answer);
  else waiting.reject(new Error(answer.error ?? '没有答复'));
}

// The lock file in use: which package a file or an import belongs to.
const packageOfFile = new Map<string, string>();
const packageOfImport = new Map<string, string>();
// The index's lock file: not asked for yet, in use, or why not (asked again by a later run
// unless the index is off).
let indexLock: 'unasked' | 'in use' | 'off' | 'failed' = 'unasked';
let lockProblem: string | undefined;
// Packages of this run that could not be downloaded, with the reason.
let failedDownloads = new Map<string, string>();
let downloaded = false;

function readLock(packages: Record<string, LockPackage>): void {
  packageOfFile.clear();
  packageOfImport.clear();
  for (const [key, p] of Object.entries(packages)) {
    const name = p.name ?? key;
    if (p.file_name) packageOfFile.set(p.file_name, name);
    for (const i of p.imports ?? []) packageOfImport.set(i, name);
  }
}

// Puts the index's lock file in place of the bundled one. The maps are changed in place: the
// runtime's import hook holds them.
function useLock(py: Pyodide, buffer: ArrayBuffer): void {
  const lock = JSON.parse(new TextDecoder().decode(buffer)) as { info: unknown; packages: Record<string, LockPackage> };
  const api = py._api;
  api.lockfile_info = lock.info;
  api.lockfile_packages = lock.packages;
  api.repodata_info = lock.info;
  api.repodata_packages = lock.packages;
  const names = api._import_name_to_package_name;
  names.clear();
  const stdlibs = api.lockfile_unvendored_stdlibs_and_test;
  stdlibs.length = 0;
  for (const [key, p] of Object.entries(lock.packages)) {
    for (const i of p.imports ?? []) names.set(i, key);
    if (p.package_type === 'cpython_module') stdlibs.push(key);
  }
  api.lockfile_unvendored_stdlibs = stdlibs.filter((n) => n !== 'test');
  readLock(lock.packages);
}

// Asks for the index's lock file when the code imports something the runtime cannot find.
async function ensureIndexLock(py: Pyodide, code: string): Promise<void> {
  if (indexLock === 'in use' || indexLock === 'off') return;
  const finder = helpers!.get('missing_imports') as (code: string, figures: boolean) => PyProxy;
  let missing: string[];
  try {
    const found = finder(code, FIGURE_TRIGGERS.some((t) => code.includes(t)));
    missing = found.toJs() as string[];
    found.destroy();
  } catch {
    // Code that cannot be read fails when it runs, with its own message.
    return;
  }
  if (missing.length === 0) return;
  const answer = await askRunner(LOCK_FILE);
  lockProblem = answer.problem;
  if (answer.problem === undefined) {
    try {
      useLock(py, answer.buffer!);
      indexLock = 'in use';
      return;
    } catch (err) {
      lockProblem = messageOf(err);
    }
  }
  indexLock = answer.off ? 'off' : 'failed';
}

async function indexFile(name: string): Promise<Response> {
  const pkg = packageOfFile.get(name) ?? name;
  downloaded = true;
  post({ type: 'status', status: 'loading', detail: TEXTS.downloading(pkg) });
  try {
    const answer = await askRunner(name);
    return new Response(answer.buffer!, { status: 200, headers: { 'Content-Type': mimeOf(name) } });
  } catch (err) {
    failedDownloads.set(pkg, messageOf(err));
    throw new TypeError(messageOf(err));
  }
}

// The runtime's loader reads its files with fetch: the bundled ones come from memory, the index's
// through the runner; any other address is refused (code trying to reach out).
scope.fetch = async (input: RequestInfo | URL): Promise<Response> => {
  const url = typeof input === 'string' ? input : input instanceof URL ? input.href : input.url;
  if (url.startsWith(INDEX_URL)) {
    const name = url.slice(INDEX_URL.length).split(/[?#]/)[0] ?? '';
    const buffer = files[name];
    if (buffer) return new Response(buffer.slice(0), { status: 200, headers: { 'Content-Type': mimeOf(name) } });
    return indexFile(name);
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
// Figures shown by a run are kept as PNG images, in the order shown.
const HELPERS = `
import base64, io, sys, traceback
from pyodide.code import eval_code_async

images = []

def capture_figures():
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    def show(*args, **kwargs):
        for number in plt.get_fignums():
            png = io.BytesIO()
            plt.figure(number).savefig(png, format="png", dpi=100, bbox_inches="tight")
            images.append([base64.b64encode(png.getvalue()).decode("ascii"), f"Figure {number}"])
        plt.close("all")

    plt.show = show

def missing_imports(code, figures):
    import importlib.util
    from pyodide.code import find_imports

    names = list(find_imports(code)) + (["matplotlib"] if figures else [])
    missing = []
    for name in names:
        top = name.split(".")[0]
        try:
            if importlib.util.find_spec(top) is None:
                missing.append(top)
        except Exception:
            missing.append(top)
    return missing

async def run(code, namespace):
    images.clear()
    out, err = io.StringIO(), io.StringIO()
    sys.stdout, sys.stderr = out, err
    failure = None
    try:
        await eval_code_async(code, namespace)
    except BaseException:
        failure = traceback.format_exc().rstrip("\\n")
    finally:
        sys.stdout, sys.stderr = sys.__stdout__, sys.__stderr__
    return [out.getvalue(), err.getvalue(), failure, list(images)]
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
    readLock(py._api.lockfile_packages);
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

// The runtime's own note on an import of an index package that is not loaded points at ways to
// install it that do not apply here: the plain error stays, with the reason it was not loaded.
const NOT_INSTALLED = /The module '([^']+)' is included in the Pyodide distribution, but it is not installed\.[^\n]*(?:\n[^\n]*loading-packages[^\n]*)?/;
const NO_MODULE = /ModuleNotFoundError: No module named '([^']+)'/;

function whyNotLoaded(module: string): string {
  const top = module.split('.')[0] ?? module;
  const pkg = packageOfImport.get(top);
  if (pkg) {
    const why = failedDownloads.get(pkg) ?? failedDownloads.values().next().value ?? lockProblem;
    return why ? TEXTS.notDownloaded(pkg, why) : '';
  }
  if (lockProblem) return TEXTS.notDownloaded(top, lockProblem);
  return notInIndexText(top);
}

// The interpreter's message for a failed run, with the reason for an import that failed because
// its package could not be had.
function failureText(text: string): string {
  let out = text;
  const note = NOT_INSTALLED.exec(out);
  if (note) out = out.slice(0, note.index) + `No module named '${note[1]}'` + out.slice(note.index + note[0].length);
  const missing = NO_MODULE.exec(out);
  if (!missing) return out;
  const why = whyNotLoaded(missing[1] ?? '');
  return why ? `${out}\n${why}` : out;
}

async function loadPackages(py: Pyodide, code: string): Promise<void> {
  failedDownloads = new Map();
  downloaded = false;
  try {
    await ensureIndexLock(py, code);
  } catch (err) {
    lockProblem = messageOf(err);
    indexLock = 'failed';
  }
  const quiet: LoadOptions = { messageCallback: () => {}, errorCallback: () => {} };
  try {
    await py.loadPackagesFromImports(code, quiet);
  } catch {
    // A package that cannot be loaded fails at its import, with the reason above.
  }
  if (FIGURE_TRIGGERS.some((t) => code.includes(t))) {
    try {
      if (!py.loadedPackages.matplotlib) await py.loadPackage(['matplotlib'], quiet);
      (helpers!.get('capture_figures') as () => void)();
    } catch {
      // Without matplotlib the code's own import says so.
    }
  }
  if (downloaded) post({ type: 'status', status: 'ready' });
}

async function execute(code: string): Promise<SandboxResult> {
  let py: Pyodide;
  try {
    py = await runtime();
  } catch (err) {
    return { stdout: '', stderr: TEXTS.runtimeError + messageOf(err), exit_code: 1, images: [] };
  }
  await loadPackages(py, code);
  const run = helpers!.get('run') as (code: string, namespace: PyProxy) => Promise<PyProxy>;
  let out = '';
  let err = '';
  let failure: string | null = null;
  let shown: Array<[string, string]> = [];
  try {
    const streams = await run(code, py.globals);
    const values = streams.toJs() as [string, string, string | undefined | null, Array<[string, string]>];
    streams.destroy();
    [out, err] = values;
    failure = values[2] ?? null;
    shown = values[3] ?? [];
  } catch (e) {
    failure = messageOf(e);
  }
  if (failure !== null) return { stdout: cutOutput(out), stderr: cutOutput(failureText(failure)), exit_code: 1, images: [] };
  const images = shown.map(([data, label]) => ({ data, mime_type: 'image/png', label }));
  return { stdout: cutOutput(out), stderr: cutOutput(err), exit_code: 0, images };
}

scope.onmessage = (event: MessageEvent<ToWorker>) => {
  const message = event.data;
  if (message.type === 'files') {
    files = message.files;
    return;
  }
  if (message.type === 'fetched') {
    fetched(message);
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
