// The events cat windows and the cat panel send each other through the shell's event bus, and
// how a cat window decides whether one is meant for it.

import type { PurrnestCat } from '../../lib/types/purrnest';
import type { Point } from './motion';

export const CAT_POSITION = 'purrnest:cat-position';
export const CAT_FED = 'purrnest:cat-fed';
export const CAT_HEALED = 'purrnest:cat-healed';
export const CAT_PLAYED_TOY = 'purrnest:cat-played-toy';
export const CAT_UPDATED = 'purrnest:cat-updated';

export const CAT_RECORD_EVENTS = [CAT_FED, CAT_HEALED, CAT_PLAYED_TOY, CAT_UPDATED] as const;
export type CatRecordEvent = (typeof CAT_RECORD_EVENTS)[number];

export const POSITION_EVERY_TICKS = 40; // 2 s at 50 ms
export const GREET_RANGE_PX = 250;
export const TURN_RANGE_PX = 200;
export const REACT_CHANCE = 0.3;
export const FIGHT_CHANCE = 0.3;

export interface CatPosition {
  cat_id: string;
  x: number;
  y: number;
  personality: string;
}

/** A window with a `cat_id` takes its own cat's records; one without takes the active cat's. */
export function eventIsForWindow(record: unknown, windowCatId: string): record is PurrnestCat {
  if (!record || typeof record !== 'object') return false;
  const r = record as Partial<PurrnestCat>;
  if (typeof r.id !== 'string') return false;
  return windowCatId !== '' ? r.id === windowCatId : r.is_active === true;
}

/** The animation a record event plays (`updated` only refreshes the values). */
export function animationFor(event: CatRecordEvent): 'eat' | 'heal' | 'play' | null {
  if (event === CAT_FED) return 'eat';
  if (event === CAT_HEALED) return 'heal';
  if (event === CAT_PLAYED_TOY) return 'play';
  return null;
}

export function isCatPosition(p: unknown): p is CatPosition {
  if (!p || typeof p !== 'object') return false;
  const o = p as Record<string, unknown>;
  return typeof o.cat_id === 'string' && Number.isFinite(o.x) && Number.isFinite(o.y);
}

export type Reaction = 'greet' | 'fight' | null;

/**
 * How a window reacts to another cat's position: within 250 px, with probability 0.3, a greeting,
 * which is a fight instead with probability 0.3 when either cat is wild.
 */
export function reactToNeighbour(
  self: Point & { catId: string; personality: string },
  other: CatPosition,
  random: () => number,
): Reaction {
  if (other.cat_id === self.catId) return null;
  if (Math.hypot(other.x - self.x, other.y - self.y) > GREET_RANGE_PX) return null;
  if (random() >= REACT_CHANCE) return null;
  const wild = self.personality === 'wild' || other.personality === 'wild';
  return wild && random() < FIGHT_CHANCE ? 'fight' : 'greet';
}

/** Number of illnesses in the record's `illness` (empty, one id, or a JSON array as text). */
export function illnessCount(illness: string | null | undefined): number {
  const text = (illness ?? '').trim();
  if (text === '') return 0;
  if (text.startsWith('[')) {
    try {
      const list: unknown = JSON.parse(text);
      return Array.isArray(list) ? list.filter((x) => typeof x === 'string' && x !== '').length : 1;
    } catch {
      return 1;
    }
  }
  return 1;
}
