// The chat screen: the open session's messages, its queue, the composer, the working folder and
// the context gauge. Turns of other sessions go on in the background.

import { useCallback, useEffect, useMemo, useRef, useState, useSyncExternalStore, type MouseEvent } from 'react';
import { copyText } from '../../lib/clipboard';
import { compressSessionContext, forceMemoryUpdate, getSessionContextInfo } from '../../lib/commands/chat';
import { getCharacter } from '../../lib/commands/character';
import { openWorkingDirectory, type OpenTarget } from '../../lib/commands/desktop_commands';
import { addFavorite, forkSession, getWorkingDirectory, listAttachmentAllowedRoots } from '../../lib/commands/session';
import { getActiveConfig, getGlobalConfig, updateGlobalConfig } from '../../lib/commands/settings';
import { useI18n } from '../../lib/i18n';
import { onSignal, signal } from '../../lib/pageBus';
import { flag, setFlag, storedSession } from '../../lib/pageState';
import type { SessionContextInfo } from '../../lib/types/chat';
import type { GlobalConfigView, PetAgentItem, UpdateGlobalConfigRequest } from '../../lib/types/settings';
import { navigate, replaceQuery, useAddress } from '../../router';
import { newTask, openSession } from '../../components/Rail';
import { shownText } from '../../components/Notice';
import { ChatStore, countChatForCats, type StoreNotice } from './chatStore';
import { classifyConfigError, MAX_ATTACHMENTS } from './chatRequest';
import { chatText } from './texts';
import { Composer } from './Composer';
import { PRESETS, RiskDialog, WelcomeDialog, type Preset } from './FirstRun';
import { handleMessageClick } from './Markdown';
import { MessageList } from './MessageList';
import type { MessageActions } from './MessageItem';
import { selection, setOpenSession, useSelection } from './selection';
import type { ChatMessage } from './turn';
import './chat.css';

export const chatStore = new ChatStore({ afterTurn: countChatForCats });

const GREETING = '你好';
const OPEN_TARGETS: OpenTarget[] = ['file_manager', 'vscode', 'cursor', 'terminal', 'warp'];

interface Toast {
  text: string;
  error: boolean;
  link?: 'settings-models';
}

function useStore() {
  useSyncExternalStore(chatStore.subscribe, chatStore.getVersion, chatStore.getVersion);
  return chatStore;
}

/** The session the address asks for: `new_task` starts an empty task under that page-made id. */
function wantedSession(search: string): { id: string | null; isNew: boolean; token: string | null } {
  const q = new URLSearchParams(search);
  const fresh = q.get('new_task');
  if (fresh) return { id: fresh, isNew: true, token: null };
  const s = q.get('session');
  if (s) return { id: s, isNew: false, token: q.get('switch_token') };
  return { id: storedSession(), isNew: false, token: null };
}

export default function ChatView({ active = true }: { active?: boolean }) {
  const { t } = useI18n();
  const store = useStore();
  const { search, pathname } = useAddress();
  const { roleId, roles } = useSelection();
  const wanted = useMemo(() => wantedSession(search), [search]);
  const openId = pathname === '/' || pathname === '' ? wanted.id : selection().sessionId;
  const session = store.session(openId);

  const [toast, setToast] = useState<Toast | null>(null);
  const toastTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const show = useCallback((text: string, error = false, link?: Toast['link']) => {
    if (toastTimer.current) clearTimeout(toastTimer.current);
    setToast({ text, error, link });
    toastTimer.current = setTimeout(() => setToast(null), link ? 8000 : 4000);
  }, []);

  const [generalReady, setGeneralReady] = useState<boolean | null>(null);
  const [freeRoute, setFreeRoute] = useState(false);
  const [configProblem, setConfigProblem] = useState<string | null>(null);
  const [config, setConfig] = useState<GlobalConfigView | null>(null);
  const [roleName, setRoleName] = useState('');
  const [planMode, setPlanMode] = useState(false);
  const [roots, setRoots] = useState<string[]>([]);
  const [workdir, setWorkdir] = useState<string | null>(null);
  const [openMenu, setOpenMenu] = useState(false);
  const [context, setContext] = useState<SessionContextInfo | null>(null);
  const [compressing, setCompressing] = useState(false);
  const [welcome, setWelcome] = useState(() => !flag('welcomeShown'));
  const [risk, setRisk] = useState(() => !flag('riskConfirmed'));

  // ---- settings the screen depends on: at mount, whenever the window regains focus or the screen
  // is shown again, and before each message is sent (another window may have unbound the model)
  const checkModel = useCallback(async (): Promise<boolean | null> => {
    const active = await getActiveConfig();
    if (active.ok && active.data) {
      const general = active.data.general;
      const ready = !!general?.is_configured;
      setGeneralReady(ready);
      setFreeRoute(general?.model_id === 'zelvik-free');
      chatStore.setContext({ freeRoute: general?.model_id === 'zelvik-free' });
      setConfigProblem(null);
      return ready;
    }
    const kind = classifyConfigError(active.error ?? '');
    const ready = kind === 'no-model' ? false : null;
    setGeneralReady(ready);
    setConfigProblem(active.error);
    return ready;
  }, []);

  const loadConfig = useCallback(async () => {
    await checkModel();
    const global = await getGlobalConfig();
    if (global.ok && global.data) {
      setConfig(global.data);
      chatStore.setContext({ pets: global.data.pet_agents as PetAgentItem[] });
    }
  }, [checkModel]);

  const loadRoots = useCallback(async () => {
    const reply = await listAttachmentAllowedRoots(openId ?? undefined);
    if (reply.ok && Array.isArray(reply.data)) setRoots(reply.data);
  }, [openId]);

  useEffect(() => {
    void loadConfig();
    const onFocus = () => {
      void loadConfig();
      void loadRoots();
    };
    window.addEventListener('focus', onFocus);
    return () => window.removeEventListener('focus', onFocus);
  }, [loadConfig, loadRoots]);

  useEffect(() => {
    void loadRoots();
  }, [loadRoots]);

  // Shown again after another view (the settings may have added or unbound a model meanwhile):
  // the banner and the send guard follow at once, in both shells, without waiting for a focus.
  const shown = pathname === '/' || pathname === '';
  useEffect(() => {
    if (!shown) return;
    void loadConfig();
    void loadRoots();
  }, [shown, loadConfig, loadRoots]);

  // The open session may have been deleted while another view was shown (by another window or the
  // remote bot): it is then dropped as a deletion here would drop it, so nothing is sent into it.
  const wasShown = useRef(shown);
  useEffect(() => {
    const again = shown && !wasShown.current;
    wasShown.current = shown;
    const id = selection().sessionId;
    if (!again || !id || wanted.isNew || chatStore.isRunning(id)) return;
    let live = true;
    void chatStore.exists(id).then((there) => {
      if (live && there === false && selection().sessionId === id) signal({ kind: 'session-removed', sessionId: id });
    });
    return () => {
      live = false;
    };
  }, [shown, wanted.isNew]);

  useEffect(() => {
    chatStore.setContext({ characterId: roleId, planMode });
  }, [roleId, planMode]);

  useEffect(() => {
    let live = true;
    void getCharacter(roleId).then((r) => live && r.ok && r.data && setRoleName(r.data.name));
    return () => {
      live = false;
    };
  }, [roleId, roles]);

  // ---- the open session
  const previous = useRef<string | null>(null);
  useEffect(() => {
    if (!openId) return;
    if (previous.current && previous.current !== openId && chatStore.isRunning(previous.current)) show(t('chat.switchedAway'));
    previous.current = openId;
    setOpenSession(openId);
    if (wanted.isNew) chatStore.openNew(openId);
    else void chatStore.open(openId);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [openId, wanted.token]);

  // Without a chosen session the screen starts a new task.
  useEffect(() => {
    if (!openId && pathname === '/') {
      const timer = setTimeout(() => {
        if (!new URLSearchParams(window.location.search).get('session')) newTask();
      }, 400);
      return () => clearTimeout(timer);
    }
  }, [openId, pathname]);

  // A new task becomes an ordinary session once the core has made it.
  const madeByCore = !!session && wanted.isNew && session.messages.length > 0 && !session.running;
  useEffect(() => {
    if (madeByCore && openId) replaceQuery({ new_task: null, session: openId, switch_token: null });
  }, [madeByCore, openId]);

  useEffect(
    () =>
      chatStore.onAdopt((from, to) => {
        if (from === selection().sessionId) navigate(`/?session=${encodeURIComponent(to)}`, { replace: true });
      }),
    [],
  );

  // A session deleted or archived elsewhere in the page.
  useEffect(
    () =>
      onSignal((s) => {
        if (s.kind !== 'session-removed') return;
        void chatStore.drop(s.sessionId);
        if (s.sessionId === selection().sessionId) newTask();
      }),
    [],
  );

  // ---- notices of the store
  useEffect(
    () =>
      chatStore.onNotice((n: StoreNotice) => {
        if (n.kind === 'text') show(chatText(n.text), n.error);
        else if (n.kind === 'stop-failed') show(t('chat.stopFailed', { error: n.error }), true);
        else if (n.kind === 'approval-scope') show(t(n.scope === 'run_same_command' ? 'tool.sameAllowed' : 'tool.allAllowed'));
        else show(t('chat.freeRouteHint'), false, 'settings-models');
      }),
    [show, t],
  );

  // ---- working folder and context figures
  const running = !!session?.running;
  const turnsDone = session?.messages.filter((m) => m.role === 'assistant' && m.stage !== 'waiting').length ?? 0;
  useEffect(() => {
    if (!openId || wanted.isNew) {
      setWorkdir(null);
      setContext(null);
      void getWorkingDirectory(undefined).then((r) => r.ok && typeof r.data === 'string' && setWorkdir(r.data));
      return;
    }
    void getWorkingDirectory(openId).then((r) => setWorkdir(r.ok && typeof r.data === 'string' ? r.data : null));
    void getSessionContextInfo(openId).then((r) => setContext(r.ok ? r.data : null));
  }, [openId, wanted.isNew, running, turnsDone]);

  const compress = async () => {
    if (!openId) return;
    setCompressing(true);
    const reply = await compressSessionContext({ session_id: openId, keep_recent_pairs: 3 });
    setCompressing(false);
    if (reply.ok) {
      show(t('chat.compressed'));
      void getSessionContextInfo(openId).then((r) => setContext(r.ok ? r.data : null));
    } else show(shownText(reply.error ?? ''), true);
  };

  // ---- first run
  const firstRunOpen = welcome || risk;
  const closeWelcome = () => {
    setFlag('welcomeShown');
    setWelcome(false);
  };
  const savePreset = async (p: Preset): Promise<string | null> => {
    const reply = await updateGlobalConfig(PRESETS[p] as unknown as UpdateGlobalConfigRequest);
    if (!reply.ok) return reply.error ?? '';
    setFlag('riskConfirmed');
    setRisk(false);
    void loadConfig();
    // The greeting needs a model to answer it; without one the welcome pointed to the settings.
    if (!flag('greeted') && generalReady === true) {
      setFlag('greeted');
      setTimeout(() => {
        const id = selection().sessionId;
        if (id) void chatStore.send(id, GREETING, []);
      }, 300);
    }
    return null;
  };

  // ---- sending
  // Messages typed one after another reach the store in that order, though each waits for its check.
  const sending = useRef<Promise<unknown>>(Promise.resolve());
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
      const shortcut = text.trim().startsWith('/') || /^(创建|新增|添加|新建)定时任务/.test(text.trim());
      if (!shortcut && (await checkModel()) === false) {
        show(t('chat.noModel'), true, 'settings-models');
        return false;
      }
      void chatStore.send(openId, text, attachments);
      return true;
    },
    [openId, firstRunOpen, checkModel, show, t],
  );
  const send = useCallback(
    (text: string, attachments: string[]): Promise<boolean> => {
      const run = sending.current.then(() => trySend(text, attachments));
      sending.current = run.catch(() => false);
      return run;
    },
    [trySend],
  );

  // ---- message actions
  const actions: MessageActions = useMemo(() => {
    const id = openId ?? '';
    return {
      approve: (key, callId, scope) => void chatStore.approve(id, key, callId, scope),
      reject: (key, callId) => void chatStore.reject(id, key, callId),
      answer: (key, callId, text, pet) => chatStore.answer(id, key, callId, text, pet),
      copy: (text) =>
        void copyText(text).then((failed) => (failed ? show(shownText(failed), true) : show(t('chat.copied')))),
      fork: (key) =>
        void (async () => {
          const at = chatStore.logIndexOf(id, key);
          if (at < 0) return;
          // The new session keeps the first N messages of the log, this one included.
          const reply = await forkSession(id, at + 1);
          if (reply.ok && reply.data) {
            signal({ kind: 'sessions-changed' });
            openSession(reply.data.id);
          }
          else show(shownText(reply.error ?? ''), true);
        })(),
      favorite: (m: ChatMessage) =>
        void addFavorite({
          session_id: id,
          character_id: selection().roleId,
          message_role: m.role,
          message_content: m.content,
          message_timestamp: m.timestamp || new Date().toISOString(),
        }).then((r) => (r.ok ? show(t('chat.favorited')) : show(shownText(r.error ?? ''), true))),
      remember: (m: ChatMessage) =>
        void forceMemoryUpdate(id, m.content, m.role).then((r) => (r.ok ? show(t('chat.remembered')) : show(shownText(r.error ?? ''), true))),
      retry: (key) => void chatStore.retry(id, key),
    };
  }, [openId, show, t]);

  const onListClick = useCallback(
    (e: MouseEvent) => void handleMessageClick(e, (text) => show(shownText(text), true), () => show(t('chat.copied'))),
    [show, t],
  );

  const maxTokens = config?.max_context_tokens ?? 0;
  const used = context?.total_tokens ?? 0;
  const ratio = maxTokens > 0 ? Math.min(1, used / maxTokens) : 0;
  const queue = session?.queue ?? [];
  const empty = !session || (session.messages.length === 0 && session.loaded !== 'loading');

  return (
    <section className="chat-view" data-view="chat" aria-label={t('view.chat')}>
      <header className="chat-head">
        <div className="chat-title">
          <span className="chat-role">{roleName || roleId}</span>
          {wanted.isNew && <span className="muted"> · {t('chat.newTask')}</span>}
        </div>
        <div className="chat-tools">
          {workdir && (
            <div className="workdir">
              <button type="button" className="btn btn-quiet workdir-btn" title={workdir} aria-expanded={openMenu} onClick={() => setOpenMenu(!openMenu)}>
                📁 <span className="workdir-path">{workdir}</span>
              </button>
              {openMenu && (
                <div className="session-menu workdir-menu" role="menu">
                  {OPEN_TARGETS.map((target) => (
                    <button
                      key={target}
                      type="button"
                      role="menuitem"
                      onClick={() => {
                        setOpenMenu(false);
                        void openWorkingDirectory(workdir, target).then((r) => !r.ok && show(shownText(r.error ?? ''), true));
                      }}
                    >
                      {t(`chat.openIn.${target}`)}
                    </button>
                  ))}
                </div>
              )}
            </div>
          )}
          {openId && !wanted.isNew && (
            <div className="context-gauge" title={t('chat.contextTitle', { used, max: maxTokens || '—' })} data-testid="context-gauge">
              <div className="gauge-bar">
                <div className="gauge-fill" style={{ width: `${Math.round(ratio * 100)}%` }} data-level={ratio > 0.8 ? 'high' : 'ok'} />
              </div>
              <span className="gauge-text">{maxTokens > 0 ? `${Math.round(ratio * 100)}%` : used}</span>
              <button type="button" className="btn btn-quiet" disabled={compressing || running} onClick={() => void compress()}>
                {compressing ? t('chat.compressing') : t('chat.compress')}
              </button>
            </div>
          )}
        </div>
      </header>

      {generalReady === false && (
        <div className="chat-banner" role="status">
          {t('chat.noModel')}{' '}
          <button type="button" className="btn btn-quiet" onClick={() => navigate('/settings?tab=models')}>
            {t('chat.configureModel')}
          </button>
        </div>
      )}
      {configProblem && generalReady !== false && classifyConfigError(configProblem) === 'config-read' && (
        <div className="chat-banner chat-banner-error" role="alert">
          {configProblem}
        </div>
      )}

      {session?.loaded === 'error' && (
        <div className="chat-banner chat-banner-error" role="alert">
          {shownText(session.loadError ?? '')}{' '}
          <button type="button" className="btn btn-quiet" onClick={() => openId && void chatStore.open(openId, true)}>
            {t('common.retry')}
          </button>
        </div>
      )}

      {empty ? (
        <div className="chat-empty">
          <img src="/logo-avatar.png" width={56} height={56} alt="" />
          <h2>{t('chat.emptyTitle', { name: roleName || t('app.name') })}</h2>
          <p className="muted">{t('chat.emptyHint')}</p>
        </div>
      ) : (
        <MessageList
          sessionId={openId ?? ''}
          messages={session!.messages}
          omitted={session!.omitted}
          actions={actions}
          canRetry={!session!.running}
          onLoadOlder={() => openId && void chatStore.loadOlder(openId)}
          onClick={onListClick}
        />
      )}

      {queue.length > 0 && openId && (
        <div className="queue" aria-label={t('queue.title')}>
          <div className="queue-head">
            <span>{t('queue.title')} ({queue.length})</span>
            <button type="button" className="btn btn-quiet" data-action="queue-clear" onClick={() => chatStore.clearQueue(openId)}>
              {t('queue.clear')}
            </button>
          </div>
          <ol className="queue-list">
            {queue.map((q, i) => (
              <li key={q.id} data-queued={q.text}>
                <span className="queue-text">{q.text || t('queue.attachmentsOnly', { n: q.attachments.length })}</span>
                <button type="button" className="btn btn-quiet icon-btn" disabled={i === 0} aria-label={t('queue.up')} onClick={() => chatStore.moveQueued(openId, q.id, -1)}>
                  ↑
                </button>
                <button type="button" className="btn btn-quiet icon-btn" disabled={i === queue.length - 1} aria-label={t('queue.down')} onClick={() => chatStore.moveQueued(openId, q.id, 1)}>
                  ↓
                </button>
                <button type="button" className="btn btn-quiet icon-btn" aria-label={t('queue.remove')} onClick={() => chatStore.removeQueued(openId, q.id)}>
                  ×
                </button>
              </li>
            ))}
          </ol>
        </div>
      )}

      <Composer
        running={running}
        planMode={planMode}
        allowedRoots={roots}
        onPlanMode={setPlanMode}
        onSend={send}
        onStop={() => openId && void chatStore.stop(openId)}
        onError={(text) => show(shownText(text), true)}
      />

      {toast && (
        <div className={`chat-toast${toast.error ? ' chat-toast-error' : ''}`} role="status">
          {toast.text}
          {toast.link && (
            <button type="button" className="btn btn-quiet" onClick={() => navigate('/settings?tab=models')}>
              {t('chat.configureModel')}
            </button>
          )}
        </div>
      )}

      {/* The first run's dialogs wait while another view is shown: open there, they would sit
          hidden over it. */}
      {active && welcome && (generalReady !== null || configProblem !== null) && (
        <WelcomeDialog
          roleName={roleName || t('app.name')}
          model={generalReady ? (freeRoute ? 'free' : 'own') : 'none'}
          onClose={closeWelcome}
          onConfigure={() => {
            closeWelcome();
            navigate('/settings?tab=models');
          }}
        />
      )}
      {active && !welcome && risk && <RiskDialog initial="safe" onSave={savePreset} />}
    </section>
  );
}
