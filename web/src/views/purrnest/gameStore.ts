// One round of a mini-game outside React: the score, the time left, the frame count that paces
// the fish and the moles, what lies on the field, the memory deck and whether the round has ended
// (its score is handed on once). Every change goes through stepGame; the randomness comes in with
// the action, so a test can replay a round.

import { createStore } from '../../lib/store';
import {
  GAME_SECONDS,
  MOLE_HOLES,
  addScore,
  dealMemory,
  hitPoints,
  pickCatchable,
  pickPopup,
  turnCard,
  type Catchable,
  type GameId,
  type MemoryState,
  type Popup,
} from './minigames';

export const FRAME_MS = 50;
const FALL_PER_FRAME = 2.5;
const FISH_EVERY_FRAMES = 12;
const MOLES_EVERY_FRAMES = 16;
const SECOND_MOLE_SHARE = 0.4;

export interface Faller {
  id: number;
  item: Catchable;
  x: number; // percent of the field's width
  y: number; // percent of the field's height
}

export interface GameState {
  game: GameId;
  score: number;
  /** Milliseconds left of the round. */
  left: number;
  frame: number;
  fallers: Faller[];
  nextId: number;
  holes: (Popup | null)[];
  memory: MemoryState;
  ended: boolean;
}

export type GameAction =
  | { kind: 'frame'; elapsedMs: number; random: () => number }
  | { kind: 'catch'; id: number }
  | { kind: 'whack'; hole: number }
  | { kind: 'turn'; card: number }
  | { kind: 'end' };

export function startGame(game: GameId, random: () => number): GameState {
  return {
    game,
    score: 0,
    left: GAME_SECONDS[game] * 1000,
    frame: 0,
    fallers: [],
    nextId: 1,
    holes: Array<Popup | null>(MOLE_HOLES).fill(null),
    memory: dealMemory(random),
    ended: false,
  };
}

export function stepGame(s: GameState, a: GameAction): GameState {
  switch (a.kind) {
    case 'frame': {
      const frame = s.frame + 1;
      const next = { ...s, frame, left: Math.max(0, GAME_SECONDS[s.game] * 1000 - a.elapsedMs) };
      if (s.game === 'catch_fish') {
        const fallers = s.fallers.map((f) => ({ ...f, y: f.y + FALL_PER_FRAME })).filter((f) => f.y < 100);
        if (frame % FISH_EVERY_FRAMES !== 0) return { ...next, fallers };
        const fish = { id: s.nextId, item: pickCatchable(a.random()), x: 5 + a.random() * 80, y: 0 };
        return { ...next, fallers: [...fallers, fish], nextId: s.nextId + 1 };
      }
      if (s.game === 'whack_mole' && frame % MOLES_EVERY_FRAMES === 0) {
        const holes = Array<Popup | null>(MOLE_HOLES).fill(null);
        holes[Math.floor(a.random() * MOLE_HOLES)] = pickPopup(a.random());
        if (a.random() < SECOND_MOLE_SHARE) holes[Math.floor(a.random() * MOLE_HOLES)] = pickPopup(a.random());
        return { ...next, holes };
      }
      return next;
    }
    case 'catch': {
      const f = s.fallers.find((x) => x.id === a.id);
      if (!f) return s;
      return { ...s, score: addScore(s.score, f.item.points), fallers: s.fallers.filter((x) => x.id !== a.id) };
    }
    case 'whack': {
      const h = s.holes[a.hole];
      if (!h) return s;
      return { ...s, score: addScore(s.score, hitPoints(h)), holes: s.holes.map((x, j) => (j === a.hole ? null : x)) };
    }
    case 'turn': {
      const memory = turnCard(s.memory, a.card, s.left / 1000);
      return memory === s.memory ? s : { ...s, memory, score: memory.score };
    }
    case 'end':
      return s.ended ? s : { ...s, ended: true };
  }
}

export function createGameStore(game: GameId, random: () => number) {
  return createStore(startGame(game, random), stepGame);
}
