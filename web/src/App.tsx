import { Suspense, lazy, useEffect, useState } from 'react';
import { Rail } from './views/chat/Rail';
import { useI18n } from './lib/i18n';
import { usePythonRunner } from './lib/python/pageRunner';
import { MAIN_LAYOUT_VIEWS, navigate, resolveRoute, useAddress, type ViewName } from './router';

const ChatView = lazy(() => import('./views/chat/ChatView'));
const SettingsView = lazy(() => import('./views/settings/SettingsView'));
const LegalView = lazy(() => import('./views/legal/LegalView'));
const PurrnestView = lazy(() => import('./views/purrnest/PurrnestView'));
const PurrnestPanelView = lazy(() => import('./views/purrnest-panel/PurrnestPanelView'));

function Loading() {
  const { t } = useI18n();
  return <p className="muted view-loading">{t('common.loading')}</p>;
}

export function App() {
  const { pathname } = useAddress();
  const route = resolveRoute(pathname);
  const redirect = 'redirect' in route ? route.redirect : null;
  const view: ViewName | null = 'view' in route ? route.view : null;

  useEffect(() => {
    if (redirect !== null) navigate(redirect, { replace: true });
  }, [redirect]);

  // The chat and the settings stay mounted once shown, so a running turn survives a visit.
  const [mounted, setMounted] = useState<ReadonlySet<ViewName>>(() => new Set(view ? [view] : []));
  if (view && MAIN_LAYOUT_VIEWS.includes(view) && !mounted.has(view)) {
    setMounted(new Set([...mounted, view]));
  }

  // Python runs of the agent's tools are answered by the main window once its chat is shown (the
  // runner itself loads with the first run).
  usePythonRunner(mounted.has('chat'));

  const inMain = view !== null && MAIN_LAYOUT_VIEWS.includes(view);
  const anyMain = mounted.has('chat') || mounted.has('settings');

  return (
    <>
      {anyMain && (
        <div className="main-layout" hidden={!inMain} data-sidebar={view === 'chat' ? 'shown' : 'hidden'}>
          <Rail hidden={view !== 'chat'} />
          <div className="main-views">
            {mounted.has('chat') && (
              <div className="view-slot" hidden={view !== 'chat'}>
                <Suspense fallback={<Loading />}>
                  <ChatView active={view === 'chat'} />
                </Suspense>
              </div>
            )}
            {mounted.has('settings') && (
              <div className="view-slot" hidden={view !== 'settings'}>
                <Suspense fallback={<Loading />}>
                  <SettingsView active={view === 'settings'} />
                </Suspense>
              </div>
            )}
          </div>
        </div>
      )}
      {!inMain && view !== null && (
        <Suspense fallback={<Loading />}>
          {view === 'legal' && <LegalView />}
          {view === 'purrnest' && <PurrnestView />}
          {view === 'purrnest-panel' && <PurrnestPanelView />}
        </Suspense>
      )}
    </>
  );
}
