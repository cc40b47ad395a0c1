// The update notice of the main window: a check when the page starts and every 3 hours after, for
// the page's whole life (a rail folded and opened again asks nothing). This build has no
// installer, so a newer release is offered as what can be done with it: its download page. A
// check that could not tell stays silent.

import { useEffect } from 'react';
import { useI18n } from '../../lib/i18n';
import { createStore, useStore } from '../../lib/store';
import { checkForUpdate } from '../../lib/commands/updater';

export const CHECK_EVERY_MS = 3 * 60 * 60_000;
const CHECK_TIMEOUT_MS = 15_000;
export const MANUAL_DOWNLOAD_URL = 'https://zelvik.app/download';

type UpdateState = { kind: 'idle' } | { kind: 'available'; version: string };

const updates = createStore<UpdateState, UpdateState>({ kind: 'idle' }, (_s, next) => next);

function within<T>(ms: number, p: Promise<T>): Promise<T> {
  let timer: ReturnType<typeof setTimeout>;
  const bound = new Promise<never>((_, reject) => {
    timer = setTimeout(() => reject(new Error('timeout')), ms);
  });
  return Promise.race([p, bound]).finally(() => clearTimeout(timer));
}

let started = false;
let busy = false;

async function check() {
  if (busy) return;
  busy = true;
  try {
    const found = await within(CHECK_TIMEOUT_MS, checkForUpdate());
    updates.dispatch(found?.available ? { kind: 'available', version: found.version } : { kind: 'idle' });
  } catch {
    updates.dispatch({ kind: 'idle' });
  } finally {
    busy = false;
  }
}

/** Starts the page's checks once; later calls do nothing. */
function startUpdateChecks() {
  if (started) return;
  started = true;
  void check();
  setInterval(() => void check(), CHECK_EVERY_MS);
}

export function UpdateButton({ onManual }: { onManual: (url: string) => void }) {
  const { t } = useI18n();
  const state = useStore(updates);
  useEffect(startUpdateChecks, []);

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
