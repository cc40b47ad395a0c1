import { describe, expect, it } from 'vitest';
import { MOLE_POINTS, pickCatchable } from './minigames';
import { startGame, stepGame, type GameAction, type GameState } from './gameStore';

const fixed = (u: number) => () => u;
const frames = (s: GameState, n: number, random = fixed(0.1), from = 0) => {
  for (let i = 1; i <= n; i++) s = stepGame(s, { kind: 'frame', elapsedMs: (from + i) * 50, random });
  return s;
};

describe('a mini-game round', () => {
  it('drops a fish every 12 frames, lets it fall off the field, and scores one that is caught', () => {
    let s = frames(startGame('catch_fish', fixed(0.5)), 11);
    expect(s.fallers).toEqual([]);
    s = frames(s, 1, fixed(0.1), 11);
    expect(s.fallers).toHaveLength(1);
    const fish = s.fallers[0]!;
    expect(fish.item).toEqual(pickCatchable(0.1));
    // 2.5 % a frame: gone after 40 frames unless caught; a second fish has come meanwhile.
    const missed = frames(s, 40, fixed(0.1), 12);
    expect(missed.fallers.some((f) => f.id === fish.id)).toBe(false);
    expect(missed.score).toBe(0);
    const caught = stepGame(s, { kind: 'catch', id: fish.id });
    expect(caught.score).toBe(Math.max(0, fish.item.points));
    expect(caught.fallers).toEqual([]);
    expect(stepGame(caught, { kind: 'catch', id: fish.id })).toBe(caught);
  });

  it('puts up moles every 16 frames and scores only a hole with one in it', () => {
    // 0.5 puts a mole in the middle hole (of 9) and no second one (0.5 is not below 0.4).
    const before = frames(startGame('whack_mole', Math.random), 15, fixed(0.5));
    expect(before.holes.every((h) => h === null)).toBe(true);
    const s = frames(before, 1, fixed(0.5), 15);
    expect(s.holes.map((h, i) => (h ? i : -1)).filter((i) => i >= 0)).toEqual([4]);
    expect(stepGame(s, { kind: 'whack', hole: 0 })).toBe(s);
    const hit = stepGame(s, { kind: 'whack', hole: 4 });
    expect(hit.holes[4]).toBeNull();
    expect(hit.score).toBe(MOLE_POINTS);
  });

  it('counts the time down to zero and scores memory pairs with the seconds left', () => {
    const s = frames(startGame('memory_match', fixed(0.3)), 20 * 30);
    expect(s.left).toBe(0);
    let m = frames(startGame('memory_match', fixed(0.3)), 200); // 20 s left of 30
    const pairs = new Map<number, number[]>();
    m.memory.cards.forEach((face, i) => pairs.set(face, [...(pairs.get(face) ?? []), i]));
    const turns: GameAction[] = [...pairs.values()].flat().map((card) => ({ kind: 'turn', card }));
    m = turns.reduce(stepGame, m);
    expect(m.memory.done).toBe(true);
    expect(m.score).toBe(6 * 3 + 20);
    expect(stepGame(stepGame(m, { kind: 'end' }), { kind: 'end' }).ended).toBe(true);
  });
});
