// The chat screen: the open session's messages, its queue, the composer, the working folder and
// the context gauge. Turns of other sessions go on in the background. Each concern lives in its own
// hook or component; this only wires them together.

import { useState } from 'react';
import { useI18n } from '../../lib/i18n';
import { shownText } from '../../components/Notice';
import { useAddress } from '../../router';
import { ChatBanners } from './ChatBanners';
import { ChatDialogs } from './ChatDialogs';
import { ChatHeader } from './ChatHeader';
import { ChatMessages } from './ChatMessages';
import { ChatToast, useStoreNotices, useToast } from './ChatToast';
import { Composer, useUnavailable } from './Composer';
import { QueuePanel } from './QueuePanel';
import { useSelection } from '../../lib/selection';
import { chatStore, useChatStore } from './store';
import { useChatSettings, useRoleContext } from './useChatSettings';
import { useFirstRun } from './useFirstRun';
import { useFocusKeeper } from './focusKeeper';
import { useSend } from './useSend';
import { useOpenSession, useSessionHandoff } from './useSessionHandoff';
import { useSessionFigures } from './useSessionFigures';
import './chat.css';

export { chatStore };

export default function ChatView({ active = true }: { active?: boolean }) {
  const { t } = useI18n();
  const store = useChatStore();
  const address = useAddress();
  const { roleId, roles } = useSelection();
  const { toast, show } = useToast();
  const open = useOpenSession(store, address);
  const { wanted, openId, session, shown } = open;

  const settings = useChatSettings(store, openId, shown);
  const [planMode, setPlanMode] = useState(false);
  const roleName = useRoleContext(store, roleId, roles, planMode);
  useSessionHandoff(store, open, show);
  useStoreNotices(store, show);
  const figures = useSessionFigures(openId, wanted.isNew, session, show);

  const firstRun = useFirstRun(settings.loadConfig);
  const send = useSend(store, openId, { firstRunOpen: firstRun.open, checkModel: settings.checkModel }, show);

  const running = !!session?.running;
  const unavailable = useUnavailable();
  // The composer has the focus once the chat is on screen with no dialog over it, and keeps the
  // keyboard from being dropped while it is.
  const focusKey = active && !firstRun.open && openId ? openId : '';
  useFocusKeeper(active && !firstRun.open);
  return (
    <section className="chat-view" data-view="chat" data-keeps-focus aria-label={t('view.chat')}>
      <ChatHeader
        roleName={roleName || roleId}
        isNew={wanted.isNew}
        showGauge={!!openId && !wanted.isNew}
        figures={figures}
        maxTokens={settings.config?.max_context_tokens ?? 0}
        running={running}
        show={show}
      />
      <ChatBanners
        generalReady={settings.generalReady}
        configProblem={settings.configProblem}
        session={session}
        onReload={() => openId && void store.open(openId, true)}
      />
      <ChatMessages store={store} openId={openId} session={session} roleName={roleName} shown={active} pets={settings.config?.pet_agents} show={show} />
      {openId && <QueuePanel store={store} sessionId={openId} queue={session?.queue ?? []} />}
      <Composer
        sessionId={openId}
        focusKey={focusKey}
        running={running}
        planMode={planMode}
        allowedRoots={settings.roots}
        onPlanMode={setPlanMode}
        onSend={send}
        onStop={() => openId && void store.stop(openId)}
        onError={(text) => show(shownText(text), true)}
        unavailable={unavailable}
      />
      <ChatToast toast={toast} />
      <ChatDialogs active={active} firstRun={firstRun} settings={settings} roleName={roleName} />
    </section>
  );
}
