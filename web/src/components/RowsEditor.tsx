// An editable list of rows: each row with its inputs and a remove button, and an add button below.
// It renders no frame of its own, so it fits into the caller's stack of fields.

import type { ReactNode } from 'react';
import { useI18n } from '../lib/i18n';
import './forms.css';

export function RowsEditor<T extends object>({
  rows,
  onChange,
  blank,
  addLabel,
  children,
}: {
  rows: readonly T[];
  onChange: (rows: T[]) => void;
  /** The row the add button appends. */
  blank: () => T;
  addLabel: ReactNode;
  /** The inputs of one row; `set` changes some of its fields. */
  children: (row: T, set: (change: Partial<T>) => void) => ReactNode;
}) {
  const { t } = useI18n();
  const set = (index: number) => (change: Partial<T>) =>
    onChange(rows.map((row, i) => (i === index ? { ...row, ...change } : row)));
  return (
    <>
      {rows.map((row, i) => (
        <div className="row-inline" key={i}>
          {children(row, set(i))}
          <button type="button" className="btn btn-quiet btn-small" onClick={() => onChange(rows.filter((_, j) => j !== i))}>
            {t('form.remove')}
          </button>
        </div>
      ))}
      <div>
        <button type="button" className="btn btn-small" onClick={() => onChange([...rows, blank()])}>
          {addLabel}
        </button>
      </div>
    </>
  );
}
