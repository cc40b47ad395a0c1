import { useCallback, useEffect, useState } from 'react';
import { invokeEnvelope } from '../../../lib/invoke';
import type { DataDirectoryItem, LogFileEntry } from '../../../lib/types/session';
import type { SectionProps } from '../sectionProps';
import { formatBytes } from '../parts/dataKit';
import { Card, InlineError, SectionHeader } from '../parts/formKit';

export default function Section({ title }: SectionProps) {
  const [items, setItems] = useState<DataDirectoryItem[]>([]);
  const [logs, setLogs] = useState<LogFileEntry[]>([]);
  const [error, setError] = useState<string | null>(null);

  const load = useCallback(async () => {
    const [paths, logFiles] = await Promise.all([
      invokeEnvelope<{ items: DataDirectoryItem[] }>('get_local_paths_cmd', {}),
      invokeEnvelope<LogFileEntry[]>('list_log_files_cmd', {}),
    ]);
    setError(paths.ok ? (logFiles.ok ? null : logFiles.error) : paths.error);
    if (paths.ok) setItems(paths.data?.items ?? []);
    if (logFiles.ok) setLogs(logFiles.data ?? []);
  }, []);
  useEffect(() => void load(), [load]);

  return (
    <div className="form-page" data-screen="developer_tools">
      <SectionHeader title={title} intro="本地数据存放的位置和本次运行的日志文件，排查问题时可按路径找到对应文件。">
        <button type="button" className="btn" onClick={() => void load()}>
          刷新
        </button>
      </SectionHeader>
      <InlineError text={error} />
      <Card title="本地路径">
        <table className="data-table" data-local-paths>
          <thead>
            <tr>
              <th>名称</th>
              <th>路径</th>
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
      <Card title="日志文件">
        {logs.length === 0 ? (
          <p className="empty-note">还没有日志文件</p>
        ) : (
          <table className="data-table" data-log-files>
            <thead>
              <tr>
                <th>文件</th>
                <th>类型</th>
                <th className="num">大小</th>
                <th>修改时间</th>
              </tr>
            </thead>
            <tbody>
              {logs.map((log) => (
                <tr key={log.path}>
                  <td className="data-path" title={log.path}>
                    {log.name}
                  </td>
                  <td>{log.kind === 'error' ? '错误日志' : '运行日志'}</td>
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
