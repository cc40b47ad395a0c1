// The chat screen's short notice: one at a time, gone after a while (longer when it offers the
// settings link). The store's own notices are shown through it too.

import { useCallback, useEffect, useRef, useState } from 'react';
import { useI18n } from '../../lib/i18n';
import { configureModelAddress } from '../../lib/generalModel';
import { navigate } from '../../router';
import type { ChatStore, StoreNotice } from './chatStore';
import { chatText } from './texts';

export interface Toast {
  text: string;
  error: boolean;
  link?: 'settings-models';
}

export type ShowToast = (text: string, error?: boolean, link?: Toast['link']) => void;

export const TOAST_MS = 4000;
export const LINK_TOAST_MS = 8000;

export function useToast(): { toast: Toast | null; show: ShowToast } {
  const [toast, setToast] = useState<Toast | null>(null);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const show = useCallback<ShowToast>((text, error = false, link) => {
    if (timer.current) clearTimeout(timer.current);
    setToast({ text, error, link });
    timer.current = setTimeout(() => setToast(null), link ? LINK_TOAST_MS : TOAST_MS);
  }, []);
  useEffect(
    () => () => {
      if (timer.current) clearTimeout(timer.current);
    },
    [],
  );
  return { toast, show };
}

/** What the store tells the user, as notices. */
export function useStoreNotices(store: ChatStore, show: ShowToast): void {
  const { t } = useI18n();
  useEffect(
    () =>
      store.onNotice((n: StoreNotice) => {
        if (n.kind === 'text') show(chatText(n.text), n.error);
        else if (n.kind === 'stop-failed') show(t('chat.stopFailed', { error: n.error }), true);
        else if (n.kind === 'approval-scope') show(t(n.scope === 'run_same_command' ? 'tool.sameAllowed' : 'tool.allAllowed'));
        else show(t('chat.freeRouteHint'), false, 'settings-models');
      }),
    [store, show, t],
  );
}

export function ChatToast({ toast }: { toast: Toast | null }) {
  const { t } = useI18n();
  if (!toast) return null;
  return (
    <div className={`chat-toast${toast.error ? ' chat-toast-error' : ''}`} role="status">
      {toast.text}
      {toast.link && (
        <button type="button" className="btn btn-quiet" onClick={() => void configureModelAddress().then((to) => navigate(to))}>
          {t('chat.configureModel')}
        </button>
      )}
    </div>
  );
}
