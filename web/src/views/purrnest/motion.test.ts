import { describe, expect, it } from 'vitest';
import {
  FALLBACK_DESKTOP,
  FRIGHT_DELAY_TICKS,
  FRIGHT_EVERY_TICKS,
  clampInto,
  desktopUnion,
  facingTowards,
  frightRetreat,
  nearEdge,
  startMotion,
  startSkill,
  step,
  type Motion,
  type World,
} from './motion';

const size = { width: 130, height: 130 };
const twoMonitors = [
  { position: { x: 0, y: 0 }, size: { width: 1280, height: 800 } },
  { position: { x: 1280, y: -200 }, size: { width: 1920, height: 1080 } },
];
const union = desktopUnion(twoMonitors);

// A fixed stream of "random" numbers, repeated.
function seq(...values: number[]): () => number {
  let i = 0;
  return () => values[i++ % values.length]!;
}

function world(over: Partial<World> = {}): World {
  return { desk: union, size, personality: 'playful', random: seq(0.1), held: false, ...over };
}

function run(m: Motion, w: World, ticks: number): { m: Motion; frights: number[] } {
  const frights: number[] = [];
  for (let i = 0; i < ticks; i++) {
    const r = step(m, w);
    if (r.frightened) frights.push(r.motion.tick);
    m = r.motion;
  }
  return { m, frights };
}

describe('desktop bounds', () => {
  it('is the union of all monitors, or the current one, or 1920 × 1080', () => {
    expect(union).toEqual({ x: 0, y: -200, width: 3200, height: 1080 });
    const current = { position: { x: 10, y: 20 }, size: { width: 800, height: 600 } };
    expect(desktopUnion([], current)).toEqual({ x: 10, y: 20, width: 800, height: 600 });
    expect(desktopUnion(null, null)).toEqual(FALLBACK_DESKTOP);
    expect(desktopUnion([{ position: { x: 0, y: 0 }, size: { width: 0, height: 0 } }])).toEqual(FALLBACK_DESKTOP);
  });

  it.each([
    [{ x: -50, y: 10 }, { x: 0, y: 10 }],
    [{ x: 5000, y: 5000 }, { x: 3070, y: 750 }],
    [{ x: 100, y: -400 }, { x: 100, y: -200 }],
    [{ x: 400.4, y: 300.6 }, { x: 400, y: 301 }],
  ])('keeps %o inside the union at %o', (pos, want) => {
    expect(clampInto(pos, size, union)).toEqual(want);
  });

  it('never leaves the union however long a cat walks, whatever the chances', () => {
    const desk = { x: 0, y: 0, width: 400, height: 300 };
    let m = startMotion({ x: 10, y: 10 });
    let u = 0.123;
    const random = () => (u = (u * 9301 + 0.49297) % 1);
    const outside: Motion[] = [];
    const seen = new Set<number>();
    for (const personality of ['lazy', 'wild', 'curious']) {
      for (let i = 0; i < 3000; i++) {
        m = step(m, { desk, size, personality, random, held: false }).motion;
        seen.add(m.pos.x);
        if (m.pos.x < 0 || m.pos.y < 0 || m.pos.x + size.width > 400 || m.pos.y + size.height > 300) outside.push(m);
      }
    }
    expect(outside).toEqual([]);
    expect(seen.size).toBeGreaterThan(50); // it did walk about
  });

  it('turns a walk round at the edge of the desktop', () => {
    const m: Motion = { ...startMotion({ x: 2, y: 400 }), action: 'walk', left: 50, facing: -1 };
    const after = step(m, world()).motion;
    expect(after.pos.x).toBe(0);
    expect(after.facing).toBe(1);
  });
});

describe('the edge fright', () => {
  it('detects windows within 30 px of any edge of the union', () => {
    expect(nearEdge({ x: 30, y: 400 }, size, union)).toBe(true);
    expect(nearEdge({ x: 31, y: 400 }, size, union)).toBe(false);
    expect(nearEdge({ x: 1500, y: -170 }, size, union)).toBe(true);
    expect(nearEdge({ x: 3200 - 130 - 30, y: 0 }, size, union)).toBe(true);
    expect(nearEdge({ x: 1500, y: 880 - 130 - 30 }, size, union)).toBe(true);
    // The inner border between the two monitors is not an edge of the union.
    expect(nearEdge({ x: 1270, y: 300 }, size, union)).toBe(false);
  });

  it('moves 30 % of the way to the centre of the desktop', () => {
    const desk = { x: 0, y: 0, width: 1000, height: 800 };
    // The window's centre target is (435, 335).
    expect(frightRetreat({ x: 0, y: 0 }, size, desk)).toEqual({ x: 131, y: 101 });
    expect(frightRetreat({ x: 870, y: 670 }, size, desk)).toEqual({ x: 740, y: 570 });
  });

  it('checks every 40 ticks and retreats 800 ms after the bubble', () => {
    const desk = { x: 0, y: 0, width: 1000, height: 800 };
    const start: Motion = { ...startMotion({ x: 5, y: 300 }), action: 'sit', left: 10_000 };
    const { m, frights } = run(start, world({ desk }), FRIGHT_EVERY_TICKS - 1);
    expect(frights).toEqual([]);
    const r = step(m, world({ desk }));
    expect(r.frightened).toBe(true);
    expect(r.motion.pos).toEqual({ x: 5, y: 300 });
    const during = run(r.motion, world({ desk }), FRIGHT_DELAY_TICKS - 1).m;
    expect(during.pos).toEqual({ x: 5, y: 300 }); // frozen, not yet moved
    const after = step(during, world({ desk })).motion;
    expect(after.pos).toEqual(frightRetreat({ x: 5, y: 300 }, size, desk));
    expect(after.frightIn).toBeNull();
  });

  it('is not raised during a skill animation, a jump, or away from the edges', () => {
    const desk = { x: 0, y: 0, width: 1000, height: 800 };
    const at39 = (m: Motion): Motion => ({ ...m, tick: FRIGHT_EVERY_TICKS - 1 });
    const skill = at39(startSkill({ ...startMotion({ x: 5, y: 300 }), action: 'sit', left: 999 }, 'eat', 100));
    const jump = at39({ ...startMotion({ x: 5, y: 300 }), action: 'jump', left: 6 });
    const middle = at39({ ...startMotion({ x: 400, y: 300 }), action: 'sit', left: 999 });
    for (const m of [skill, jump, middle]) expect(step(m, world({ desk })).frightened).toBe(false);
  });

  it('holds still while dragged or busy', () => {
    const m: Motion = { ...startMotion({ x: 400, y: 300 }), action: 'walk', left: 50, facing: 1 };
    const { m: after } = run(m, world({ held: true }), 100);
    expect(after.pos).toEqual({ x: 400, y: 300 });
  });
});

describe('walking and turning', () => {
  it('walks by its personality speed and a jump lands where it started', () => {
    const walk: Motion = { ...startMotion({ x: 400, y: 300 }), action: 'walk', left: 10, facing: 1 };
    expect(run(walk, world({ personality: 'wild' }), 5).m.pos.x).toBe(420);
    expect(run(walk, world({ personality: 'lazy' }), 5).m.pos.x).toBe(405);
    const jump: Motion = { ...startMotion({ x: 400, y: 300 }), action: 'jump', left: 12 };
    const mid = run(jump, world(), 6).m;
    expect(mid.pos.y).toBeLessThan(300);
    expect(run(jump, world(), 12).m.pos).toEqual({ x: 400, y: 300 });
  });

  it('faces a neighbour within 200 px only', () => {
    expect(facingTowards({ x: 100, y: 100 }, { x: 50, y: 100 }, 1)).toBe(-1);
    expect(facingTowards({ x: 100, y: 100 }, { x: 290, y: 150 }, -1)).toBe(1);
    expect(facingTowards({ x: 100, y: 100 }, { x: 301, y: 100 }, -1)).toBe(-1);
  });
});
