import { useCallback, useEffect, useState } from 'react';
import { useI18n } from '../../../lib/i18n';
import { getLocalPaths, listLogFiles } from '../../../lib/commands/session';
import type { DataDirectoryItem, LogFileEntry } from '../../../lib/types/session';
import type { SectionProps } from '../sectionProps';
import { formatBytes } from '../parts/dataKit';
import { Card, InlineError, SectionHeader } from '../parts/formKit';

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

  return (
    <div className="form-page" data-screen="developer_tools">
      <SectionHeader title={title} intro={t('devtools.intro')}>
        <button type="button" className="btn" onClick={() => void load()}>
          {t('form.refresh')}
        </button>
      </SectionHeader>
      <InlineError text={error} />
      <Card title={t('devtools.paths')}>
        <table className="data-table" data-local-paths>
          <thead>
            <tr>
              <th>{t('form.name')}</th>
              <th>{t('devtools.path')}</th>
            </tr>
          </thead>
          <tbody>
            {items.map((item) => (
              <tr key={item.label}>
                <td>
                  <div>{item.label}</div>
                  <div className="muted">{item.description}</div>
                </td>
                <td className="data-path">{item.path}</td>
              </tr>
            ))}
          </tbody>
        </table>
      </Card>
      <Card title={t('form.logFiles')}>
        {logs.length === 0 ? (
          <p className="empty-note">{t('devtools.noLogs')}</p>
        ) : (
          <table className="data-table" data-log-files>
            <thead>
              <tr>
                <th>{t('devtools.file')}</th>
                <th>{t('devtools.kind')}</th>
                <th className="num">{t('form.size')}</th>
                <th>{t('form.modifiedAt')}</th>
              </tr>
            </thead>
            <tbody>
              {logs.map((log) => (
                <tr key={log.path}>
                  <td className="data-path" title={log.path}>
                    {log.name}
                  </td>
                  <td>{log.kind === 'error' ? t('devtools.errorLog') : t('devtools.runLog')}</td>
                  <td className="num">{formatBytes(log.size_bytes)}</td>
                  <td className="muted">{log.modified_at ?? '—'}</td>
                </tr>
              ))}
            </tbody>
          </table>
        )}
      </Card>
    </div>
  );
}
