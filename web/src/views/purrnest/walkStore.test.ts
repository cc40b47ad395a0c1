import { describe, expect, it } from 'vitest';
import { DRAG_IDLE_TICKS, WALK_START, stepWalk, type WalkAction, type WalkState } from './walkStore';

const desk = { x: 0, y: 0, width: 1920, height: 1080 };
const tick: WalkAction = { kind: 'tick', size: { width: 130, height: 130 }, personality: 'playful', random: () => 0.1, held: false };
const run = (s: WalkState, actions: WalkAction[]) => actions.reduce(stepWalk, s);
const ticks = (n: number, a: WalkAction = tick) => Array<WalkAction>(n).fill(a);
const placed = run(WALK_START, [{ kind: 'desk', desk }, { kind: 'placed', pos: { x: 900, y: 500 } }]);

describe('the cat window’s walk', () => {
  it('walks on its own, and holds still while pressed, in the menu, or dragged', () => {
    const free = run(placed, ticks(30));
    expect(free.motion?.pos).not.toEqual(placed.motion?.pos);
    // Each position the walk asked for is remembered as the page's own.
    expect(free.sent.at(-1)).toEqual(free.motion?.pos);

    const pressed = run(placed, [{ kind: 'press', x: 10, y: 10 }, ...ticks(30)]);
    expect(pressed.motion?.pos).toEqual(placed.motion?.pos);
    expect(run(placed, ticks(30, { ...tick, held: true })).motion?.pos).toEqual(placed.motion?.pos);

    const dragged = run(placed, [{ kind: 'press', x: 10, y: 10 }, { kind: 'pointer', x: 20, y: 10 }]);
    expect(run(dragged, ticks(5))).toBe(dragged);
  });

  it('turns a press into a drag only past the threshold; the release is then no click and the drag ends once the window holds still', () => {
    let s = run(placed, [{ kind: 'press', x: 100, y: 100 }, { kind: 'pointer', x: 102, y: 101 }]);
    expect(s.press).toEqual({ x: 100, y: 100, dragging: false });
    expect(s.drag).toBeNull();
    s = stepWalk(s, { kind: 'pointer', x: 103, y: 101 });
    expect(s.press?.dragging).toBe(true);
    expect(s.drag).toEqual({ idle: 0, last: '' });

    s = stepWalk(s, { kind: 'release' });
    expect(s.press).toBeNull();
    expect(s.drag).not.toBeNull();

    // The shell moves the window: the walk follows; holding still long enough ends the drag.
    s = run(s, [{ kind: 'dragAt', pos: { x: 300, y: 200 } }, { kind: 'dragAt', pos: { x: 310, y: 200 } }]);
    expect(s.motion?.pos).toEqual({ x: 310, y: 200 });
    s = run(s, ticks(DRAG_IDLE_TICKS - 1, { kind: 'dragAt', pos: { x: 310, y: 200 } }));
    expect(s.drag?.idle).toBe(DRAG_IDLE_TICKS - 1);
    s = stepWalk(s, { kind: 'dragAt', pos: { x: 310, y: 200 } });
    expect(s.drag).toBeNull();
    expect(run(s, ticks(30)).motion?.pos).not.toEqual({ x: 310, y: 200 });
  });

  it('takes up a move made by someone else, but not one near a position it asked for (the slack grows with the scale)', () => {
    const s = run(placed, ticks(30));
    const own = s.sent.at(-1)!;
    // The walk goes along a row 3 px a tick; a move 8 px off that row is nobody's the page asked for.
    expect(stepWalk(s, { kind: 'moved', pos: { x: own.x + 2, y: own.y + 4 } })).toBe(s);
    const away = { x: own.x, y: own.y + 8 };
    expect(stepWalk(s, { kind: 'moved', pos: away }).motion?.pos).toEqual(away);
    const hidpi = stepWalk(s, { kind: 'scale', scale: 2 });
    expect(stepWalk(hidpi, { kind: 'moved', pos: away })).toBe(hidpi);
  });

  it('faces a neighbour within the turning range, scaled', () => {
    // The cat starts facing right; a neighbour 150 px to its left is within 200 px.
    const left = { x: 750, y: 500 };
    expect(stepWalk(placed, { kind: 'neighbour', pos: left, range: 200 }).motion?.facing).toBe(-1);
    expect(stepWalk(placed, { kind: 'neighbour', pos: left, range: 100 })).toBe(placed);
    const hidpi = stepWalk(placed, { kind: 'scale', scale: 2 });
    expect(stepWalk(hidpi, { kind: 'neighbour', pos: left, range: 100 }).motion?.facing).toBe(-1);
  });
});
