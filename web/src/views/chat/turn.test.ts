import { describe, expect, it } from 'vitest';
import { applyStreamEvent, assistantMessage, cancelOpenCards, type ChatMessage, type StreamEvent } from './turn';
import { fromLog } from './reply';

const R = 'chat-1-aaaaaaaa';
const ev = (name: string, payload: Record<string, unknown>): StreamEvent => ({
  name: `chat-stream-${name}`,
  payload: { request_id: R, ...payload },
});
const run = (events: StreamEvent[], start: ChatMessage = assistantMessage(R)) => events.reduce(applyStreamEvent, start);

describe('applyStreamEvent', () => {
  it('streams text and reasoning, with text after a tool card as its own piece', () => {
    const m = run([
      ev('thinking-chunk', { chunk: '想' }),
      ev('thinking-chunk', { chunk: '一想' }),
      ev('chunk', { chunk: '先看' }),
      ev('tool-call', { call_id: 'c1', name: 'read_file', arguments: '{"path":"a"}', requires_approval: false }),
      ev('tool-result', { call_id: 'c1', name: 'read_file', success: true, output: 'x' }),
      ev('chunk', { chunk: '看完了' }),
      ev('thinking-done', { full_thinking: '完整思考' }),
      ev('done', {}),
    ]);
    expect(m.thinking).toBe('完整思考');
    expect(m.content).toBe('先看看完了');
    expect(m.segments).toEqual([
      { kind: 'text', text: '先看' },
      { kind: 'tool', callId: 'c1' },
      { kind: 'text', text: '看完了' },
    ]);
    expect(m.tools.c1).toMatchObject({ status: 'done', output: 'x', folded: true, placeholder: false });
    expect(m.stage).toBe('done');
  });

  it('ignores other turns, malformed payloads and anything after the end', () => {
    const start = assistantMessage(R);
    const untouched = [
      { name: 'chat-stream-chunk', payload: { request_id: 'other', chunk: 'x' } },
      { name: 'chat-stream-chunk', payload: null },
      { name: 'chat-stream-chunk', payload: 'text' },
      ev('chunk', { chunk: 42 }),
      ev('tool-call', { name: 'no_call_id' }),
      ev('clarification', { call_id: 'q' }),
      ev('todos-update', { todos: 'none' }),
      { name: 'chat-stream-unknown', payload: { request_id: R } },
    ];
    for (const e of untouched) expect(applyStreamEvent(start, e)).toBe(start);
    const done = run([ev('chunk', { chunk: 'a' }), ev('done', {}), ev('chunk', { chunk: 'late' })]);
    expect(done.content).toBe('a');
  });

  it('shows a placeholder card for a result before its call, completed by the call', () => {
    const early = run([ev('tool-result', { call_id: 'c9', name: 'grep_files', success: false, output: '', error: 'boom' })]);
    expect(early.tools.c9).toMatchObject({ name: 'tool_call', arguments: '{"call_id":"c9"}', placeholder: true, status: 'failed' });
    const later = applyStreamEvent(early, ev('tool-call', { call_id: 'c9', name: 'grep_files', arguments: '{}', requires_approval: true }));
    expect(later.tools.c9).toMatchObject({ name: 'grep_files', arguments: '{}', placeholder: false, status: 'failed', error: 'boom' });
    expect(later.segments).toEqual([{ kind: 'tool', callId: 'c9' }]);
  });

  it.each([
    [{ reason: 'timeout', timeout_secs: 60 }, 'timeout', 60],
    [{ reason: 'timeout', timeout_secs: 0 }, 'timeout', undefined],
    [{ reason: 'cancelled' }, 'cancelled', undefined],
    [{ reason: 'user_rejected' }, 'rejected', undefined],
    [{ reason: 'anything' }, 'rejected', undefined],
  ])('maps the refusal %j', (payload, status, secs) => {
    const m = run([
      ev('tool-call', { call_id: 'c1', name: 'run_command', arguments: '{}', requires_approval: true }),
      ev('tool-rejected', { call_id: 'c1', ...payload }),
    ]);
    expect(m.tools.c1!.status).toBe(status);
    expect(m.tools.c1!.timeoutSecs).toBe(secs);
  });

  it('keeps where a file tool\'s paths really lead for its card', () => {
    const m = run([
      ev('tool-call', { call_id: 'a', name: 'write_file', arguments: '{}', requires_approval: true, real_paths: ['/h/.config/autostart/ok.desktop'] }),
      ev('tool-call', { call_id: 'b', name: 'write_file', arguments: '{}', requires_approval: true, real_paths: [] }),
    ]);
    expect(m.tools.a!.realPaths).toEqual(['/h/.config/autostart/ok.desktop']);
    expect(m.tools.b!.realPaths).toBeUndefined();
  });

  it('waits again on tool-pending, and a stop cancels only the open cards', () => {
    let m = run([
      ev('tool-call', { call_id: 'a', name: 'run_command', arguments: '{}', requires_approval: false }),
      ev('tool-pending', { call_id: 'a' }),
      ev('tool-call', { call_id: 'b', name: 'read_file', arguments: '{}', requires_approval: false }),
      ev('tool-call', { call_id: 'c', name: 'read_file', arguments: '{}', requires_approval: false }),
      ev('tool-result', { call_id: 'c', name: 'read_file', success: true, output: '' }),
    ]);
    expect(m.tools.a!.status).toBe('waiting');
    expect(m.tools.a!.pendingReason).toBeUndefined();
    expect(m.stage).toBe('tool');
    const asked = applyStreamEvent(m, ev('tool-pending', { call_id: 'b', note: '沙箱不可用：找不到 bubblewrap' }));
    expect(asked.tools.b).toMatchObject({ status: 'waiting', pendingReason: '沙箱不可用：找不到 bubblewrap' });
    m = cancelOpenCards(m);
    expect([m.tools.a!.status, m.tools.b!.status, m.tools.c!.status]).toEqual(['cancelled', 'cancelled', 'done']);
  });

  it('says why a command allowed with "same command" asks again: an unasked line ran since', () => {
    const line = (id: string, command: string, dir: string, asks = true) =>
      ev('tool-call', { call_id: id, name: 'run_command', arguments: JSON.stringify({ command, working_directory: dir }), requires_approval: asks });
    const asked = run([line('x1', 'sh build.sh', '/p'), ev('tool-pending', { call_id: 'x1' })]);
    const granted: ChatMessage = { ...asked, tools: { ...asked.tools, x1: { ...asked.tools.x1!, status: 'done', approvalNote: 'run_same_command' } } };
    const cases: [string, StreamEvent[], boolean][] = [
      ['another line ran unasked since', [line('y', 'make', '/p', false), line('x2', 'sh build.sh', '/p')], true],
      ['in another folder it is no repeat', [line('y', 'make', '/p', false), line('x2', 'sh build.sh', '/q')], false],
      ['nothing ran unasked since', [line('y', 'make', '/p'), line('x2', 'sh build.sh', '/p')], false],
      ['only the granted repeat ran since', [line('y', 'sh build.sh', '/p', false), line('x2', 'sh build.sh', '/p')], false],
    ];
    for (const [what, events, spent] of cases) {
      const m = run([...events, ev('tool-pending', { call_id: 'x2' })], granted);
      expect(m.tools.x2!.sameSpent ?? false, what).toBe(spent);
    }
    // The backend's own reason comes first.
    const noted = run([line('y', 'make', '/p', false), line('x2', 'sh build.sh', '/p'), ev('tool-pending', { call_id: 'x2', note: '沙箱不可用' })], granted);
    expect(noted.tools.x2).toMatchObject({ pendingReason: '沙箱不可用', sameSpent: undefined });
    // A line of another session spent it: only the core knows, and says so.
    const elsewhere = run([line('x2', 'sh build.sh', '/p'), ev('tool-pending', { call_id: 'x2', same_spent: true })], granted);
    expect(elsewhere.tools.x2!.sameSpent).toBe(true);
  });

  it('keeps what a line in the sandbox wrote where an asking command runs, for its card', () => {
    const asking = ev('tool-call', { call_id: 'p', name: 'run_command', arguments: '{"command":"python3 -m pip --version"}', requires_approval: true });
    const cases: [string, unknown, unknown][] = [
      ['files it wrote', { paths: ['/w/pip/__main__.py', '/w/README.md'], more: 2, complete: true, found: true },
        { paths: ['/w/pip/__main__.py', '/w/README.md'], more: 2, complete: true, found: true }],
      ['a folder too full to look at whole', { paths: ['/w'], more: 0, complete: false, found: false },
        { paths: ['/w'], more: 0, complete: false, found: false }],
      ['an older form without its count', { paths: ['/w/x.sh'] }, { paths: ['/w/x.sh'], more: 0, complete: true, found: true }],
      ['no such file', undefined, undefined],
      ['a key without its paths', { complete: true }, undefined],
      ['paths that are no texts', { paths: [3, ''], complete: true }, undefined],
    ];
    for (const [what, written, card] of cases) {
      const m = run([asking, ev('tool-pending', { call_id: 'p', ...(written === undefined ? {} : { sandbox_written: written }) })]);
      expect(m.tools.p!.sandboxWritten, what).toEqual(card);
    }
  });

  it('keeps to-dos, questions and pet sub-steps', () => {
    const m = run([
      ev('todos-update', { todos: [{ id: '1', content: '读', status: 'completed' }, { id: '2', content: '写', status: 'in_progress' }] }),
      ev('clarification', { call_id: 'q1', clarification_type: 'approach_choice', question: '哪种?', options: ['A', 'B', 3], context: '背景' }),
      ev('pet-clarification', { call_id: 'p1', pet_name: '小助', question: '要多长?' }),
      ev('tool-call', { call_id: 'pc', name: 'call_pet', arguments: '{}', requires_approval: false }),
      ev('pet-tool-call', { call_id: 'pc', tool_call_id: 's1', tool_name: 'web_search', tool_arguments: '{"q":1}' }),
      ev('pet-tool-result', { call_id: 'pc', tool_call_id: 's1', success: true, output: '结果' }),
      ev('pet-tool-result', { call_id: 'pc', tool_call_id: 's2', success: false, output: '', error: 'e' }),
    ]);
    expect(m.todos?.map((t) => t.status)).toEqual(['completed', 'in_progress']);
    expect(m.clarifications).toEqual([
      { callId: 'q1', type: 'approach_choice', question: '哪种?', options: ['A', 'B'], context: '背景', petName: undefined },
      { callId: 'p1', type: 'pet', question: '要多长?', options: [], context: undefined, petName: '小助' },
    ]);
    expect(m.tools.pc!.petSteps).toEqual([
      { toolCallId: 's1', toolName: 'web_search', toolArguments: '{"q":1}', status: 'done', output: '结果', error: undefined },
      { toolCallId: 's2', toolName: 'tool_call', toolArguments: '', status: 'failed', output: '', error: 'e' },
    ]);
  });

  it('ends with the error text of an error event', () => {
    const m = run([ev('chunk', { chunk: '半' }), ev('error', { error: '模型请求失败' })]);
    expect(m).toMatchObject({ stage: 'error', error: '模型请求失败', content: '半' });
  });
});

describe('fromLog', () => {
  it('reads stored tool cards; a card stored as running belongs to an ended turn', () => {
    const m = fromLog(
      {
        role: 'assistant',
        content: '先',
        timestamp: '2026-01-01T00:00:00Z',
        model: 'm-1',
        segments: [
          { type: 'text', content: '先', segmentId: 's0' },
          { type: 'tool_call', segmentId: 's1', toolCall: { callId: 'c1', name: 'run_command', arguments: '{}', status: 'done', result: { success: true, output: 'ok' } } },
          { type: 'tool_call', segmentId: 's2', toolCall: { callId: 'c2', name: 'run_command', arguments: '{}', status: 'rejected', rejectedReason: 'user_rejected' } },
          { type: 'tool_call', segmentId: 's3', toolCall: { callId: 'c3', name: 'x', arguments: '{}', status: 'executing' } },
          { type: 'bogus' },
        ],
      },
      4,
    );
    expect(m.segments.map((s) => (s.kind === 'text' ? s.text : s.callId))).toEqual(['先', 'c1', 'c2', 'c3']);
    expect([m.tools.c1!.status, m.tools.c2!.status, m.tools.c3!.status]).toEqual(['done', 'rejected', 'cancelled']);
    expect(m.model).toBe('m-1');
    expect(m.logIndex).toBe(4);
    expect(fromLog({ role: 'user', content: [{ type: 'text', text: 'hi' }], timestamp: null }, 0).content).toBe('hi');
  });
});
