// What the panel's tabs fetched, kept for 30 s: switching back to a tab within that time shows the
// kept data without asking the core again; an explicit refresh or an action that changed the game
// drops it.

export const TAB_CACHE_MS = 30_000;

interface Entry {
  value: unknown;
  at: number;
}

export class TabCache {
  private entries = new Map<string, Entry>();

  constructor(
    private readonly now: () => number = Date.now,
    private readonly maxAgeMs = TAB_CACHE_MS,
  ) {}

  /** The value kept under key while it is younger than the limit. */
  get<T>(key: string): T | undefined {
    const e = this.entries.get(key);
    if (!e) return undefined;
    if (this.now() - e.at >= this.maxAgeMs) {
      this.entries.delete(key);
      return undefined;
    }
    return e.value as T;
  }

  set(key: string, value: unknown): void {
    this.entries.set(key, { value, at: this.now() });
  }

  /** Drops the keys that start with prefix (every key without one). */
  drop(prefix = ''): void {
    for (const key of [...this.entries.keys()]) if (key.startsWith(prefix)) this.entries.delete(key);
  }

  /** The kept value, or the loader's result kept from now on; a failed load keeps nothing. */
  async load<T>(key: string, loader: () => Promise<T>, force = false): Promise<T> {
    if (!force) {
      const kept = this.get<T>(key);
      if (kept !== undefined) return kept;
    }
    const value = await loader();
    this.set(key, value);
    return value;
  }
}

/** The daily tab keeps one calendar per shown month. */
export function calendarKey(year: number, month: number): string {
  return `daily:calendar:${year}-${String(month).padStart(2, '0')}`;
}
