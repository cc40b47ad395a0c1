// What the buttons of a message do: approvals and answers go to the store's running turn; copy,
// fork, favourite and remember call the core and say how it went.

import { useMemo } from 'react';
import { copyText } from '../../lib/clipboard';
import { forceMemoryUpdate } from '../../lib/commands/chat';
import { addFavorite, forkSession } from '../../lib/commands/session';
import { useI18n } from '../../lib/i18n';
import { signal } from '../../lib/pageBus';
import { openNewTask, openSession } from './Rail';
import { randomUuid } from '../../lib/pageState';
import { shownText } from '../../components/Notice';
import type { ChatStore } from './chatStore';
import { splitAttachmentBlock } from './chatRequest';
import type { ShowToast } from './ChatToast';
import type { MessageActions } from './MessageItem';
import { selection } from '../../lib/selection';
import { writeDraft } from './drafts';
import type { ChatMessage } from './turn';

export function useMessageActions(store: ChatStore, openId: string | null, show: ShowToast): MessageActions {
  const { t } = useI18n();
  return useMemo(() => {
    const id = openId ?? '';
    const done = (ok: boolean, okText: string, error: string | null | undefined) => (ok ? show(okText) : show(shownText(error ?? ''), true));
    return {
      approve: (key, callId, scope) => void store.approve(id, key, callId, scope),
      stop: () => void store.stop(id),
      reject: (key, callId) => void store.reject(id, key, callId),
      answer: (key, callId, text, pet) => store.answer(id, key, callId, text, pet),
      copy: (text) => void copyText(text).then((failed) => (failed ? show(shownText(failed), true) : show(t('chat.copied')))),
      fork: (key) =>
        void (async () => {
          await store.untilCounted(id);
          const at = store.logIndexOf(id, key);
          const m = store.session(id)?.messages.find((x) => x.key === key);
          if (at < 0 || !m) return;
          // From an answer: the new session keeps the log up to it. From a question: the log before
          // it, with the question in the composer, ready to be sent again (or changed first).
          const question = m.role === 'user';
          const typed = splitAttachmentBlock(m.content);
          const draft = { text: typed.text, attachments: [...new Set([...typed.attachments, ...m.attachments])] };
          if (question && at === 0) {
            // Nothing comes before a session's first question: the fork is a new task holding it.
            const fresh = randomUuid();
            writeDraft(fresh, draft);
            openNewTask(fresh);
            return;
          }
          const reply = await forkSession(id, question ? at : at + 1);
          if (reply.ok && reply.data) {
            if (question) writeDraft(reply.data.id, draft);
            signal({ kind: 'sessions-changed' });
            openSession(reply.data.id);
          } else show(shownText(reply.error ?? ''), true);
        })(),
      favorite: (m: ChatMessage) =>
        void addFavorite({
          session_id: id,
          character_id: selection().roleId,
          message_role: m.role,
          message_content: m.content,
          message_timestamp: m.timestamp || new Date().toISOString(),
        }).then((r) => done(r.ok, t('chat.favorited'), r.error)),
      // The toast says what the store did: written, nothing to write, or why nothing was written.
      remember: (m: ChatMessage) =>
        void (async () => {
          show(t('chat.remembering'));
          const r = await forceMemoryUpdate(id, m.content, m.role);
          if (!r.ok) show(t('chat.rememberFailed', { reason: shownText(r.error ?? '') }), true);
          else show((r.data?.stored ?? 0) > 0 ? t('chat.remembered') : t('chat.rememberedNothing'));
        })(),
      retry: (key) => void store.retry(id, key),
    };
  }, [store, openId, show, t]);
}
