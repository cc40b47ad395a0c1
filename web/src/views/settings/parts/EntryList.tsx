// A folder's entries, virtualised as the session's long message lists are: only the rows near the
// visible part of the list are in the page, so a folder of 150,000 files opens at once. Rows have
// one fixed height; the rows above and below the drawn ones are two spacer rows.

import { useVirtualizer } from '@tanstack/react-virtual';
import { useLayoutEffect, useRef } from 'react';
import { formatDateTime, useI18n } from '../../../lib/i18n';
import { formatBytes } from '../../../lib/format';
import { useScrollRegions } from '../../../lib/scrollRegion';
import type { DirectoryEntryInfo } from '../../../lib/types/file_manager';

export const ENTRY_ROW_PX = 34;
const OVERSCAN = 12;

export function EntryList({
  dir,
  entries,
  onOpen,
}: {
  dir: string;
  entries: DirectoryEntryInfo[];
  onOpen: (path: string) => void;
}) {
  const { t } = useI18n();
  const scroller = useRef<HTMLDivElement>(null);
  const v = useVirtualizer({
    count: entries.length,
    getScrollElement: () => scroller.current,
    estimateSize: () => ENTRY_ROW_PX,
    overscan: OVERSCAN,
    getItemKey: (i) => entries[i]!.path,
  });
  // A folder of files alone has no control to reach its list by: the list is a stop itself.
  useScrollRegions(scroller, (root) => [[root, t('files.entriesRegion', { dir })]]);
  // Another folder starts at its top.
  useLayoutEffect(() => {
    if (scroller.current) scroller.current.scrollTop = 0;
  }, [dir]);

  const rows = v.getVirtualItems();
  const before = rows[0]?.start ?? 0;
  const after = v.getTotalSize() - (rows.at(-1)?.end ?? 0);
  return (
    <div className="entry-scroller" ref={scroller} data-entries data-entry-count={entries.length}>
      <table className="data-table entry-table">
        <colgroup>
          <col />
          <col className="entry-col-size" />
          <col className="entry-col-time" />
        </colgroup>
        <thead>
          <tr>
            <th>{t('form.name')}</th>
            <th className="num">{t('form.size')}</th>
            <th>{t('form.modifiedAt')}</th>
          </tr>
        </thead>
        <tbody>
          {before > 0 && <tr aria-hidden="true" className="entry-spacer" style={{ height: before }} />}
          {rows.map((row) => {
            const e = entries[row.index]!;
            return (
              <tr key={row.key} className="entry-row" data-entry={e.name}>
                <td title={e.name}>
                  {e.type === 'folder' ? (
                    <button type="button" className="btn btn-quiet btn-small" onClick={() => onOpen(e.path)}>
                      <span className="entry-kind">{t('files.folder')}</span>
                      {e.name}
                    </button>
                  ) : (
                    <span>
                      <span className="entry-kind">{t('files.file')}</span>
                      {e.name}
                    </span>
                  )}
                </td>
                <td className="num">{e.size_bytes === null ? '' : formatBytes(e.size_bytes)}</td>
                <td className="muted">{formatDateTime(e.modified_at, 'minute')}</td>
              </tr>
            );
          })}
          {after > 0 && <tr aria-hidden="true" className="entry-spacer" style={{ height: after }} />}
        </tbody>
      </table>
    </div>
  );
}
