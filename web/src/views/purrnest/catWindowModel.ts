// The calls of a cat's own window, outside React: reading its cat and applying the decay,
// placing and sizing the window, the 50 ms walk, dragging, the events of the panel and the other
// cat windows, and the care the user gives. The window's state lives in its store (stepCatWindow)
// and the walk's in the walk store (stepWalk); this model makes the calls and dispatches what
// they answered. The view starts it when it is shown and stops it when it goes.

import { errorText, listen, transportKind } from '../../lib/invoke';
import { PURRNEST_PANEL_ADDRESS, navigate } from '../../router';
import {
  purrnestAddPoints,
  purrnestApplyDecay,
  purrnestGetActiveCat,
  purrnestGetProfile,
  purrnestGetInventory,
  purrnestListCats,
  purrnestPlayWithCat,
  purrnestUpdateDailyTask,
  purrnestUseItem,
} from '../../lib/commands/purrnest';
import { emitEvent } from '../../lib/commands/event';
import {
  availableMonitors,
  closeWindow,
  currentMonitor,
  outerPosition,
  scaleFactor,
  setLogicalSize,
  setPosition,
  startDragging,
} from '../../lib/commands/window';
import { StoreModel } from '../../lib/store';
import type { InventoryItem, PurrnestCat } from '../../lib/types/purrnest';
import {
  CAT_HEALED,
  CAT_POSITION,
  CAT_RECORD_EVENTS,
  POSITION_EVERY_TICKS,
  TURN_RANGE_PX,
  animationFor,
  eventIsForWindow,
  illnessCount,
  isCatPosition,
  reactToNeighbour,
} from './catEvents';
import { CAT_WINDOW_START, catWindowSize, stepCatWindow, type Bubble, type CatWindowAction, type CatWindowState } from './catWindowStore';
import { reportsFor, type GameId } from './minigames';
import { TICK_MS, desktopUnion, type Skill } from './motion';
import { createWalkStore } from './walkStore';

const NOTICE_MS = 3_000;
const BUBBLE_MS = 1_600;
const WINDOW_MOVED = 'zelvik:window-moved';
const CARE_TYPES = ['food', 'toy', 'medicine'] as const;

// Background reports: their failures never bother the user.
function report(taskIds: string[]): void {
  for (const task_id of taskIds) purrnestUpdateDailyTask({ task_id, amount: 1 }).catch(() => undefined);
}

export interface PointerAt {
  button?: number;
  buttons?: number;
  screenX: number;
  screenY: number;
}

export class CatWindowModel extends StoreModel<CatWindowState, CatWindowAction> {
  /** The walk and the drag, which the tick and the pointer read without re-rendering the view. */
  readonly walk = createWalkStore();
  private timers = { bubble: 0, notice: 0, tick: 0 };
  private stops: (() => void)[] = [];
  private sized = '';

  constructor(readonly catId: string) {
    super(CAT_WINDOW_START, stepCatWindow);
  }

  private get cat(): PurrnestCat | null {
    return this.state.cat ?? null;
  }

  /** Starts the window's life; the function returned ends it. */
  start(): () => void {
    this.open();
    document.documentElement.dataset.catWindow = '1';
    this.stops.push(() => delete document.documentElement.dataset.catWindow);
    this.stops.push(this.store.subscribe(() => this.followState()));
    this.followState();
    void this.loadCat();
    void this.place();
    this.timers.tick = window.setInterval(() => this.tick(), TICK_MS);
    this.listenAll();
    return () => this.stop();
  }

  private stop() {
    this.close();
    window.clearInterval(this.timers.tick);
    window.clearTimeout(this.timers.bubble);
    window.clearTimeout(this.timers.notice);
    for (const f of this.stops.splice(0)) f();
  }

  // What follows the state itself: the window's size, and a mark once the cat is drawn (two
  // frames after it is in the page).
  private followState() {
    const size = catWindowSize(this.state);
    const key = `${size.width}x${size.height}`;
    if (key !== this.sized) {
      this.sized = key;
      setLogicalSize(size).catch(() => undefined);
    }
    if (this.state.cat && !document.documentElement.dataset.catPainted) {
      requestAnimationFrame(() =>
        requestAnimationFrame(() => {
          document.documentElement.dataset.catPainted ??= String(Math.round(performance.timeOrigin + performance.now()));
        }),
      );
    }
  }

  setCat(cat: PurrnestCat | null) {
    this.dispatch({ kind: 'cat', cat });
  }

  setNotice(text: string | null) {
    this.dispatch({ kind: 'notice', text });
    window.clearTimeout(this.timers.notice);
    if (text) this.timers.notice = window.setTimeout(() => this.dispatch({ kind: 'notice', text: null }), NOTICE_MS);
  }

  say(b: Bubble) {
    this.dispatch({ kind: 'bubble', bubble: b });
    window.clearTimeout(this.timers.bubble);
    this.timers.bubble = window.setTimeout(() => this.dispatch({ kind: 'bubble', bubble: null }), BUBBLE_MS);
  }

  animate(skill: Skill, b?: Bubble) {
    this.walk.dispatch({ kind: 'skill', skill });
    this.dispatch({ kind: 'skill', skill });
    if (b) this.say(b);
  }

  // ---- start: the cat, its decay, where the window is

  private async loadCat() {
    let found: PurrnestCat | null = null;
    try {
      found = this.catId ? ((await purrnestListCats()).find((c) => c.id === this.catId) ?? null) : await purrnestGetActiveCat();
    } catch (e) {
      this.setNotice(errorText(e));
    }
    this.setCat(found);
    if (!found) return;
    purrnestApplyDecay({ cat_id: found.id }).then(
      (c) => this.setCat(c),
      () => undefined,
    );
  }

  private async place() {
    try {
      this.walk.dispatch({ kind: 'scale', scale: (await scaleFactor()) || 1 });
    } catch {
      return; // not a desktop window: the cat stays where the page puts it
    }
    let monitors = null;
    let current = null;
    try {
      monitors = await availableMonitors();
    } catch {
      current = await currentMonitor().catch(() => null);
    }
    this.walk.dispatch({ kind: 'desk', desk: desktopUnion(monitors, current) });
    const pos = await outerPosition().catch(() => null);
    if (pos && this.isOpen()) this.walk.dispatch({ kind: 'placed', pos });
  }

  private isOpen(): boolean {
    return this.stops.length > 0;
  }

  // ---- the walk

  private tick() {
    const before = this.walk.get();
    const m = before.motion;
    const c = this.cat;
    if (!m || !c || c.is_dead) return;
    if (before.drag) return this.followDrag();
    const size = catWindowSize(this.state);
    const physical = { width: size.width * before.scale, height: size.height * before.scale };
    this.walk.dispatch({ kind: 'tick', size: physical, personality: c.personality, random: Math.random, held: this.state.mode !== 'cat' });
    const after = this.walk.get();
    const n = after.motion;
    if (after === before || !n) return;
    if (n.pos.x !== m.pos.x || n.pos.y !== m.pos.y) setPosition(n.pos).catch(() => undefined);
    if (after.frightened) this.say({ kind: 'fright' });
    if (n.tick % POSITION_EVERY_TICKS === 0)
      emitEvent(CAT_POSITION, { cat_id: c.id, x: n.pos.x, y: n.pos.y, personality: c.personality }).catch(() => undefined);
    this.dispatch({ kind: 'look', look: { action: n.action, skill: n.skill, facing: n.facing } });
  }

  // While the shell drags the window the page sees no pointer events; it follows the position and
  // takes the walk up again once the window holds still.
  private followDrag() {
    outerPosition().then(
      (pos) => {
        const dragged = this.walk.get().drag !== null;
        this.walk.dispatch({ kind: 'dragAt', pos });
        if (dragged && !this.walk.get().drag) this.dragEnded();
      },
      () => this.endDrag(),
    );
  }

  private endDrag() {
    if (!this.walk.get().drag) return;
    this.walk.dispatch({ kind: 'dragEnd' });
    this.dragEnded();
  }

  private dragEnded() {
    this.dispatch({ kind: 'dragging', dragging: false });
    outerPosition().then(
      (pos) => this.walk.dispatch({ kind: 'at', pos }),
      () => undefined,
    );
  }

  // ---- events of the panel and the other windows

  private listenAll() {
    const offs: Promise<() => void>[] = [];
    // The shell reports the moves of the window that did not end exactly where this page asked;
    // one far from where this page has lately put it was made by someone else, and the walk goes
    // on from there.
    offs.push(
      listen<unknown>(WINDOW_MOVED, (p) => {
        if (!p || typeof p !== 'object') return;
        const { x, y } = p as { x: unknown; y: unknown };
        if (typeof x !== 'number' || typeof y !== 'number') return;
        this.walk.dispatch({ kind: 'moved', pos: { x, y } });
      }),
    );
    for (const name of CAT_RECORD_EVENTS) {
      offs.push(
        listen<unknown>(name, (record) => {
          if (!eventIsForWindow(record, this.catId)) return;
          this.setCat(record);
          const anim = animationFor(name);
          if (anim) this.animate(anim, { kind: anim });
        }),
      );
    }
    offs.push(
      listen<unknown>(CAT_POSITION, (p) => {
        const m = this.walk.get().motion;
        const c = this.cat;
        if (!isCatPosition(p) || !m || !c || c.is_dead || p.cat_id === c.id) return;
        this.walk.dispatch({ kind: 'neighbour', pos: p, range: TURN_RANGE_PX });
        const reaction = reactToNeighbour({ ...m.pos, catId: c.id, personality: c.personality }, p, Math.random);
        if (reaction) this.animate(reaction, { kind: reaction });
      }),
    );
    this.stops.push(() => {
      for (const off of offs) off.then((f) => f(), () => undefined);
    });
  }

  // ---- care

  async play() {
    const c = this.cat;
    if (!c) return;
    try {
      const r = await purrnestPlayWithCat({ cat_id: c.id });
      this.setCat(r.cat);
      this.dispatch({ kind: 'played' });
      this.animate('play', r.bonus_points > 0 ? { kind: 'bonus', points: r.bonus_points } : { kind: 'play' });
      report(['play_cat_1', 'play_cat_3']);
    } catch (e) {
      this.setNotice(errorText(e));
    }
  }

  async openMenu() {
    this.dispatch({ kind: 'menu' });
    try {
      const all = await purrnestGetInventory();
      this.dispatch({ kind: 'items', items: all.filter((i) => (CARE_TYPES as readonly string[]).includes(i.item_type) && i.quantity > 0) });
    } catch (e) {
      this.dispatch({ kind: 'items', items: [] });
      this.setNotice(errorText(e));
    }
  }

  back() {
    this.dispatch({ kind: 'back' });
  }

  async giveItem(item: InventoryItem) {
    const c = this.cat;
    if (!c) return;
    this.back();
    try {
      const after = await purrnestUseItem({ cat_id: c.id, item_id: item.item_id });
      this.setCat(after);
      const tasks = ['use_item_1'];
      if (item.item_type === 'food') {
        tasks.push('feed_cat_1', 'feed_cat_3');
        this.animate('eat', { kind: 'eat' });
      } else if (item.item_type === 'toy') {
        tasks.push('play_cat_1', 'play_cat_3');
        this.animate('play', { kind: 'play' });
      } else if (item.item_type === 'medicine') {
        this.animate('heal', { kind: 'heal' });
        if (illnessCount(after.illness) < illnessCount(c.illness)) emitEvent(CAT_HEALED, after).catch(() => undefined);
      }
      report(tasks);
    } catch (e) {
      this.setNotice(errorText(e));
    }
  }

  /**
   * A round ended: the window stays on its result (the score, then the points it earned as the
   * core credited them: today's multiplier applied) until the player goes back to the cat.
   */
  async gameOver(game: GameId, score: number) {
    const c = this.cat;
    const reports = reportsFor(game, score);
    this.dispatch({ kind: 'result', result: { game, score, earned: reports.length === 0 ? 0 : undefined } });
    let earned: number | null = 0;
    for (const r of reports) {
      try {
        if (r.kind === 'add_points') {
          // What the profile gained: the amount times the day's multiplier, as the core rounds it.
          const before = await purrnestGetProfile();
          const after = await purrnestAddPoints({ amount: r.amount, reason: r.reason });
          earned = after.total_points_earned - before.total_points_earned;
          this.dispatch({ kind: 'result', result: { game, score, earned } });
        } else if (c) {
          const played = await purrnestPlayWithCat({ cat_id: c.id });
          this.setCat(played.cat);
          this.animate('play');
        }
      } catch (e) {
        if (earned === 0 && r.kind === 'add_points') this.dispatch({ kind: 'result', result: { game, score, earned: null } });
        this.setNotice(errorText(e));
        return;
      }
    }
  }

  dismiss() {
    // A browser tab is no window of the cat's: it goes home to the cat panel instead.
    if (transportKind() !== 'desktop') return navigate(PURRNEST_PANEL_ADDRESS);
    void closeWindow().catch(() => undefined);
  }

  // ---- pointer: drag or click

  press(e: PointerAt) {
    if (this.walk.get().drag) this.endDrag();
    if (e.button !== 0 || this.state.mode !== 'cat') return;
    this.walk.dispatch({ kind: 'press', x: e.screenX, y: e.screenY });
  }

  move(e: PointerAt) {
    if (this.walk.get().drag && e.buttons === 0) return this.endDrag();
    const was = this.walk.get().press;
    this.walk.dispatch({ kind: 'pointer', x: e.screenX, y: e.screenY });
    if (!was || was.dragging || !this.walk.get().press?.dragging) return;
    this.dispatch({ kind: 'dragging', dragging: true });
    startDragging().catch(() => this.endDrag());
  }

  release() {
    const p = this.walk.get().press;
    this.walk.dispatch({ kind: 'release' });
    // The shell lets the button go as the drag begins; the drag itself goes on until the window
    // holds still or the pointer moves freely again. Either way this release is no click.
    if (this.walk.get().drag) return;
    const c = this.cat;
    if (p && !p.dragging && c && !c.is_dead) void this.play();
  }

  /** A right click: the menu opens, or closes when it is open. */
  context() {
    const c = this.cat;
    if (!c || c.is_dead) return;
    if (this.state.mode === 'menu') this.back();
    else if (this.state.mode === 'cat') void this.openMenu();
  }
}
