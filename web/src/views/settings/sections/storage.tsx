import { useCallback, useEffect, useState } from 'react';
import { useI18n } from '../../../lib/i18n';
import {
  cleanupLogs,
  clearHistorySessions,
  clearMemoryData,
  clearModelConfigs,
  getDatabaseStats,
  listLogFiles,
  listSessions,
  resetAllConfig,
} from '../../../lib/commands/session';
import type { PendingReply } from '../../../lib/types/command';
import type { DatabaseStats, LogFileEntry } from '../../../lib/types/session';
import type { SectionProps } from '../sectionProps';
import '../parts/data-sections.css';
import { ConfirmButton, RefreshButton } from '../../../components/Buttons';
import { Card, SectionHeader } from '../../../components/Card';
import { InlineError, NoticeLine, useNotice } from '../../../components/Notice';
import { formatBytes } from '../../../lib/format';
import { PurrnestResetRow } from '../parts/purrnestReset';

interface ClearAction {
  id: 'history' | 'memory' | 'models' | 'reset';
  clear: () => PendingReply<null>;
}

// Each action's texts are `storage.<id>.title|hint|button|question|done`.
const CLEAR_ACTIONS: readonly ClearAction[] = [
  { id: 'history', clear: clearHistorySessions },
  { id: 'memory', clear: clearMemoryData },
  { id: 'models', clear: clearModelConfigs },
  { id: 'reset', clear: resetAllConfig },
];

export default function Section({ title }: SectionProps) {
  const { t } = useI18n();
  const [sessionCount, setSessionCount] = useState<number | null>(null);
  const [stats, setStats] = useState<DatabaseStats | null>(null);
  const [logs, setLogs] = useState<LogFileEntry[]>([]);
  const [busy, setBusy] = useState<string | null>(null);
  const [errors, setErrors] = useState<Record<string, string | null>>({});
  const [notice, showNotice] = useNotice();

  const load = useCallback(async () => {
    const [sessions, db, logFiles] = await Promise.all([
      listSessions({ limit: 500 }),
      getDatabaseStats(),
      listLogFiles(),
    ]);
    setErrors((e) => ({ ...e, load: sessions.ok ? null : sessions.error }));
    if (sessions.ok) setSessionCount((sessions.data ?? []).length);
    setStats(db.ok ? db.data : null);
    if (logFiles.ok) setLogs(logFiles.data ?? []);
  }, []);
  useEffect(() => void load(), [load]);

  const run = async (action: ClearAction) => {
    setBusy(action.id);
    const reply = await action.clear();
    setBusy(null);
    setErrors((e) => ({ ...e, [action.id]: reply.ok ? null : reply.error }));
    if (reply.ok) showNotice(t(`storage.${action.id}.done`));
    await load();
  };

  const cleanLogs = async () => {
    setBusy('logs');
    const reply = await cleanupLogs();
    setBusy(null);
    setErrors((e) => ({ ...e, logs: reply.ok ? null : reply.error }));
    if (reply.ok) showNotice(reply.data?.message ?? t('storage.logsCleaned'));
    await load();
  };

  const logBytes = logs.reduce((sum, l) => sum + l.size_bytes, 0);

  return (
    <div className="form-page" data-screen="storage">
      <SectionHeader title={title} intro={t('storage.intro')}>
        <RefreshButton onRefresh={load} />
      </SectionHeader>
      <NoticeLine notice={notice} />
      <Card title={t('storage.overview')}>
        <div className="figure-row">
          <div className="figure">
            <span className="figure-value" data-session-count>
              {sessionCount ?? '—'}
            </span>
            <span className="figure-label">{t('storage.sessions')}</span>
          </div>
          <div className="figure">
            <span className="figure-value">{stats ? stats.memory_entries : '—'}</span>
            <span className="figure-label">{t('storage.memories')}</span>
          </div>
          <div className="figure">
            <span className="figure-value">{stats ? stats.usage_events : '—'}</span>
            <span className="figure-label">{t('storage.usageEvents')}</span>
          </div>
          <div className="figure">
            <span className="figure-value">{stats ? formatBytes(stats.db_size_bytes) : '—'}</span>
            <span className="figure-label">{t('storage.statsDb')}</span>
          </div>
        </div>
        <InlineError text={errors.load} />
      </Card>
      <Card title={t('storage.clear')}>
        {CLEAR_ACTIONS.map((action) => (
          <div className="clear-row" key={action.id} data-clear={action.id}>
            <div className="clear-row-text">
              <p className="clear-row-title">{t(`storage.${action.id}.title`)}</p>
              <p className="clear-row-hint muted">{t(`storage.${action.id}.hint`)}</p>
              <InlineError text={errors[action.id]} />
            </div>
            <ConfirmButton
              label={t(`storage.${action.id}.button`)}
              question={t(`storage.${action.id}.question`)}
              busy={busy !== null}
              testId={action.id}
              onConfirm={() => void run(action)}
            />
          </div>
        ))}
        <PurrnestResetRow busy={busy !== null} onDone={(message) => showNotice(message)} />
      </Card>
      <Card title={t('form.logFiles')}>
        <div className="clear-row">
          <div className="clear-row-text">
            <p className="clear-row-title">
              {t('storage.logSummary', { n: logs.length, size: formatBytes(logBytes) })}
            </p>
            <p className="clear-row-hint muted">{t('storage.logHint')}</p>
            <InlineError text={errors.logs} />
          </div>
          <button type="button" className="btn" disabled={busy !== null} onClick={() => void cleanLogs()}>
            {t('storage.cleanLogs')}
          </button>
        </div>
      </Card>
    </div>
  );
}
