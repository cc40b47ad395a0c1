// The message box: Enter sends, Shift+Enter breaks the line, and Enter while an input method is
// composing (Chinese, Japanese) never sends. Attachments come from the desktop's file dialog or
// from a pasted image.

import { useEffect, useRef, useState, type ClipboardEvent, type KeyboardEvent } from 'react';
import { savePastedImage } from '../../lib/commands/file_manager';
import { useI18n } from '../../lib/i18n';
import { errorText, invoke, transportKind } from '../../lib/invoke';
import { AttachmentChip, isAuthorised } from './Attachments';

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

export function Composer({
  sessionId,
  focusKey = '',
  takeDraft,
  running,
  planMode,
  allowedRoots,
  onPlanMode,
  onSend,
  onStop,
  onError,
}: {
  /**
   * The open session: a pick grants its files to this session's turns only, and a draft put in
   * for it (a fork's question) fills the box once.
   */
  sessionId: string | null;
  /** The box takes the focus whenever this changes to a text that is not empty. */
  focusKey?: string;
  takeDraft?: (sessionId: string) => { text: string; attachments: string[] } | null;
  running: boolean;
  planMode: boolean;
  allowedRoots: readonly string[];
  onPlanMode: (on: boolean) => void;
  onSend: (text: string, attachments: string[]) => boolean | Promise<boolean>;
  onStop: () => void;
  onError: (text: string) => void;
}) {
  const { t } = useI18n();
  const [text, setText] = useState('');
  const [attachments, setAttachments] = useState<string[]>([]);
  // Files picked in the desktop's dialog: the pick is the user's grant for the turn they go with,
  // in the session they were picked in (the program forgets the grants of another session).
  const [picked, setPicked] = useState<ReadonlySet<string>>(() => new Set());
  useEffect(() => setPicked(new Set()), [sessionId]);
  const box = useRef<HTMLTextAreaElement>(null);

  useEffect(() => {
    if (!sessionId || !takeDraft) return;
    const draft = takeDraft(sessionId);
    if (!draft) return;
    setText(draft.text);
    setAttachments(draft.attachments);
  }, [sessionId, takeDraft]);

  useEffect(() => {
    if (focusKey !== '') box.current?.focus();
  }, [focusKey]);

  // The message on its way (the chat checks the model first): a second Enter on the same text
  // does not send it twice, and text typed meanwhile is not cleared with it.
  const pending = useRef<string | null>(null);
  const send = async () => {
    if (text.trim() === '' && attachments.length === 0) return;
    if (pending.current === text) return;
    const sent = text;
    const sentAttachments = attachments;
    pending.current = sent;
    let taken = false;
    try {
      taken = await onSend(sent, sentAttachments);
    } finally {
      if (pending.current === sent) pending.current = null;
    }
    if (taken) {
      setText((now) => (now === sent ? '' : now));
      setAttachments((now) => (now === sentAttachments ? [] : now));
    }
  };

  const onKeyDown = (e: KeyboardEvent<HTMLTextAreaElement>) => {
    if (e.key !== 'Enter' || e.shiftKey) return;
    if (!isSendKey(e)) return;
    e.preventDefault();
    void send();
  };

  const pick = async () => {
    try {
      const picked = await invoke<string[] | string | null>('plugin:dialog|open', {
        options: { multiple: true, title: t('composer.pickTitle'), sessionId },
      });
      const list = picked === null ? [] : Array.isArray(picked) ? picked : [picked];
      if (list.length) {
        setAttachments((a) => [...new Set([...a, ...list])]);
        setPicked((p) => new Set([...p, ...list]));
      }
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
      if (reply.ok && typeof reply.data === 'string') setAttachments((a) => [...a, reply.data as string]);
      else onError(reply.error ?? '');
    }
  };

  return (
    <div className="composer">
      {attachments.length > 0 && (
        <div className="composer-attachments">
          {attachments.map((p) => (
            <AttachmentChip key={p} path={p} unauthorised={!picked.has(p) && !isAuthorised(p, allowedRoots)} onRemove={() => setAttachments((a) => a.filter((x) => x !== p))} />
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
        onChange={(e) => setText(e.target.value)}
        onKeyDown={onKeyDown}
        onPaste={(e) => void onPaste(e)}
      />
      <div className="composer-bar">
        {transportKind() === 'desktop' && (
          <button type="button" className="btn btn-quiet" onClick={() => void pick()} data-action="attach">
            📎 {t('composer.attach')}
          </button>
        )}
        <label className="plan-toggle">
          <input type="checkbox" checked={planMode} onChange={(e) => onPlanMode(e.target.checked)} /> {t('composer.planMode')}
        </label>
        <span className="composer-hint">{t('composer.hint')}</span>
        {running && (
          <button type="button" className="btn btn-danger" data-action="stop" onClick={onStop}>
            ■ {t('composer.stop')}
          </button>
        )}
        <button type="button" className="btn btn-primary" data-action="send" onClick={() => void send()} disabled={text.trim() === '' && attachments.length === 0}>
          {running ? t('composer.queue') : t('composer.send')}
        </button>
      </div>
    </div>
  );
}
