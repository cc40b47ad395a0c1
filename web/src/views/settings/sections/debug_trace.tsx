// The debug traces: the switch that records them, the sessions that have some with their
// totals, a session's trace files and a trace's events. The section's state and calls live in
// its model (traceStore.ts).

import { useEffect, useRef } from 'react';
import { formatDateTime, useI18n } from '../../../lib/i18n';
import { useScrollRegions } from '../../../lib/scrollRegion';
import { useModel, useStore } from '../../../lib/store';
import type { TraceEvent } from '../../../lib/types/debug_trace';
import type { SectionProps } from '../sectionProps';
import { ConfigLoading, SaveBar } from '../parts/configParts';
import { useGlobalConfig } from '../parts/configStore';
import { TraceModel } from '../parts/traceStore';
import { RefreshButton } from '../../../components/Buttons';
import { Card, SectionHeader } from '../../../components/Card';
import { DataTable } from '../../../components/DataTable';
import { Switch } from '../../../components/Field';
import { InlineError, NoticeLine, useNotice } from '../../../components/Notice';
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
  // An event's data, opened, scrolls inside its own frame.
  const list = useRef<HTMLOListElement>(null);
  useScrollRegions(list, (root) =>
    [...root.querySelectorAll<HTMLElement>('.trace-event pre')].map((pre) => [pre, t('trace.eventData', { kind: pre.dataset.kind ?? '' })] as [HTMLElement, string]),
  );
  if (events.length === 0) return <p className="empty-note">{t('trace.noEvents')}</p>;
  return (
    <ol ref={list} className="trace-events" data-trace-events>
      {events.map((e, i) => (
        <li key={i} className="trace-event">
          <details>
            <summary>
              <span className="trace-event-kind">{e.kind}</span>
              <time className="muted" dateTime={e.ts}>
                {formatDateTime(e.ts, 'millisecond')}
              </time>
            </summary>
            <pre className="mono" data-kind={e.kind}>
              {JSON.stringify(e.data, null, 2)}
            </pre>
          </details>
        </li>
      ))}
    </ol>
  );
}

export default function Section({ title, active = true }: SectionProps) {
  const { t } = useI18n();
  const model = useModel(() => new TraceModel());
  const { sessions, stats, session, traces, request, events, error } = useStore(model.store);
  const [notice, showNotice] = useNotice();
  useEffect(() => {
    if (active) void model.reread();
  }, [active, model]);
  useEffect(() => model.followTurns(), [model]);

  const cleanup = () => {
    if (window.confirm(t('trace.clearConfirm'))) void model.cleanup().then((text) => text && showNotice(text));
  };
  const when = (at: string | null) => (at ? formatDateTime(at) : '—');

  return (
    <div className="form-page" data-screen="debug_trace">
      <SectionHeader title={title} intro={t('trace.intro')}>
        <RefreshButton onRefresh={model.load} />
      </SectionHeader>
      <Card title={t('trace.switch')}>
        <TraceSwitch />
      </Card>
      <Card
        title={t('trace.records')}
        aside={
          <button type="button" className="btn btn-danger btn-small" onClick={cleanup}>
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
              onClick={() => void model.openSession(s.session_id)}
            >
              <td className="mono">{s.session_id}</td>
              <td className="num">{s.trace_count}</td>
              <td className="muted">{when(s.latest_modified_at)}</td>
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
                onClick={() => void model.openTrace(tr.request_id)}
              >
                <td className="mono">{tr.request_id}</td>
                <td className="num">{tr.event_count}</td>
                <td className="num">{formatBytes(tr.size_bytes)}</td>
                <td className="muted">{when(tr.modified_at)}</td>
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
