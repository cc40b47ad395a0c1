// The cat window's three mini-games as plain rules: what each thing is worth, how a round ends
// and what is reported afterwards. The game components only add timers and pointers.

export type GameId = 'catch_fish' | 'whack_mole' | 'memory_match';

export const GAME_SECONDS: Record<GameId, number> = { catch_fish: 20, whack_mole: 20, memory_match: 30 };

export interface Catchable {
  kind: string;
  symbol: string;
  points: number;
  weight: number;
}

export const CATCHABLES: readonly Catchable[] = [
  { kind: 'small_fish', symbol: '🐟', points: 1, weight: 40 },
  { kind: 'fish', symbol: '🐠', points: 2, weight: 25 },
  { kind: 'shrimp', symbol: '🦐', points: 1, weight: 15 },
  { kind: 'crab', symbol: '🦀', points: 3, weight: 10 },
  { kind: 'golden_fish', symbol: '🐡', points: 5, weight: 5 },
  { kind: 'treasure', symbol: '💎', points: 10, weight: 3 },
  { kind: 'bomb', symbol: '💣', points: -5, weight: 2 },
];

/** The falling thing a uniform `u` in [0, 1) stands for, by the weights. */
export function pickCatchable(u: number): Catchable {
  const total = CATCHABLES.reduce((s, c) => s + c.weight, 0);
  let at = Math.min(Math.max(u, 0), 1 - Number.EPSILON) * total;
  for (const c of CATCHABLES) {
    if (at < c.weight) return c;
    at -= c.weight;
  }
  return CATCHABLES[CATCHABLES.length - 1]!;
}

export const MOLE_HOLES = 9;
export const MOLE_POINTS = 2;
export const BOMB_POINTS = -3;
export const BOMB_SHARE = 0.15;

export type Popup = 'mole' | 'bomb';

export function pickPopup(u: number): Popup {
  return u < BOMB_SHARE ? 'bomb' : 'mole';
}

export function hitPoints(p: Popup): number {
  return p === 'bomb' ? BOMB_POINTS : MOLE_POINTS;
}

/** A score after a gain or loss: never below 0. */
export function addScore(score: number, delta: number): number {
  return Math.max(0, score + delta);
}

// ---- memory match ----

export const MEMORY_PAIRS = 6;
export const PAIR_POINTS = 3;
export const MEMORY_FACES = ['🐟', '🧶', '🐭', '🥛', '🦴', '🌸'] as const;
/** What each face shows, for its name: the picture alone says nothing to a screen reader. */
export const MEMORY_FACE_NAMES = ['fish', 'yarn', 'mouse', 'milk', 'bone', 'flower'] as const;
export type MemoryFaceName = (typeof MEMORY_FACE_NAMES)[number];

export interface MemoryState {
  /** Face index per card, each twice. */
  cards: number[];
  matched: boolean[];
  /** Indexes of the cards turned up and not yet judged (0, 1 or 2). */
  open: number[];
  score: number;
  done: boolean;
}

/** A shuffled deck (Fisher–Yates on the given random). */
export function dealMemory(random: () => number): MemoryState {
  const cards = Array.from({ length: MEMORY_PAIRS * 2 }, (_, i) => i % MEMORY_PAIRS);
  for (let i = cards.length - 1; i > 0; i--) {
    const j = Math.floor(random() * (i + 1));
    [cards[i], cards[j]] = [cards[j]!, cards[i]!];
  }
  return { cards, matched: cards.map(() => false), open: [], score: 0, done: false };
}

/**
 * Turns card `index` up. A second card is judged at once: a pair scores and stays, a miss stays
 * open until the next turn (the view shows it a moment). The last pair adds the whole seconds left.
 */
export function turnCard(s: MemoryState, index: number, secondsLeft: number): MemoryState {
  if (s.done || s.matched[index] || index < 0 || index >= s.cards.length) return s;
  const open = s.open.length >= 2 ? [] : s.open;
  if (open.includes(index)) return s;
  const nowOpen = [...open, index];
  if (nowOpen.length < 2) return { ...s, open: nowOpen };
  const [a, b] = nowOpen as [number, number];
  if (s.cards[a] !== s.cards[b]) return { ...s, open: nowOpen };
  const matched = s.matched.map((m, i) => m || i === a || i === b);
  let score = addScore(s.score, PAIR_POINTS);
  const done = matched.every(Boolean);
  if (done) score = addScore(score, Math.max(0, Math.floor(secondsLeft)));
  return { ...s, matched, open: [], score, done };
}

/** What one turn did, to be said aloud: a card turned up, a pair found, or two that do not match. */
export type MemoryNews =
  | { kind: 'turned'; card: number; face: number }
  | { kind: 'pair'; face: number; found: number }
  | { kind: 'miss'; first: number; second: number };

export function memoryNews(before: MemoryState, after: MemoryState, card: number): MemoryNews | null {
  if (after === before) return null;
  const found = after.matched.filter(Boolean).length / 2;
  if (found > before.matched.filter(Boolean).length / 2) return { kind: 'pair', face: after.cards[card]!, found };
  if (after.open.length === 2) return { kind: 'miss', first: after.cards[after.open[0]!]!, second: after.cards[after.open[1]!]! };
  return { kind: 'turned', card, face: after.cards[card]! };
}

// ---- the end of a round ----

export type GameReport =
  | { kind: 'add_points'; amount: number; reason: string }
  | { kind: 'play_with_cat' };

/** What the window reports when a game ends: nothing for 0, else the points and then a play. */
export function reportsFor(game: GameId, score: number): GameReport[] {
  const amount = Math.max(0, Math.floor(score));
  if (amount <= 0) return [];
  return [{ kind: 'add_points', amount, reason: `minigame_${game}` }, { kind: 'play_with_cat' }];
}
