// Buttons that several screens share.

import { useState } from 'react';
import { useI18n } from '../lib/i18n';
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
  const { t } = useI18n();
  const [asking, setAsking] = useState(false);
  if (!asking) {
    return (
      <button type="button" className="btn btn-danger" data-action={testId} disabled={busy} onClick={() => setAsking(true)}>
        {label}
      </button>
    );
  }
  return (
    <div className="confirm-box" role="group" aria-label={question}>
      <p>{question}</p>
      <button type="button" className="btn" onClick={() => setAsking(false)}>
        {t('form.cancel')}
      </button>
      <button
        type="button"
        className="btn btn-primary"
        data-confirm={testId}
        disabled={busy}
        onClick={() => {
          setAsking(false);
          onConfirm();
        }}
      >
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
