import { afterEach, describe, expect, it } from 'vitest';
import { emit, fail, flushPromises, installReplyTable, ok, removeBridge, until, type RecordedCall } from '../../lib/testing';
import type { ChatAssistantRequest } from '../../lib/types/chat';
import { ChatStore, stepChat, type ChatState, type StoreNotice } from './chatStore';
import { userMessage } from './turn';
import { onSignal } from '../../lib/pageBus';
import { NO_REPLY_TEXT, STOP_NOT_NEEDED_TEXT } from './chatRequest';
import { readDraft, removeDraft } from './drafts';
import { startingSessions } from './sessionList';

type Handler = (args: Record<string, unknown>) => unknown | Promise<unknown>;

function setup(handlers: Record<string, Handler>, recheckMs?: number, now: () => number = () => 1_000_000) {
  const calls: RecordedCall[] = [];
  installReplyTable(calls, () => handlers);
  const store = new ChatStore({ paintDelay: 5, lastEventWaitMs: 20, now, recheckMs });
  const notices: StoreNotice[] = [];
  store.onNotice((n) => notices.push(n));
  return { store, calls, notices };
}

const reqOf = (args: Record<string, unknown>) => args.req as ChatAssistantRequest;

afterEach(removeBridge);

describe('a turn', () => {
  it('subscribes before the call, paints chunks together, and takes the reply', async () => {
    let paints = 0;
    const { store, calls } = setup({
      chat_assistant_stream: async (args) => {
        const { request_id: r, session_id } = reqOf(args);
        emit('chat-stream-thinking-chunk', { request_id: r, chunk: '想' });
        for (const c of ['你', '好', '！']) emit('chat-stream-chunk', { request_id: r, chunk: c });
        emit('chat-stream-chunk', { request_id: 'someone-else', chunk: 'X' });
        // The paint timer shows the three chunks before the turn ends.
        await until(() => expect(store.session(session_id)!.messages[1]!.content).toBe('你好！'));
        emit('chat-stream-done', { request_id: r });
        return ok({ reply: '你好！', mode: 'agent', session_id, model: 'm-1', usage_prompt_tokens: 7, usage_completion_tokens: 3 });
      },
    });
    store.openNew('new-id');
    store.subscribe(() => paints++);
    await store.send('new-id', '嗨', []);
    const req = reqOf(calls.find((c) => c.cmd === 'chat_assistant_stream')!.args);
    expect(req).toMatchObject({ content: '嗨', mode: 'agent', session_id: 'new-id', history: [], character_id: 'zelvik' });
    expect(req.request_id).toMatch(/^chat-\d+-[0-9a-f]{8}$/);
    const [u, a] = store.session('new-id')!.messages;
    expect(u!.content).toBe('嗨');
    expect(a).toMatchObject({ content: '你好！', thinking: '想', stage: 'done', model: 'm-1', usagePrompt: 7, usageCompletion: 3 });
    expect(a!.segments).toEqual([{ kind: 'text', text: '你好！' }]);
    // Three chunks, one paint for them (user message, answer, thinking, paint, done, reply, end).
    expect(paints).toBeLessThan(9);
    expect(store.isRunning('new-id')).toBe(false);
  });

  it('stamps when text and reasoning came, for the waiting lines', async () => {
    let at = 1_000_000;
    const stamps: (number | undefined)[] = [];
    const { store } = setup({
      chat_assistant_stream: async (args) => {
        const { request_id: r, session_id } = reqOf(args);
        const stamp = () => store.session(session_id)!.messages[1]!.activityAt;
        stamps.push(stamp());
        at = 1_005_000;
        emit('chat-stream-thinking-chunk', { request_id: r, chunk: '想' });
        await until(() => expect(stamp()).toBe(1_005_000));
        at = 1_009_000;
        emit('chat-stream-chunk', { request_id: r, chunk: '答' });
        await until(() => expect(stamp()).toBe(1_009_000));
        emit('chat-stream-done', { request_id: r });
        return ok({ reply: '答', mode: 'agent', session_id });
      },
    }, undefined, () => at);
    store.openNew('s');
    await store.send('s', '问', []);
    expect(stamps).toEqual([undefined]);
    expect(store.session('s')!.messages[1]!).toMatchObject({ stage: 'done', thinking: '想', activityAt: 1_009_000 });
  });

  it('sends queued messages one after another, with the earlier turn in the history', async () => {
    const seen: ChatAssistantRequest[] = [];
    let release: () => void = () => undefined;
    const { store } = setup({
      chat_assistant_stream: async (args) => {
        const req = reqOf(args);
        seen.push(req);
        if (seen.length === 1) await new Promise<void>((r) => (release = r));
        return ok({ reply: `答${seen.length}`, mode: 'agent', session_id: req.session_id });
      },
    });
    store.openNew('s');
    const first = store.send('s', '一', []);
    await until(() => expect(seen).toHaveLength(1));
    await store.send('s', '二', []);
    await store.send('s', '三', []);
    expect(store.queueOf('s').map((q) => q.text)).toEqual(['二', '三']);
    expect(seen).toHaveLength(1);
    release();
    await first;
    await until(() => expect(seen).toHaveLength(3));
    expect(seen.map((r) => r.content)).toEqual(['一', '二', '三']);
    expect(seen[2]!.history).toEqual([
      { role: 'user', content: '一' },
      { role: 'assistant', content: '答1' },
      { role: 'user', content: '二' },
      { role: 'assistant', content: '答2' },
    ]);
  });

  it('shows a stop from the reply and cancels the open cards', async () => {
    const { store } = setup({
      chat_assistant_stream: async (args) => {
        const { request_id: r, session_id } = reqOf(args);
        emit('chat-stream-tool-call', { request_id: r, call_id: 'c1', name: 'run_command', arguments: '{}', requires_approval: true });
        return ok({ reply: '[已停止本次回答]', mode: 'agent', session_id, cancelled: true });
      },
    });
    store.openNew('s');
    await store.send('s', 'go', []);
    const a = store.session('s')!.messages[1]!;
    expect(a).toMatchObject({ stage: 'cancelled', note: 'stopped' });
    expect(a.tools.c1!.status).toBe('cancelled');
  });

  it('hints at another model after three failed tool results in a row on the free route, once a turn', async () => {
    const results = [
      // A success breaks the row; a result without its call is no result.
      [false, false, true, false, false],
      [false, 'no-call', false, true],
      [false, false, false, false, false, false],
    ];
    let turn = 0;
    const { store, notices } = setup({
      chat_assistant_stream: async (args) => {
        const { request_id: r, session_id } = reqOf(args);
        results[turn++]!.forEach((success, i) => {
          const call = success === 'no-call' ? {} : { call_id: `c${i}` };
          emit('chat-stream-tool-result', { request_id: r, ...call, name: 'run_command', success: success === true, output: '' });
        });
        emit('chat-stream-done', { request_id: r });
        return ok({ reply: '好了', mode: 'agent', session_id });
      },
    });
    store.setContext({ freeRoute: true });
    store.openNew('s');
    const hints = () => notices.filter((n) => n.kind === 'free-route-hint').length;
    await store.send('s', '一', []);
    expect(hints()).toBe(0);
    await store.send('s', '二', []);
    expect(hints()).toBe(0);
    await store.send('s', '三', []);
    expect(hints()).toBe(1);
  });

  it.each([
    ['an error event, then a failed reply: one error', true, fail('turn failed'), '模型挂了'],
    ['a failed reply without data or event', false, fail('会话 ID 不合法'), '会话 ID 不合法'],
    ['a failed reply with nothing at all', false, { ok: false }, '请求失败，请稍后重试'],
  ])('%s', async (_n, withEvent, reply, shown) => {
    const { store } = setup({
      chat_assistant_stream: async (args) => {
        if (withEvent) emit('chat-stream-error', { request_id: reqOf(args).request_id, error: '模型挂了' });
        return reply;
      },
    });
    store.openNew('s');
    await store.send('s', 'x', []);
    expect(store.session('s')!.messages[1]).toMatchObject({ stage: 'error', error: shown });
  });

  it('keeps a turn without reply text for a retry under a new request id', async () => {
    const ids: string[] = [];
    const { store } = setup({
      chat_assistant_stream: async (args) => {
        const req = reqOf(args);
        ids.push(req.request_id);
        return ok({ reply: ids.length === 1 ? '' : '终于', mode: 'agent', session_id: req.session_id });
      },
    });
    store.openNew('s');
    await store.send('s', 'x', []);
    const failed = store.session('s')!.messages[1]!;
    expect(failed).toMatchObject({ stage: 'error', error: NO_REPLY_TEXT, retryable: true });
    await store.retry('s', failed.key);
    expect(ids).toHaveLength(2);
    expect(ids[1]).not.toBe(ids[0]);
    const msgs = store.session('s')!.messages;
    expect(msgs.map((m) => m.content)).toEqual(['x', '终于']);
  });

  it('gives a message the core refuses back to the draft (no bubble, no retry, no row; the queue goes on), and only such a one', async () => {
    const seen: string[] = [];
    let release: () => void = () => undefined;
    const { store } = setup({
      chat_assistant_stream: async (args) => {
        const req = reqOf(args);
        seen.push(req.content);
        if (seen.length === 1) {
          await new Promise<void>((r) => (release = r));
          return fail('输入内容过长，请控制在 20000 字以内');
        }
        return ok({ reply: '收到', mode: 'agent', session_id: req.session_id });
      },
    });
    store.openNew('fresh');
    const first = store.send('fresh', '太长的一段', []);
    await until(() => expect(seen).toHaveLength(1));
    // While the core has not answered, the question shows and the rail lists it as starting.
    expect(startingSessions([], store.store.get().sessions, 'zelvik').map((x) => x.id)).toEqual(['fresh']);
    await store.send('fresh', '短的', []);
    release();
    await first;
    await until(() => expect(seen).toEqual(['太长的一段', '短的']));
    await until(() => expect(store.isRunning('fresh')).toBe(false));
    expect(readDraft('fresh')?.text).toBe('太长的一段');
    const msgs = store.session('fresh')!.messages;
    expect(msgs.map((m) => [m.role, m.content])).toEqual([
      ['user', '短的'],
      ['assistant', '收到'],
    ]);
    expect(msgs.some((m) => m.retryable)).toBe(false);
    removeDraft('fresh');

    // Any other failure stays where it is, with its retry, and gives nothing back.
    seen.length = 0;
    const other = setup({ chat_assistant_stream: async () => fail('Fake API 返回错误 (500 Internal Server Error): boom') }).store;
    other.openNew('s');
    await other.send('s', '问题', []);
    expect(other.session('s')!.messages.map((m) => [m.content, m.retryable ?? false])).toEqual([
      ['问题', false],
      ['', true],
    ]);
    expect(startingSessions([], other.store.get().sessions, 'zelvik')).toHaveLength(1);
    expect(readDraft('s')).toBeNull();
  });

  it('loads the whole session before sending when it was opened truncated', async () => {
    const line = (role: string, content: string) => ({ role, content, timestamp: null });
    const { store, calls, notices } = setup({
      get_session_detail: (args) =>
        args.messageLimit === 200
          ? ok({ info: {}, messages: [line('user', 'b'), line('assistant', 'B')], messages_truncated: true, omitted_message_count: 2 })
          : ok({ info: {}, messages: [line('user', 'a'), line('assistant', 'A'), line('user', 'b'), line('assistant', 'B')], messages_truncated: false, omitted_message_count: 0 }),
      chat_assistant_stream: async (args) => ok({ reply: 'C', mode: 'agent', session_id: reqOf(args).session_id }),
    });
    await store.open('old');
    expect(store.session('old')!.omitted).toBe(2);
    expect(store.logIndexOf('old', store.session('old')!.messages[1]!.key)).toBe(3);
    await store.send('old', 'c', []);
    const req = reqOf(calls.find((c) => c.cmd === 'chat_assistant_stream')!.args);
    expect(req.history.map((h) => h.content)).toEqual(['a', 'A', 'b', 'B']);
    expect(calls.filter((c) => c.cmd === 'get_session_detail').map((c) => c.args.messageLimit)).toEqual([200, undefined]);
    expect(notices).toEqual([]);
  });
});

describe('stop and answers', () => {
  it('says there is nothing to stop without calling the core', async () => {
    const { store, calls, notices } = setup({});
    store.openNew('s');
    await store.stop('s');
    expect(calls).toEqual([]);
    expect(notices).toEqual([{ kind: 'text', text: STOP_NOT_NEEDED_TEXT }]);
  });

  it('restores the turn when the cancel fails, and marks expired approvals as timed out', async () => {
    let finish: () => void = () => undefined;
    let requestId = '';
    const { store, notices, calls } = setup({
      chat_assistant_stream: async (args) => {
        const req = reqOf(args);
        requestId = req.request_id;
        emit('chat-stream-tool-call', { request_id: requestId, call_id: 'c1', name: 'run_command', arguments: '{}', requires_approval: true });
        await new Promise<void>((r) => (finish = r));
        return ok({ reply: 'done', mode: 'agent', session_id: req.session_id });
      },
      cancel_chat_assistant_stream: () => fail('取消失败'),
      approve_tool_call: () => fail('调用 c1 不在待审批列表'),
    });
    store.openNew('s');
    const turn = store.send('s', 'x', []);
    await until(() => expect(store.session('s')!.messages[1]!.tools.c1).toBeDefined());
    const key = store.session('s')!.messages[1]!.key;
    await store.stop('s');
    expect(calls.find((c) => c.cmd === 'cancel_chat_assistant_stream')!.args).toEqual({ requestId });
    expect(notices).toEqual([{ kind: 'stop-failed', error: '取消失败' }]);
    expect(store.session('s')!.messages[1]!.tools.c1!.status).toBe('waiting');
    await store.approve('s', key, 'c1', 'run_same_command');
    expect(store.session('s')!.messages[1]!.tools.c1!.status).toBe('timeout');
    // A grant that was never given does not stay on the card.
    expect(store.session('s')!.messages[1]!.tools.c1!.approvalNote).toBeUndefined();
    finish();
    await turn;
  });

  it('tells a repeat that asks again why, also when its events come before the approval\'s reply', async () => {
    let finish: () => void = () => undefined;
    let r = '';
    const run = (id: string, command: string, asks: boolean) =>
      emit('chat-stream-tool-call', { request_id: r, call_id: id, name: 'run_command', arguments: JSON.stringify({ command, working_directory: '/p' }), requires_approval: asks });
    const { store } = setup({
      chat_assistant_stream: async (args) => {
        const req = reqOf(args);
        r = req.request_id;
        run('c1', 'sh build.sh', true);
        emit('chat-stream-tool-pending', { request_id: r, call_id: 'c1', timeout_secs: 0 });
        await new Promise<void>((done) => (finish = done));
        return ok({ reply: 'done', mode: 'agent', session_id: req.session_id });
      },
      // The core goes on with the turn before its reply to the approval reaches the page.
      approve_tool_call: () => {
        emit('chat-stream-tool-result', { request_id: r, call_id: 'c1', name: 'run_command', success: true, output: '' });
        run('c2', 'ls', false);
        emit('chat-stream-tool-result', { request_id: r, call_id: 'c2', name: 'run_command', success: true, output: '' });
        run('c3', 'sh build.sh', true);
        emit('chat-stream-tool-pending', { request_id: r, call_id: 'c3', timeout_secs: 0 });
        return ok(null);
      },
    });
    store.openNew('s');
    const turn = store.send('s', 'x', []);
    await until(() => expect(store.session('s')!.messages[1]!.tools.c1?.status).toBe('waiting'));
    await store.approve('s', store.session('s')!.messages[1]!.key, 'c1', 'run_same_command');
    const tools = store.session('s')!.messages[1]!.tools;
    expect(tools.c1).toMatchObject({ approvalNote: 'run_same_command' });
    expect(tools.c3).toMatchObject({ status: 'waiting', sameSpent: true });
    finish();
    await turn;
  });

  it('keeps listening after the reply until the turn\'s last event, which may come after it', async () => {
    const { store } = setup({
      chat_assistant_stream: async (args) => {
        const { request_id: r, session_id } = reqOf(args);
        emit('chat-stream-tool-call', { request_id: r, call_id: 'c1', name: 'execute_code', arguments: '{}', requires_approval: false });
        // The events' connection lags behind the reply's: these come after the store has the reply.
        void flushPromises().then(() => {
          emit('chat-stream-tool-result', { request_id: r, call_id: 'c1', name: 'execute_code', success: true, output: '42' });
          emit('chat-stream-done', { request_id: r });
        });
        return ok({ reply: '答案是 42', mode: 'agent', session_id });
      },
    });
    store.openNew('s');
    await store.send('s', 'x', []);
    expect(store.session('s')!.messages[1]!.tools.c1).toMatchObject({ status: 'done', output: '42' });
  });

  it('leaves a failed turn out of the next request and resends it from its retry button', async () => {
    const sent: ChatAssistantRequest[] = [];
    const { store } = setup({
      chat_assistant_stream: async (args) => {
        const req = reqOf(args);
        sent.push(req);
        if (req.content === '请失败') {
          // The core's reply of a failed call: its text repeats the error, which comes once.
          return fail('调用模型时出现错误: HTTP 500 {"error":"boom"}', { reply: '抱歉，调用模型时出现错误：HTTP 500', mode: 'agent', session_id: req.session_id });
        }
        emit('chat-stream-done', { request_id: req.request_id });
        return ok({ reply: `答：${req.content}`, mode: 'agent', session_id: req.session_id });
      },
    });
    store.openNew('s');
    await store.send('s', '请失败', []);
    const failed = store.session('s')!.messages[1]!;
    expect(failed).toMatchObject({ stage: 'error', error: '调用模型时出现错误: HTTP 500 {"error":"boom"}', retryable: true, content: '' });
    await store.send('s', '第二条', []);
    expect(sent[1]).toMatchObject({ content: '第二条', history: [] });

    await store.retry('s', failed.key);
    expect(sent[2]!.content).toBe('请失败');
    expect(sent[2]!.request_id).not.toBe(sent[0]!.request_id);
    // Failed again: the question and its answer are last now, as in the log.
    expect(store.session('s')!.messages.map((m) => [m.content, m.stage ?? null])).toEqual([
      ['第二条', null],
      ['答：第二条', 'done'],
      ['请失败', null],
      ['', 'error'],
    ]);
  });

  it('shows a question the log kept without an answer as failed, with its retry', async () => {
    const sent: ChatAssistantRequest[] = [];
    const { store } = setup({
      get_session_detail: () =>
        ok({
          info: { id: 's' },
          messages: [
            { role: 'user', content: '早先', timestamp: 't1' },
            { role: 'assistant', content: '早先的答', timestamp: 't2' },
            { role: 'user', content: '被打断的问题', timestamp: 't3' },
          ],
          messages_truncated: false,
          omitted_message_count: 0,
        }),
      chat_assistant_stream: async (args) => {
        const req = reqOf(args);
        sent.push(req);
        emit('chat-stream-done', { request_id: req.request_id });
        return ok({ reply: '补上的答', mode: 'agent', session_id: 's' });
      },
    });
    await store.open('s');
    const msgs = store.session('s')!.messages;
    expect(msgs.map((m) => [m.role, m.stage ?? null])).toEqual([['user', null], ['assistant', 'done'], ['user', null], ['assistant', 'error']]);
    await store.retry('s', msgs[3]!.key);
    expect(sent[0]).toMatchObject({ content: '被打断的问题', history: [{ role: 'user', content: '早先' }, { role: 'assistant', content: '早先的答' }] });
  });
});

describe('what the core kept', () => {
  it('replaces a retried call\'s streamed pieces with the reply, and hands a dispatched message to its assistants', async () => {
    const pets = [{ id: 'owl_analyst', name: '猫头鹰分析师', enabled: true, auto_route_enabled: true, auto_route_task_types: ['analysis'] }];
    const { store, calls } = setup({
      chat_assistant_stream: async (args) => {
        const { request_id: r, session_id } = reqOf(args);
        // The first attempt's piece, then the retry's whole answer.
        emit('chat-stream-chunk', { request_id: r, chunk: 'partial synth answer' });
        await until(() => expect(store.session(session_id)!.messages[1]!.content).toBe('partial synth answer'));
        emit('chat-stream-chunk', { request_id: r, chunk: 'synth answer' });
        emit('chat-stream-done', { request_id: r });
        return ok({ reply: 'synth answer', mode: 'agent', session_id });
      },
    });
    store.setContext({ pets: pets as never });
    store.openNew('s');
    await store.send('s', '对比一下两个方案', []);
    const req = reqOf(calls.find((c) => c.cmd === 'chat_assistant_stream')!.args);
    expect(req.user_display_content).toBe('对比一下两个方案');
    const [u, a] = store.session('s')!.messages;
    expect(u!.content).toBe('对比一下两个方案');
    expect(a).toMatchObject({ content: 'synth answer', handedTo: ['owl_analyst'], stage: 'done' });
    expect(a!.segments).toEqual([{ kind: 'text', text: 'synth answer' }]);
  });

  it('gives an approval its deadline when the core says how long it waits', async () => {
    let finish: () => void = () => undefined;
    const { store } = setup({
      chat_assistant_stream: async (args) => {
        const { request_id: r, session_id } = reqOf(args);
        emit('chat-stream-tool-call', { request_id: r, call_id: 'c1', name: 'run_command', arguments: '{}', requires_approval: true });
        emit('chat-stream-tool-pending', { request_id: r, call_id: 'c1', timeout_secs: 60 });
        await new Promise<void>((res) => (finish = res));
        return ok({ reply: '好', mode: 'agent', session_id });
      },
    });
    store.openNew('s');
    const turn = store.send('s', 'x', []);
    await until(() => expect(store.session('s')!.messages[1]!.tools.c1).toMatchObject({ status: 'waiting', approvalDeadline: 1_060_000 }));
    finish();
    await turn;
  });
});

describe('a turn sent elsewhere', () => {
  // The session as the core reads it: the question in the log, the turn that runs (null: none),
  // and the answer once it is written.
  const question = { role: 'user', content: '讲个故事', timestamp: 't1' };
  const detail = (running: unknown, answer?: string) =>
    ok({
      info: { id: 's' },
      messages: answer === undefined ? [question] : [question, { role: 'assistant', content: answer, timestamp: 't2' }],
      messages_truncated: false,
      omitted_message_count: 0,
      running_turn: running,
    });
  const listed = (events: [string, Record<string, unknown>][]) => ({
    request_id: 'far',
    events: events.map(([name, payload]) => ({ name, payload: { request_id: 'far', ...payload } })),
  });

  it('shows it running from what it sent so far, follows it, stops it in the core, and puts the answer in place', async () => {
    let reads = 0;
    let ended = false;
    const { store, calls } = setup({
      get_session_detail: () => {
        reads++;
        if (ended) return detail(null, '从前有座山，山里有座庙。');
        const call = { call_id: 'c1', name: 'run_command', arguments: '{}', requires_approval: true };
        if (reads === 1) return detail(listed([['chat-stream-chunk', { chunk: '从前有座' }]]));
        // Between the page's subscription and its second read the turn went on: what it sent then
        // came live and is in the list as well, and must not show twice.
        if (reads === 2) {
          emit('chat-stream-chunk', { request_id: 'far', chunk: '山，' });
          emit('chat-stream-tool-call', { request_id: 'far', ...call });
          emit('chat-stream-tool-pending', { request_id: 'far', call_id: 'c1', timeout_secs: 31 });
        }
        return detail(
          listed([
            ['chat-stream-chunk', { chunk: '从前有座山，' }],
            ['chat-stream-tool-call', call],
            ['chat-stream-tool-pending', { call_id: 'c1', timeout_secs: 30 }],
          ]),
        );
      },
      cancel_chat_assistant_stream: () => ok(null),
    });
    await store.open('s');
    await until(() => expect(store.session('s')!.running?.requestId).toBe('far'));
    let [q, a] = store.session('s')!.messages;
    expect(store.session('s')!.messages).toHaveLength(2);
    expect(q!.content).toBe('讲个故事');
    expect(a).toMatchObject({ requestId: 'far', content: '从前有座山，', stage: 'tool' });
    expect(a!.tools.c1).toMatchObject({ status: 'waiting', approvalDeadline: 1_000_000 + 30_000 });

    emit('chat-stream-tool-result', { request_id: 'far', call_id: 'c1', name: 'run_command', success: true, output: 'ok', error: null });
    emit('chat-stream-chunk', { request_id: 'far', chunk: '山里' });
    await until(() => expect(store.session('s')!.messages[1]!.content).toBe('从前有座山，山里'));
    expect(store.session('s')!.messages[1]!.tools.c1!.status).toBe('done');

    await store.stop('s');
    expect(calls.filter((c) => c.cmd === 'cancel_chat_assistant_stream').map((c) => c.args)).toEqual([{ requestId: 'far' }]);
    expect(store.session('s')!.messages[1]!.stage).toBe('stopping');

    ended = true;
    emit('chat-stream-done', { request_id: 'far' });
    await until(() => expect(store.isRunning('s')).toBe(false));
    [q, a] = store.session('s')!.messages;
    expect(store.session('s')!.messages).toHaveLength(2);
    expect(a).toMatchObject({ content: '从前有座山，山里有座庙。', stage: 'done' });
  });

  it('asks the core until the turn is gone when no event ends it, and sends what was typed meanwhile after it', async () => {
    let running = true;
    const sent: ChatAssistantRequest[] = [];
    const { store } = setup({
      get_session_detail: () => (running ? detail(listed([])) : detail(null, '抱歉，调用模型时出现错误：boom')),
      chat_assistant_stream: async (args) => {
        const req = reqOf(args);
        sent.push(req);
        emit('chat-stream-done', { request_id: req.request_id });
        return ok({ reply: '好', mode: 'agent', session_id: 's' });
      },
    }, 5);
    await store.open('s');
    await until(() => expect(store.isRunning('s')).toBe(true));
    // A running turn is a waiting line, never the card of a question that got no answer.
    expect(store.session('s')!.messages.map((m) => [m.role, m.stage ?? null])).toEqual([['user', null], ['assistant', 'waiting']]);
    await store.send('s', '下一个问题', []);
    expect(store.queueOf('s')).toHaveLength(1);
    expect(sent).toEqual([]);
    running = false;
    await until(() => expect(sent).toHaveLength(1));
    expect(sent[0]!.history).toEqual([
      { role: 'user', content: '讲个故事' },
      { role: 'assistant', content: '抱歉，调用模型时出现错误：boom' },
    ]);
  });

  it('reads a session shown again only when its log changed, whatever its stored count says', async () => {
    // The core as it answers: the last messages of the log, and how many the log holds before them.
    const log = Array.from({ length: 300 }, (_, i) => ({ role: i % 2 ? 'assistant' : 'user', content: `m${i}`, timestamp: 't' }));
    let stored = 300;
    const { store, calls } = setup({
      get_session_detail: (args) => {
        const limit = (args.messageLimit as number | undefined) ?? log.length;
        const shown = log.slice(-limit);
        return ok({
          info: { id: 's', message_count: stored },
          messages: shown,
          messages_truncated: shown.length < log.length,
          omitted_message_count: log.length - shown.length,
          running_turn: null,
        });
      },
    });
    const reads = () => calls.filter((c) => c.cmd === 'get_session_detail').length;
    await store.open('s');
    await until(() => expect(store.session('s')!.loaded).toBe('yes'));
    expect(store.session('s')!.omitted).toBe(100);
    // A count ahead of the log (a damaged line counted): shown again, it is only asked about.
    stored = 305;
    let before = reads();
    await store.open('s');
    expect(reads()).toBe(before + 1);
    // The log grew elsewhere while the stored count stayed behind it: read again.
    stored = 300;
    log.push({ role: 'user', content: 'm300', timestamp: 't' }, { role: 'assistant', content: 'm301', timestamp: 't' });
    before = reads();
    await store.open('s');
    expect(reads()).toBe(before + 2);
    expect(store.session('s')!.messages.at(-1)!.content).toBe('m301');
    expect(store.session('s')!.omitted).toBe(102);
  });

  it('follows a turn another window starts in the session on screen, and reads a session shown again when its log grew', async () => {
    let running: unknown = null;
    let answered = false;
    const { store, calls } = setup({
      get_session_detail: () => {
        const d = detail(running, answered ? '答' : undefined);
        (d.data as { info: { message_count: number } }).info.message_count = answered ? 2 : 1;
        return d;
      },
    });
    await store.open('s');
    await until(() => expect(store.session('s')!.loaded).toBe('yes'));
    const reads = () => calls.filter((c) => c.cmd === 'get_session_detail').length;
    // Its own log unchanged: shown again, it is only asked about.
    const before = reads();
    await store.open('s');
    expect(reads()).toBe(before + 1);
    expect(store.session('s')!.messages.map((m) => m.stage ?? null)).toEqual([null, 'error']);

    // Another window's turn in another session: asked once, nothing follows.
    await store.noticeTurn('elsewhere', 's');
    await store.noticeTurn('elsewhere', 's');
    expect(reads()).toBe(before + 2);
    expect(store.isRunning('s')).toBe(false);
    // One in this session: followed from its first event.
    running = listed([['chat-stream-chunk', { chunk: '开头' }]]);
    await store.noticeTurn('far', 's');
    await until(() => expect(store.session('s')!.running?.requestId).toBe('far'));
    expect(store.session('s')!.messages.map((m) => [m.role, m.content])).toEqual([
      ['user', '讲个故事'],
      ['assistant', '开头'],
    ]);
    await store.drop('s');
  });

  it('lets the session go when it was deleted elsewhere while the turn ran', async () => {
    let gone = false;
    const removed: string[] = [];
    const off = onSignal((s) => s.kind === 'session-removed' && removed.push(s.sessionId));
    const { store } = setup({
      get_session_detail: () => (gone ? fail('会话未找到: s') : detail(listed([['chat-stream-chunk', { chunk: '一半' }]]))),
    }, 5);
    await store.open('s');
    await until(() => expect(store.isRunning('s')).toBe(true));
    gone = true;
    await until(() => expect(removed).toEqual(['s']));
    off();
  });
});

describe('a long log counted after it is shown', () => {
  // The core as it answers for a log copied in from elsewhere: its last messages at once, their
  // place once the count is done (a page of the log is placed by its offset from the start).
  function countingCore(length: number) {
    const log = Array.from({ length }, (_, i) => ({ role: i % 2 ? 'assistant' : 'user', content: `m${i}`, timestamp: 't' }));
    const core = { counted: false, onDetail: (): void => undefined };
    const handlers = {
      get_session_detail: (args: Record<string, unknown>) => {
        const limit = (args.messageLimit as number | undefined) ?? log.length;
        const shown = log.slice(-limit);
        const pending = !core.counted && args.messageLimit !== undefined;
        core.onDetail();
        return ok({
          info: { id: 's', message_count: 0 },
          messages: shown,
          messages_truncated: shown.length < log.length,
          omitted_message_count: pending ? 0 : log.length - shown.length,
          omitted_count_pending: pending,
          running_turn: null,
        });
      },
      get_session_messages_page: (args: Record<string, unknown>) => {
        const offset = args.offset as number;
        return ok({ messages: log.slice(offset, offset + (args.limit as number)), has_more: offset + (args.limit as number) < log.length });
      },
      chat_assistant_stream: async (args: Record<string, unknown>) => ok({ reply: '答', mode: 'agent', session_id: reqOf(args).session_id }),
    };
    const tell = () => {
      core.counted = true;
      emit('session-messages-counted', { session_id: 's' });
    };
    return { log, core, handlers, tell };
  }
  const contents = (store: ChatStore) => store.session('s')!.messages.map((m) => m.content);

  it('shows the last messages at once and their place once the count is told; an older page asked meanwhile waits for it', async () => {
    const { log, handlers, tell } = countingCore(260);
    const { store, calls } = setup(handlers);
    await store.open('s');
    expect(store.session('s')).toMatchObject({ loaded: 'yes', counting: true, omitted: 0 });
    expect(contents(store)).toEqual(log.slice(-200).map((m) => m.content));
    const first = store.session('s')!.messages[0]!.key;
    expect(store.logIndexOf('s', first)).toBe(-1);
    const older = store.loadOlder('s');
    await flushPromises();
    expect(calls.map((c) => c.cmd)).not.toContain('get_session_messages_page');
    // Another session's count changes nothing here.
    emit('session-messages-counted', { session_id: 'other' });
    await flushPromises();
    expect(calls.filter((c) => c.cmd === 'get_session_detail')).toHaveLength(1);
    tell();
    await older;
    expect(store.session('s')).toMatchObject({ counting: false, omitted: 10 });
    const page = calls.find((c) => c.cmd === 'get_session_messages_page')!.args;
    expect([page.offset, page.limit]).toEqual([10, 50]);
    expect(contents(store)).toEqual(log.slice(-250).map((m) => m.content));
    const again = store.loadOlder('s');
    await again;
    expect(store.session('s')!.omitted).toBe(0);
    expect(contents(store)).toEqual(log.map((m) => m.content));
    expect(store.logIndexOf('s', store.session('s')!.messages[17]!.key)).toBe(17);
  });

  it('does not miss a count told before the detail that was still counting reached the page', async () => {
    const { core, handlers, tell } = countingCore(260);
    let details = 0;
    core.onDetail = () => {
      // The count ends while the first answer, made before it, is on its way.
      if (details++ === 0) queueMicrotask(tell);
    };
    const { store } = setup(handlers);
    await store.open('s');
    await until(() => expect(store.session('s')).toMatchObject({ counting: false, omitted: 60 }));
    expect(details).toBe(2);
  });

  it('sends the whole log as the history while the older messages are still counted', async () => {
    const { log, handlers } = countingCore(230);
    const { store, calls } = setup(handlers);
    await store.open('s');
    expect(store.session('s')!.counting).toBe(true);
    await store.send('s', '下一个', []);
    const req = reqOf(calls.find((c) => c.cmd === 'chat_assistant_stream')!.args);
    expect(req.history).toHaveLength(log.length);
    expect(store.session('s')).toMatchObject({ counting: false, omitted: 0 });
  });
});

describe('a delete', () => {
  it('cancels the session\'s turn and waits for its end; nothing more is sent into it', async () => {
    const order: string[] = [];
    let release: () => void = () => undefined;
    const { store, calls } = setup({
      chat_assistant_stream: async (args) => {
        const req = reqOf(args);
        await new Promise<void>((res) => (release = res));
        order.push('turn ended');
        return ok({ reply: '一半', mode: 'agent', session_id: req.session_id, cancelled: true });
      },
      cancel_chat_assistant_stream: () => {
        order.push('cancelled');
        // The turn ends after the cancel was answered, as the core's does.
        void flushPromises().then(release);
        return ok(null);
      },
    });
    store.openNew('s');
    void store.send('s', '第一条', []);
    await until(() => expect(calls.map((c) => c.cmd)).toContain('chat_assistant_stream'));
    await store.send('s', '排队的', []);
    expect(store.queueOf('s')).toHaveLength(1);
    await store.settle('s');
    order.push('settled');
    expect(order).toEqual(['cancelled', 'turn ended', 'settled']);
    // Time for a queued message the delete failed to drop to go out.
    for (let i = 0; i < 5; i++) await flushPromises();
    expect(calls.filter((c) => c.cmd === 'chat_assistant_stream')).toHaveLength(1);
    expect(store.queueOf('s')).toEqual([]);
    await store.send('s', '删除之后', []);
    expect(calls.filter((c) => c.cmd === 'chat_assistant_stream')).toHaveLength(1);
  });
});

describe('the chat state’s steps', () => {
  const empty: ChatState = { sessions: {} };

  it('opens a new task once: a loaded session stays as it was', () => {
    let s = stepChat(empty, { kind: 'opened', id: 'n', fresh: true });
    expect(s.sessions.n).toMatchObject({ loaded: 'yes', fresh: true, messages: [] });
    s = stepChat(s, { kind: 'appended', id: 'n', messages: [userMessage('你好', [])] });
    const again = stepChat(s, { kind: 'opened', id: 'n' });
    expect(again).toBe(s);
  });

  it('moves a session answered under another id, and lets a dropped one go', () => {
    const s = stepChat(stepChat(empty, { kind: 'opened', id: 'page-id' }), { kind: 'queue', id: 'page-id', queue: [{ id: 'q', text: 't', attachments: [] }] });
    const moved = stepChat(s, { kind: 'adopted', from: 'page-id', to: 'core-id' });
    expect(Object.keys(moved.sessions)).toEqual(['core-id']);
    expect(moved.sessions['core-id']).toMatchObject({ id: 'core-id', queue: [{ id: 'q' }] });
    expect(stepChat(moved, { kind: 'dropped', id: 'core-id' }).sessions).toEqual({});
    expect(stepChat(moved, { kind: 'closing', id: 'core-id' }).sessions['core-id']).toMatchObject({ closing: true, queue: [] });
  });
});
