import { useEffect, useRef, type KeyboardEvent } from 'react';
import { focusables, useLayer } from '../../lib/layers';
import { menuItems, menuStep } from '../../lib/menu';
import { useModel, useStore } from '../../lib/store';
import type { Bubble } from './catWindowStore';
import { CatWindowModel } from './catWindowModel';
import { useI18n } from '../../lib/i18n';
import type { GameId } from './minigames';
import MiniGame from './MiniGame';
import { purrnestQuery } from '../../router';
import './purrnest.css';

// A cat's own small window (route /purrnest?cat_id=…). The window is frameless and see-through;
// where the screen has no compositor the shell marks the root element and the view paints a
// backdrop of its own. A 50 ms tick walks the window about the desktop; pressing and moving drags
// it (that press is then no click); a right click opens the care menu. Mouse events, not pointer
// events: a press right after a drag whose release the engine missed still arrives as one. The
// window's state and calls live in its model (catWindowModel.ts).
// The cat is the menu's button, as a menu button is: Enter, Space, ↓ or the menu key open the menu
// on its first item (↑ on its last), the arrows, Home and End move in it, and Escape or a click
// outside close it with the focus back on the cat. A game chosen there gives the focus back to the
// cat when the player returns from its result.

const GAMES: GameId[] = ['catch_fish', 'whack_mole', 'memory_match'];

export default function PurrnestView() {
  const { t } = useI18n();
  const model = useModel(() => new CatWindowModel(purrnestQuery(window.location.search).catId));
  const { cat, mode, items, notice, bubble, look, plays, game, result, dragging } = useStore(model.store);
  useEffect(() => model.start(), [model]);

  const catButton = useRef<HTMLButtonElement>(null);
  const menu = useRef<HTMLDivElement>(null);
  const firstItem = useRef<'first' | 'last'>('first');
  const toCat = () => catButton.current;
  useLayer(
    menu,
    {
      onEscape: () => model.back(),
      returnTo: toCat,
      initialFocus: (root) => (firstItem.current === 'last' ? menuItems(root).at(-1) : menuItems(root)[0]) ?? null,
    },
    !!cat && mode === 'menu',
  );
  const gameArea = useRef<HTMLDivElement>(null);
  useLayer(gameArea, { returnTo: toCat, initialFocus: (root) => focusables(root)[0] ?? null }, !!cat && mode === 'game');

  const toggleMenu = (which: 'first' | 'last') => {
    firstItem.current = which;
    model.context();
  };
  const onCatKey = (e: KeyboardEvent) => {
    const opens = e.key === 'Enter' || e.key === ' ' || e.key === 'ArrowDown' || e.key === 'ContextMenu' || (e.key === 'F10' && e.shiftKey);
    if (!opens && e.key !== 'ArrowUp') return;
    e.preventDefault();
    if (mode === 'cat') toggleMenu(e.key === 'ArrowUp' ? 'last' : 'first');
  };
  const onMenuKey = (e: KeyboardEvent) => {
    const to = menuStep(e.key, menuItems(menu.current), document.activeElement);
    if (!to) return;
    e.preventDefault();
    to.focus();
  };

  const bubbleText = (b: Bubble): string => {
    if (b.kind === 'bonus') return t('purrnest.cat.bubble.bonus', { points: b.points });
    return t(`purrnest.cat.bubble.${b.kind}`);
  };

  // Pressed by the pointer, the cat is petted or dragged (the window's mouse events): the button
  // itself only answers the keys.
  const sprite = (
    <button
      ref={catButton}
      type="button"
      className="cat-body"
      data-dead={cat?.is_dead ? '1' : undefined}
      data-action={look.action}
      data-skill={look.skill ?? undefined}
      aria-haspopup="menu"
      aria-expanded={mode === 'menu'}
      aria-controls={mode === 'menu' ? 'cat-menu' : undefined}
      onKeyDown={onCatKey}
    >
      <span className="cat-sprite" aria-hidden="true" style={{ transform: `scaleX(${-look.facing})` }}>
        {cat?.is_dead ? '🪦' : '🐱'}
      </span>
      {look.skill === 'eat' && <span className="cat-prop">🍖</span>}
      {look.skill === 'heal' && <span className="cat-prop">✨</span>}
      {look.skill === 'play' && <span className="cat-prop">🧶</span>}
      {look.action === 'sleep' && !look.skill && <span className="cat-prop">💤</span>}
      <span className="cat-name">{cat?.name}</span>
    </button>
  );

  return (
    <div
      className="cat-window"
      data-view="purrnest"
      data-mode={mode}
      data-plays={plays}
      data-dragging={dragging ? '1' : undefined}
      data-hunger={cat ? cat.hunger : undefined}
      onMouseDown={(e) => {
        // A left press outside the open menu closes it (a right one toggles it, below), and leaves
        // the focus where the menu gave it back: on the cat.
        if (mode === 'menu' && e.button === 0) {
          e.preventDefault();
          model.back();
        } else model.press(e);
      }}
      onMouseMove={(e) => model.move(e)}
      onMouseUp={() => model.release()}
      onContextMenu={(e) => {
        e.preventDefault();
        toggleMenu('first');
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
        <div
          ref={menu}
          id="cat-menu"
          className="cat-menu"
          role="menu"
          aria-label={t('purrnest.cat.menu')}
          onMouseDown={(e) => e.stopPropagation()}
          onKeyDown={onMenuKey}
        >
          <button type="button" role="menuitem" onClick={() => (model.back(), void model.play())}>
            {t('purrnest.cat.pet')}
          </button>
          <p className="cat-menu-head">{t('purrnest.cat.items')}</p>
          {items === null && <p className="cat-menu-note">…</p>}
          {items?.length === 0 && <p className="cat-menu-note">{t('purrnest.cat.noItems')}</p>}
          {items?.map((item) => (
            <button key={item.item_id} type="button" role="menuitem" data-item-type={item.item_type} onClick={() => void model.giveItem(item)}>
              {t(item.item_type === 'food' ? 'purrnest.cat.feed' : item.item_type === 'toy' ? 'purrnest.cat.play' : 'purrnest.cat.medicine')}
              {' · '}
              {item.name} ×{item.quantity}
            </button>
          ))}
          <p className="cat-menu-head">{t('purrnest.cat.games')}</p>
          {GAMES.map((g) => (
            <button key={g} type="button" role="menuitem" data-game={g} onClick={() => model.dispatch({ kind: 'game', game: g })}>
              {t(`purrnest.game.${g}`)}
            </button>
          ))}
          <div className="cat-menu-foot">
            <button type="button" role="menuitem" onClick={() => model.back()}>
              {t('purrnest.cat.close')}
            </button>
            <button type="button" role="menuitem" data-action="dismiss" onClick={() => model.dismiss()}>
              {t('purrnest.cat.dismiss')}
            </button>
          </div>
        </div>
      )}
      <div ref={gameArea} className="cat-game-area">
      {cat && mode === 'game' && game && !result && <MiniGame game={game} onEnd={(score) => void model.gameOver(game, score)} />}
      {cat && mode === 'game' && result && (
        <div className="cat-game cat-game-result" data-game={result.game} role="status">
          <p className="cat-game-result-title">{t('purrnest.game.over', { game: t(`purrnest.game.${result.game}`) })}</p>
          <p className="cat-game-result-score" data-score={result.score}>
            {t('purrnest.game.finalScore', { score: result.score })}
          </p>
          <p className="cat-game-result-points" data-earned={result.earned ?? undefined}>
            {result.earned === undefined
              ? t('purrnest.game.counting')
              : result.earned === null
                ? t('purrnest.game.notCounted')
                : result.earned > 0
                  ? t('purrnest.game.earned', { points: result.earned })
                  : t('purrnest.game.nothingEarned')}
          </p>
          <button type="button" className="cat-game-stop" data-action="game-done" autoFocus onClick={() => model.back()}>
            {t('purrnest.game.backToCat')}
          </button>
        </div>
      )}
      </div>
      {notice && (
        <p className="cat-notice" role="status">
          {notice}
        </p>
      )}
    </div>
  );
}
