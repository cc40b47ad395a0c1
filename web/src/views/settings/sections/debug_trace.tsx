import { useCallback, useEffect, useState } from 'react';
import { invokeEnvelope } from '../../../lib/invoke';
import type { TraceEvent, TraceFileSummary, TraceSessionSummary, TraceStats } from '../../../lib/types/stat';
import type { SectionProps } from '../sectionProps';
import { ConfigLoading, SaveBar } from '../parts/configParts';
import { useGlobalConfig } from '../parts/configStore';
import { Card, InlineError, NoticeLine, SectionHeader, Switch, useNotice } from '../parts/formKit';
import '../stats/stats.css';

function formatBytes(n: number): string {
  if (n < 1024) return `${n} B`;
  if (n < 1024 * 1024) return `${(n / 1024).toFixed(1)} KB`;
  return `${(n / 1024 / 1024).toFixed(1)} MB`;
}

function TraceSwitch() {
  const config = useGlobalConfig();
  const { form, update } = config;
  if (!form) return <ConfigLoading config={config} />;
  return (
    <>
      <Switch
        label="记录调试追踪"
        hint="开启后，每次流式对话结束时在工作目录的 traces 文件夹写下请求与回复的记录；API Key 只保留前几位。默认关闭。"
        checked={form.debug_trace_enabled}
        onChange={(on) => update((f) => ({ ...f, debug_trace_enabled: on }))}
      />
      <SaveBar config={config} />
    </>
  );
}

function EventList({ events }: { events: TraceEvent[] }) {
  if (events.length === 0) return <p className="empty-note">这条追踪没有可读的事件</p>;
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

export default function Section({ title }: SectionProps) {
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
      invokeEnvelope<TraceSessionSummary[]>('list_debug_trace_sessions_cmd', {}),
      invokeEnvelope<TraceStats>('get_debug_trace_stats_cmd', {}),
    ]);
    if (!s.ok) return setError(s.error);
    setSessions(s.data ?? []);
    if (st.ok) setStats(st.data);
  }, []);
  useEffect(() => void load(), [load]);

  const openSession = async (id: string) => {
    setSession(id);
    setRequest(null);
    setEvents(null);
    const reply = await invokeEnvelope<TraceFileSummary[]>('list_debug_traces_cmd', { sessionId: id });
    if (!reply.ok) return setError(reply.error);
    setError(null);
    setTraces(reply.data ?? []);
  };

  const openTrace = async (id: string) => {
    if (!session) return;
    setRequest(id);
    const reply = await invokeEnvelope<TraceEvent[]>('get_debug_trace_detail_cmd', { sessionId: session, requestId: id });
    if (!reply.ok) return setError(reply.error);
    setError(null);
    setEvents(reply.data ?? []);
  };

  const cleanup = async () => {
    if (!window.confirm('确定清除全部调试追踪记录吗？此操作无法撤销。')) return;
    const reply = await invokeEnvelope<{ message: string; status: string }>('cleanup_debug_traces_cmd', {});
    if (!reply.ok) return setError(reply.error);
    showNotice(reply.data?.message ?? '调试追踪数据已清理');
    setSession(null);
    setTraces([]);
    setRequest(null);
    setEvents(null);
    await load();
  };

  return (
    <div className="form-page" data-screen="debug_trace">
      <SectionHeader title={title} intro="排查对话问题时，查看每次请求发给模型的内容、模型的回复和工具调用。">
        <button type="button" className="btn" onClick={() => void load()}>
          刷新
        </button>
      </SectionHeader>
      <Card title="开关">
        <TraceSwitch />
      </Card>
      <Card
        title="追踪记录"
        aside={
          <button type="button" className="btn btn-danger btn-small" onClick={() => void cleanup()}>
            清除全部
          </button>
        }
      >
        {stats && (
          <p className="muted" data-trace-stats>
            {stats.session_count} 个会话 · {stats.total_traces} 条追踪 · {formatBytes(stats.total_size_bytes)}
          </p>
        )}
        <NoticeLine notice={notice} />
        <InlineError text={error} />
        {sessions.length === 0 ? (
          <p className="empty-note">还没有调试追踪记录</p>
        ) : (
          <table className="stats-table" data-trace-sessions>
            <thead>
              <tr>
                <th>会话</th>
                <th className="num">追踪数</th>
                <th>最近更新</th>
              </tr>
            </thead>
            <tbody>
              {sessions.map((s) => (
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
              ))}
            </tbody>
          </table>
        )}
      </Card>
      {session && (
        <Card title={`会话 ${session}`}>
          {traces.length === 0 ? (
            <p className="empty-note">这个会话没有追踪文件</p>
          ) : (
            <table className="stats-table" data-trace-files>
              <thead>
                <tr>
                  <th>请求</th>
                  <th className="num">事件</th>
                  <th className="num">大小</th>
                  <th>更新时间</th>
                </tr>
              </thead>
              <tbody>
                {traces.map((t) => (
                  <tr
                    key={t.request_id}
                    className="clickable"
                    data-selected={t.request_id === request}
                    onClick={() => void openTrace(t.request_id)}
                  >
                    <td className="mono">{t.request_id}</td>
                    <td className="num">{t.event_count}</td>
                    <td className="num">{formatBytes(t.size_bytes)}</td>
                    <td className="muted">{t.modified_at ?? '—'}</td>
                  </tr>
                ))}
              </tbody>
            </table>
          )}
          {request && events && (
            <>
              <h3 className="stats-subtitle">请求 {request}</h3>
              <EventList events={events} />
            </>
          )}
        </Card>
      )}
    </div>
  );
}
