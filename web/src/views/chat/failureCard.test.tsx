import { afterEach, describe, expect, it } from 'vitest';
import { setLocale, type Locale } from '../../lib/i18n';
import { installReplyTable, mount, removeBridge, unmountAll, type RecordedCall } from '../../lib/testing';
import type { ChatAssistantRequest } from '../../lib/types/chat';
import { ChatStore } from './chatStore';
import { MessageItem, type MessageActions } from './MessageItem';

const ERROR = '调用模型时出现错误: 请求 OpenAI API 失败: CONNECT tunnel failed, response 403';
const NOTHING = () => undefined;
const actions: MessageActions = {
  approve: NOTHING,
  reject: NOTHING,
  answer: async () => true,
  copy: NOTHING,
  fork: NOTHING,
  favorite: NOTHING,
  remember: NOTHING,
  retry: NOTHING,
  stop: NOTHING,
};

afterEach(async () => {
  unmountAll();
  removeBridge();
  await setLocale('zh-CN', { persist: false });
});

// A failed turn's card as the store leaves the message from the core's reply: the proxy is named
// by the kind the core gives the error, in the page's language; the same text without the kind is
// an unreachable service.
describe('the failure card of a turn', () => {
  it.each([
    ['zh-CN', 'proxy_refused', 'proxy', '网络代理拒绝了这个请求（403），请求没有到达模型服务，与 API 密钥无关。请检查代理的访问规则和账号。 打开网络代理设置'],
    [
      'en-US',
      'proxy_refused',
      'proxy',
      'The network proxy refused this request (403); it never reached the model service, and the API key is not the cause. Check the proxy’s rules and account. Open the network proxy settings',
    ],
    ['zh-CN', undefined, 'network', '无法连接到模型服务，请检查网络、代理或服务地址。'],
    ['en-US', undefined, 'network', 'The model service could not be reached. Check the network, the proxy or the service address.'],
  ] as const)('in %s, the kind %s', async (locale: Locale, kind, failure, sentence) => {
    await setLocale(locale, { persist: false });
    const calls: RecordedCall[] = [];
    installReplyTable(calls, () => ({
      chat_assistant_stream: (args) => {
        const req = args.req as ChatAssistantRequest;
        const reply = `抱歉，调用模型时出现错误：${ERROR.slice(ERROR.indexOf(': ') + 2)}`;
        return { ok: false, data: { reply, mode: 'chat', session_id: req.session_id }, error: ERROR, ...(kind ? { error_kind: kind } : {}) };
      },
    }));
    const store = new ChatStore({ paintDelay: 5, lastEventWaitMs: 20 });
    store.openNew('s');
    await store.send('s', '你好', []);
    const m = store.session('s')!.messages[1]!;
    const { host } = mount(<MessageItem m={m} actions={actions} retryable />);
    const card = host.querySelector<HTMLElement>('.msg-error')!;
    expect(card.dataset.failure).toBe(failure);
    expect(card.querySelector('.msg-error-text')!.textContent).toBe(sentence);
    expect(card.querySelector('pre')!.textContent).toBe(ERROR);
    expect(card.querySelector('[data-action="proxy-settings"]') !== null).toBe(failure === 'proxy');
  });
});
