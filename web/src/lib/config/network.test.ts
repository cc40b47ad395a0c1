import { describe, expect, it } from 'vitest';
import { normalizeNetworkProxy } from './network';

describe('network proxy', () => {
  it('trims the proxy texts and fills the scope defaults', () => {
    expect(normalizeNetworkProxy({ enabled: true, proxy_url: ' http://127.0.0.1:7890 ', no_proxy: ' localhost ' })).toEqual({
      enabled: true,
      proxy_url: 'http://127.0.0.1:7890',
      no_proxy: 'localhost',
      use_for_llm_chat: true,
      use_for_provider_test: true,
      use_for_tts: false,
      use_for_asr: false,
      use_for_remote_relay: false,
    });
  });
});
