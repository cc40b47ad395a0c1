// How a cat window walks the desktop: a pure step function over the window's position, so the
// 50 ms tick of the view and the tests run the same rules. Positions and sizes are in physical
// pixels, as the shell reports monitors and window positions.

export interface Point {
  x: number;
  y: number;
}
export interface Size {
  width: number;
  height: number;
}
export interface Rect extends Point, Size {}

/** A monitor as `plugin:window|available_monitors` describes it. */
export interface MonitorInfo {
  position: Point;
  size: Size;
}

/** Used when the monitors cannot be listed and the current one is not known either. */
export const FALLBACK_DESKTOP: Rect = { x: 0, y: 0, width: 1920, height: 1080 };

export const TICK_MS = 50;
export const FRIGHT_EVERY_TICKS = 40;
export const FRIGHT_DELAY_TICKS = 800 / TICK_MS;
export const EDGE_MARGIN_PX = 30;
export const FRIGHT_SHARE = 0.3;

/** The bounding box of all monitors; the current monitor (or 1920 × 1080) when there are none. */
export function desktopUnion(monitors: readonly MonitorInfo[] | null, current?: MonitorInfo | null): Rect {
  const list = monitors && monitors.length > 0 ? monitors : current ? [current] : [];
  const valid = list.filter((m) => m.size.width > 0 && m.size.height > 0);
  if (valid.length === 0) return { ...FALLBACK_DESKTOP };
  const left = Math.min(...valid.map((m) => m.position.x));
  const top = Math.min(...valid.map((m) => m.position.y));
  const right = Math.max(...valid.map((m) => m.position.x + m.size.width));
  const bottom = Math.max(...valid.map((m) => m.position.y + m.size.height));
  return { x: left, y: top, width: right - left, height: bottom - top };
}

/** The nearest position at which the whole window lies inside the desktop. */
export function clampInto(pos: Point, size: Size, desk: Rect): Point {
  const maxX = desk.x + Math.max(0, desk.width - size.width);
  const maxY = desk.y + Math.max(0, desk.height - size.height);
  return {
    x: Math.round(Math.min(Math.max(pos.x, desk.x), maxX)),
    y: Math.round(Math.min(Math.max(pos.y, desk.y), maxY)),
  };
}

export function nearEdge(pos: Point, size: Size, desk: Rect, margin = EDGE_MARGIN_PX): boolean {
  return (
    pos.x - desk.x <= margin ||
    pos.y - desk.y <= margin ||
    desk.x + desk.width - (pos.x + size.width) <= margin ||
    desk.y + desk.height - (pos.y + size.height) <= margin
  );
}

/** The window moved 30 % of the way from where it is towards the desktop's centre. */
export function frightRetreat(pos: Point, size: Size, desk: Rect): Point {
  const cx = desk.x + desk.width / 2 - size.width / 2;
  const cy = desk.y + desk.height / 2 - size.height / 2;
  return clampInto({ x: pos.x + (cx - pos.x) * FRIGHT_SHARE, y: pos.y + (cy - pos.y) * FRIGHT_SHARE }, size, desk);
}

// ---- the animation state ----

export type Action = 'idle' | 'walk' | 'sit' | 'sleep' | 'jump';
/** Animations that other things start (care, events); they pause the walk and the fright check. */
export type Skill = 'eat' | 'heal' | 'play' | 'greet' | 'fight';
export type Personality = 'lazy' | 'playful' | 'curious' | 'gentle' | 'wild';

export interface Motion {
  action: Action;
  skill: Skill | null;
  /** Ticks left of the current action or skill. */
  left: number;
  facing: -1 | 1;
  tick: number;
  /** Ticks until a frightened window retreats; null when no fright runs. */
  frightIn: number | null;
  pos: Point;
}

export interface World {
  desk: Rect;
  size: Size;
  personality: Personality | string;
  /** Uniform in [0, 1). */
  random: () => number;
  /** The window is being dragged or shows a menu or game: it holds still. */
  held: boolean;
}

export interface StepResult {
  motion: Motion;
  /** Set on the tick a fright starts (the view shows its bubble). */
  frightened: boolean;
}

const WALK_SPEED: Record<string, number> = { lazy: 1, gentle: 2, curious: 2, playful: 3, wild: 4 };
// Share of new actions that are walks, by personality; the rest split among idle, sit, sleep, jump.
const WALK_SHARE: Record<string, number> = { lazy: 0.3, gentle: 0.45, curious: 0.55, playful: 0.6, wild: 0.65 };
const JUMP_TICKS = 12;
const JUMP_HEIGHT = 24;

export function startMotion(pos: Point): Motion {
  return { action: 'idle', skill: null, left: 10, facing: 1, tick: 0, frightIn: null, pos };
}

export function startSkill(m: Motion, skill: Skill, ticks = 30): Motion {
  return { ...m, skill, left: ticks };
}

function nextAction(m: Motion, w: World): Motion {
  const r = w.random();
  const walkShare = WALK_SHARE[w.personality] ?? 0.5;
  let action: Action;
  if (r < walkShare) action = 'walk';
  else if (r < walkShare + (1 - walkShare) * 0.4) action = 'idle';
  else if (r < walkShare + (1 - walkShare) * 0.7) action = 'sit';
  else if (r < walkShare + (1 - walkShare) * 0.9) action = 'sleep';
  else action = 'jump';
  const ticks = action === 'jump' ? JUMP_TICKS : 20 + Math.floor(w.random() * 60);
  const facing: -1 | 1 = action === 'walk' ? (w.random() < 0.5 ? -1 : 1) : m.facing;
  return { ...m, action, left: ticks, facing };
}

// The vertical offset of a jump at a tick: up and back down, so it ends where it started.
function jumpDelta(left: number): number {
  const t = JUMP_TICKS - left; // 0 … JUMP_TICKS-1 before this tick
  const h = (k: number) => Math.round(JUMP_HEIGHT * Math.sin((Math.PI * k) / JUMP_TICKS));
  return -(h(t + 1) - h(t));
}

/** One 50 ms tick. */
export function step(m: Motion, w: World): StepResult {
  let next: Motion = { ...m, tick: m.tick + 1, pos: clampInto(m.pos, w.size, w.desk) };
  if (w.held) return { motion: next, frightened: false };
  let frightened = false;

  if (next.frightIn !== null) {
    if (next.frightIn <= 1) next = { ...next, frightIn: null, pos: frightRetreat(next.pos, w.size, w.desk) };
    else next = { ...next, frightIn: next.frightIn - 1 };
  } else if (
    next.tick % FRIGHT_EVERY_TICKS === 0 &&
    next.skill === null &&
    next.action !== 'jump' &&
    nearEdge(next.pos, w.size, w.desk)
  ) {
    next = { ...next, frightIn: FRIGHT_DELAY_TICKS };
    frightened = true;
  }

  if (next.skill !== null) {
    next = next.left <= 1 ? { ...next, skill: null, left: 0 } : { ...next, left: next.left - 1 };
    return { motion: next, frightened };
  }
  if (next.frightIn !== null) return { motion: next, frightened }; // frozen in fright
  if (next.left <= 0) next = nextAction(next, w);

  let { x, y } = next.pos;
  if (next.action === 'walk') x += next.facing * (WALK_SPEED[w.personality] ?? 2);
  else if (next.action === 'jump') y += jumpDelta(next.left);
  const clamped = clampInto({ x, y }, w.size, w.desk);
  // A walk that meets the desktop's edge turns round.
  const facing: -1 | 1 = next.action === 'walk' && clamped.x !== Math.round(x) ? ((-next.facing) as -1 | 1) : next.facing;
  next = { ...next, pos: clamped, facing, left: next.left - 1 };
  return { motion: next, frightened };
}

/** Faces the other window when it is within `range` pixels; otherwise keeps the facing. */
export function facingTowards(self: Point, other: Point, facing: -1 | 1, range = 200): -1 | 1 {
  if (Math.hypot(other.x - self.x, other.y - self.y) > range || other.x === self.x) return facing;
  return other.x > self.x ? 1 : -1;
}
