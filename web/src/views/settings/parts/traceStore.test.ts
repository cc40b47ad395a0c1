import { describe, expect, it } from 'vitest';
import { stepTrace, TRACE_START } from './traceStore';

const file = (request_id: string) => ({ request_id, size_bytes: 10, modified_at: null, event_count: 1 });
const event = { ts: '2025-06-01T08:30:05.123Z', kind: 'request', data: {} };

describe('the trace section’s steps', () => {
  it('opens a session with no trace shown, and drops a list or events that answer too late', () => {
    let s = stepTrace(TRACE_START, { kind: 'openSession', id: 's1' });
    s = stepTrace(s, { kind: 'traces', id: 's1', traces: [file('r1')] });
    s = stepTrace(s, { kind: 'openTrace', id: 'r1' });
    s = stepTrace(s, { kind: 'openSession', id: 's2' });
    expect(s).toMatchObject({ session: 's2', request: null, events: null, traces: [file('r1')] });
    // The answers for s1 and its trace come after s2 was opened.
    expect(stepTrace(s, { kind: 'traces', id: 's1', traces: [] })).toBe(s);
    expect(stepTrace(s, { kind: 'events', id: 'r1', events: [event] })).toBe(s);
    s = stepTrace(stepTrace(s, { kind: 'openTrace', id: 'r2' }), { kind: 'events', id: 'r2', events: [event] });
    expect(s.events).toEqual([event]);
  });

  it('keeps the last totals when they cannot be read, and clears everything after a clean-up', () => {
    const stats = { session_count: 1, total_size_bytes: 10, total_traces: 1 };
    let s = stepTrace(TRACE_START, { kind: 'sessions', sessions: [], stats });
    s = stepTrace(s, { kind: 'sessions', sessions: [], stats: null });
    expect(s.stats).toBe(stats);
    s = stepTrace({ ...s, session: 's1', traces: [file('r1')], request: 'r1', events: [event] }, { kind: 'cleared' });
    expect(s).toMatchObject({ session: null, traces: [], request: null, events: null });
  });
});
