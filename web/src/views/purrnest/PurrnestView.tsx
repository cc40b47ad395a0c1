import { useCallback, useEffect, useRef, useState } from 'react';
import { useStore } from '../../lib/store';
import { catWindowSize, createCatWindowStore, type Bubble } from './catWindowStore';
import { createWalkStore } from './walkStore';
import { errorText, listen } from '../../lib/invoke';
import {
  purrnestAddPoints,
  purrnestApplyDecay,
  purrnestGetActiveCat,
  purrnestGetInventory,
  purrnestListCats,
  purrnestPlayWithCat,
  purrnestUpdateDailyTask,
  purrnestUseItem,
} from '../../lib/commands/purrnest';
import {
  availableMonitors,
  closeWindow,
  currentMonitor,
  emitEvent,
  outerPosition,
  scaleFactor,
  setLogicalSize,
  setPosition,
  startDragging,
} from '../../lib/shellWindow';
import type { InventoryItem, PurrnestCat } from '../../lib/types/purrnest';
import { useI18n } from '../../lib/i18n';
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
import { reportsFor, type GameId } from './minigames';
import { TICK_MS, desktopUnion, type Skill } from './motion';
import MiniGame from './MiniGame';
import './purrnest.css';

// A cat's own small window (route /purrnest?cat_id=…). The window is frameless and see-through;
// where the screen has no compositor the shell marks the root element and the view paints a
// backdrop of its own. A 50 ms tick walks the window about the desktop; pressing and moving drags
// it (that press is then no click); a right click opens the care menu. Mouse events, not pointer
// events: a press right after a drag whose release the engine missed still arrives as one.

const NOTICE_MS = 3_000;
const BUBBLE_MS = 1_600;
const WINDOW_MOVED = 'zelvik:window-moved';

const CARE_TYPES = ['food', 'toy', 'medicine'] as const;
const GAMES: GameId[] = ['catch_fish', 'whack_mole', 'memory_match'];


function catIdFromLocation(): string {
  return new URLSearchParams(window.location.search).get('cat_id') ?? '';
}

// Background reports: their failures never bother the user.
function report(taskIds: string[]): void {
  for (const task_id of taskIds) purrnestUpdateDailyTask({ task_id, amount: 1 }).catch(() => undefined);
}

export default function PurrnestView() {
  const { t } = useI18n();
  const catId = catIdFromLocation();
  // The window's state lives in its store (catWindowStore.ts), the walk and the drag in the walk's
  // (walkStore.ts), which the tick and the pointer handlers read without re-rendering.
  const [store] = useState(createCatWindowStore);
  const [walk] = useState(createWalkStore);
  const { cat, mode, items, notice, bubble, look, plays, game, dragging } = useStore(store);
  const setCat = (c: PurrnestCat | null) => store.dispatch({ kind: 'cat', cat: c });
  const setNotice = (text: string | null) => store.dispatch({ kind: 'notice', text });
  const back = () => store.dispatch({ kind: 'back' });

  const bubbleTimer = useRef<number | undefined>(undefined);
  // The cat as the store has it now, for handlers made in an earlier render.
  const currentCat = () => store.get().cat ?? null;

  const say = useCallback(
    (b: Bubble) => {
      store.dispatch({ kind: 'bubble', bubble: b });
      window.clearTimeout(bubbleTimer.current);
      bubbleTimer.current = window.setTimeout(() => store.dispatch({ kind: 'bubble', bubble: null }), BUBBLE_MS);
    },
    [store],
  );

  const animate = useCallback(
    (skill: Skill, b?: Bubble) => {
      walk.dispatch({ kind: 'skill', skill });
      store.dispatch({ kind: 'skill', skill });
      if (b) say(b);
    },
    [say, store, walk],
  );

  // ---- start: the cat, its decay, where the window is ----
  useEffect(() => {
    document.documentElement.dataset.catWindow = '1';
    let cancelled = false;
    (async () => {
      let found: PurrnestCat | null = null;
      try {
        found = catId ? ((await purrnestListCats()).find((c) => c.id === catId) ?? null) : await purrnestGetActiveCat();
      } catch (e) {
        setNotice(errorText(e));
      }
      if (cancelled) return;
      setCat(found);
      if (!found) return;
      purrnestApplyDecay({ cat_id: found.id }).then(
        (c) => !cancelled && setCat(c),
        () => undefined,
      );
    })();
    (async () => {
      try {
        walk.dispatch({ kind: 'scale', scale: (await scaleFactor()) || 1 });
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
      walk.dispatch({ kind: 'desk', desk: desktopUnion(monitors, current) });
      const pos = await outerPosition().catch(() => null);
      if (pos && !cancelled) walk.dispatch({ kind: 'placed', pos });
    })();
    return () => {
      cancelled = true;
      delete document.documentElement.dataset.catWindow;
    };
  }, [catId]);

  // A mark once the cat is drawn (two frames after it is in the page).
  useEffect(() => {
    if (!cat || document.documentElement.dataset.catPainted) return;
    requestAnimationFrame(() =>
      requestAnimationFrame(() => {
        document.documentElement.dataset.catPainted = String(Math.round(performance.timeOrigin + performance.now()));
      }),
    );
  }, [cat]);

  // ---- the window's size follows what it shows ----
  const size = catWindowSize({ mode, bubble });
  useEffect(() => {
    setLogicalSize(size).catch(() => undefined);
  }, [size.width, size.height]);

  // ---- the tick ----
  useEffect(() => {
    const timer = window.setInterval(() => {
      const before = walk.get();
      const m = before.motion;
      const c = currentCat();
      if (!m || !c || c.is_dead) return;
      if (before.drag) return void followDrag();
      const physical = { width: size.width * before.scale, height: size.height * before.scale };
      walk.dispatch({ kind: 'tick', size: physical, personality: c.personality, random: Math.random, held: store.get().mode !== 'cat' });
      const after = walk.get();
      const n = after.motion;
      if (after === before || !n) return;
      if (n.pos.x !== m.pos.x || n.pos.y !== m.pos.y) setPosition(n.pos).catch(() => undefined);
      if (after.frightened) say({ kind: 'fright' });
      if (n.tick % POSITION_EVERY_TICKS === 0)
        emitEvent(CAT_POSITION, { cat_id: c.id, x: n.pos.x, y: n.pos.y, personality: c.personality }).catch(() => undefined);
      store.dispatch({ kind: 'look', look: { action: n.action, skill: n.skill, facing: n.facing } });
    }, TICK_MS);
    return () => window.clearInterval(timer);
  }, [size.width, size.height, say]);

  // While the shell drags the window the page sees no pointer events; it follows the position and
  // takes the walk up again once the window holds still.
  const followDrag = () => {
    outerPosition().then(
      (pos) => {
        const dragged = walk.get().drag !== null;
        walk.dispatch({ kind: 'dragAt', pos });
        if (dragged && !walk.get().drag) dragEnded();
      },
      () => endDrag(),
    );
  };
  const endDrag = () => {
    if (!walk.get().drag) return;
    walk.dispatch({ kind: 'dragEnd' });
    dragEnded();
  };
  const dragEnded = () => {
    store.dispatch({ kind: 'dragging', dragging: false });
    outerPosition().then(
      (pos) => walk.dispatch({ kind: 'at', pos }),
      () => undefined,
    );
  };

  // ---- events of the panel and the other windows ----
  useEffect(() => {
    const offs: Promise<() => void>[] = [];
    // The shell reports the moves of the window that did not end exactly where this page asked;
    // one far from where this page has lately put it was made by someone else, and the walk goes
    // on from there.
    offs.push(
      listen<unknown>(WINDOW_MOVED, (p) => {
        if (!p || typeof p !== 'object') return;
        const { x, y } = p as { x: unknown; y: unknown };
        if (typeof x !== 'number' || typeof y !== 'number') return;
        walk.dispatch({ kind: 'moved', pos: { x, y } });
      }),
    );
    for (const name of CAT_RECORD_EVENTS) {
      offs.push(
        listen<unknown>(name, (record) => {
          if (!eventIsForWindow(record, catId)) return;
          setCat(record);
          const anim = animationFor(name);
          if (anim) animate(anim, { kind: anim });
        }),
      );
    }
    offs.push(
      listen<unknown>(CAT_POSITION, (p) => {
        const m = walk.get().motion;
        const c = currentCat();
        if (!isCatPosition(p) || !m || !c || c.is_dead || p.cat_id === c.id) return;
        walk.dispatch({ kind: 'neighbour', pos: p, range: TURN_RANGE_PX });
        const reaction = reactToNeighbour({ ...m.pos, catId: c.id, personality: c.personality }, p, Math.random);
        if (reaction) animate(reaction, { kind: reaction });
      }),
    );
    return () => {
      for (const off of offs) off.then((f) => f(), () => undefined);
    };
  }, [catId, animate, walk]);

  useEffect(() => {
    if (!notice) return;
    const timer = window.setTimeout(() => setNotice(null), NOTICE_MS);
    return () => window.clearTimeout(timer);
  }, [notice]);

  // ---- care ----
  const play = async () => {
    const c = currentCat();
    if (!c) return;
    try {
      const r = await purrnestPlayWithCat({ cat_id: c.id });
      setCat(r.cat);
      store.dispatch({ kind: 'played' });
      animate('play', r.bonus_points > 0 ? { kind: 'bonus', points: r.bonus_points } : { kind: 'play' });
      report(['play_cat_1', 'play_cat_3']);
    } catch (e) {
      setNotice(errorText(e));
    }
  };

  const openMenu = async () => {
    store.dispatch({ kind: 'menu' });
    try {
      const all = await purrnestGetInventory();
      store.dispatch({ kind: 'items', items: all.filter((i) => (CARE_TYPES as readonly string[]).includes(i.item_type) && i.quantity > 0) });
    } catch (e) {
      store.dispatch({ kind: 'items', items: [] });
      setNotice(errorText(e));
    }
  };

  const giveItem = async (item: InventoryItem) => {
    const c = currentCat();
    if (!c) return;
    back();
    try {
      const after = await purrnestUseItem({ cat_id: c.id, item_id: item.item_id });
      setCat(after);
      const tasks = ['use_item_1'];
      if (item.item_type === 'food') {
        tasks.push('feed_cat_1', 'feed_cat_3');
        animate('eat', { kind: 'eat' });
      } else if (item.item_type === 'toy') {
        tasks.push('play_cat_1', 'play_cat_3');
        animate('play', { kind: 'play' });
      } else if (item.item_type === 'medicine') {
        animate('heal', { kind: 'heal' });
        if (illnessCount(after.illness) < illnessCount(c.illness)) emitEvent(CAT_HEALED, after).catch(() => undefined);
      }
      report(tasks);
    } catch (e) {
      setNotice(errorText(e));
    }
  };

  const gameOver = async (game: GameId, score: number) => {
    back();
    const c = currentCat();
    for (const r of reportsFor(game, score)) {
      try {
        if (r.kind === 'add_points') {
          await purrnestAddPoints({ amount: r.amount, reason: r.reason });
          say({ kind: 'gameScore', score: r.amount });
        } else if (c) {
          const played = await purrnestPlayWithCat({ cat_id: c.id });
          setCat(played.cat);
          animate('play');
        }
      } catch (e) {
        setNotice(errorText(e));
        return;
      }
    }
  };

  // ---- pointer: drag or click ----
  const onPress = (e: React.MouseEvent) => {
    if (walk.get().drag) endDrag();
    if (e.button !== 0 || mode !== 'cat') return;
    walk.dispatch({ kind: 'press', x: e.screenX, y: e.screenY });
  };
  const onMove = (e: React.MouseEvent) => {
    if (walk.get().drag && e.buttons === 0) return endDrag();
    const was = walk.get().press;
    walk.dispatch({ kind: 'pointer', x: e.screenX, y: e.screenY });
    if (!was || was.dragging || !walk.get().press?.dragging) return;
    store.dispatch({ kind: 'dragging', dragging: true });
    startDragging().catch(() => endDrag());
  };
  const onRelease = () => {
    const p = walk.get().press;
    walk.dispatch({ kind: 'release' });
    // The shell lets the button go as the drag begins; the drag itself goes on until the window
    // holds still or the pointer moves freely again. Either way this release is no click.
    if (walk.get().drag) return;
    const c = currentCat();
    if (p && !p.dragging && c && !c.is_dead) void play();
  };

  const bubbleText = (b: Bubble): string => {
    if (b.kind === 'bonus') return t('purrnest.cat.bubble.bonus', { points: b.points });
    if (b.kind === 'gameScore') return t('purrnest.cat.bubble.gameScore', { score: b.score });
    return t(`purrnest.cat.bubble.${b.kind}`);
  };

  const sprite = (
    <div
      className="cat-body"
      data-dead={cat?.is_dead ? '1' : undefined}
      data-action={look.action}
      data-skill={look.skill ?? undefined}
    >
      <span className="cat-sprite" aria-hidden="true" style={{ transform: `scaleX(${-look.facing})` }}>
        {cat?.is_dead ? '🪦' : '🐱'}
      </span>
      {look.skill === 'eat' && <span className="cat-prop">🍖</span>}
      {look.skill === 'heal' && <span className="cat-prop">✨</span>}
      {look.skill === 'play' && <span className="cat-prop">🧶</span>}
      {look.action === 'sleep' && !look.skill && <span className="cat-prop">💤</span>}
      <span className="cat-name">{cat?.name}</span>
    </div>
  );

  return (
    <div
      className="cat-window"
      data-view="purrnest"
      data-mode={mode}
      data-plays={plays}
      data-dragging={dragging ? '1' : undefined}
      data-hunger={cat ? cat.hunger : undefined}
      onMouseDown={onPress}
      onMouseMove={onMove}
      onMouseUp={onRelease}
      onContextMenu={(e) => {
        e.preventDefault();
        if (!cat || cat.is_dead) return;
        if (mode === 'menu') back();
        else if (mode === 'cat') void openMenu();
      }}
    >
      {cat === null && <p className="cat-status">{t('purrnest.cat.missing')}</p>}
      {cat && mode !== 'game' && <div className="cat-stage">{sprite}</div>}
      {cat && mode === 'cat' && bubble && (
        <p className="cat-bubble" data-kind={bubble.kind}>
          {bubbleText(bubble)}
        </p>
      )}
      {cat && mode === 'menu' && (
        <div className="cat-menu" role="menu" aria-label={t('purrnest.cat.menu')} onMouseDown={(e) => e.stopPropagation()}>
          <button type="button" role="menuitem" onClick={() => (back(), void play())}>
            {t('purrnest.cat.pet')}
          </button>
          <p className="cat-menu-head">{t('purrnest.cat.items')}</p>
          {items === null && <p className="cat-menu-note">…</p>}
          {items?.length === 0 && <p className="cat-menu-note">{t('purrnest.cat.noItems')}</p>}
          {items?.map((item) => (
            <button key={item.item_id} type="button" role="menuitem" data-item-type={item.item_type} onClick={() => void giveItem(item)}>
              {t(item.item_type === 'food' ? 'purrnest.cat.feed' : item.item_type === 'toy' ? 'purrnest.cat.play' : 'purrnest.cat.medicine')}
              {' · '}
              {item.name} ×{item.quantity}
            </button>
          ))}
          <p className="cat-menu-head">{t('purrnest.cat.games')}</p>
          {GAMES.map((g) => (
            <button key={g} type="button" role="menuitem" data-game={g} onClick={() => store.dispatch({ kind: 'game', game: g })}>
              {t(`purrnest.game.${g}`)}
            </button>
          ))}
          <div className="cat-menu-foot">
            <button type="button" role="menuitem" onClick={() => back()}>
              {t('purrnest.cat.close')}
            </button>
            <button type="button" role="menuitem" data-action="dismiss" onClick={() => void closeWindow().catch(() => undefined)}>
              {t('purrnest.cat.dismiss')}
            </button>
          </div>
        </div>
      )}
      {cat && mode === 'game' && game && <MiniGame game={game} onEnd={(score) => void gameOver(game, score)} />}
      {notice && (
        <p className="cat-notice" role="status">
          {notice}
        </p>
      )}
    </div>
  );
}
