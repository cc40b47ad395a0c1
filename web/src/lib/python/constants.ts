// What the page's Python runner and its sandbox share: the bundled runtime and the fixed texts.

/** The Python runtime bundled with the page (the npm `pyodide` package, pinned). */
export const PYODIDE_VERSION = '0.27.5';

/** Where the page serves the runtime's files (copied from the package at build time). */
export const RUNTIME_PATH = `/pyodide/v${PYODIDE_VERSION}/`;

/** The files the worker needs, in the order it takes them. */
export const RUNTIME_FILES = [
  'pyodide.js',
  'pyodide.asm.js',
  'pyodide.asm.wasm',
  'python_stdlib.zip',
  'pyodide-lock.json',
] as const;

/** The core's event asking the page to run Python, and the window event with the runtime's status. */
export const PYTHON_EXEC_EVENT = 'sandbox-python-exec';
export const PYTHON_STATUS_EVENT = 'zelvik-python-status';

/** The sandbox page (an opaque-origin frame that runs the worker). */
export const FRAME_PATH = '/python/frame.html';

/** The page's own limit for one run. */
export const PAGE_TIMEOUT_MS = 120_000;

/** Output kept per stream, in UTF-16 code units. */
export const OUTPUT_LIMIT = 30_000;

export const TEXTS = {
  timeout: 'Python 执行超时',
  workerCrashed: 'Python Worker 异常终止，请重试',
  stopped: '沙箱管理器已停止',
  runtimeError: 'Python 运行时错误: ',
  loading: `正在下载 Python 运行时 (Pyodide v${PYODIDE_VERSION})...`,
  waitTimeout: '等待 Pyodide 加载超时',
  loadFailed: 'Pyodide 加载失败',
  tooManyFailures: (n: number) => `Pyodide 加载已失败 ${n} 次，请检查网络后重试`,
  downloading: (names: string) => `正在下载 Python 包 ${names} …`,
  // The reasons a package could not be downloaded, each ending one sentence.
  indexOff: '设置中的 Python 包地址为空，下载已关闭',
  indexUnreadable: (why: string) => `读取 Python 包地址失败（${why}）`,
  indexUnreachable: (origin: string, why: string) => `无法连接 ${origin}（${why}）`,
  indexTimeout: (origin: string) => `${origin} 没有及时响应`,
  indexStatus: (origin: string, name: string, status: number) => `${origin} 对 ${name} 答复了 HTTP ${status}`,
  indexVersion: (version: string) => `包索引的 Pyodide 版本是 ${version}，不是 ${PYODIDE_VERSION}`,
  notInIndex: (name: string) => `${name} 不在包索引中`,
  digestMismatch: (name: string) => `${name} 的内容与包索引中的 SHA-256 不符，已拒绝使用`,
  /** The one sentence after the import error of a package that could not be downloaded. */
  notDownloaded: (name: string, why: string) => `Python 包 ${name} 无法下载：${why}。`,
} as const;

/** Cuts one output stream to OUTPUT_LIMIT code units, with a note of the full length. */
export function cutOutput(text: string): string {
  if (text.length <= OUTPUT_LIMIT) return text;
  return `${text.slice(0, OUTPUT_LIMIT)}\n\n[输出已截断，原始长度 ${text.length} 字符]`;
}

/**
 * The one sentence after the import error of a module that no package of the index provides.
 */
export function notInIndexText(name: string): string {
  return `模块 ${name} 不在 Pyodide ${PYODIDE_VERSION} 的包索引中，无法下载。`;
}
