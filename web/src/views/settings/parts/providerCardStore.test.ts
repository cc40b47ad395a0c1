import { describe, expect, it } from 'vitest';
import type { ProviderSummary } from '../../../lib/types/settings';
import { basicRequest, providerCardStart, stepProviderCard, type BasicForm } from './providerCardStore';

const provider: ProviderSummary = {
  id: 'acme',
  name: 'Acme',
  protocols: ['OpenAI', 'Anthropic'],
  endpoints: [
    { protocol: 'OpenAI Response', base_url: 'https://a.example/v1' },
    { protocol: 'Anthropic', base_url: 'https://b.example' },
  ],
  models: [{ id: 'm1', capabilities: ['text'] }],
  custom_headers: { 'X-Team': 'blue' },
};

describe('the provider card’s steps', () => {
  it('opens each editor from the stored provider, one at a time, the key field empty', () => {
    let s = providerCardStart(provider);
    expect(s.testProtocol).toBe('openai_response');
    s = stepProviderCard(s, { kind: 'openBasic', provider });
    expect(s.basic).toEqual({
      name: 'Acme',
      apiKey: '',
      endpoints: [
        { protocol: 'openai_response', base_url: 'https://a.example/v1' },
        { protocol: 'anthropic', base_url: 'https://b.example' },
      ],
      error: null,
      busy: false,
    });
    s = stepProviderCard(s, { kind: 'openHeaders', provider });
    expect(s.basic).toBeNull();
    expect(s.headers?.rows).toEqual([{ key: 'X-Team', value: 'blue' }]);
  });

  it('forgets the test results when a save or another protocol makes them stale, not on cancel', () => {
    const tested = stepProviderCard(stepProviderCard(providerCardStart(provider), { kind: 'openHeaders', provider }), {
      kind: 'test',
      model: 'm1',
      result: { success: true, message: 'ok', response_text: null, error_detail: null },
    });
    expect(Object.keys(stepProviderCard(tested, { kind: 'closeEditor', saved: false }).tests)).toEqual(['m1']);
    expect(stepProviderCard(tested, { kind: 'closeEditor', saved: true })).toMatchObject({ tests: {}, headers: null });
    expect(stepProviderCard(tested, { kind: 'testProtocol', protocol: 'anthropic' }).tests).toEqual({});
  });

  it('asks before deleting and, when refused, asks again next time', () => {
    let s = stepProviderCard(providerCardStart(provider), { kind: 'confirmDelete', on: true });
    expect(s.confirmDelete).toBe(true);
    s = stepProviderCard(s, { kind: 'deleteFailed', text: '删除失败' });
    expect(s).toMatchObject({ confirmDelete: false, deleteError: '删除失败' });
  });

  it('builds the basics request or names what refuses it', () => {
    const form = (over: Partial<BasicForm>): BasicForm => ({
      name: ' Acme 2 ',
      apiKey: '',
      endpoints: [{ protocol: 'openai', base_url: ' https://a.example/v1// ' }],
      error: null,
      busy: false,
      ...over,
    });
    const refusals: [Partial<BasicForm>, RegExp][] = [
      [{ name: '  ' }, /./],
      [{ endpoints: [] }, /./],
      [{ endpoints: [{ protocol: 'openai', base_url: 'ftp://x' }] }, /http/],
      [{ endpoints: [{ protocol: 'openai', base_url: '' }] }, /Base URL/],
    ];
    for (const [over, text] of refusals) expect(basicRequest(provider, form(over))).toMatch(text);
    expect(basicRequest(provider, form({}))).toEqual({
      provider_id: 'acme',
      name: 'Acme 2',
      endpoints: [{ protocol: 'openai', base_url: 'https://a.example/v1' }],
    });
    expect(basicRequest(provider, form({ apiKey: ' sk-1 ' }))).toMatchObject({ api_key: 'sk-1' });
  });
});
