// The Python packages the bundled runtime lacks, fetched for the sandbox by the runner: the
// sandbox itself has no network. Only the files that the index's lock file names are fetched,
// and each is checked against the lock file's SHA-256 before the sandbox gets it; a file that the
// bundled lock file names too must also match the digest given there, whatever the index says.

import { PYODIDE_VERSION, TEXTS } from './constants';

export const LOCK_FILE = 'pyodide-lock.json';
const LOCK_LIMIT_MS = 15_000;
const FILE_LIMIT_MS = 120_000;

interface LockEntry {
  name: string;
  file_name: string;
  sha256: string;
}

/** What the sandbox gets for the lock file: the index's, or the bundled one with the reason. */
export interface LockAnswer {
  buffer: ArrayBuffer;
  /** Why the index's lock file is not used (the index is off or could not be read). */
  problem?: string;
  /** The index is off in the settings. */
  off?: boolean;
}

export interface PackageIndexOptions {
  /** The bundled runtime's lock file. */
  bundledLock: ArrayBuffer;
  /** The index address as the settings hold it ("" when off). */
  indexUrl: () => Promise<string>;
  fetch?: typeof fetch;
}

function messageOf(err: unknown): string {
  return err instanceof Error ? err.message : String(err);
}

function hex(buffer: ArrayBuffer): string {
  return [...new Uint8Array(buffer)].map((b) => b.toString(16).padStart(2, '0')).join('');
}

function entriesOf(text: string): Map<string, LockEntry> {
  const lock = JSON.parse(text) as { info?: { version?: unknown }; packages?: Record<string, Partial<LockEntry>> };
  const version = lock.info?.version;
  if (version !== PYODIDE_VERSION) throw new Error(TEXTS.indexVersion(String(version)));
  const entries = new Map<string, LockEntry>();
  for (const [key, p] of Object.entries(lock.packages ?? {})) {
    if (typeof p.file_name !== 'string' || typeof p.sha256 !== 'string') continue;
    // A file name is looked up as the sandbox asks for it: one plain name, no path.
    if (!/^[A-Za-z0-9_.+-]+$/.test(p.file_name)) continue;
    entries.set(p.file_name, { name: typeof p.name === 'string' ? p.name : key, file_name: p.file_name, sha256: p.sha256.toLowerCase() });
  }
  return entries;
}

export class PackageIndex {
  private readonly bundledLock: ArrayBuffer;
  private readonly pinned: Map<string, LockEntry>;
  private readonly indexUrl: () => Promise<string>;
  private readonly fetchFn: typeof fetch;
  // The lock in use and where its files are; set by lock(), which the runtime asks first.
  private base = '';
  private entries = new Map<string, LockEntry>();
  private problem: string | undefined;
  private asked = false;

  constructor(options: PackageIndexOptions) {
    this.bundledLock = options.bundledLock.slice(0);
    try {
      this.pinned = entriesOf(new TextDecoder().decode(this.bundledLock));
    } catch {
      this.pinned = new Map();
    }
    this.indexUrl = options.indexUrl;
    this.fetchFn = options.fetch ?? ((input, init) => fetch(input, init));
  }

  /** The index's lock file, or the bundled one with the reason. */
  async lock(): Promise<LockAnswer> {
    this.asked = true;
    this.base = '';
    this.entries = new Map();
    let base: string;
    try {
      base = (await this.indexUrl()).trim();
    } catch (err) {
      return this.bundled(TEXTS.indexUnreadable(messageOf(err)));
    }
    if (!base) return { ...this.bundled(TEXTS.indexOff), off: true };
    if (!base.endsWith('/')) base += '/';
    try {
      const buffer = await this.get(base, LOCK_FILE, LOCK_LIMIT_MS);
      this.entries = entriesOf(new TextDecoder().decode(buffer));
      this.base = base;
      this.problem = undefined;
      return { buffer };
    } catch (err) {
      // The bundle's list still names the release's packages; fetching them may fail the same way.
      const problem = messageOf(err);
      this.entries = this.pinned;
      this.base = base;
      return this.bundled(problem);
    }
  }

  /** One package file of the lock in use, checked against its SHA-256. Throws the reason. */
  async file(name: string): Promise<ArrayBuffer> {
    if (!this.asked) await this.lock();
    if (!this.base) throw new Error(this.problem ?? TEXTS.indexOff);
    const entry = this.entries.get(name);
    if (!entry) throw new Error(TEXTS.notInIndex(name));
    const buffer = await this.get(this.base, name, FILE_LIMIT_MS);
    const digest = hex(await crypto.subtle.digest('SHA-256', buffer));
    const pinned = this.pinned.get(name)?.sha256;
    if (digest !== entry.sha256 || (pinned !== undefined && digest !== pinned)) throw new Error(TEXTS.digestMismatch(name));
    return buffer;
  }

  private bundled(problem: string): LockAnswer {
    this.problem = problem;
    return { buffer: this.bundledLock.slice(0), problem };
  }

  private async get(base: string, name: string, limitMs: number): Promise<ArrayBuffer> {
    const origin = new URL(base).origin;
    const controller = new AbortController();
    const timer = setTimeout(() => controller.abort(), limitMs);
    try {
      let response: Response;
      try {
        response = await this.fetchFn(base + name, { signal: controller.signal, credentials: 'omit' });
      } catch (err) {
        throw new Error(controller.signal.aborted ? TEXTS.indexTimeout(origin) : TEXTS.indexUnreachable(origin, messageOf(err)));
      }
      if (!response.ok) throw new Error(TEXTS.indexStatus(origin, name, response.status));
      return await response.arrayBuffer();
    } finally {
      clearTimeout(timer);
    }
  }
}
