// The middle of the chat screen: the open session's messages, or the empty greeting when it has none.

import { useCallback, type MouseEvent } from 'react';
import { useI18n } from '../../lib/i18n';
import { shownText } from '../../components/Notice';
import type { ChatStore, SessionState } from './chatStore';
import type { ShowToast } from './ChatToast';
import { handleMessageClick } from './Markdown';
import { MessageList } from './MessageList';
import { useMessageActions } from './useMessageActions';

export function ChatMessages({
  store,
  openId,
  session,
  roleName,
  shown,
  petNames,
  show,
}: {
  store: ChatStore;
  openId: string | null;
  session: SessionState | null;
  roleName: string;
  /** The chat is the view on screen. */
  shown: boolean;
  /** The assistants' names by their ids, for the line that says a turn was handed to them. */
  petNames: Readonly<Record<string, string>>;
  show: ShowToast;
}) {
  const { t } = useI18n();
  const actions = useMessageActions(store, openId, show);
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
      actions={actions}
      canRetry={!session.running}
      shown={shown}
      petNames={petNames}
      onLoadOlder={() => openId && void store.loadOlder(openId)}
      onClick={onClick}
    />
  );
}
