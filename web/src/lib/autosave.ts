// Debounced saving of a form. The last saved payload is kept as JSON text, so an edit that
// ends where it started, or a save that would send the same thing again, sends nothing.

export const CONFIG_AUTOSAVE_MS = 700;
export const ROLE_AUTOSAVE_MS = 800;

export interface AutosaveOptions<P> {
  delayMs: number;
  save: (payload: P) => Promise<void>;
  /** The form as it will be sent; the comparison is made on this. */
  normalize?: (payload: P) => P;
  /** The payload as last loaded from or saved to the core. */
  initial?: P;
  onSaved?: (saved: P) => void;
  /** The form keeps its edits; the next edit or flush tries again. */
  onError?: (err: unknown) => void;
}

export interface Autosave<P> {
  /** Records an edit; the save runs `delayMs` after the last one. */
  edit(payload: P): void;
  /** Saves the latest edit now (when it differs). Resolves true when a save was made. */
  flush(): Promise<boolean>;
  /** Adopts a payload loaded from the core as the saved state, dropping a pending save. */
  reset(payload: P): void;
  /** True while an edit has not been saved yet. */
  isDirty(): boolean;
  /** Stops the timer; pending edits are dropped. */
  dispose(): void;
}

export function createAutosave<P>(options: AutosaveOptions<P>): Autosave<P> {
  const normalize = options.normalize ?? ((p: P) => p);
  let lastSavedJson: string | null =
    options.initial === undefined ? null : JSON.stringify(normalize(options.initial));
  let latest: P | undefined;
  let timer: ReturnType<typeof setTimeout> | null = null;
  // Saves run one after another, each comparing with what the previous one left.
  let chain: Promise<unknown> = Promise.resolve();

  function clearTimer() {
    if (timer !== null) {
      clearTimeout(timer);
      timer = null;
    }
  }

  async function saveLatest(): Promise<boolean> {
    if (latest === undefined) return false;
    const payload = normalize(latest);
    const json = JSON.stringify(payload);
    if (json === lastSavedJson) return false;
    try {
      await options.save(payload);
    } catch (err) {
      options.onError?.(err);
      return false;
    }
    lastSavedJson = json;
    options.onSaved?.(payload);
    return true;
  }

  function enqueue(): Promise<boolean> {
    const run = chain.then(saveLatest);
    chain = run.catch(() => undefined);
    return run;
  }

  return {
    edit(payload) {
      latest = payload;
      clearTimer();
      timer = setTimeout(() => {
        timer = null;
        enqueue().catch((err: unknown) => options.onError?.(err));
      }, options.delayMs);
    },
    flush() {
      clearTimer();
      return enqueue();
    },
    reset(payload) {
      clearTimer();
      latest = undefined;
      lastSavedJson = JSON.stringify(normalize(payload));
    },
    isDirty() {
      return latest !== undefined && JSON.stringify(normalize(latest)) !== lastSavedJson;
    },
    dispose() {
      clearTimer();
      latest = undefined;
    },
  };
}
