// The update flow of the desktop window: a check at start and every 3 hours, the download with its
// progress, then a button that installs and restarts. A failed check stays silent; a failed
// download or install offers the manual download.

import { useEffect, useRef, useState } from 'react';
import { useI18n } from '../lib/i18n';
import { errorText, invoke } from '../lib/invoke';

export const CHECK_EVERY_MS = 3 * 60 * 60_000;
const CHECK_TIMEOUT_MS = 15_000;
const DOWNLOAD_TIMEOUT_MS = 300_000;
export const MANUAL_DOWNLOAD_URL = 'https://zelvik.app/download';

type UpdateState =
  | { kind: 'idle' }
  | { kind: 'checking' }
  | { kind: 'available'; version: string }
  | { kind: 'downloading'; version: string; received: number; total: number | null }
  | { kind: 'ready'; version: string }
  | { kind: 'installing'; version: string }
  | { kind: 'error'; message: string };

function within<T>(ms: number, p: Promise<T>): Promise<T> {
  let timer: ReturnType<typeof setTimeout>;
  const bound = new Promise<never>((_, reject) => {
    timer = setTimeout(() => reject(new Error('timeout')), ms);
  });
  return Promise.race([p, bound]).finally(() => clearTimeout(timer));
}

export function UpdateButton({ onManual }: { onManual: (url: string) => void }) {
  const { t } = useI18n();
  const [state, setState] = useState<UpdateState>({ kind: 'idle' });
  const busy = useRef(false);

  useEffect(() => {
    const check = async () => {
      if (busy.current) return;
      busy.current = true;
      setState((s) => (s.kind === 'idle' ? { kind: 'checking' } : s));
      try {
        const found = (await within(CHECK_TIMEOUT_MS, invoke('plugin:updater|check', {}))) as { version?: string } | null;
        setState(found?.version ? { kind: 'available', version: found.version } : { kind: 'idle' });
      } catch {
        setState({ kind: 'idle' });
      } finally {
        busy.current = false;
      }
    };
    void check();
    const timer = setInterval(() => void check(), CHECK_EVERY_MS);
    return () => clearInterval(timer);
  }, []);

  async function download(version: string) {
    busy.current = true;
    setState({ kind: 'downloading', version, received: 0, total: null });
    try {
      await within(DOWNLOAD_TIMEOUT_MS, invoke('plugin:updater|download', {}));
      setState({ kind: 'ready', version });
    } catch (err) {
      const text = errorText(err);
      setState({ kind: 'error', message: text === 'timeout' || text === '' ? t('update.downloadFailed') : text });
    } finally {
      busy.current = false;
    }
  }

  async function install(version: string) {
    busy.current = true;
    setState({ kind: 'installing', version });
    try {
      await invoke('plugin:updater|install', {});
      await invoke('plugin:process|restart', {});
    } catch (err) {
      const text = errorText(err);
      setState({ kind: 'error', message: text || t('update.installFailed') });
    } finally {
      busy.current = false;
    }
  }

  switch (state.kind) {
    case 'idle':
    case 'checking':
      return null;
    case 'available':
      return (
        <button type="button" className="btn update-btn" onClick={() => void download(state.version)}>
          ⬇ {t('update.available', { version: state.version })}
        </button>
      );
    case 'downloading': {
      const pct = state.total ? Math.round((100 * state.received) / state.total) : null;
      return (
        <div className="update-progress" role="progressbar" aria-valuenow={pct ?? undefined} aria-label={t('update.downloading')}>
          {t('update.downloading')} {pct !== null ? `${pct}%` : '…'}
        </div>
      );
    }
    case 'ready':
    case 'installing':
      return (
        <button type="button" className="btn btn-primary update-btn" disabled={state.kind === 'installing'} onClick={() => void install(state.version)}>
          {t('update.installRelaunch')}
        </button>
      );
    case 'error':
      return (
        <div className="update-error">
          <p>{state.message}</p>
          <button type="button" className="btn" onClick={() => onManual(MANUAL_DOWNLOAD_URL)}>
            {t('update.manual')}
          </button>
        </div>
      );
  }
}
