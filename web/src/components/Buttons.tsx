// Buttons that several screens share.

import { useRef, useState, type RefObject } from 'react';
import { useI18n } from '../lib/i18n';
import { useLayer } from '../lib/layers';
import './forms.css';

export function RefreshButton({ onRefresh }: { onRefresh: () => unknown }) {
  const { t } = useI18n();
  return (
    <button type="button" className="btn" onClick={() => void onRefresh()}>
      {t('form.refresh')}
    </button>
  );
}

/** A button that asks once more, in place, before it runs a destructive action. */
export function ConfirmButton({
  label,
  question,
  confirmLabel,
  busy,
  onConfirm,
  testId,
}: {
  label: string;
  question: string;
  confirmLabel?: string;
  busy: boolean;
  onConfirm: () => void;
  testId: string;
}) {
  const [asking, setAsking] = useState(false);
  const opener = useRef<HTMLButtonElement>(null);
  if (!asking) {
    return (
      <button ref={opener} type="button" className="btn btn-danger" data-action={testId} disabled={busy} onClick={() => setAsking(true)}>
        {label}
      </button>
    );
  }
  const answer = (yes: boolean) => {
    setAsking(false);
    if (yes) onConfirm();
  };
  return <ConfirmQuestion question={question} confirmLabel={confirmLabel} busy={busy} testId={testId} opener={opener} onAnswer={answer} />;
}

/**
 * The question in place of its button: the focus moves to 取消 as it opens, Escape cancels, and
 * the focus goes back to the button, drawn again in its place.
 */
function ConfirmQuestion({
  question,
  confirmLabel,
  busy,
  testId,
  opener,
  onAnswer,
}: {
  question: string;
  confirmLabel?: string;
  busy: boolean;
  testId: string;
  opener: RefObject<HTMLButtonElement | null>;
  onAnswer: (yes: boolean) => void;
}) {
  const { t } = useI18n();
  const box = useRef<HTMLDivElement>(null);
  useLayer(box, { onEscape: () => onAnswer(false), returnTo: () => opener.current });
  return (
    <div ref={box} className="confirm-box" role="group" aria-label={question}>
      <p>{question}</p>
      <button type="button" className="btn" data-autofocus onClick={() => onAnswer(false)}>
        {t('form.cancel')}
      </button>
      <button type="button" className="btn btn-primary" data-confirm={testId} disabled={busy} onClick={() => onAnswer(true)}>
        {confirmLabel ?? t('form.confirmClear')}
      </button>
    </div>
  );
}

/** A row of presets to pick one of, each with its name and a line that describes it. */
export function PresetRow<T extends string>({
  label,
  ids,
  current,
  onPick,
  name,
  desc,
}: {
  label: string;
  ids: readonly T[];
  current: T | null;
  onPick: (id: T) => void;
  name: (id: T) => string;
  desc: (id: T) => string;
}) {
  return (
    <div className="preset-row" role="group" aria-label={label}>
      {ids.map((id) => (
        <button key={id} type="button" className="preset" aria-pressed={current === id} data-preset={id} onClick={() => onPick(id)}>
          <span className="preset-name">{name(id)}</span>
          <span className="preset-desc">{desc(id)}</span>
        </button>
      ))}
    </div>
  );
}
