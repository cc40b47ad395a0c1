import { useCallback, useEffect, useState } from 'react';
import { invokeEnvelope } from '../../../lib/invoke';
import type { DatabaseStats, LogFileEntry, SessionListItem } from '../../../lib/types/session';
import type { SectionProps } from '../sectionProps';
import { ConfirmButton, formatBytes } from '../parts/dataKit';
import { Card, InlineError, NoticeLine, SectionHeader, useNotice } from '../parts/formKit';

interface ClearAction {
  id: string;
  command: string;
  title: string;
  hint: string;
  button: string;
  question: string;
  done: string;
}

const CLEAR_ACTIONS: ClearAction[] = [
  {
    id: 'history',
    command: 'clear_history_sessions_cmd',
    title: '历史会话',
    hint: '删除全部会话记录（含已归档的会话）。角色、配置和记忆不受影响。',
    button: '清空历史会话',
    question: '确定清空全部历史会话吗？此操作无法撤销。',
    done: '历史会话已清空',
  },
  {
    id: 'memory',
    command: 'clear_memory_data_cmd',
    title: '记忆数据',
    hint: '删除全局与各角色的记忆文件、灵魂文件和结构化记忆，然后重建默认文件。',
    button: '清空记忆',
    question: '确定清空全部记忆吗？此操作无法撤销。',
    done: '记忆已清空',
  },
  {
    id: 'models',
    command: 'clear_model_configs_cmd',
    title: '模型与语音配置',
    hint: '删除供应商、模型绑定、语音合成和语音识别配置。OCR、角色和远程接入配置保留。',
    button: '清空配置',
    question: '确定清空模型与语音配置吗？此操作无法撤销。',
    done: '模型与语音配置已清空',
  },
  {
    id: 'reset',
    command: 'reset_all_config_cmd',
    title: '全部重置',
    hint: '删除全部设置、角色、会话、记忆与统计数据，恢复到首次启动的状态，随后程序自动重启。',
    button: '全部重置',
    question: '确定删除全部数据并重启吗？此操作无法撤销。',
    done: '已全部重置，程序正在重启…',
  },
];

export default function Section({ title }: SectionProps) {
  const [sessionCount, setSessionCount] = useState<number | null>(null);
  const [stats, setStats] = useState<DatabaseStats | null>(null);
  const [logs, setLogs] = useState<LogFileEntry[]>([]);
  const [busy, setBusy] = useState<string | null>(null);
  const [errors, setErrors] = useState<Record<string, string | null>>({});
  const [notice, showNotice] = useNotice();

  const load = useCallback(async () => {
    const [sessions, db, logFiles] = await Promise.all([
      invokeEnvelope<SessionListItem[]>('list_sessions', { limit: 500 }),
      invokeEnvelope<DatabaseStats>('get_database_stats_cmd', {}),
      invokeEnvelope<LogFileEntry[]>('list_log_files_cmd', {}),
    ]);
    setErrors((e) => ({ ...e, load: sessions.ok ? null : sessions.error }));
    if (sessions.ok) setSessionCount((sessions.data ?? []).length);
    setStats(db.ok ? db.data : null);
    if (logFiles.ok) setLogs(logFiles.data ?? []);
  }, []);
  useEffect(() => void load(), [load]);

  const run = async (action: ClearAction) => {
    setBusy(action.id);
    const reply = await invokeEnvelope<null>(action.command, {});
    setBusy(null);
    setErrors((e) => ({ ...e, [action.id]: reply.ok ? null : reply.error }));
    if (reply.ok) showNotice(action.done);
    await load();
  };

  const cleanupLogs = async () => {
    setBusy('logs');
    const reply = await invokeEnvelope<{ status: string; message: string }>('cleanup_logs_cmd', {});
    setBusy(null);
    setErrors((e) => ({ ...e, logs: reply.ok ? null : reply.error }));
    if (reply.ok) showNotice(reply.data?.message ?? '日志清理完成');
    await load();
  };

  const logBytes = logs.reduce((sum, l) => sum + l.size_bytes, 0);

  return (
    <div className="form-page" data-screen="storage">
      <SectionHeader title={title} intro="查看本地数据的占用，清理不再需要的记录。清空操作会先请你再确认一次。">
        <button type="button" className="btn" onClick={() => void load()}>
          刷新
        </button>
      </SectionHeader>
      <NoticeLine notice={notice} />
      <Card title="数据概况">
        <div className="figure-row">
          <div className="figure">
            <span className="figure-value" data-session-count>
              {sessionCount ?? '—'}
            </span>
            <span className="figure-label">历史会话</span>
          </div>
          <div className="figure">
            <span className="figure-value">{stats ? stats.memory_entries : '—'}</span>
            <span className="figure-label">结构化记忆</span>
          </div>
          <div className="figure">
            <span className="figure-value">{stats ? stats.usage_events : '—'}</span>
            <span className="figure-label">用量记录</span>
          </div>
          <div className="figure">
            <span className="figure-value">{stats ? formatBytes(stats.db_size_bytes) : '—'}</span>
            <span className="figure-label">统计数据库</span>
          </div>
        </div>
        <InlineError text={errors.load} />
      </Card>
      <Card title="清空数据">
        {CLEAR_ACTIONS.map((action) => (
          <div className="clear-row" key={action.id} data-clear={action.id}>
            <div className="clear-row-text">
              <p className="clear-row-title">{action.title}</p>
              <p className="clear-row-hint muted">{action.hint}</p>
              <InlineError text={errors[action.id]} />
            </div>
            <ConfirmButton
              label={action.button}
              question={action.question}
              busy={busy !== null}
              testId={action.id}
              onConfirm={() => void run(action)}
            />
          </div>
        ))}
      </Card>
      <Card title="日志文件">
        <div className="clear-row">
          <div className="clear-row-text">
            <p className="clear-row-title">
              {logs.length} 个日志文件 · {formatBytes(logBytes)}
            </p>
            <p className="clear-row-hint muted">日志、应用事件和调试追踪保留 14 天，清理会删除更早的记录。</p>
            <InlineError text={errors.logs} />
          </div>
          <button type="button" className="btn" disabled={busy !== null} onClick={() => void cleanupLogs()}>
            清理过期日志
          </button>
        </div>
      </Card>
    </div>
  );
}
