// The update notice of the main window: a check at start and every 3 hours. This build has no
// installer, so a newer release is offered as what can be done with it: its download page. A
// failed check stays silent.

import { useEffect, useRef, useState } from 'react';
import { useI18n } from '../../lib/i18n';
import { checkForUpdate } from '../../lib/commands/updater';

export const CHECK_EVERY_MS = 3 * 60 * 60_000;
const CHECK_TIMEOUT_MS = 15_000;
export const MANUAL_DOWNLOAD_URL = 'https://zelvik.app/download';

type UpdateState = { kind: 'idle' } | { kind: 'available'; version: string };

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
      try {
        const found = await within(CHECK_TIMEOUT_MS, checkForUpdate());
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

  if (state.kind === 'idle') return null;
  return (
    <div className="update-offer">
      <p>{t('update.available', { version: state.version })}</p>
      <p className="update-note">{t('update.noInstaller')}</p>
      <button type="button" className="btn btn-primary update-btn" onClick={() => onManual(MANUAL_DOWNLOAD_URL)}>
        ⬇ {t('update.openDownloadPage')}
      </button>
    </div>
  );
}
