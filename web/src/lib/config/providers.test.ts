import { describe, expect, it } from 'vitest';
import {
  buildAddProviderRequest,
  checkBaseUrl,
  normalizeProtocolWord,
  providerProtocols,
  splitModelIds,
  toggleImageCapability,
  type ProviderForm,
} from './providers';

describe('provider form', () => {
  it.each([
    ['openai', 'openai'],
    ['OpenAI Response', 'openai_response'],
    ['openai_response', 'openai_response'],
    [' Anthropic ', 'anthropic'],
    ['GEMINI', 'gemini'],
    ['OpenAI-Response', 'openai'],
    ['claude', 'openai'],
  ])('protocol %j is sent as %s', (word, sent) => {
    expect(normalizeProtocolWord(word)).toBe(sent);
  });

  it('lists a provider\'s protocols once each, as words, in endpoint order', () => {
    const endpoints = ['OpenAI Response', 'Anthropic', 'openai_response', 'OpenAI'].map((protocol) => ({ protocol, base_url: 'x' }));
    const provider = { id: 'p', name: 'P', protocols: [], endpoints, models: [], custom_headers: {} };
    expect(providerProtocols(provider)).toEqual(['openai_response', 'anthropic', 'openai']);
    expect(providerProtocols(undefined)).toEqual([]);
  });

  it.each([
    ['https://api.example.com/v1', null],
    ['http://127.0.0.1:8080', null],
    ['', 'Base URL 不能为空'],
    ['api.example.com', 'Base URL 格式无效'],
    ['http//missing-colon', 'Base URL 格式无效'],
    ['ftp://files.example.com', 'Base URL 必须以 http:// 或 https:// 开头'],
    ['localhost:8080', 'Base URL 必须以 http:// 或 https:// 开头'],
  ])('base URL %j gives %j', (url, error) => {
    expect(checkBaseUrl(url)).toBe(error);
  });

  it.each([
    ['gpt-4o, ,gpt-4o-mini', ['gpt-4o', 'gpt-4o-mini']],
    ['a,,b', ['a', 'b']],
    [' a ，b , a ', ['a', 'b']],
    [' , ', []],
  ])('model field %j gives %j', (text, ids) => {
    expect(splitModelIds(text)).toEqual(ids);
  });

  const form: ProviderForm = {
    name: ' My Provider ',
    api_key: ' sk-1 ',
    protocol: 'OpenAI Response',
    base_url: 'https://api.example.com/v1///',
    models: 'm1,,m2',
    headers: [
      { key: ' X-Team ', value: ' blue ' },
      { key: '  ', value: 'dropped' },
    ],
  };

  it('builds the request with trimmed fields, cleaned URL and non-empty headers', () => {
    expect(buildAddProviderRequest(form)).toEqual({
      ok: true,
      value: {
        name: 'My Provider',
        api_key: 'sk-1',
        protocol: 'openai_response',
        base_url: 'https://api.example.com/v1',
        models: ['m1', 'm2'],
        custom_headers: { 'X-Team': 'blue' },
      },
    });
    const noHeaders = buildAddProviderRequest({ ...form, headers: [{ key: '', value: 'x' }] });
    expect(noHeaders.ok && 'custom_headers' in noHeaders.value).toBe(false);
  });

  it.each([
    [{ name: '  ' }, '请填写所有必填字段', ['name']],
    [{ api_key: '' }, '请填写所有必填字段', ['api_key']],
    [{ base_url: ' ' }, '请填写所有必填字段', ['base_url']],
    // Every empty field at once, the model list too, not only the first one.
    [{ name: '', api_key: ' ', base_url: '', models: '' }, '请填写所有必填字段', ['name', 'api_key', 'base_url', 'models']],
    [{ api_key: '', base_url: '' }, '请填写所有必填字段', ['api_key', 'base_url']],
    [{ models: ' , ' }, '请至少填写一个模型 ID', ['models']],
    [{ base_url: 'ftp://x' }, 'Base URL 必须以 http:// 或 https:// 开头', ['base_url']],
    [{ base_url: 'example' }, 'Base URL 格式无效', ['base_url']],
  ] as const)('%j is refused with %s at %j', (change, error, fields) => {
    expect(buildAddProviderRequest({ ...form, ...change })).toEqual({ ok: false, error, fields });
  });

  it.each([
    [['image'], false, ['text']],
    [['text', 'image'], false, ['text']],
    [['text'], true, ['text', 'image']],
    [['text', 'video'], true, ['text', 'video', 'image']],
    [['image'], true, ['image']],
  ])('capabilities %j with image %j give %j', (caps, on, next) => {
    expect(toggleImageCapability(caps, on)).toEqual(next);
  });
});
