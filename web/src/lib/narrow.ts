// The page's one width below which it folds its side lists (the main rail, the settings' section
// list) behind a button: 720 CSS px, which a 1280 px window reaches at about 180 % zoom. The CSS
// of those lists reads the same width (`@media (max-width: 719.98px)`).

import { useSyncExternalStore } from 'react';

export const NARROW_QUERY = '(max-width: 719.98px)';

function query(): MediaQueryList | null {
  return typeof window !== 'undefined' && typeof window.matchMedia === 'function' ? window.matchMedia(NARROW_QUERY) : null;
}

function subscribe(listener: () => void): () => void {
  const q = query();
  q?.addEventListener('change', listener);
  return () => q?.removeEventListener('change', listener);
}

const narrowNow = () => query()?.matches ?? false;

/** True while the window is narrower than 720 CSS px. */
export function useNarrowWindow(): boolean {
  return useSyncExternalStore(subscribe, narrowNow, () => false);
}
