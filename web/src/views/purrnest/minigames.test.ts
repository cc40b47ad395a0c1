import { describe, expect, it } from 'vitest';
import {
  CATCHABLES,
  addScore,
  dealMemory,
  hitPoints,
  pickCatchable,
  pickPopup,
  reportsFor,
  turnCard,
  type MemoryState,
} from './minigames';

describe('catch the fish', () => {
  it('has the seven things with their points and weights', () => {
    expect(CATCHABLES.map((c) => c.points)).toEqual([1, 2, 1, 3, 5, 10, -5]);
    expect(CATCHABLES.map((c) => c.weight)).toEqual([40, 25, 15, 10, 5, 3, 2]);
  });

  it.each([
    [0, 1],
    [0.3999, 1],
    [0.4, 2],
    [0.6499, 2],
    [0.65, 1],
    [0.8, 3],
    [0.9, 5],
    [0.95, 10],
    [0.979, 10],
    [0.98, -5],
    [0.9999, -5],
    [1, -5],
  ])('u = %f falls as a thing worth %i', (u, points) => {
    expect(pickCatchable(u).points).toBe(points);
  });
});

describe('whack a mole', () => {
  it('pops bombs 15 % of the time and scores +2 / −3', () => {
    expect(pickPopup(0.1499)).toBe('bomb');
    expect(pickPopup(0.15)).toBe('mole');
    expect(hitPoints('mole')).toBe(2);
    expect(hitPoints('bomb')).toBe(-3);
  });

  it('never lets a score drop below 0', () => {
    expect(addScore(0, -3)).toBe(0);
    expect(addScore(2, -5)).toBe(0);
    expect(addScore(4, -3)).toBe(1);
  });
});

describe('memory match', () => {
  const fixed = (): MemoryState => ({
    cards: [0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5],
    matched: Array(12).fill(false),
    open: [],
    score: 0,
    done: false,
  });

  it('deals six pairs', () => {
    let u = 0.42;
    const deck = dealMemory(() => (u = (u * 7.13) % 1));
    expect([...deck.cards].sort()).toEqual([0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5]);
  });

  it('scores 3 a pair, nothing for a miss, and the whole seconds left when all are found', () => {
    let s = fixed();
    s = turnCard(s, 0, 29.5);
    s = turnCard(s, 2, 29);
    expect(s.score).toBe(0);
    expect(s.open).toEqual([0, 2]);
    s = turnCard(s, 0, 28);
    s = turnCard(s, 0, 28); // the same card twice is no pair
    expect(s.open).toEqual([0]);
    s = turnCard(s, 1, 28);
    expect(s.score).toBe(3);
    for (let i = 2; i < 10; i += 2) s = turnCard(turnCard(s, i, 20), i + 1, 20);
    expect(s.score).toBe(15);
    expect(s.done).toBe(false);
    s = turnCard(turnCard(s, 10, 12.9), 11, 12.9);
    expect(s.done).toBe(true);
    expect(s.score).toBe(18 + 12);
    expect(turnCard(s, 0, 10)).toBe(s); // nothing after the end
  });
});

describe('end of a game', () => {
  it('reports nothing for 0 and points then a play otherwise', () => {
    expect(reportsFor('catch_fish', 0)).toEqual([]);
    expect(reportsFor('whack_mole', 8)).toEqual([
      { kind: 'add_points', amount: 8, reason: 'minigame_whack_mole' },
      { kind: 'play_with_cat' },
    ]);
    expect(reportsFor('memory_match', 30)[0]).toEqual({ kind: 'add_points', amount: 30, reason: 'minigame_memory_match' });
  });
});
