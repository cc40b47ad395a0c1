// The rail's door to the cat game: the active cat's name (or none yet) and the points, read from
// the game and shown on the rail's entry to the cat panel.

import { purrnestGetActiveCat, purrnestGetProfile } from '../../lib/commands/purrnest';
import { createStore } from '../../lib/store';

export interface CatDoorState {
  catName: string | null;
  points: number | null;
}

export type CatDoorAction = { kind: 'read'; catName: string | null; points: number } | { kind: 'unreadable' };

export const CAT_DOOR_START: CatDoorState = { catName: null, points: null };

export function stepCatDoor(s: CatDoorState, a: CatDoorAction): CatDoorState {
  switch (a.kind) {
    case 'read': {
      const catName = a.catName?.trim() || null;
      return catName === s.catName && a.points === s.points ? s : { catName, points: a.points };
    }
    case 'unreadable':
      // The door stays; what it showed is no longer known.
      return s.points === null && s.catName === null ? s : CAT_DOOR_START;
  }
}

export const catDoor = createStore(CAT_DOOR_START, stepCatDoor);

/** Reads the game's profile and active cat again; the game's failures leave a bare door. */
export async function refreshCatDoor(): Promise<void> {
  try {
    const [profile, cat] = await Promise.all([purrnestGetProfile(), purrnestGetActiveCat()]);
    catDoor.dispatch({ kind: 'read', catName: cat?.name ?? null, points: profile.points });
  } catch {
    catDoor.dispatch({ kind: 'unreadable' });
  }
}
