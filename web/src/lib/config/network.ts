// The network proxy settings: defaults and the cleaning before they are sent.

import type { NetworkProxyConfig } from '../types/settings';

export const DEFAULT_NETWORK_PROXY: NetworkProxyConfig = {
  enabled: false,
  proxy_url: '',
  no_proxy: '',
  use_for_llm_chat: true,
  use_for_provider_test: true,
  use_for_tts: false,
  use_for_asr: false,
  use_for_remote_relay: false,
};

export function normalizeNetworkProxy(input: Partial<NetworkProxyConfig> | null | undefined): NetworkProxyConfig {
  const out = { ...DEFAULT_NETWORK_PROXY };
  for (const key of Object.keys(out) as (keyof NetworkProxyConfig)[]) {
    const value = input?.[key];
    if (key === 'proxy_url' || key === 'no_proxy') out[key] = typeof value === 'string' ? value.trim() : '';
    else if (typeof value === 'boolean') out[key] = value;
  }
  return out;
}
