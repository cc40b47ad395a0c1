import { useEffect, useMemo, useRef, useState } from 'react';
import { useLandingFocus } from '../../lib/layers';
import { useI18n } from '../../lib/i18n';
import { legalQuery, navigate, replaceQuery, settingsAddress, useAddress, type LegalTab } from '../../router';
import { LegalDocument } from './LegalDocument';
import { parseLegalMarkdown } from './legalMarkdown';
import { cachedLegalText, loadLegalText } from './legalTexts';

type LoadState =
  | { status: 'loading' }
  | { status: 'ready'; text: string }
  | { status: 'failed'; message: string };

const TABS: readonly LegalTab[] = ['privacy', 'terms'];

export default function LegalView() {
  const { t } = useI18n();
  const { search } = useAddress();
  const { tab } = legalQuery(search);
  const [attempt, setAttempt] = useState(0);
  const [state, setState] = useState<LoadState>(() => {
    const text = cachedLegalText(tab);
    return text === undefined ? { status: 'loading' } : { status: 'ready', text };
  });

  useEffect(() => {
    let live = true;
    const text = cachedLegalText(tab);
    if (text !== undefined) {
      setState({ status: 'ready', text });
      return;
    }
    setState({ status: 'loading' });
    loadLegalText(tab).then(
      (loaded) => live && setState({ status: 'ready', text: loaded }),
      (err: unknown) => live && setState({ status: 'failed', message: err instanceof Error ? err.message : String(err) }),
    );
    return () => {
      live = false;
    };
  }, [tab, attempt]);

  const root = useRef<HTMLDivElement>(null);
  useLandingFocus(root);

  const blocks = useMemo(() => (state.status === 'ready' ? parseLegalMarkdown(state.text) : []), [state]);

  return (
    <div ref={root} className="legal-view" data-view="legal">
      <header className="legal-bar">
        <button type="button" className="btn btn-quiet" onClick={() => navigate(settingsAddress())}>
          ← {t('legal.backToSettings')}
        </button>
        <nav className="view-tabs" aria-label={t('legal.tabs')}>
          {TABS.map((id) => (
            <button
              key={id}
              type="button"
              className="view-tab"
              aria-current={id === tab ? 'page' : undefined}
              onClick={() => replaceQuery({ tab: id })}
            >
              {t(id === 'privacy' ? 'legal.privacy' : 'legal.terms')}
            </button>
          ))}
        </nav>
      </header>
      <main className="legal-body">
        {state.status === 'loading' && <p className="muted">{t('common.loading')}</p>}
        {state.status === 'failed' && (
          <div className="notice notice-error" role="alert">
            <p>
              {t('legal.loadFailed')}（{state.message}）
            </p>
            <button type="button" className="btn" onClick={() => setAttempt((n) => n + 1)}>
              {t('common.retry')}
            </button>
          </div>
        )}
        {state.status === 'ready' && <LegalDocument blocks={blocks} />}
      </main>
    </div>
  );
}
