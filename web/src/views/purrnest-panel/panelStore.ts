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
  loadError: string | null;
  /** Counts the changes after which the shown tab reads its data again. */
  version: number;
}

export type PanelAction =
  | { kind: 'tab'; tab: Tab }
  | { kind: 'read'; profile: PurrnestProfile; cats: PurrnestCat[]; hasCat: boolean }
  | { kind: 'unreadable'; error: string }
  | { kind: 'events'; events: ActiveEvent[] }
  | { kind: 'changed' };

export const PANEL_START: PanelState = { tab: 'cats', profile: null, cats: [], hasCat: null, events: [], loadError: null, version: 0 };

export function stepPanel(s: PanelState, a: PanelAction): PanelState {
  switch (a.kind) {
    case 'tab':
      return s.tab === a.tab ? s : { ...s, tab: a.tab };
    case 'read':
      return { ...s, profile: a.profile, cats: a.cats, hasCat: a.hasCat, loadError: null };
    case 'unreadable':
      // What was read before stays; the refusal is shown over it with a retry.
      return { ...s, loadError: a.error };
    case 'events':
      return { ...s, events: a.events };
    case 'changed':
      return { ...s, version: s.version + 1 };
  }
}

export function createPanelStore() {
  return createStore(PANEL_START, stepPanel);
}
