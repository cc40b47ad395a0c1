import { useCallback, useEffect, useRef, useState } from 'react';
import { invoke, errorText } from '../../lib/invoke';
import {
  purrnestCureCat,
  purrnestFeedCat,
  purrnestGetActiveCats,
  purrnestGetInventory,
  purrnestListCats,
  purrnestPlayWithCat,
} from '../../lib/commands/purrnest';
import type { PurrnestCat } from '../../lib/types/purrnest';
import { useI18n } from '../../lib/i18n';
import './purrnest.css';

// A cat's own small window (route /purrnest?cat_id=…). The window is frameless and see-through;
// where the screen has no compositor the shell marks the root element and the view paints a
// backdrop of its own. Pressing and moving drags the window; a press without movement is a click.

const REFRESH_MS = 30_000;
const NOTICE_MS = 3_000;
const DRAG_THRESHOLD_PX = 4;

type Care = 'feed' | 'play' | 'medicine';

function catIdFromLocation(): string {
  return new URLSearchParams(window.location.search).get('cat_id') ?? '';
}

async function loadCat(id: string): Promise<PurrnestCat | null> {
  const active = await purrnestGetActiveCats();
  const found = active.find((c) => c.id === id);
  if (found) return found;
  return (await purrnestListCats()).find((c) => c.id === id) ?? null;
}

// The first owned item of a kind, for the menu's one-click care.
async function firstItemOf(kind: string): Promise<string | null> {
  const items = await purrnestGetInventory();
  return items.find((i) => i.item_type === kind && i.quantity > 0)?.item_id ?? null;
}

export default function PurrnestView() {
  const { t } = useI18n();
  const catId = catIdFromLocation();
  const [cat, setCat] = useState<PurrnestCat | null | undefined>(undefined);
  const [menu, setMenu] = useState(false);
  const [notice, setNotice] = useState<string | null>(null);
  const press = useRef<{ x: number; y: number; dragging: boolean } | null>(null);

  const refresh = useCallback(() => {
    loadCat(catId).then(setCat, (e) => setNotice(errorText(e)));
  }, [catId]);

  useEffect(() => {
    document.documentElement.dataset.catWindow = '1';
    refresh();
    const timer = window.setInterval(refresh, REFRESH_MS);
    return () => {
      window.clearInterval(timer);
      delete document.documentElement.dataset.catWindow;
    };
  }, [refresh]);

  useEffect(() => {
    if (!notice) return;
    const timer = window.setTimeout(() => setNotice(null), NOTICE_MS);
    return () => window.clearTimeout(timer);
  }, [notice]);

  const care = async (what: Care) => {
    setMenu(false);
    try {
      if (what === 'play') {
        await purrnestPlayWithCat({ cat_id: catId });
      } else {
        const item = await firstItemOf(what === 'feed' ? 'food' : 'medicine');
        if (!item) return setNotice(t(what === 'feed' ? 'purrnest.cat.noFood' : 'purrnest.cat.noMedicine'));
        if (what === 'feed') await purrnestFeedCat({ cat_id: catId, item_id: item });
        else await purrnestCureCat({ cat_id: catId, item_id: item });
      }
      refresh();
    } catch (e) {
      setNotice(errorText(e));
    }
  };

  const onPointerDown = (e: React.PointerEvent) => {
    if (e.button !== 0) return;
    press.current = { x: e.screenX, y: e.screenY, dragging: false };
  };
  const onPointerMove = (e: React.PointerEvent) => {
    const p = press.current;
    if (!p || p.dragging) return;
    if (Math.abs(e.screenX - p.x) + Math.abs(e.screenY - p.y) < DRAG_THRESHOLD_PX) return;
    p.dragging = true;
    invoke('plugin:window|start_dragging').catch(() => undefined);
  };
  const onPointerUp = () => {
    const p = press.current;
    press.current = null;
    if (p && !p.dragging) setMenu(false);
  };

  return (
    <div
      className="cat-window"
      data-view="purrnest"
      onPointerDown={onPointerDown}
      onPointerMove={onPointerMove}
      onPointerUp={onPointerUp}
      onContextMenu={(e) => {
        e.preventDefault();
        setMenu((m) => !m);
      }}
    >
      {cat === null && <p className="cat-status">{t('purrnest.cat.missing')}</p>}
      {cat && (
        <div className="cat-body" data-dead={cat.is_dead ? '1' : undefined}>
          <span className="cat-sprite" aria-hidden="true">
            {cat.is_dead ? '🪦' : '🐱'}
          </span>
          <span className="cat-name">{cat.name}</span>
        </div>
      )}
      {menu && cat && !cat.is_dead && (
        <div className="cat-menu" role="menu" aria-label={t('purrnest.cat.menu')}>
          {(['feed', 'play', 'medicine'] as const).map((what) => (
            <button key={what} type="button" role="menuitem" onClick={() => void care(what)}>
              {t(`purrnest.cat.${what}`)}
            </button>
          ))}
        </div>
      )}
      {notice && (
        <p className="cat-notice" role="status">
          {notice}
        </p>
      )}
    </div>
  );
}
