// The cat window's own state outside React: the cat, what the window shows (the cat, its menu or
// a game), the menu's items, the notice and the bubble, the sprite's look, the plays counted and
// whether the window is being dragged. Every change goes through stepCatWindow; the window's size
// follows from the state alone (catWindowSize).

import { createStore } from '../../lib/store';
import type { InventoryItem, PurrnestCat } from '../../lib/types/purrnest';
import type { GameId } from './minigames';
import type { Skill } from './motion';

export type Mode = 'cat' | 'menu' | 'game';
export type BubbleKind = 'fright' | 'greet' | 'fight' | 'eat' | 'heal' | 'play';
export type Bubble = { kind: BubbleKind } | { kind: 'bonus'; points: number };
export interface Look {
  action: string;
  skill: Skill | null;
  facing: -1 | 1;
}

/** A finished round as its result screen shows it: the score, and the points it earned once counted. */
export interface GameResult {
  game: GameId;
  score: number;
  /** undefined while the points are being counted; null when they could not be. */
  earned: number | null | undefined;
}

export interface CatWindowState {
  /** undefined while it is being read; null when there is no such cat. */
  cat: PurrnestCat | null | undefined;
  mode: Mode;
  items: InventoryItem[] | null;
  notice: string | null;
  bubble: Bubble | null;
  look: Look;
  plays: number;
  game: GameId | null;
  /** The round just played, shown until the window goes back to the cat. */
  result: GameResult | null;
  dragging: boolean;
}

export type CatWindowAction =
  | { kind: 'cat'; cat: PurrnestCat | null }
  | { kind: 'menu' }
  | { kind: 'items'; items: InventoryItem[] }
  | { kind: 'game'; game: GameId }
  | { kind: 'result'; result: GameResult }
  | { kind: 'back' }
  | { kind: 'notice'; text: string | null }
  | { kind: 'bubble'; bubble: Bubble | null }
  | { kind: 'skill'; skill: Skill }
  | { kind: 'look'; look: Look }
  | { kind: 'played' }
  | { kind: 'dragging'; dragging: boolean };

export const CAT_WINDOW_START: CatWindowState = {
  cat: undefined,
  mode: 'cat',
  items: null,
  notice: null,
  bubble: null,
  look: { action: 'idle', skill: null, facing: 1 },
  plays: 0,
  game: null,
  result: null,
  dragging: false,
};

export function stepCatWindow(s: CatWindowState, a: CatWindowAction): CatWindowState {
  switch (a.kind) {
    case 'cat':
      return { ...s, cat: a.cat };
    case 'menu':
      // The menu's items are read again each time it opens.
      return { ...s, mode: 'menu', items: null };
    case 'items':
      return s.mode === 'menu' ? { ...s, items: a.items } : s;
    case 'game':
      return { ...s, mode: 'game', game: a.game, result: null };
    case 'result':
      return s.mode === 'game' ? { ...s, result: a.result } : s;
    case 'back':
      return s.mode === 'cat' ? s : { ...s, mode: 'cat', result: null };
    case 'notice':
      return s.notice === a.text ? s : { ...s, notice: a.text };
    case 'bubble':
      return s.bubble === a.bubble ? s : { ...s, bubble: a.bubble };
    case 'skill':
      return { ...s, look: { ...s.look, skill: a.skill } };
    case 'look': {
      const l = s.look;
      return l.action === a.look.action && l.skill === a.look.skill && l.facing === a.look.facing ? s : { ...s, look: a.look };
    }
    case 'played':
      return { ...s, plays: s.plays + 1 };
    case 'dragging':
      return s.dragging === a.dragging ? s : { ...s, dragging: a.dragging };
  }
}

/** The window's size for what it shows: 130 × 130 (155 high with a bubble), 200 × 400 with the menu, 300 × 360 in a game and on its result. */
export function catWindowSize(s: Pick<CatWindowState, 'mode' | 'bubble'>): { width: number; height: number } {
  if (s.mode === 'game') return { width: 300, height: 360 };
  if (s.mode === 'menu') return { width: 200, height: 400 };
  return { width: 130, height: s.bubble ? 155 : 130 };
}

export function createCatWindowStore() {
  return createStore(CAT_WINDOW_START, stepCatWindow);
}
