import { useCallback, useEffect, useRef, useState } from 'react';
import { useI18n } from '../../../lib/i18n';
import {
  cleanupDebugTraces,
  getDebugTraceDetail,
  getDebugTraceStats,
  listDebugTraces,
  listDebugTraceSessions,
} from '../../../lib/commands/debug_trace';
import type { TraceEvent, TraceFileSummary, TraceSessionSummary, TraceStats } from '../../../lib/types/debug_trace';
import type { SectionProps } from '../sectionProps';
import { ConfigLoading, SaveBar } from '../parts/configParts';
import { useGlobalConfig } from '../parts/configStore';
import { RefreshButton } from '../../../components/Buttons';
import { Card, SectionHeader } from '../../../components/Card';
import { DataTable } from '../../../components/DataTable';
import { Switch } from '../../../components/Field';
import { InlineError, NoticeLine, useNotice } from '../../../components/Notice';
import { onSignal } from '../../../lib/pageBus';
import '../stats/stats.css';

function formatBytes(n: number): string {
  if (n < 1024) return `${n} B`;
  if (n < 1024 * 1024) return `${(n / 1024).toFixed(1)} KB`;
  return `${(n / 1024 / 1024).toFixed(1)} MB`;
}

function TraceSwitch() {
  const { t } = useI18n();
  const config = useGlobalConfig();
  const { form, update } = config;
  if (!form) return <ConfigLoading config={config} />;
  return (
    <>
      <Switch
        label={t('trace.record')}
        hint={t('trace.recordHint')}
        checked={form.debug_trace_enabled}
        onChange={(on) => update((f) => ({ ...f, debug_trace_enabled: on }))}
      />
      <SaveBar config={config} />
    </>
  );
}

function EventList({ events }: { events: TraceEvent[] }) {
  const { t } = useI18n();
  if (events.length === 0) return <p className="empty-note">{t('trace.noEvents')}</p>;
  return (
    <ol className="trace-events" data-trace-events>
      {events.map((e, i) => (
        <li key={i} className="trace-event">
          <details>
            <summary>
              <span className="trace-event-kind">{e.kind}</span>
              <span className="muted mono">{e.ts}</span>
            </summary>
            <pre className="mono">{JSON.stringify(e.data, null, 2)}</pre>
          </details>
        </li>
      ))}
    </ol>
  );
}

export default function Section({ title, active = true }: SectionProps) {
  const { t } = useI18n();
  const [sessions, setSessions] = useState<TraceSessionSummary[]>([]);
  const [stats, setStats] = useState<TraceStats | null>(null);
  const [session, setSession] = useState<string | null>(null);
  const [traces, setTraces] = useState<TraceFileSummary[]>([]);
  const [request, setRequest] = useState<string | null>(null);
  const [events, setEvents] = useState<TraceEvent[] | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [notice, showNotice] = useNotice();

  const load = useCallback(async () => {
    const [s, st] = await Promise.all([
      listDebugTraceSessions(),
      getDebugTraceStats(),
    ]);
    if (!s.ok) return setError(s.error);
    setSessions(s.data ?? []);
    if (st.ok) setStats(st.data);
  }, []);
  // The list follows what is on disk: read again whenever the section is shown and after each
  // turn (a turn writes its trace), with the open session's traces too.
  const reloadTraces = useCallback(async (id: string | null) => {
    if (!id) return;
    const reply = await listDebugTraces(id);
    if (reply.ok) setTraces(reply.data ?? []);
  }, []);
  // The open session's list is read by openSession itself; this is for coming back to it.
  const sessionRef = useRef<string | null>(null);
  sessionRef.current = session;
  useEffect(() => {
    if (!active) return;
    void load();
    void reloadTraces(sessionRef.current);
  }, [active, load, reloadTraces]);
  useEffect(
    () =>
      onSignal((s) => {
        if (s.kind !== 'sessions-changed') return;
        void load();
        void reloadTraces(sessionRef.current);
      }),
    [load, reloadTraces],
  );

  const openSession = async (id: string) => {
    setSession(id);
    setRequest(null);
    setEvents(null);
    const reply = await listDebugTraces(id);
    if (!reply.ok) return setError(reply.error);
    setError(null);
    setTraces(reply.data ?? []);
  };

  const openTrace = async (id: string) => {
    if (!session) return;
    setRequest(id);
    const reply = await getDebugTraceDetail(session, id);
    if (!reply.ok) return setError(reply.error);
    setError(null);
    setEvents(reply.data ?? []);
  };

  const cleanup = async () => {
    if (!window.confirm(t('trace.clearConfirm'))) return;
    const reply = await cleanupDebugTraces();
    if (!reply.ok) return setError(reply.error);
    showNotice(reply.data?.message ?? t('trace.cleaned'));
    setSession(null);
    setTraces([]);
    setRequest(null);
    setEvents(null);
    await load();
  };

  return (
    <div className="form-page" data-screen="debug_trace">
      <SectionHeader title={title} intro={t('trace.intro')}>
        <RefreshButton onRefresh={load} />
      </SectionHeader>
      <Card title={t('trace.switch')}>
        <TraceSwitch />
      </Card>
      <Card
        title={t('trace.records')}
        aside={
          <button type="button" className="btn btn-danger btn-small" onClick={() => void cleanup()}>
            {t('trace.clearAll')}
          </button>
        }
      >
        {stats && (
          <p className="muted" data-trace-stats>
            {t('trace.stats', {
              sessions: stats.session_count,
              traces: stats.total_traces,
              size: formatBytes(stats.total_size_bytes),
            })}
          </p>
        )}
        <NoticeLine notice={notice} />
        <InlineError text={error} />
        <DataTable
          className="stats-table"
          data-trace-sessions
          empty={t('trace.empty')}
          columns={[{ label: t('trace.session') }, { label: t('trace.traceCount'), num: true }, { label: t('trace.latest') }]}
          items={sessions}
          row={(s) => (
            <tr
              key={s.session_id}
              className="clickable"
              data-selected={s.session_id === session}
              onClick={() => void openSession(s.session_id)}
            >
              <td className="mono">{s.session_id}</td>
              <td className="num">{s.trace_count}</td>
              <td className="muted">{s.latest_modified_at ?? '—'}</td>
            </tr>
          )}
        />
      </Card>
      {session && (
        <Card title={t('trace.sessionTitle', { id: session })}>
          <DataTable
            className="stats-table"
            data-trace-files
            empty={t('trace.noFiles')}
            columns={[
              { label: t('trace.request') },
              { label: t('trace.events'), num: true },
              { label: t('form.size'), num: true },
              { label: t('trace.updatedAt') },
            ]}
            items={traces}
            row={(tr) => (
              <tr
                key={tr.request_id}
                className="clickable"
                data-selected={tr.request_id === request}
                onClick={() => void openTrace(tr.request_id)}
              >
                <td className="mono">{tr.request_id}</td>
                <td className="num">{tr.event_count}</td>
                <td className="num">{formatBytes(tr.size_bytes)}</td>
                <td className="muted">{tr.modified_at ?? '—'}</td>
              </tr>
            )}
          />
          {request && events && (
            <>
              <h3 className="stats-subtitle">{t('trace.requestTitle', { id: request })}</h3>
              <EventList events={events} />
            </>
          )}
        </Card>
      )}
    </div>
  );
}
