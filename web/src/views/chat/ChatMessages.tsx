// The middle of the chat screen: the open session's messages, or the empty greeting when it has none.

import { useCallback, useMemo, type MouseEvent } from 'react';
import type { PetAgentItem } from '../../lib/types/settings';
import { dispatchedPets } from './petDispatch';
import type { ChatMessage } from './turn';
import { useI18n } from '../../lib/i18n';
import { shownText } from '../../components/Notice';
import type { ChatStore, SessionState } from './chatStore';
import type { ShowToast } from './ChatToast';
import { handleMessageClick } from './Markdown';
import { MessageList } from './MessageList';
import { useMessageActions } from './useMessageActions';

const NO_PETS: readonly PetAgentItem[] = [];

/**
 * Who each answer was handed to, read back: the assistants its question goes to (a reply of this
 * page knows its own).
 */
function handedByKey(messages: readonly ChatMessage[], pets: readonly PetAgentItem[]): Record<string, string[]> {
  const out: Record<string, string[]> = {};
  messages.forEach((m, i) => {
    const question = messages[i - 1];
    if (m.role !== 'assistant' || m.handedTo || m.local || question?.role !== 'user') return;
    const ids = dispatchedPets(question.content, pets);
    if (ids.length > 0) out[m.key] = ids;
  });
  return out;
}

export function ChatMessages({
  store,
  openId,
  session,
  roleName,
  shown,
  pets = NO_PETS,
  show,
}: {
  store: ChatStore;
  openId: string | null;
  session: SessionState | null;
  roleName: string;
  /** The chat is the view on screen. */
  shown: boolean;
  /** The pet agents: who a turn was handed to, by name. */
  pets?: readonly PetAgentItem[];
  show: ShowToast;
}) {
  const { t } = useI18n();
  const actions = useMessageActions(store, openId, show);
  const petNames = useMemo(() => Object.fromEntries(pets.map((p) => [p.id, p.name] as const)), [pets]);
  const messages = session?.messages;
  const handed = useMemo(() => handedByKey(messages ?? [], pets), [messages, pets]);
  const onClick = useCallback(
    (e: MouseEvent) => void handleMessageClick(e, (text) => show(shownText(text), true), () => show(t('chat.copied'))),
    [show, t],
  );
  if (!session || (session.messages.length === 0 && session.loaded !== 'loading')) {
    return (
      <div className="chat-empty">
        <img src="/logo-avatar.png" width={56} height={56} alt="" />
        <h2>{t('chat.emptyTitle', { name: roleName || t('app.name') })}</h2>
        <p className="muted">{t('chat.emptyHint')}</p>
      </div>
    );
  }
  return (
    <MessageList
      sessionId={openId ?? ''}
      messages={session.messages}
      omitted={session.omitted}
      counting={!!session.counting}
      actions={actions}
      canRetry={!session.running}
      shown={shown}
      petNames={petNames}
      handed={handed}
      onLoadOlder={() => openId && void store.loadOlder(openId)}
      onClick={onClick}
    />
  );
}
