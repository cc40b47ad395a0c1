import { act } from 'react';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { signal } from '../../lib/pageBus';
import {
  emit,
  enterValue,
  flushPromises,
  globalConfigView,
  installReplyTable,
  mount,
  ok,
  removeBridge,
  unmountAll,
  type RecordedCall,
} from '../../lib/testing';
import type { ChatAssistantRequest } from '../../lib/types/chat';
import { navigate } from '../../router';
import ChatView, { chatStore } from './ChatView';

type Handler = (args: Record<string, unknown>) => unknown;

function latch<T = void>() {
  let open: (v: T) => void = () => undefined;
  const done = new Promise<T>((r) => (open = r));
  return { done, open };
}

// The commands the screen reads at mount; a test adds or replaces the ones it is about.
const SCREEN: Record<string, Handler> = {
  get_active_config: () => ok({ general: { is_configured: true, model_id: 'm-1' } }),
  get_global_config: () => ok(globalConfigView()),
  list_attachment_allowed_roots: () => ok([]),
  get_character_cmd: () => ok({ name: '泽维克' }),
  get_working_directory: () => ok('/home/u/work'),
  get_session_context_info: () => ok({ total_tokens: 0 }),
  get_session_detail: () => ok({ messages: [], messages_truncated: false, omitted_message_count: 0 }),
};

let host: HTMLElement | null = null;
let calls: RecordedCall[] = [];

beforeEach(() => {
  for (const k of ['welcomeShown', 'riskConfirmed', 'greeted']) localStorage.setItem(`zelvik.chat.${k}`, '1');
});

afterEach(() => {
  unmountAll();
  removeBridge();
  localStorage.clear();
});

// Lets the bridge's replies and the effects that follow them land.
const settle = () => act(flushPromises);

async function openChat(path: string, handlers: Record<string, Handler> = {}) {
  calls = [];
  installReplyTable(calls, () => ({ ...SCREEN, ...handlers }));
  navigate(path);
  host = mount(<ChatView />).host;
  await settle();
}

function type(text: string) {
  const box = host!.querySelector<HTMLTextAreaElement>('.composer-input')!;
  act(() => enterValue(box, text));
  act(() => void box.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true })));
  return box;
}

const button = (action: string) => host!.querySelector<HTMLButtonElement>(`[data-action="${action}"]`);
const lastMessage = (id: string) => chatStore.session(id)!.messages.at(-1)!;

/** A turn that runs until the test lets it answer with `reply`. */
function heldTurn() {
  const started = latch<string>();
  const answer = latch<Record<string, unknown>>();
  const handler: Handler = async (args) => {
    const req = args.req as ChatAssistantRequest;
    started.open(req.request_id);
    const reply = await answer.done;
    emit('chat-stream-done', { request_id: req.request_id });
    return ok({ mode: 'agent', session_id: req.session_id, ...reply });
  };
  return { started: started.done, answer: answer.open, handler };
}

function whenIdle(id: string) {
  const idle = latch();
  const off = chatStore.subscribe(() => {
    if (!chatStore.isRunning(id)) {
      off();
      idle.open();
    }
  });
  return idle.done;
}

describe('ChatView', () => {
  it('keeps the stop button through events of other turns, and a cancelled turn ends it', async () => {
    const turn = heldTurn();
    await openChat('/?new_task=task-stop', {
      chat_assistant_stream: turn.handler,
      cancel_chat_assistant_stream: () => {
        turn.answer({ reply: '[已停止本次回答]', cancelled: true });
        return ok(null);
      },
    });
    type('慢慢来');
    const requestId = await act(async () => turn.started);
    expect(button('stop')).not.toBeNull();

    act(() => {
      // Another turn's end and failure, and this turn's events without the keys they need.
      emit('chat-stream-chunk', { request_id: 'chat-1-00000000', chunk: '别人的字' });
      emit('chat-stream-done', { request_id: 'chat-1-00000000' });
      emit('chat-stream-error', { request_id: 'chat-1-00000000', error: '别人的错误' });
      emit('chat-stream-tool-call', { request_id: requestId, name: 'run_command' });
      emit('chat-stream-chunk', { request_id: requestId, chunk: 7 });
    });
    await settle();
    expect(button('stop')).not.toBeNull();
    expect(lastMessage('task-stop')).toMatchObject({ stage: 'waiting', content: '', tools: {} });
    expect(lastMessage('task-stop').error).toBeUndefined();

    const idle = whenIdle('task-stop');
    act(() => button('stop')!.click());
    await act(async () => idle);
    await settle();
    expect(calls.find((c) => c.cmd === 'cancel_chat_assistant_stream')!.args).toEqual({ requestId });
    expect(button('stop')).toBeNull();
    expect(button('send')!.textContent).toBe('发送');
    expect(lastMessage('task-stop')).toMatchObject({ stage: 'cancelled', note: 'stopped', content: '' });
  });

  it.each([
    ['the first-run dialog is open', 'riskConfirmed', SCREEN.get_active_config!, '请先完成首次风险确认并配置审批模式'],
    ['no general model is bound', null, () => ok({ general: { is_configured: false } }), '还没有配置通用模型，请先在设置中配置后再发送。'],
  ])('refuses a send while %s and keeps the typed text', async (_case, unset, activeConfig, notice) => {
    if (unset) localStorage.removeItem(`zelvik.chat.${unset}`);
    await openChat(`/?new_task=task-refused-${unset ?? 'model'}`, { get_active_config: activeConfig, update_global_config: () => ok(null) });
    const box = type('帮我看看');
    await settle();
    expect(host!.querySelector('.chat-toast')!.textContent).toContain(notice);
    expect(box.value).toBe('帮我看看');
    expect(calls.some((c) => c.cmd === 'chat_assistant_stream')).toBe(false);
  });

  it('says a turn left behind goes on; a removed session is let go, and the open one gives way to a new task', async () => {
    const turn = heldTurn();
    await openChat('/?new_task=task-away', {
      chat_assistant_stream: turn.handler,
      cancel_chat_assistant_stream: () => {
        turn.answer({ reply: '', cancelled: true });
        return ok(null);
      },
    });
    type('后台跑着');
    const requestId = await act(async () => turn.started);

    act(() => navigate('/?session=task-other&switch_token=t1'));
    await settle();
    expect(host!.querySelector('.chat-toast')!.textContent).toBe('已切换任务，原任务在后台继续执行');
    expect(chatStore.isRunning('task-away')).toBe(true);

    // The turn left behind is removed elsewhere: it is cancelled, and the open session stays.
    const idle = whenIdle('task-away');
    act(() => signal({ kind: 'session-removed', sessionId: 'task-away' }));
    await act(async () => idle);
    expect(calls.find((c) => c.cmd === 'cancel_chat_assistant_stream')!.args).toEqual({ requestId });
    expect(new URLSearchParams(window.location.search).get('session')).toBe('task-other');

    act(() => signal({ kind: 'session-removed', sessionId: 'task-other' }));
    await settle();
    expect(new URLSearchParams(window.location.search).get('new_task')).toMatch(/^[0-9a-f-]{36}$/);
  });

  it.each([
    ['in another window', false, '删掉前写的话'],
    ['from this page', true, ''],
  ])('the open session deleted %s: the new task it gives way to holds what was typed only when it was not deleted here', async (_where, here, kept) => {
    await openChat('/?session=s-typed&switch_token=t0');
    const box = host!.querySelector<HTMLTextAreaElement>('.composer-input')!;
    act(() => enterValue(box, '删掉前写的话'));
    act(() => signal({ kind: 'session-removed', sessionId: 's-typed', here }));
    await settle();
    const task = new URLSearchParams(window.location.search).get('new_task');
    expect(task).toMatch(/^[0-9a-f-]{36}$/);
    expect(host!.querySelector<HTMLTextAreaElement>('.composer-input')!.value).toBe(kept);
    // The deleted session keeps no draft either way.
    expect(localStorage.getItem('zelvik.chat.draft.s-typed')).toBeNull();
  });
});
