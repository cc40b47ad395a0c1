// The debug-trace section outside React: the sessions with traces and the totals, the session
// opened with its trace files, the trace opened with its events, and the last refusal. Every
// change goes through stepTrace; the calls live in TraceModel and dispatch what they learned.

import {
  cleanupDebugTraces,
  getDebugTraceDetail,
  getDebugTraceStats,
  listDebugTraces,
  listDebugTraceSessions,
} from '../../../lib/commands/debug_trace';
import { t } from '../../../lib/i18n';
import { onSignal } from '../../../lib/pageBus';
import { StoreModel } from '../../../lib/store';
import type { TraceEvent, TraceFileSummary, TraceSessionSummary, TraceStats } from '../../../lib/types/debug_trace';

export interface TraceState {
  sessions: TraceSessionSummary[];
  stats: TraceStats | null;
  session: string | null;
  traces: TraceFileSummary[];
  request: string | null;
  events: TraceEvent[] | null;
  error: string | null;
}

export type TraceAction =
  | { kind: 'sessions'; sessions: TraceSessionSummary[]; stats: TraceStats | null }
  | { kind: 'openSession'; id: string }
  | { kind: 'traces'; id: string; traces: TraceFileSummary[] }
  | { kind: 'openTrace'; id: string }
  | { kind: 'events'; id: string; events: TraceEvent[] }
  | { kind: 'cleared' }
  | { kind: 'failed'; error: string | null };

export const TRACE_START: TraceState = { sessions: [], stats: null, session: null, traces: [], request: null, events: null, error: null };

export function stepTrace(s: TraceState, a: TraceAction): TraceState {
  switch (a.kind) {
    case 'sessions':
      return { ...s, sessions: a.sessions, stats: a.stats ?? s.stats };
    case 'openSession':
      return { ...s, session: a.id, request: null, events: null };
    case 'traces':
      // A list that answers after another session was opened is not that session's.
      return a.id === s.session ? { ...s, traces: a.traces } : s;
    case 'openTrace':
      return { ...s, request: a.id, events: null };
    case 'events':
      return a.id === s.request ? { ...s, events: a.events } : s;
    case 'cleared':
      return { ...s, session: null, traces: [], request: null, events: null };
    case 'failed':
      return s.error === a.error ? s : { ...s, error: a.error };
  }
}

export class TraceModel extends StoreModel<TraceState, TraceAction> {
  constructor() {
    super(TRACE_START, stepTrace);
  }

  load = async () => {
    const [s, st] = await Promise.all([listDebugTraceSessions(), getDebugTraceStats()]);
    if (!s.ok) return this.dispatch({ kind: 'failed', error: s.error });
    this.dispatch({ kind: 'sessions', sessions: s.data ?? [], stats: st.ok ? st.data : null });
  };

  // The list follows what is on disk: read again whenever the section is shown and after each
  // turn (a turn writes its trace), with the open session's traces too.
  async reread() {
    await this.load();
    const id = this.state.session;
    if (!id) return;
    const reply = await listDebugTraces(id);
    if (reply.ok) this.dispatch({ kind: 'traces', id, traces: reply.data ?? [] });
  }

  /** Reads again after each turn until the returned function is called. */
  followTurns(): () => void {
    return onSignal((s) => {
      if (s.kind === 'sessions-changed') void this.reread();
    });
  }

  async openSession(id: string) {
    this.dispatch({ kind: 'openSession', id });
    const reply = await listDebugTraces(id);
    if (!reply.ok) return this.dispatch({ kind: 'failed', error: reply.error });
    this.dispatch({ kind: 'failed', error: null });
    this.dispatch({ kind: 'traces', id, traces: reply.data ?? [] });
  }

  async openTrace(id: string) {
    const session = this.state.session;
    if (!session) return;
    this.dispatch({ kind: 'openTrace', id });
    const reply = await getDebugTraceDetail(session, id);
    if (!reply.ok) return this.dispatch({ kind: 'failed', error: reply.error });
    this.dispatch({ kind: 'failed', error: null });
    this.dispatch({ kind: 'events', id, events: reply.data ?? [] });
  }

  /** Deletes every trace; resolves to the notice, or null when refused. */
  async cleanup(): Promise<string | null> {
    const reply = await cleanupDebugTraces();
    if (!reply.ok) {
      this.dispatch({ kind: 'failed', error: reply.error });
      return null;
    }
    this.dispatch({ kind: 'cleared' });
    await this.load();
    return reply.data?.message ?? t('trace.cleaned');
  }
}
