// The cat panel's own state outside React: the shown tab, the profile, the cats and whether there
// is one, the active events, the reading refusal and the version the tabs re-read on. Every
// change goes through stepPanel.

import { createStore } from '../../lib/store';
import type { ActiveEvent, PurrnestCat, PurrnestProfile } from '../../lib/types/purrnest';

export const TABS = ['cats', 'shop', 'daily', 'collection', 'diary', 'farm', 'gacha'] as const;
export type Tab = (typeof TABS)[number];

export interface PanelState {
  tab: Tab;
  profile: PurrnestProfile | null;
  cats: PurrnestCat[];
  /** null until it is known. */
  hasCat: boolean | null;
  events: ActiveEvent[];
  /** The cats whose windows are open; null where there are no windows (or it could not be read). */
  openWindows: readonly string[] | null;
  loadError: string | null;
  /** Counts the changes after which the shown tab reads its data again. */
  version: number;
}

export type PanelAction =
  | { kind: 'tab'; tab: Tab }
  | { kind: 'read'; profile: PurrnestProfile; cats: PurrnestCat[]; hasCat: boolean; openWindows: readonly string[] | null }
  | { kind: 'unreadable'; error: string }
  | { kind: 'events'; events: ActiveEvent[] }
  | { kind: 'changed' };

export const PANEL_START: PanelState = { tab: 'cats', profile: null, cats: [], hasCat: null, events: [], openWindows: null, loadError: null, version: 0 };

export function stepPanel(s: PanelState, a: PanelAction): PanelState {
  switch (a.kind) {
    case 'tab':
      return s.tab === a.tab ? s : { ...s, tab: a.tab };
    case 'read':
      return { ...s, profile: a.profile, cats: a.cats, hasCat: a.hasCat, openWindows: a.openWindows, loadError: null };
    case 'unreadable':
      // What was read before stays; the refusal is shown over it with a retry.
      return { ...s, loadError: a.error };
    case 'events':
      return { ...s, events: a.events };
    case 'changed':
      return { ...s, version: s.version + 1 };
  }
}

/**
 * What a cat's tag says of the desktop: "on the desktop" only while its window is open, "put away"
 * for a cat on the desktop whose window was closed. Where the program has no windows at all (the
 * page in a browser: null) no cat is on any desktop, so the tag says nothing.
 */
export function deskTag(cat: Pick<PurrnestCat, 'id' | 'is_active'>, openWindows: readonly string[] | null): 'onDesk' | 'putAway' | null {
  if (!cat.is_active || openWindows === null) return null;
  return openWindows.includes(cat.id) ? 'onDesk' : 'putAway';
}

export function createPanelStore() {
  return createStore(PANEL_START, stepPanel);
}
