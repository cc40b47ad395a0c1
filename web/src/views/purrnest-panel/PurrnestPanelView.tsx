import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { useI18n, type MessageKey } from '../../lib/i18n';
import { errorText } from '../../lib/invoke';
import {
  purrnestApplyDecay,
  purrnestCheckGrowthEvents,
  purrnestGetActiveEvents,
  purrnestGetProfile,
  purrnestGetSeasonalBanners,
  purrnestHasCat,
  purrnestGetOpenCatWindows,
  purrnestInitFirstCat,
  purrnestListCats,
} from '../../lib/commands/purrnest';
import type { PurrnestCat } from '../../lib/types/purrnest';
import { NoticeLine, useNotice } from '../../components/Notice';
import { chatAddress, navigate } from '../../router';
import { LoadError } from './bits';
import { CatsTab } from './CatsTab';
import { CollectionTab } from './CollectionTab';
import { DailyTab } from './DailyTab';
import { DiaryTab } from './DiaryTab';
import { FarmTab } from './FarmTab';
import { GachaTab } from './GachaTab';
import { PanelContext, report, tellWindows, type ActOptions, type Panel } from './panelContext';
import { ShopTab } from './ShopTab';
import { shownEvent } from './events';
import { TabCache } from './tabCache';
import { createPanelStore, TABS, type Tab } from './panelStore';
import { useStore } from '../../lib/store';
import { useLandingFocus } from '../../lib/layers';
import './purrnest-panel.css';

const TAB_ICONS: Record<Tab, string> = {
  cats: '🐱',
  shop: '🛒',
  daily: '📅',
  collection: '📖',
  diary: '📝',
  farm: '🌱',
  gacha: '🎁',
};

export default function PurrnestPanelView() {
  const { t } = useI18n();
  // The panel's state lives in its store (panelStore.ts).
  const [store] = useState(createPanelStore);
  const { tab, profile, cats, hasCat, events, loadError, version, openWindows } = useStore(store);
  const setTab = (t: Tab) => store.dispatch({ kind: 'tab', tab: t });
  const setVersion = () => store.dispatch({ kind: 'changed' });
  const [notice, showNotice] = useNotice();
  const cache = useRef(new TabCache()).current;
  const root = useRef<HTMLDivElement>(null);
  useLandingFocus(root);

  const reload = useCallback(async () => {
    try {
      const [p, c, h, w] = await Promise.all([
        purrnestGetProfile(),
        purrnestListCats(),
        purrnestHasCat(),
        purrnestGetOpenCatWindows().catch(() => null),
      ]);
      store.dispatch({ kind: 'read', profile: p, cats: c, hasCat: h, openWindows: w });
    } catch (err) {
      store.dispatch({ kind: 'unreadable', error: errorText(err) });
    }
  }, [store]);

  // On open: the desktop cats' decay first (one after the other), then the panel's own data; the
  // background calls' failures are not the user's business.
  useEffect(() => {
    let gone = false;
    void (async () => {
      try {
        const all = await purrnestListCats();
        for (const cat of all.filter((c) => c.is_active)) await purrnestApplyDecay({ cat_id: cat.id }).catch(() => null);
      } catch {
        // reload() below shows why the cats could not be read
      }
      if (gone) return;
      await reload();
      purrnestGetActiveEvents()
        .then((e) => !gone && store.dispatch({ kind: 'events', events: e }))
        .catch(() => undefined);
      purrnestGetSeasonalBanners()
        .then((b) => cache.set('gacha:banners', b))
        .catch(() => undefined);
      try {
        // One notice for all of them: a newer notice would replace the one before at once.
        const grown = (await purrnestCheckGrowthEvents()).map((g) =>
          t('purrnest.panel.grown', { name: g.cat_name, stage: g.new_stage_name }),
        );
        if (grown.length > 0) showNotice(grown.join('；'));
      } catch (err) {
        showNotice(errorText(err), 'error');
      }
    })();
    return () => {
      gone = true;
    };
  }, [reload, cache, showNotice, t, store]);

  const act = useCallback(
    async <T,>(run: () => Promise<T>, options: ActOptions<T> = {}): Promise<T | undefined> => {
      try {
        const result = await run();
        for (const prefix of options.drop ?? []) cache.drop(prefix);
        const { done } = options;
        if (done) showNotice(typeof done === 'string' ? done : done(result));
        await reload();
        setVersion();
        return result;
      } catch (err) {
        showNotice(errorText(err), 'error');
        return undefined;
      }
    },
    [cache, reload, showNotice],
  );

  // A cat's window closed in its own window (or the desktop's) is seen once the panel is back in front.
  useEffect(() => {
    const again = () => void reload();
    window.addEventListener('focus', again);
    return () => window.removeEventListener('focus', again);
  }, [reload]);

  const panel = useMemo<Panel>(
    () => ({ profile, cats, openWindows, cache, version, notify: showNotice, act, reload, report, tellWindows }),
    [profile, cats, openWindows, cache, version, showNotice, act, reload],
  );

  // The explicit refresh: everything kept is dropped and the shown tab asks the core again.
  const refresh = async () => {
    cache.drop();
    await reload();
    setVersion();
  };

  // The new cat's window opens before the command answers: until then the button says so.
  const [adopting, setAdopting] = useState(false);
  const adopt = async () => {
    setAdopting(true);
    try {
      await act(() => purrnestInitFirstCat(), {
        done: (cat: PurrnestCat) => t('purrnest.panel.adopted', { name: cat.name }),
        drop: [''],
      });
    } finally {
      setAdopting(false);
    }
  };

  return (
    <PanelContext.Provider value={panel}>
      <div ref={root} className="standalone-view purrnest-panel" data-view="purrnest-panel">
        <header className="purrnest-bar">
          <button type="button" className="btn btn-quiet purrnest-back" data-action="back" onClick={() => navigate(chatAddress())}>
            ← {t('purrnest.panel.back')}
          </button>
          <h1 className="purrnest-title">
            <span aria-hidden="true">🐾</span> {t('view.purrnestPanel')}
          </h1>
          <div className="purrnest-points" data-points={profile?.points ?? ''} aria-label={t('purrnest.panel.points')}>
            <span aria-hidden="true">💰</span>
            <strong>{profile ? profile.points : '—'}</strong>
            <span className="purrnest-points-label">{t('purrnest.panel.points')}</span>
          </div>
          <button type="button" className="purrnest-refresh" onClick={() => void refresh()}>
            ↻ {t('form.refresh')}
          </button>
          <nav className="purrnest-tabs" aria-label={t('purrnest.tabs')}>
            {TABS.map((name) => (
              <button
                key={name}
                type="button"
                className="purrnest-tab"
                data-tab={name}
                aria-current={tab === name ? 'page' : undefined}
                onClick={() => setTab(name)}
              >
                <span aria-hidden="true">{TAB_ICONS[name]}</span> {t(`purrnest.tab.${name}` as MessageKey)}
              </button>
            ))}
          </nav>
        </header>
        <div className="purrnest-notice-slot">
          <NoticeLine notice={notice} />
        </div>
        {events.length > 0 && (
          <ul className="purrnest-events" aria-label={t('purrnest.panel.events')}>
            {events.map((e) => {
              const shown = shownEvent(e);
              return (
                <li key={e.event_name} className="purrnest-event">
                  <span aria-hidden="true">{e.event_icon}</span> <strong>{shown.name}</strong> {shown.desc}
                </li>
              );
            })}
          </ul>
        )}
        <main className="purrnest-body">
          {loadError ? (
            <LoadError text={loadError} onRetry={() => void reload()} />
          ) : hasCat === false && tab !== 'diary' ? (
            <section className="purrnest-card purrnest-welcome" aria-labelledby="purrnest-welcome-title">
              <div className="purrnest-welcome-cat" aria-hidden="true">
                🐈
              </div>
              <h2 id="purrnest-welcome-title">{t('purrnest.panel.welcomeTitle')}</h2>
              <p className="muted">{t('purrnest.panel.welcomeText')}</p>
              <button
                type="button"
                className="btn purrnest-primary purrnest-big"
                disabled={adopting}
                aria-busy={adopting || undefined}
                onClick={() => void adopt()}
              >
                {adopting ? t('purrnest.panel.adopting') : t('purrnest.panel.adopt')}
              </button>
            </section>
          ) : hasCat === null ? (
            <p className="muted">{t('common.loading')}</p>
          ) : (
            <>
              {tab === 'cats' && <CatsTab />}
              {tab === 'shop' && <ShopTab />}
              {tab === 'daily' && <DailyTab />}
              {tab === 'collection' && <CollectionTab />}
              {tab === 'diary' && <DiaryTab />}
              {tab === 'farm' && <FarmTab />}
              {tab === 'gacha' && <GachaTab />}
            </>
          )}
        </main>
      </div>
    </PanelContext.Provider>
  );
}
