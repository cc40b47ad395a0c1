// A tool call in an answer: its icon and name, its arguments, and its state: waiting for
// approval (with the three scopes), running, its result, or why it did not run.

import { memo, useEffect, useMemo, useRef, useState, type KeyboardEvent } from 'react';
import { useI18n, type MessageKey } from '../../lib/i18n';
import type { ApprovalScope, SandboxWritten } from '../../lib/types/chat';
import { focusNext } from './focusKeeper';
import type { ToolCard as Card } from './turn';

const ICONS: Record<string, string> = {
  list_directory: '📂',
  read_file: '📄',
  get_file_info: 'ℹ️',
  grep_files: '🔎',
  glob_files: '🗂️',
  read_character_memory_detail: '🧠',
  recall_chat_history: '🕘',
  write_file: '✏️',
  update_file: '📝',
  update_file_by_range: '📝',
  create_directory: '📁',
  delete_entry: '🗑️',
  move_entry: '🚚',
  copy_entry: '📑',
  run_command: '⌨️',
  read_clipboard: '📋',
  write_clipboard: '📋',
  get_system_info: '🖥️',
  take_screenshot: '📸',
  list_skills: '🧰',
  load_skill: '🧩',
  call_pet: '🐾',
  mac_get_frontmost_app: '🪟',
  mac_open_app: '🚀',
  mac_list_menu_items: '📜',
  mac_click_menu_item: '🖱️',
  mac_send_keystroke: '⌨️',
  web_search: '🌐',
  web_fetch: '🔗',
  write_todos: '✅',
  ask_clarification: '❓',
  execute_code: '🐍',
};

export function toolIcon(name: string): string {
  return ICONS[name] ?? '🔧';
}

const STATUS_KEY: Record<Card['status'], MessageKey> = {
  waiting: 'tool.waiting',
  running: 'tool.running',
  done: 'tool.done',
  failed: 'tool.failed',
  rejected: 'tool.rejected',
  timeout: 'tool.timeout',
  cancelled: 'tool.cancelled',
};

// The argument that says what a call acts on, by the first key of these it has.
const SUBJECT_KEYS = ['command', 'path', 'file_path', 'url', 'query', 'pattern', 'source', 'name', 'skill_name', 'pet_id', 'question', 'code'];
const SUBJECT_MAX = 80;

/** What a call acts on (its command, path or address), as one line; empty when it names none. */
export function toolSubject(argumentsText: string): string {
  let args: unknown;
  try {
    args = JSON.parse(argumentsText);
  } catch {
    return '';
  }
  if (!args || typeof args !== 'object' || Array.isArray(args)) return '';
  const record = args as Record<string, unknown>;
  const key = SUBJECT_KEYS.find((k) => typeof record[k] === 'string' && (record[k] as string).trim() !== '');
  if (!key) return '';
  const line = (record[key] as string).replace(/\s+/g, ' ').trim();
  return line.length > SUBJECT_MAX ? `${line.slice(0, SUBJECT_MAX - 1)}…` : line;
}

export interface CodeFigure {
  src: string;
  label: string;
}

const FIGURE_TYPES = new Set(['image/png', 'image/jpeg', 'image/gif', 'image/webp']);

/**
 * The pictures of a code run's result (its `images`), and the result's text with each picture's
 * Base64 data shortened to a note of its size.
 */
export function codeRunFigures(output: string): { text: string; figures: CodeFigure[] } {
  let result: unknown;
  try {
    result = JSON.parse(output);
  } catch {
    return { text: output, figures: [] };
  }
  const images = (result as { images?: unknown } | null)?.images;
  if (!Array.isArray(images) || images.length === 0) return { text: output, figures: [] };
  const figures: CodeFigure[] = [];
  const shown = images.map((image: unknown, i) => {
    const { data, mime_type, label } = (image ?? {}) as Record<string, unknown>;
    if (typeof data !== 'string' || typeof mime_type !== 'string') return image;
    const name = typeof label === 'string' && label !== '' ? label : `#${i + 1}`;
    if (FIGURE_TYPES.has(mime_type) && /^[A-Za-z0-9+/]+=*$/.test(data)) figures.push({ src: `data:${mime_type};base64,${data}`, label: name });
    return { ...(image as object), data: `[${mime_type}, ${Math.floor((data.length * 3) / 4)} B]` };
  });
  return { text: JSON.stringify({ ...(result as object), images: shown }), figures };
}

/**
 * Whether a failed call's error only says again what its output shows (a command's failure text is
 * its output, flattened): the card then shows it once.
 */
export function errorRepeatsOutput(output: string | undefined, error: string | undefined): boolean {
  if (!output || !error) return false;
  const flat = (t: string) => t.replace(/\s+/g, ' ').trim();
  const e = flat(error);
  return e !== '' && flat(output).includes(e);
}

/** The files a card names as written in the sandbox: those shown, the count of the rest, and a
 * word that the folder could not be looked at whole. */
function writtenList(w: SandboxWritten, t: ReturnType<typeof useI18n>['t']): string {
  let list = w.paths.join(t('chat.namesSep'));
  if (w.more > 0) list += t('tool.sandboxWrittenMore', { count: w.more });
  if (!w.complete) list += t('tool.sandboxWrittenPartial');
  return list;
}

function prettyArgs(text: string): string {
  try {
    return JSON.stringify(JSON.parse(text), null, 2);
  } catch {
    return text;
  }
}

function ToolOutput({ name, output, failed }: { name: string; output: string; failed: boolean }) {
  const { text, figures } = useMemo(() => (name === 'execute_code' ? codeRunFigures(output) : { text: output, figures: [] }), [name, output]);
  return (
    <>
      {figures.map((f, i) => (
        <figure key={i} className="tool-figure" data-figure={f.label}>
          <img src={f.src} alt={f.label} />
          <figcaption>{f.label}</figcaption>
        </figure>
      ))}
      <pre className={failed ? 'tool-output tool-output-failed' : 'tool-output'}>{text}</pre>
    </>
  );
}

/** Whole seconds left until the deadline, never below zero. */
export function secondsLeft(deadline: number, now: number): number {
  return Math.max(0, Math.ceil((deadline - now) / 1000));
}

/** The time the approval still waits, counted down each second. */
function ApprovalClock({ deadline }: { deadline: number }) {
  const { t } = useI18n();
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    const timer = setInterval(() => setNow(Date.now()), 1000);
    return () => clearInterval(timer);
  }, []);
  const left = secondsLeft(deadline, now);
  return (
    <span className="approval-clock" data-seconds-left={left} data-low={left <= 10 ? '' : undefined} role="timer" aria-live="off">
      {t('tool.timeLeft', { n: left })}
    </span>
  );
}

// The approvals whose card has taken focus once: a card scrolled out and back in (the list is
// virtualised) does not take it again.
const focusedApprovals = new Set<string>();

export const ToolCardView = memo(function ToolCardView({
  card,
  onApprove,
  onReject,
}: {
  card: Card;
  onApprove: (callId: string, scope: ApprovalScope) => void;
  onReject: (callId: string) => void;
}) {
  const { t } = useI18n();
  const [open, setOpen] = useState<boolean | null>(null);
  const expanded = open ?? (!card.folded || card.status === 'waiting');
  const subject = card.placeholder ? '' : toolSubject(card.arguments);
  const status =
    card.status === 'timeout' && card.timeoutSecs ? t('tool.timeoutSecs', { n: card.timeoutSecs }) : t(STATUS_KEY[card.status]);
  // A card that comes up asking takes the focus on its first answer, so the keyboard can answer it.
  const first = useRef<HTMLButtonElement>(null);
  const waiting = card.status === 'waiting';
  useEffect(() => {
    if (!waiting || focusedApprovals.has(card.callId)) return;
    focusedApprovals.add(card.callId);
    first.current?.focus({ preventScroll: false });
  }, [waiting, card.callId]);
  // Answered: the keyboard moves on at once (the next approval, else the message box), so the
  // keys typed right after the answer are not lost on buttons about to go away.
  const self = useRef<HTMLDivElement>(null);
  const answer = (scope: ApprovalScope | null) => {
    if (scope) onApprove(card.callId, scope);
    else onReject(card.callId);
    focusNext(self.current);
  };
  const onBarKey = (e: KeyboardEvent) => {
    if (e.key !== 'Escape') return;
    e.preventDefault();
    e.stopPropagation();
    answer(null);
  };
  return (
    <div ref={self} className="tool-card" data-tool={card.name} data-call={card.callId} data-status={card.status}>
      <button type="button" className="tool-head" aria-expanded={expanded} onClick={() => setOpen(!expanded)}>
        <span className="tool-icon" aria-hidden="true">
          {toolIcon(card.name)}
        </span>
        <span className="tool-name">{card.name}</span>
        {subject && (
          <span className="tool-subject" title={subject}>
            · {subject}
          </span>
        )}
        <span className={`tool-status tool-status-${card.status}`}>{status}</span>
      </button>
      {expanded && (
        <div className="tool-body">
          {card.arguments !== '' && <pre className="tool-args">{prettyArgs(card.arguments)}</pre>}
          {card.petSteps.length > 0 && (
            <ol className="pet-steps">
              {card.petSteps.map((s) => (
                <li key={s.toolCallId} data-status={s.status}>
                  <span aria-hidden="true">{toolIcon(s.toolName)}</span> {s.toolName}{' '}
                  <span className={`tool-status tool-status-${s.status}`}>{t(s.status === 'running' ? 'tool.running' : s.status === 'done' ? 'tool.done' : 'tool.failed')}</span>
                  {s.error && <div className="tool-error">{s.error}</div>}
                </li>
              ))}
            </ol>
          )}
          {card.output !== undefined && card.output !== '' && <ToolOutput name={card.name} output={card.output} failed={card.status === 'failed'} />}
          {card.error && !errorRepeatsOutput(card.output, card.error) && <div className="tool-error">{card.error}</div>}
          {card.approvalNote && (
            <p className="tool-note">{t(card.approvalNote === 'run_same_command' ? 'tool.sameAllowed' : 'tool.allAllowed')}</p>
          )}
        </div>
      )}
      {card.status === 'waiting' && (
        <div className="approval-bar" role="group" aria-label={t('tool.approval')} onKeyDown={onBarKey}>
          <span className="approval-q">{t('tool.approvalQuestion')}</span>
          {card.pendingReason && <span className="approval-reason">{card.pendingReason}</span>}
          {!card.pendingReason && card.sameSpent && <span className="approval-reason">{t('tool.sameSpent')}</span>}
          {card.sandboxWritten && (
            <span className="approval-reason" data-note="sandbox-written">
              {card.sandboxWritten.found
                ? t('tool.sandboxWritten', { path: writtenList(card.sandboxWritten, t) })
                : t('tool.sandboxMayHaveWritten', { path: card.sandboxWritten.paths[0] ?? '' })}
            </span>
          )}
          {card.realPaths && (
            <span className="approval-real" data-real-paths>
              {t('tool.realPaths')}
              {card.realPaths.map((p) => (
                <code key={p}>{p}</code>
              ))}
            </span>
          )}
          {card.approvalDeadline !== undefined && <ApprovalClock deadline={card.approvalDeadline} />}
          <button ref={first} type="button" className="btn btn-primary" data-approve="once" onClick={() => answer('once')}>
            {t('tool.approveOnce')}
          </button>
          <button type="button" className="btn" data-approve="run_same_command" onClick={() => answer('run_same_command')}>
            {t('tool.approveSame')}
          </button>
          <button type="button" className="btn" data-approve="run_all_commands" onClick={() => answer('run_all_commands')}>
            {t('tool.approveAll')}
          </button>
          <button type="button" className="btn btn-danger" data-reject="1" onClick={() => answer(null)}>
            {t('tool.reject')}
          </button>
        </div>
      )}
    </div>
  );
});
