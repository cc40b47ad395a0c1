// The composer's send: the guards a message must pass before the store takes it (the first-run
// dialogs closed, not too many attachments, a general model bound), in the order typed.

import { useCallback, useRef } from 'react';
import { useI18n } from '../../lib/i18n';
import type { ChatStore } from './chatStore';
import { MAX_ATTACHMENTS } from './chatRequest';
import type { ShowToast } from './ChatToast';

// The scheduled-task shortcut needs no model, so it skips the model check.
function needsNoModel(text: string): boolean {
  const trimmed = text.trim();
  return trimmed.startsWith('/') || /^(创建|新增|添加|新建)定时任务/.test(trimmed);
}

export interface SendGuards {
  firstRunOpen: boolean;
  checkModel: () => Promise<boolean | null>;
}

/** Resolves to whether the message was taken (the composer keeps the text of a refused one). */
export type Send = (text: string, attachments: string[]) => Promise<boolean>;

export function useSend(store: ChatStore, openId: string | null, guards: SendGuards, show: ShowToast): Send {
  const { t } = useI18n();
  const { firstRunOpen, checkModel } = guards;
  const trySend = useCallback(
    async (text: string, attachments: string[]): Promise<boolean> => {
      if (!openId) return false;
      if (firstRunOpen) {
        show(t('chat.firstRunOpen'), true);
        return false;
      }
      if (attachments.length > MAX_ATTACHMENTS) {
        show(t('chat.tooManyAttachments', { n: MAX_ATTACHMENTS }), true);
        return false;
      }
      if (!needsNoModel(text) && (await checkModel()) === false) {
        show(t('chat.noModel'), true, 'settings-models');
        return false;
      }
      void store.send(openId, text, attachments);
      return true;
    },
    [store, openId, firstRunOpen, checkModel, show, t],
  );
  // Messages typed one after another reach the store in that order, though each waits for its check.
  const sending = useRef<Promise<unknown>>(Promise.resolve());
  return useCallback(
    (text: string, attachments: string[]): Promise<boolean> => {
      const run = sending.current.then(() => trySend(text, attachments));
      sending.current = run.catch(() => false);
      return run;
    },
    [trySend],
  );
}
