// What every tab of the panel shares: the profile and the cats, the 3 s notices, the tab cache,
// and `act`, which runs one game action and shows the core's refusal as it stands.

import { createContext, useCallback, useContext, useEffect } from 'react';
import { emitEvent } from '../../lib/commands/event';
import { errorText } from '../../lib/invoke';
import { purrnestUpdateDailyTask } from '../../lib/commands/purrnest';
import type { PurrnestCat, PurrnestProfile } from '../../lib/types/purrnest';
import type { Notice } from '../../components/Notice';
import { TabCache } from './tabCache';
import { createTabDataStore, shownData, useOwnStore } from './tabStores';

export type CatEvent = 'cat-fed' | 'cat-healed' | 'cat-played-toy' | 'cat-updated';

export interface ActOptions<T> {
  /** A notice to show when the action succeeded. */
  done?: string | ((result: T) => string);
  /** Cache prefixes the action made stale (the tab's own data is reloaded after it). */
  drop?: string[];
}

export interface Panel {
  profile: PurrnestProfile | null;
  cats: PurrnestCat[];
  /** The cats whose windows are open; null where there are no windows. */
  openWindows: readonly string[] | null;
  cache: TabCache;
  /** Grows after every successful action, so the shown tab fetches what was dropped. */
  version: number;
  notify: (text: string, kind?: Notice['kind']) => void;
  act: <T>(run: () => Promise<T>, options?: ActOptions<T>) => Promise<T | undefined>;
  reload: () => Promise<void>;
  /** Progress on a daily task; the report's failure is the game's own business. */
  report: (taskId: string, amount?: number) => void;
  /** Tells the cat windows (desktop only) what happened to a cat. */
  tellWindows: (event: CatEvent, cat: PurrnestCat) => void;
}

export const PanelContext = createContext<Panel | null>(null);

export function usePanel(): Panel {
  const panel = useContext(PanelContext);
  if (!panel) throw new Error('usePanel outside the cat panel');
  return panel;
}

export function tellWindows(event: CatEvent, cat: PurrnestCat): void {
  // Only the desktop has cat windows and the shell's event bus (a browser's call is refused at once).
  emitEvent(`purrnest:${event}`, cat).catch(() => undefined);
}

export function report(taskId: string, amount = 1): void {
  purrnestUpdateDailyTask({ task_id: taskId, amount }).catch(() => undefined);
}

/**
 * One tab's data through the cache: fetched when missing or older than 30 s, again after an
 * action that dropped it; `refresh` fetches at once. A failed load shows the core's text and keeps
 * nothing of it.
 */
export function useTabData<T>(key: string, loader: () => Promise<T>) {
  const { cache, version } = usePanel();
  const [shown, dispatch] = useOwnStore(createTabDataStore<T>);

  const fetch = useCallback(
    async (force: boolean) => {
      try {
        const value = await cache.load(key, loader, force);
        dispatch({ kind: 'loaded', key, value });
      } catch (err) {
        dispatch({ kind: 'failed', error: errorText(err) });
      }
    },
    // The loader is made anew on each render; the key alone names what it loads.
    [cache, key, dispatch],
  );

  useEffect(() => {
    void fetch(false);
  }, [fetch, version]);

  const refresh = useCallback(() => fetch(true), [fetch]);
  return { data: shownData(shown, key, cache.get<T>(key)), error: shown.error, refresh };
}
