import { describe, expect, it } from 'vitest';
import { failureKind } from './failure';
import { stepTurnProvider } from './turnProvider';

describe('the kind of a failed model call', () => {
  const P = '调用模型时出现错误: ';
  it.each([
    [`${P}OpenAI API 返回错误 (401 Unauthorized): {"error":{"message":"Incorrect API key provided"}}`, { kind: 'auth', status: 401 }],
    [`${P}Anthropic API 返回错误 (403 Forbidden): no`, { kind: 'auth', status: 403 }],
    [`${P}Gemini API 返回错误 (404 Not Found): model m-9 not found`, { kind: 'model-not-found' }],
    [`${P}OpenAI API 返回错误 (429 Too Many Requests, retry-after: 20): slow down`, { kind: 'rate-limit' }],
    [`${P}Anthropic API 返回错误 (500 Internal Server Error, retry-after: 0): boom`, { kind: 'server', status: 500 }],
    [`${P}OpenAI API 返回错误 (503 Service Unavailable): x`, { kind: 'server', status: 503 }],
    [`${P}HTTP 429 Too Many Requests`, { kind: 'rate-limit' }],
    // A provider's page for a 403 (a CDN in front of it) is the provider's: the core names no kind.
    [`${P}OpenAI API 返回错误 (403 Forbidden): <html>Access denied</html>`, { kind: 'auth', status: 403 }],
    [`${P}请求 Anthropic API 失败: Could not resolve host: api.example`, { kind: 'network' }],
    [`${P}读取 OpenAI 流失败: Connection reset`, { kind: 'network' }],
    [`${P}读取 OpenAI 响应失败: 60秒内无数据`, { kind: 'network' }],
    // An answer stopped at the core's bound, however the error goes on.
    [`${P}回答超过 16 MB，已停止接收`, { kind: 'too-long', mb: 16 }],
    // Other refusals and other failures keep the core's own sentence.
    [`${P}OpenAI API 返回错误 (400 Bad Request): prompt rejected`, null],
    ['免费模型服务未配置', null],
    ['', null],
    [null, null],
  ])('%s', (text, kind) => {
    expect(failureKind(text)).toEqual(kind);
  });
  // The proxy's refusal is told by the kind the core names, whatever the client's words; the same
  // words without the kind are not the proxy's.
  const CONNECT_403 = `${P}请求 OpenAI API 失败: CONNECT tunnel failed, response 403`;
  const CONNECT_407 = `${P}请求 Gemini API 失败: CONNECT tunnel failed, response 407`;
  const PLAIN_407 = `${P}Anthropic API 返回错误 (407 Proxy Authentication Required): <html>login</html>`;
  it.each([
    [CONNECT_403, 'proxy_refused', { kind: 'proxy', status: 403 }],
    [CONNECT_407, 'proxy_refused', { kind: 'proxy', status: 407 }],
    [PLAIN_407, 'proxy_refused', { kind: 'proxy', status: 407 }],
    [`${P}请求 OpenAI API 失败: Proxy CONNECT aborted`, 'proxy_refused', { kind: 'proxy', status: null }],
    [CONNECT_403, undefined, { kind: 'network' }],
    [PLAIN_407, undefined, null],
    [CONNECT_403, 'disk_full', { kind: 'network' }],
  ])('%s with the kind %s', (text, errorKind, kind) => {
    expect(failureKind(text, errorKind)).toEqual(kind);
  });
  it('does not take a status-like number in a body for the status', () => {
    expect(failureKind(`${P}OpenAI API 返回错误 (400 Bad Request): {"code":"HTTP_500"}`)).toBeNull();
  });
});

describe('the provider named in a refused key’s sentence', () => {
  const none = { id: null, name: null };
  it('takes the bound provider and keeps the state when nothing changed', () => {
    const s = stepTurnProvider(none, { kind: 'read', id: 'p1', name: ' Fake ' });
    expect(s).toEqual({ id: 'p1', name: 'Fake' });
    expect(stepTurnProvider(s, { kind: 'read', id: 'p1', name: 'Fake' })).toBe(s);
  });
  it('has no name without a binding, and none for a provider that is gone', () => {
    expect(stepTurnProvider(none, { kind: 'read', id: '', name: 'Fake' })).toBe(none);
    expect(stepTurnProvider({ id: 'p1', name: 'Fake' }, { kind: 'read', id: 'p1', name: null })).toEqual({ id: 'p1', name: null });
  });
});
