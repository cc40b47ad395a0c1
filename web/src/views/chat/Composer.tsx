// The message box: Enter sends, Shift+Enter breaks the line, and Enter while an input method is
// composing (Chinese, Japanese) never sends. Attachments come from the desktop's file dialog or
// from a pasted image.

import { useEffect, useRef, useState, type ClipboardEvent, type KeyboardEvent } from 'react';
import { savePastedImage } from '../../lib/commands/file_manager';
import { useI18n } from '../../lib/i18n';
import { pickFiles } from '../../lib/commands/dialog';
import { errorText, transportKind, unavailableText } from '../../lib/invoke';
import { shownText } from '../../components/Notice';
import { AttachmentChip, isAuthorised } from './Attachments';
import { onReturned, readDraft, writeDraft } from './drafts';
import { INPUT_LIMIT, inputLength } from './inputLimit';

/** True for the Enter that sends: not with Shift, not while an input method composes. */
export function isSendKey(e: Pick<KeyboardEvent, 'key' | 'shiftKey' | 'keyCode'> & { nativeEvent?: { isComposing?: boolean } ; isComposing?: boolean }): boolean {
  if (e.key !== 'Enter' || e.shiftKey) return false;
  if (e.isComposing || e.nativeEvent?.isComposing || e.keyCode === 229) return false;
  return true;
}

function readAsBase64(file: Blob): Promise<string> {
  return new Promise((resolve, reject) => {
    const r = new FileReader();
    r.onload = () => {
      const url = String(r.result ?? '');
      resolve(url.slice(url.indexOf(',') + 1));
    };
    r.onerror = () => reject(r.error ?? new Error('read failed'));
    r.readAsDataURL(file);
  });
}

// The box's contents for one session: its draft as kept, read again whenever the box shows another.
interface BoxState {
  id: string | null;
  text: string;
  attachments: string[];
  // Files picked in the desktop's dialog: the pick is the user's grant for the turn they go with,
  // in the session they were picked in (the program forgets the grants of another session).
  picked: ReadonlySet<string>;
}

function boxOf(id: string | null): BoxState {
  const d = readDraft(id);
  return { id, text: d?.text ?? '', attachments: d?.attachments ?? [], picked: new Set(d?.picked ?? []) };
}

function keep(b: BoxState): BoxState {
  writeDraft(b.id, { text: b.text, attachments: b.attachments, picked: [...b.picked] });
  return b;
}

/** Why this page cannot send anything (no way to the program); null while unknown or when it can. */
export function useUnavailable(): string | null {
  const [why, setWhy] = useState<string | null>(null);
  useEffect(() => {
    let live = true;
    void unavailableText().then((text) => live && setWhy(text));
    return () => {
      live = false;
    };
  }, []);
  return why;
}

export function Composer({
  sessionId,
  focusKey = '',
  running,
  planMode,
  allowedRoots,
  onPlanMode,
  onSend,
  onStop,
  onError,
  unavailable = null,
}: {
  /**
   * The open session: the box shows its draft (what was typed and attached for it and not sent),
   * and a pick grants its files to this session's turns only.
   */
  sessionId: string | null;
  /** The box takes the focus whenever this changes to a text that is not empty. */
  focusKey?: string;
  running: boolean;
  planMode: boolean;
  allowedRoots: readonly string[];
  onPlanMode: (on: boolean) => void;
  onSend: (text: string, attachments: string[]) => boolean | Promise<boolean>;
  onStop: () => void;
  onError: (text: string) => void;
  /** Why nothing can be sent from this page (it cannot reach the program): the box says so and takes nothing. */
  unavailable?: string | null;
}) {
  const { t } = useI18n();
  const [state, setState] = useState<BoxState>(() => boxOf(sessionId));
  // Another session: its own draft, from this very render on, so no key lands in the last one's.
  let b = state;
  if (state.id !== sessionId) {
    b = boxOf(sessionId);
    setState(b);
  }
  const { text, attachments, picked } = b;
  // Every change is kept as the draft of the session the box shows at that moment.
  const change = (f: (x: BoxState) => BoxState) => setState((x) => keep(f(x.id === sessionId ? x : boxOf(sessionId))));
  const setText = (value: string) => change((x) => ({ ...x, text: value }));
  const box = useRef<HTMLTextAreaElement>(null);

  useEffect(() => {
    if (focusKey !== '') box.current?.focus();
  }, [focusKey]);

  // A message the core refused comes back into its draft: the box shows it again, with why.
  const [refused, setRefused] = useState<{ id: string; error: string; text: string } | null>(null);
  useEffect(
    () =>
      onReturned((r) => {
        if (r.sessionId !== sessionId) return;
        const back = boxOf(sessionId);
        setState(back);
        setRefused({ id: r.sessionId, error: r.error, text: back.text });
      }),
    [sessionId],
  );
  const refusal = refused && refused.id === sessionId && refused.text === text ? refused.error : null;
  const length = inputLength(text);

  // The message on its way (the chat checks the model first): a second Enter on the same text
  // does not send it twice, and text typed meanwhile is not cleared with it.
  const pending = useRef<string | null>(null);
  const send = async () => {
    if (unavailable) return;
    if (text.trim() === '' && attachments.length === 0) return;
    if (inputLength(text).over) return;
    if (pending.current === text) return;
    const from = sessionId;
    const sent = text;
    const sentAttachments = attachments;
    pending.current = sent;
    let taken = false;
    try {
      taken = await onSend(sent, sentAttachments);
    } finally {
      if (pending.current === sent) pending.current = null;
    }
    if (!taken) return;
    // Sent: gone from the box and from the draft of the session it went to, unless typed over.
    const cleared = (x: BoxState): BoxState =>
      x.text !== sent ? x : { ...x, text: '', attachments: x.attachments === sentAttachments ? [] : x.attachments.filter((p) => !sentAttachments.includes(p)) };
    setState((x) => (x.id === from ? keep(cleared(x)) : x));
    const kept = readDraft(from);
    if (kept && kept.text === sent) keep(cleared({ id: from, text: kept.text, attachments: kept.attachments, picked: new Set(kept.picked ?? []) }));
  };

  const onKeyDown = (e: KeyboardEvent<HTMLTextAreaElement>) => {
    if (e.key !== 'Enter' || e.shiftKey) return;
    if (!isSendKey(e)) return;
    e.preventDefault();
    void send();
  };

  const pick = async () => {
    try {
      const list = await pickFiles({ title: t('composer.pickTitle'), sessionId });
      if (list.length) change((x) => ({ ...x, attachments: [...new Set([...x.attachments, ...list])], picked: new Set([...x.picked, ...list]) }));
    } catch (err) {
      onError(errorText(err));
    }
  };

  const onPaste = async (e: ClipboardEvent<HTMLTextAreaElement>) => {
    const images = [...e.clipboardData.items].filter((i) => i.kind === 'file' && i.type.startsWith('image/'));
    if (images.length === 0) return;
    e.preventDefault();
    for (const item of images) {
      const file = item.getAsFile();
      if (!file) continue;
      const reply = await savePastedImage(await readAsBase64(file), file.type);
      if (reply.ok && typeof reply.data === 'string') {
        const path = reply.data;
        change((x) => ({ ...x, attachments: [...x.attachments, path] }));
      } else onError(reply.error ?? '');
    }
  };

  const off = !!unavailable;
  return (
    <div className="composer" data-unavailable={off || undefined}>
      {attachments.length > 0 && (
        <div className="composer-attachments">
          {attachments.map((p) => (
            <AttachmentChip
              key={p}
              path={p}
              unauthorised={!picked.has(p) && !isAuthorised(p, allowedRoots)}
              onRemove={() => change((x) => ({ ...x, attachments: x.attachments.filter((a) => a !== p) }))}
            />
          ))}
        </div>
      )}
      <textarea
        ref={box}
        className="composer-input"
        value={text}
        rows={3}
        placeholder={t('composer.placeholder')}
        aria-label={t('composer.placeholder')}
        aria-describedby={off ? 'composer-unavailable' : length.count !== null || refusal ? 'composer-limit' : undefined}
        aria-invalid={length.over || undefined}
        disabled={off}
        onChange={(e) => setText(e.target.value)}
        onKeyDown={onKeyDown}
        onPaste={(e) => void onPaste(e)}
      />
      {off && (
        <p id="composer-unavailable" className="composer-unavailable" role="status">
          {shownText(unavailable)}
        </p>
      )}
      {!off && (length.over || refusal) && (
        <p id="composer-limit" className="composer-refusal" role="alert" data-refusal={refusal ? '' : undefined}>
          {length.over ? t('composer.tooLong', { limit: INPUT_LIMIT, over: length.count! - INPUT_LIMIT }) : shownText(refusal ?? '')}
        </p>
      )}
      <div className="composer-bar">
        {transportKind() === 'desktop' && (
          <button type="button" className="btn btn-quiet" onClick={() => void pick()} data-action="attach">
            📎 {t('composer.attach')}
          </button>
        )}
        <label className="plan-toggle">
          <input type="checkbox" checked={planMode} disabled={off} onChange={(e) => onPlanMode(e.target.checked)} /> {t('composer.planMode')}
        </label>
        <span className="composer-hint">{t('composer.hint')}</span>
        {length.count !== null && !length.over && (
          <span id="composer-limit" className="composer-count" data-count={length.count}>
            {t('composer.count', { count: length.count, limit: INPUT_LIMIT })}
          </span>
        )}
        {running && (
          <button type="button" className="btn btn-danger" data-action="stop" onClick={onStop}>
            ■ {t('composer.stop')}
          </button>
        )}
        <button type="button" className="btn btn-primary" data-action="send" onClick={() => void send()} disabled={off || length.over || (text.trim() === '' && attachments.length === 0)}>
          {running ? t('composer.queue') : t('composer.send')}
        </button>
      </div>
    </div>
  );
}
