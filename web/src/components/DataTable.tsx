// A table of records: a header row from the columns, one row per item, and a note instead of the
// table when there is nothing to list.

import type { ReactNode, TableHTMLAttributes } from 'react';
import './forms.css';

export interface Column {
  label?: ReactNode;
  /** Right-aligned figures. */
  num?: boolean;
}

export function DataTable<T>({
  className = 'data-table',
  columns,
  items,
  row,
  empty,
  ...rest
}: {
  className?: string;
  columns: readonly Column[];
  items: readonly T[];
  /** One `<tr>` with its key. */
  row: (item: T, index: number) => ReactNode;
  /** Shown instead of the table when there are no items; without it an empty table is shown. */
  empty?: ReactNode;
} & Omit<TableHTMLAttributes<HTMLTableElement>, 'className'>) {
  if (empty !== undefined && items.length === 0) return <p className="empty-note">{empty}</p>;
  return (
    <table className={className} {...rest}>
      <thead>
        <tr>
          {columns.map((c, i) => (
            <th key={i} className={c.num ? 'num' : undefined}>
              {c.label}
            </th>
          ))}
        </tr>
      </thead>
      <tbody>{items.map(row)}</tbody>
    </table>
  );
}
