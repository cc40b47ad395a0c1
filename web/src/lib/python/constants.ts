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
} as const;

/** Cuts one output stream to OUTPUT_LIMIT code units, with a note of the full length. */
export function cutOutput(text: string): string {
  if (text.length <= OUTPUT_LIMIT) return text;
  return `${text.slice(0, OUTPUT_LIMIT)}\n\n[输出已截断，原始长度 ${text.length} 字符]`;
}

/**
 * The text for an import of a module the bundle lacks: the runtime has the standard library
 * (without the parts it ships separately) and no third-party packages, and cannot download any.
 */
export function missingModuleText(name: string): string {
  return (
    `ModuleNotFoundError: 模块 ${name} 不可用：沙箱中的 Python 只带标准库` +
    '（不含 ssl、sqlite3、lzma 等单独发行的模块），' +
    '第三方包（如 numpy、pandas、matplotlib）没有随程序打包，也不能联网安装'
  );
}
