import { useCallback, useEffect, useState } from 'react';
import { formatDateTime, useI18n } from '../../../lib/i18n';
import { copyText } from '../../../lib/clipboard';
import { openWorkingDirectory } from '../../../lib/commands/desktop_commands';
import { getLocalPaths, listLogFiles } from '../../../lib/commands/session';
import { folderOf } from '../../../lib/paths';
import type { DataDirectoryItem, LogFileEntry } from '../../../lib/types/session';
import type { SectionProps } from '../sectionProps';
import '../parts/data-sections.css';
import { RefreshButton } from '../../../components/Buttons';
import { Card, SectionHeader } from '../../../components/Card';
import { DataTable } from '../../../components/DataTable';
import { InlineError, NoticeLine, useNotice } from '../../../components/Notice';
import { formatBytes } from '../../../lib/format';

export default function Section({ title }: SectionProps) {
  const { t } = useI18n();
  const [items, setItems] = useState<DataDirectoryItem[]>([]);
  const [logs, setLogs] = useState<LogFileEntry[]>([]);
  const [error, setError] = useState<string | null>(null);

  const load = useCallback(async () => {
    const [paths, logFiles] = await Promise.all([
      getLocalPaths(),
      listLogFiles(),
    ]);
    setError(paths.ok ? (logFiles.ok ? null : logFiles.error) : paths.error);
    if (paths.ok) setItems(paths.data?.items ?? []);
    if (logFiles.ok) setLogs(logFiles.data ?? []);
  }, []);
  useEffect(() => void load(), [load]);

  // What became of the last open or copy, shown in the row it was asked in.
  const [rowError, setRowError] = useState<{ path: string; text: string } | null>(null);
  const [notice, showNotice] = useNotice();
  const [noticePath, setNoticePath] = useState<string | null>(null);

  const openFolder = async (path: string) => {
    const reply = await openWorkingDirectory(folderOf(path), 'file_manager');
    setRowError(reply.ok ? null : { path, text: reply.error ?? t('devtools.openFailed') });
  };
  const copy = async (path: string) => {
    const failed = await copyText(path);
    setRowError(failed ? { path, text: failed } : null);
    if (!failed) {
      setNoticePath(path);
      showNotice(t('devtools.copied'));
    }
  };

  return (
    <div className="form-page" data-screen="developer_tools">
      <SectionHeader title={title} intro={t('devtools.intro')}>
        <RefreshButton onRefresh={load} />
      </SectionHeader>
      <InlineError text={error} />
      <Card title={t('devtools.paths')}>
        <DataTable
          data-local-paths
          columns={[{ label: t('form.name') }, { label: t('devtools.path') }, {}]}
          items={items}
          row={(item) => (
            <tr key={item.label} data-path-row={item.path}>
              <td>
                <div>{item.label}</div>
                <div className="muted">{item.description}</div>
              </td>
              <td>
                <div className="data-path">{item.path}</div>
                {noticePath === item.path && <NoticeLine notice={notice} />}
                <InlineError text={rowError?.path === item.path ? rowError.text : null} />
              </td>
              <td className="row-actions">
                <button type="button" className="btn btn-small" onClick={() => void openFolder(item.path)}>
                  {t('devtools.openFolder')}
                </button>
                <button type="button" className="btn btn-small" onClick={() => void copy(item.path)}>
                  {t('devtools.copyPath')}
                </button>
              </td>
            </tr>
          )}
        />
      </Card>
      <Card title={t('form.logFiles')}>
        <DataTable
          data-log-files
          empty={t('devtools.noLogs')}
          columns={[
            { label: t('devtools.file') },
            { label: t('devtools.kind') },
            { label: t('form.size'), num: true },
            { label: t('form.modifiedAt') },
          ]}
          items={logs}
          row={(log) => (
            <tr key={log.path}>
              <td className="data-path" title={log.path}>
                {log.name}
              </td>
              <td>{log.kind === 'error' ? t('devtools.errorLog') : t('devtools.runLog')}</td>
              <td className="num">{formatBytes(log.size_bytes)}</td>
              <td className="muted">{log.modified_at ? formatDateTime(log.modified_at) : '—'}</td>
            </tr>
          )}
        />
      </Card>
    </div>
  );
}
