// Pieces shared by the data sections: a two-step confirmation for destructive actions and the
// formatting of sizes.

import { useState } from 'react';
import { useI18n } from '../../../lib/i18n';
import './data-sections.css';

export function formatBytes(n: number): string {
  if (n < 1024) return `${n} B`;
  if (n < 1024 * 1024) return `${(n / 1024).toFixed(1)} KB`;
  if (n < 1024 * 1024 * 1024) return `${(n / 1024 / 1024).toFixed(1)} MB`;
  return `${(n / 1024 / 1024 / 1024).toFixed(1)} GB`;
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
