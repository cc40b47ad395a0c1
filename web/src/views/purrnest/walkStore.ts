// The cat window's walk outside React: where the window is and where it faces (the motion), the
// desktop and its scale, a press that may become a drag, the drag the shell runs and the moves the
// page asked for lately. Nothing of it is drawn (the look and the drag mark are in the window's
// own store), so the view reads it in its handlers and the 50 ms tick without re-rendering; every
// change goes through stepWalk. The effects (moving the window, bubbles, the drag's start and end)
// follow from comparing the state before and after a step.

import { createStore } from '../../lib/store';
import { FALLBACK_DESKTOP, facingTowards, startMotion, startSkill, step, type Motion, type Point, type Rect, type Size, type Skill } from './motion';

export const DRAG_THRESHOLD_PX = 4;
// A drag whose release the page never saw ends once the window has held still this long.
export const DRAG_IDLE_TICKS = 60;
// Moves of the window this close to one the page asked for lately are its own.
export const RECENT_MOVES = 20;
export const OWN_MOVE_SLACK_PX = 6;

export interface WalkState {
  /** null until the window's position is known (never outside the desktop). */
  motion: Motion | null;
  desk: Rect;
  scale: number;
  /** A left press in the cat's own view; `dragging` once it moved far enough to become a drag. */
  press: { x: number; y: number; dragging: boolean } | null;
  /** The shell's drag: how many ticks the window has held still at `last`. */
  drag: { idle: number; last: string } | null;
  /** Positions the page asked for lately, newest last. */
  sent: Point[];
  /** Set on the tick a fright started. */
  frightened: boolean;
}

export type WalkAction =
  | { kind: 'scale'; scale: number }
  | { kind: 'desk'; desk: Rect }
  | { kind: 'placed'; pos: Point }
  /** One tick of the walk; `held` when the window shows its menu or a game. */
  | { kind: 'tick'; size: Size; personality: string; random: () => number; held: boolean }
  | { kind: 'skill'; skill: Skill }
  /** The shell reported the window at pos: a move near one the page asked for is its own. */
  | { kind: 'moved'; pos: Point }
  | { kind: 'neighbour'; pos: Point; range: number }
  | { kind: 'press'; x: number; y: number }
  | { kind: 'pointer'; x: number; y: number }
  | { kind: 'release' }
  /** Where the window is during a drag, read once a tick. */
  | { kind: 'dragAt'; pos: Point }
  | { kind: 'dragEnd' }
  | { kind: 'at'; pos: Point };

export const WALK_START: WalkState = {
  motion: null,
  desk: { ...FALLBACK_DESKTOP },
  scale: 1,
  press: null,
  drag: null,
  sent: [],
  frightened: false,
};

const withPos = (s: WalkState, pos: Point): WalkState => (s.motion ? { ...s, motion: { ...s.motion, pos } } : s);

export function stepWalk(s: WalkState, a: WalkAction): WalkState {
  switch (a.kind) {
    case 'scale':
      return { ...s, scale: a.scale };
    case 'desk':
      return { ...s, desk: a.desk };
    case 'placed':
      return { ...s, motion: startMotion(a.pos) };
    case 'tick': {
      const m = s.motion;
      // During a drag the shell moves the window; the tick only follows it (dragAt).
      if (!m || s.drag) return s;
      const held = a.held || s.press !== null;
      const r = step(m, { desk: s.desk, size: a.size, personality: a.personality, random: a.random, held });
      const moved = r.motion.pos.x !== m.pos.x || r.motion.pos.y !== m.pos.y;
      return {
        ...s,
        motion: r.motion,
        frightened: r.frightened,
        sent: moved ? [...s.sent.slice(-(RECENT_MOVES - 1)), r.motion.pos] : s.sent,
      };
    }
    case 'skill':
      return s.motion ? { ...s, motion: startSkill(s.motion, a.skill) } : s;
    case 'moved': {
      const slack = OWN_MOVE_SLACK_PX * s.scale;
      const own = s.sent.some((q) => Math.abs(q.x - a.pos.x) + Math.abs(q.y - a.pos.y) <= slack);
      return own ? s : withPos(s, a.pos);
    }
    case 'neighbour': {
      const m = s.motion;
      if (!m) return s;
      const facing = facingTowards(m.pos, a.pos, m.facing, a.range * s.scale);
      return facing === m.facing ? s : { ...s, motion: { ...m, facing } };
    }
    case 'press':
      return { ...s, press: { x: a.x, y: a.y, dragging: false } };
    case 'pointer': {
      const p = s.press;
      if (!p || p.dragging) return s;
      if (Math.abs(a.x - p.x) + Math.abs(a.y - p.y) < DRAG_THRESHOLD_PX) return s;
      return { ...s, press: { ...p, dragging: true }, drag: { idle: 0, last: '' } };
    }
    case 'release':
      return s.press ? { ...s, press: null } : s;
    case 'dragAt': {
      const moved = withPos(s, a.pos);
      const d = s.drag;
      if (!d) return moved;
      const key = `${a.pos.x},${a.pos.y}`;
      const idle = key === d.last ? d.idle + 1 : 0;
      return { ...moved, drag: idle >= DRAG_IDLE_TICKS ? null : { idle, last: key } };
    }
    case 'dragEnd':
      return s.drag ? { ...s, drag: null } : s;
    case 'at':
      return withPos(s, a.pos);
  }
}

export function createWalkStore() {
  return createStore(WALK_START, stepWalk);
}
