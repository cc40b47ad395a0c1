// One message of the chat: the user's text with its attachments, or the assistant's answer with
// its reasoning, tool cards, to-do list and questions, and the actions on a finished message.

import { memo, useEffect, useRef, useState } from 'react';
import { useI18n, type MessageKey } from '../../lib/i18n';
import { useScrollRegions } from '../../lib/scrollRegion';
import type { ApprovalScope } from '../../lib/types/chat';
import { AttachmentChip } from './Attachments';
import { Markdown } from './Markdown';
import { chatText, splitError } from './texts';
import { ToolCardView } from './ToolCard';
import { focusNext } from './focusKeeper';
import { isFinished, type ChatMessage, type Clarification } from './turn';
import { failureKind, type FailureKind } from './failure';
import { nextWaitChange, waitLine, type WaitLine } from './waitLines';
import { refreshTurnProvider, turnProvider } from './turnProvider';
import { NETWORK_PROXY_ADDRESS, providerSettingsAddress } from '../../router';
import { PageLink } from '../../components/PageLink';
import { useStore } from '../../lib/store';

export interface MessageActions {
  approve(key: string, callId: string, scope: ApprovalScope): void;
  reject(key: string, callId: string): void;
  answer(key: string, callId: string, text: string, pet: boolean): Promise<boolean>;
  copy(text: string): void;
  fork(key: string): void;
  favorite(m: ChatMessage): void;
  remember(m: ChatMessage): void;
  retry(key: string): void;
  /** Stops the session's running turn. */
  stop(): void;
}

const CLARIFY_KEY: Record<string, MessageKey> = {
  missing_info: 'clarify.missing_info',
  ambiguous_requirement: 'clarify.ambiguous_requirement',
  approach_choice: 'clarify.approach_choice',
  risk_confirmation: 'clarify.risk_confirmation',
  suggestion: 'clarify.suggestion',
  pet: 'clarify.pet',
};

function ClarificationCard({ c, onAnswer }: { c: Clarification; onAnswer: (text: string) => Promise<boolean> }) {
  const { t } = useI18n();
  const [text, setText] = useState('');
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const send = async (value: string) => {
    if (value.trim() === '') {
      setError(t('clarify.empty'));
      return;
    }
    setBusy(true);
    setError(null);
    await onAnswer(value);
    setBusy(false);
  };
  const done = c.answered !== undefined || c.timedOut;
  return (
    <div className="clarify-card" data-clarification={c.callId} data-state={c.answered !== undefined ? 'answered' : c.timedOut ? 'timeout' : 'open'}>
      <div className="clarify-kind">
        {c.type === 'pet' ? t('clarify.petAsks', { name: c.petName ?? '' }) : t(CLARIFY_KEY[c.type] ?? 'clarify.missing_info')}
      </div>
      <div className="clarify-question">
        <Markdown text={c.question} />
      </div>
      {c.context && <p className="clarify-context">{c.context}</p>}
      {c.answered !== undefined && <p className="clarify-answer">{t('clarify.answered', { text: c.answered })}</p>}
      {c.timedOut && <p className="clarify-answer">{t('clarify.timedOut')}</p>}
      {!done && (
        <>
          {c.options.length > 0 && (
            <div className="clarify-options">
              {c.options.map((o) => (
                <button
                  key={o}
                  type="button"
                  className="btn"
                  disabled={busy}
                  onClick={(e) => {
                    focusNext(e.currentTarget.closest('.clarify-card'));
                    void send(o);
                  }}
                >
                  {o}
                </button>
              ))}
            </div>
          )}
          <form
            className="clarify-free"
            onSubmit={(e) => {
              e.preventDefault();
              if (text.trim() !== '') focusNext(e.currentTarget.closest('.clarify-card'));
              void send(text);
            }}
          >
            <input className="input" value={text} placeholder={t('clarify.freePlaceholder')} onChange={(e) => setText(e.target.value)} aria-label={t('clarify.freePlaceholder')} />
            <button type="submit" className="btn btn-primary" disabled={busy}>
              {t('clarify.send')}
            </button>
          </form>
          {error && <p className="inline-error">{error}</p>}
        </>
      )}
    </div>
  );
}

/** A failed answer: one short sentence, the raw detail folded under it, and the retry button. */
function TurnError({ m, canRetry, onRetry }: { m: ChatMessage; canRetry: boolean; onRetry: () => void }) {
  const { t } = useI18n();
  const split = splitError(chatText(m.error ?? ''));
  const kind = failureKind(m.error, m.errorKind);
  const sentence = kind ? null : split.sentence;
  // A sentence of the page's own names the failure; the core's whole text stays folded.
  const detail = kind ? (m.error ?? '').trim() || null : split.detail;
  return (
    <div className="msg-error" role="alert" data-error={m.error} data-failure={kind?.kind}>
      {kind ? <FailureSentence kind={kind} /> : <p className="msg-error-text">{sentence || t('chat.sendFailedShort')}</p>}
      {detail && (
        <details className="msg-error-detail">
          <summary>{t('chat.errorDetail')}</summary>
          <pre>{detail}</pre>
        </details>
      )}
      {m.retryable && canRetry && (
        <button type="button" className="btn" data-action="retry" onClick={onRetry}>
          {t('common.retry')}
        </button>
      )}
    </div>
  );
}

function FailureSentence({ kind }: { kind: FailureKind }) {
  const { t } = useI18n();
  const provider = useStore(turnProvider);
  const auth = kind.kind === 'auth';
  useEffect(() => {
    if (auth) void refreshTurnProvider();
  }, [auth]);
  if (kind.kind === 'auth') {
    const name = provider.name ?? t('chat.failure.provider');
    const href = providerSettingsAddress(provider.id);
    return (
      <p className="msg-error-text">
        {t('chat.failure.auth', { provider: name, status: kind.status })}{' '}
        <PageLink to={href} data-action="provider-settings">
          {t('chat.failure.authLink', { provider: name })}
        </PageLink>
      </p>
    );
  }
  if (kind.kind === 'proxy') {
    return (
      <p className="msg-error-text">
        {kind.status === null ? t('chat.failure.proxyNoStatus') : t('chat.failure.proxy', { status: kind.status })}{' '}
        <PageLink to={NETWORK_PROXY_ADDRESS} data-action="proxy-settings">
          {t('chat.failure.proxyLink')}
        </PageLink>
      </p>
    );
  }
  const text =
    kind.kind === 'model-not-found'
      ? t('chat.failure.modelNotFound')
      : kind.kind === 'rate-limit'
        ? t('chat.failure.rateLimit')
        : kind.kind === 'server'
          ? t('chat.failure.server', { status: kind.status })
          : kind.kind === 'too-long'
            ? t('chat.failure.tooLong', { mb: kind.mb })
            : t('chat.failure.network');
  return <p className="msg-error-text">{text}</p>;
}

/** The message's waiting line as of now, shown again at each moment it changes. */
function useWaitLine(m: ChatMessage, on: boolean): WaitLine | null {
  const [, repaint] = useState(0);
  const now = Date.now();
  const next = on ? nextWaitChange(m, now) : null;
  useEffect(() => {
    if (next === null) return;
    const timer = setTimeout(() => repaint((n) => n + 1), Math.max(0, next - Date.now()));
    return () => clearTimeout(timer);
  }, [next]);
  return on ? waitLine(m, now) : null;
}

function waitText(line: WaitLine, t: ReturnType<typeof useI18n>['t']): string {
  if (line.kind === 'waiting') return t('chat.waiting');
  if (line.kind === 'waiting-long') return t('chat.waitingLong', { seconds: line.seconds });
  return t('chat.stalled', { seconds: line.seconds });
}

function Thinking({ text, live }: { text: string; live: boolean }) {
  const { t } = useI18n();
  return (
    <details className="thinking" open={live}>
      <summary>{live ? t('chat.thinkingLive') : t('chat.thinking')}</summary>
      <div className="thinking-text">{text}</div>
    </details>
  );
}

function Actions({ m, actions }: { m: ChatMessage; actions: MessageActions }) {
  const { t } = useI18n();
  return (
    <div className="msg-actions">
      <button type="button" className="btn btn-quiet" data-msg-action="copy" onClick={() => actions.copy(m.content)} title={t('chat.copy')}>
        {t('chat.copy')}
      </button>
      {!m.local && (
        <>
          <button type="button" className="btn btn-quiet" data-msg-action="fork" onClick={() => actions.fork(m.key)} title={t('chat.forkHint')}>
            {t('chat.fork')}
          </button>
          <button type="button" className="btn btn-quiet" data-msg-action="favorite" onClick={() => actions.favorite(m)}>
            {t('chat.favorite')}
          </button>
          <button type="button" className="btn btn-quiet" data-msg-action="remember" onClick={() => actions.remember(m)}>
            {t('chat.remember')}
          </button>
        </>
      )}
    </div>
  );
}

// What scrolls in a message, each with the name a screen reader gives its tab stop: code blocks
// (by their language), tables, the reasoning, a tool's arguments and output, a failure's detail.
function* scrollRegions(root: HTMLElement, t: ReturnType<typeof useI18n>['t']): Generator<[HTMLElement, string]> {
  for (const el of root.querySelectorAll<HTMLElement>('pre, .md table, .thinking-text')) {
    if (el.matches('.thinking-text')) yield [el, t('chat.thinking')];
    else if (el.matches('.tool-output')) yield [el, t('tool.outputRegion')];
    else if (el.matches('.tool-args')) yield [el, t('tool.argsRegion')];
    else if (el.closest('.msg-error-detail')) yield [el, t('chat.errorDetail')];
    else if (el.tagName === 'TABLE') yield [el, t('chat.tableRegion')];
    else {
      const lang = el.closest('.code-block')?.querySelector('.code-lang')?.textContent?.trim();
      yield [el, lang ? t('chat.codeRegion', { lang }) : t('chat.codeRegionPlain')];
    }
  }
}

/**
 * The assistants a turn went to: those the page handed it to, or, read back, those its question
 * goes to, else those its calls named.
 */
export function handedTo(m: ChatMessage, readBack?: string[]): string[] {
  if (m.handedTo) return m.handedTo;
  if (readBack?.length) return readBack;
  const ids: string[] = [];
  for (const c of Object.values(m.tools)) {
    if (c.name !== 'call_pet') continue;
    try {
      const id = (JSON.parse(c.arguments) as { pet_id?: unknown }).pet_id;
      if (typeof id === 'string' && id !== '' && !ids.includes(id)) ids.push(id);
    } catch {
      // A call without readable arguments names no one.
    }
  }
  return ids;
}

export const MessageItem = memo(function MessageItem({
  m,
  actions,
  retryable,
  petNames = {},
  handed,
}: {
  m: ChatMessage;
  actions: MessageActions;
  retryable: boolean;
  petNames?: Readonly<Record<string, string>>;
  handed?: string[];
}) {
  const { t } = useI18n();
  const live = !isFinished(m);
  const awaitingUser = Object.values(m.tools).some((c) => c.status === 'waiting');
  const wait = useWaitLine(m, live && !awaitingUser);
  const root = useRef<HTMLDivElement>(null);
  useScrollRegions(root, (el) => scrollRegions(el, t));
  if (m.role === 'user') {
    return (
      <div ref={root} className="msg msg-user" data-role="user" data-key={m.key}>
        <div className="bubble">
          <div className="user-text">{m.content}</div>
          {m.attachments.length > 0 && (
            <div className="msg-attachments">
              {m.attachments.map((p) => (
                <AttachmentChip key={p} path={p} large />
              ))}
            </div>
          )}
          {m.imagesAsText && <p className="msg-ocr-note" data-ocr-note>{t('chat.imagesAsText')}</p>}
        </div>
        <Actions m={m} actions={actions} />
      </div>
    );
  }
  const pets = handedTo(m, handed);
  const stageText =
    m.stage === 'stopping'
      ? t('chat.stopping')
      : live && awaitingUser
        ? t('chat.awaitingApproval')
        : wait
          ? waitText(wait, t)
          : m.stage === 'tool'
            ? t('chat.working')
            : null;
  return (
    <div ref={root} className="msg msg-assistant" data-role="assistant" data-key={m.key} data-stage={m.stage ?? 'done'} data-request={m.requestId}>
      {pets.length > 0 && (
        <p className="msg-handed" data-handed-to={pets.join(',')}>
          <span aria-hidden="true">🐾 </span>
          {t('chat.handedTo', { names: pets.map((id) => petNames[id] ?? id).join(t('chat.namesSep')) })}
        </p>
      )}
      {m.thinking && <Thinking text={m.thinking} live={live && m.segments.length === 0} />}
      {m.todos && m.todos.length > 0 && (
        <ul className="todo-list" aria-label={t('chat.todos')}>
          {m.todos.map((td) => (
            <li key={td.id} data-status={td.status}>
              <span aria-hidden="true">{td.status === 'completed' ? '☑' : td.status === 'in_progress' ? '◐' : '☐'}</span> {td.content}
            </li>
          ))}
        </ul>
      )}
      {m.segments.map((s, i) =>
        s.kind === 'text' ? (
          <Markdown key={i} text={s.text} live={live && i === m.segments.length - 1} />
        ) : m.tools[s.callId] && !(m.tools[s.callId]!.name === 'ask_clarification' && m.clarifications.some((c) => c.callId === s.callId)) ? (
          <ToolCardView
            key={s.callId}
            card={m.tools[s.callId]!}
            onApprove={(callId, scope) => actions.approve(m.key, callId, scope)}
            onReject={(callId) => actions.reject(m.key, callId)}
          />
        ) : null,
      )}
      {m.clarifications.map((c) => (
        <ClarificationCard key={c.callId} c={c} onAnswer={(text) => actions.answer(m.key, c.callId, text, c.type === 'pet')} />
      ))}
      {stageText && (
        <div className="msg-stage" data-wait={wait?.kind}>
          <span className="dots" aria-hidden="true" /> <span aria-live={wait && wait.kind !== 'waiting' ? 'off' : 'polite'}>{stageText}</span>
          {wait?.kind === 'stalled' && (
            <button type="button" className="btn btn-quiet msg-stage-stop" data-action="stop-stalled" onClick={actions.stop}>
              ■ {t('composer.stop')}
            </button>
          )}
        </div>
      )}
      {m.error && <TurnError m={m} canRetry={retryable} onRetry={() => actions.retry(m.key)} />}
      {m.note === 'stopped' && <div className="msg-note">{t('chat.stopped')}</div>}
      {!live && (m.model || m.usagePrompt !== undefined) && (
        <div className="msg-meta">
          {m.model && <span>{m.model}</span>}
          {m.usagePrompt !== undefined && <span>{t('chat.tokens', { p: m.usagePrompt, c: m.usageCompletion ?? 0 })}</span>}
        </div>
      )}
      {!live && m.content !== '' && <Actions m={m} actions={actions} />}
    </div>
  );
});
