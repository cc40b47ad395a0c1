import { describe, expect, it } from 'vitest';
import { readableCause, testFailureKind } from './connectionTest';

// Raw causes as the core reports them (taken from real failed tests against local servers, a
// closed port, an unknown host and a proxy asking for credentials).
describe('connection test failures', () => {
  it.each([
    ['OpenAI API 返回错误 (401 Unauthorized): {"error":{"message":"Incorrect API key provided: sk-te****"}}', 'key'],
    ['Anthropic API 返回错误 (403 Forbidden): {"error":"forbidden"}', 'key'],
    ['OpenAI API 返回错误 (404 Not Found): {"error":{"message":"The model `m404` does not exist"}}', 'address'],
    ['OpenAI Response API 返回错误 (405 Method Not Allowed): ', 'address'],
    ['解析 OpenAI 响应 JSON 失败: invalid JSON: expected value at line 1 column 1', 'address'],
    ['请求 OpenAI API 失败: OpenSSL/3.0.19: error:0A00010B:SSL routines::wrong version number', 'address'],
    ["请求 OpenAI API 失败: Failed to connect to 127.0.0.1 port 1 after 0 ms: Couldn't connect to server", 'unreachable'],
    ['请求 OpenAI API 失败: Could not resolve host: no-such-host.invalid', 'unreachable'],
    ['读取 OpenAI 响应失败: Recv failure: Connection reset by peer', 'unreachable'],
    ['读取 Gemini 响应失败: 60秒内无数据', 'unreachable'],
    ['请求 OpenAI API 失败: CONNECT tunnel failed, response 407', 'proxy'],
    ['请求 OpenAI API 失败: Could not resolve proxy: no-such-proxy.invalid', 'proxy'],
    ['OpenAI API 返回错误 (407 Proxy Authentication Required): proxy auth', 'proxy'],
    ['请求 OpenAI API 失败: CONNECT tunnel failed, response 403', 'proxy'],
    // The service answered: words in its body do not count, only its status.
    ['OpenAI API 返回错误 (500 Internal Server Error): upstream timed out, Connection refused', null],
    ['OpenAI API 返回错误 (429 Too Many Requests): {"error":"rate limit"}', null],
    ['OpenAI 返回了空内容', null],
    ['', null],
    [null, null],
  ] as const)('%j reads as %j', (detail, kind) => {
    expect(testFailureKind(detail)).toBe(kind);
  });
});

describe('a failed test’s cause as the provider gave it', () => {
  it.each([
    ['OpenAI API 返回错误 (401 Unauthorized): {"error":{"message":"Incorrect API key provided","type":"invalid_request_error"}}', 'OpenAI API 返回错误 (401 Unauthorized): Incorrect API key provided'],
    ['Anthropic API 返回错误 (401 Unauthorized): {"type":"error","error":{"type":"authentication_error","message":"invalid x-api-key"}}', 'Anthropic API 返回错误 (401 Unauthorized): invalid x-api-key'],
    ['Gemini API 返回错误 (400 Bad Request): {"error":{"code":400,"message":"API key not valid.","status":"INVALID_ARGUMENT"}}', 'Gemini API 返回错误 (400 Bad Request): API key not valid.'],
    ['OpenAI API 返回错误 (403 Forbidden): {"error":"forbidden"}', 'OpenAI API 返回错误 (403 Forbidden): forbidden'],
    ['OpenAI API 返回错误 (422 Unprocessable Entity): {"detail":"bad model"}', 'OpenAI API 返回错误 (422 Unprocessable Entity): bad model'],
    // No message to take, no JSON, or a body cut at 500 bytes: the cause as it is.
    ['OpenAI API 返回错误 (500 Internal Server Error): {"code":7}', 'OpenAI API 返回错误 (500 Internal Server Error): {"code":7}'],
    ['OpenAI API 返回错误 (502 Bad Gateway): <html>bad gateway</html>', 'OpenAI API 返回错误 (502 Bad Gateway): <html>bad gateway</html>'],
    ['OpenAI API 返回错误 (401 Unauthorized): {"error":{"message":"Incorrect API key prov...', 'OpenAI API 返回错误 (401 Unauthorized): {"error":{"message":"Incorrect API key prov...'],
    ['请求 OpenAI API 失败: Could not resolve host: x', '请求 OpenAI API 失败: Could not resolve host: x'],
  ])('%s', (detail, shown) => {
    expect(readableCause(detail)).toBe(shown);
  });
});
