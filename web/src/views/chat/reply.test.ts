import { describe, expect, it } from 'vitest';
import { fromLog, stepReply, takeText, type ReplyAction, type ReplyEnding } from './reply';
import { NO_REPLY_TEXT } from './chatRequest';
import { assistantMessage, type ChatMessage } from './turn';

const R = 'chat-1-aaaaaaaa';
const chunk = (text: string): ReplyAction => ({ name: 'chat-stream-chunk', payload: { request_id: R, chunk: text } });
const call = (id: string, approval = false): ReplyAction => ({
  name: 'chat-stream-tool-call',
  payload: { request_id: R, call_id: id, name: 'run_command', arguments: '{"command":"ls"}', requires_approval: approval },
});
const result = (id: string, success = true): ReplyAction => ({
  name: 'chat-stream-tool-result',
  payload: { request_id: R, call_id: id, name: 'run_command', success, output: 'out', error: null },
});
const ended = (ending: Partial<ReplyEnding>): ReplyAction => ({ name: 'reply-ended', ending: { ok: true, ...ending } });
const run = (actions: ReplyAction[]) => actions.reduce(stepReply, assistantMessage(R));
const texts = (m: ChatMessage) => m.segments.map((s) => (s.kind === 'text' ? s.text : `[${s.callId}]`));

describe('the end of a reply', () => {
  it.each([
    ['a text the core kept as shown', [chunk('你好'), chunk('！')], '你好！', ['你好！']],
    // A model call that failed after its first pieces and was retried: the retry's text alone.
    ['a retried call, no cards', [chunk('partial synth answer'), chunk('synth answer')], 'synth answer', ['synth answer']],
    [
      'a retried call in the second round, after a card',
      [chunk('先看看。'), call('c1'), result('c1'), chunk('结果'), chunk('结果是三个文件。')],
      '先看看。结果是三个文件。',
      ['先看看。', '[c1]', '结果是三个文件。'],
    ],
    [
      'a retried call in the first round, before a card',
      [chunk('我来'), chunk('我来看看。'), call('c1'), result('c1'), chunk('好了')],
      '我来看看。好了',
      ['我来看看。', '[c1]', '好了'],
    ],
    ['a text that came only with the reply', [call('c1'), result('c1')], '做完了', ['[c1]', '做完了']],
  ])('takes what the core kept: %s', (_what, actions, reply, shown) => {
    const m = run([...actions, ended({ reply })]);
    expect(m.stage).toBe('done');
    expect(m.content).toBe(reply);
    expect(texts(m)).toEqual(shown);
  });

  it('says a stop once: the core\'s notice is not shown beside the page\'s line', () => {
    const stopping = run([chunk('写到一半'), call('c1', true), { name: 'reply-stopping' }]);
    expect(stopping.tools.c1!.status).toBe('cancelled');
    const m = [chunk('\n\n[已停止本次执行，后续步骤已取消]'), ended({ reply: '写到一半\n\n[已停止本次执行，后续步骤已取消]', cancelled: true })].reduce(
      stepReply,
      stopping,
    );
    expect(m).toMatchObject({ stage: 'cancelled', note: 'stopped', content: '写到一半' });
    expect(texts(m)).toEqual(['写到一半', '[c1]']);
    // Stopped elsewhere (another window): the notice came as text, and goes at the end.
    const other = run([chunk('一半'), chunk('\n\n[已停止本次回答]'), ended({ reply: '一半\n\n[已停止本次回答]', cancelled: true })]);
    expect(texts(other)).toEqual(['一半']);
  });

  it.each([
    ['no text at all', { reply: '' }, NO_REPLY_TEXT],
    ['a failed call', { ok: false, error: '调用模型时出现错误: boom', reply: '抱歉，调用模型时出现错误：boom' }, '调用模型时出现错误: boom'],
  ])('fails with one error and a retry: %s', (_what, ending, error) => {
    const m = run([chunk('半'), ended(ending)]);
    expect(m).toMatchObject({ stage: 'error', error, retryable: true });
    expect(texts(m)).toEqual(['半']);
  });

  it.each([
    // Its last chunks were on their way when the call answered: the kept text is taken.
    ['came only in part', [chunk('前半')], '前半后半', ['前半后半']],
    ['came whole', [chunk('前半后半')], '前半后半', ['前半后半']],
    // Rounds' texts the core joins otherwise than the screen: the screen's stay.
    ['in rounds around a card', [chunk('一'), call('c1'), result('c1'), chunk('二')], '一\n\n二', ['一', '[c1]', '二']],
  ])('keeps the text a failed answer kept before its failure: %s', (_what, actions, kept, shown) => {
    const error = '调用模型时出现错误: 回答超过 16 MB，已停止接收';
    const m = run([...actions, ended({ ok: false, error, reply: `${kept}\n\n抱歉，调用模型时出现错误：回答超过 16 MB，已停止接收` })]);
    expect(m).toMatchObject({ stage: 'error', error, retryable: true });
    expect(texts(m)).toEqual(shown);
  });

  it('keeps the kind of the error it shows: the event’s, else the reply’s; a stored line’s too', () => {
    const refused = { ok: false, error: '调用模型时出现错误: 请求 OpenAI API 失败: CONNECT tunnel failed, response 403', errorKind: 'proxy_refused' };
    expect(run([chunk('半'), ended(refused)])).toMatchObject({ stage: 'error', error: refused.error, errorKind: 'proxy_refused' });
    const event = { name: 'chat-stream-error', payload: { request_id: R, error: '保存会话失败: 磁盘已满', error_kind: 'disk_full' } } as ReplyAction;
    expect(run([event, ended(refused)])).toMatchObject({ error: '保存会话失败: 磁盘已满', errorKind: 'disk_full' });
    const text = '抱歉，调用模型时出现错误：OpenAI API 返回错误 (407 Proxy Authentication Required): login';
    const stored = fromLog({ role: 'assistant', timestamp: 't', content: text, turn_error: text, turn_error_kind: 'proxy_refused' }, 1);
    expect(stored).toMatchObject({ stage: 'error', error: text, errorKind: 'proxy_refused' });
    expect(fromLog({ role: 'assistant', timestamp: 't', content: text, turn_error: text }, 2).errorKind).toBeUndefined();
  });
});

describe('a reply read back from the log', () => {
  // The same turn live and as its stored line: the screen shows the same reply.
  it.each([
    [
      'with a card',
      [chunk('先看'), call('c1'), result('c1'), chunk('看完了')],
      { reply: '先看看完了' },
      {
        content: '先看看完了',
        segments: [
          { type: 'text', content: '先看' },
          { type: 'tool_call', toolCall: { callId: 'c1', name: 'run_command', arguments: '{"command":"ls"}', status: 'done', result: { success: true, output: 'out' } } },
          { type: 'text', content: '看完了' },
        ],
      },
    ],
    [
      'stopped',
      [chunk('写到一半'), { name: 'reply-stopping' } as ReplyAction, chunk('\n\n[已停止本次回答]')],
      { reply: '写到一半\n\n[已停止本次回答]', cancelled: true },
      { content: '写到一半\n\n[已停止本次回答]' },
    ],
    [
      'failed after some text',
      [chunk('查到一半'), { name: 'chat-stream-error', payload: { request_id: R, error: '抱歉，调用模型时出现错误：boom' } } as ReplyAction],
      { ok: false, error: '调用模型时出现错误: boom' },
      { content: '查到一半\n\n抱歉，调用模型时出现错误：boom', turn_error: '抱歉，调用模型时出现错误：boom' },
    ],
  ])('%s', (_what, actions, ending, line) => {
    const live = run([...actions, ended(ending)]);
    const stored = fromLog({ role: 'assistant', timestamp: 't', ...line }, 3);
    for (const m of [live, stored]) {
      expect(texts(m)).toEqual(texts(live));
      expect(m.stage).toBe(live.stage);
      expect(m.note).toBe(live.note);
      expect(Object.values(m.tools).map((c) => c.status)).toEqual(Object.values(live.tools).map((c) => c.status));
    }
    expect(stored.error).toBe(live.stage === 'error' ? '抱歉，调用模型时出现错误：boom' : undefined);
  });
});

describe('takeText', () => {
  it('leaves a reply that already shows the kept text as it is', () => {
    const m = run([chunk('a'), call('c1'), chunk('b')]);
    expect(m.content).toBe('ab');
    expect(takeText(m, 'ab')).toBe(m);
  });
});
