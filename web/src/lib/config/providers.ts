// The provider screens' values: protocol words, the base URL and model checks, the add-provider
// form, and the vendors the form offers as presets.

import type { AddProviderRequest, ProtocolWord, ProviderSummary } from '../types/settings';

/** Protocol words before sending; unknown words fall back to `openai`. Accepts display names. */
export function normalizeProtocolWord(text: string): ProtocolWord {
  const word = text.trim().toLowerCase();
  if (word === 'openai response' || word === 'openai_response') return 'openai_response';
  if (word === 'anthropic' || word === 'gemini' || word === 'openai') return word;
  return 'openai';
}

export const PROTOCOL_OPTIONS: readonly { word: ProtocolWord; label: string }[] = [
  { word: 'openai', label: 'OpenAI' },
  { word: 'openai_response', label: 'OpenAI Response' },
  { word: 'anthropic', label: 'Anthropic' },
  { word: 'gemini', label: 'Gemini' },
];

export const PROTOCOL_WORDS: readonly ProtocolWord[] = PROTOCOL_OPTIONS.map((o) => o.word);

/** A protocol word's display name; a word the page does not know is shown as it is. */
export function protocolLabel(word: string): string {
  return PROTOCOL_OPTIONS.find((o) => o.word === word)?.label ?? word;
}

/** The protocols a provider has endpoints for, as words, each once, in endpoint order. */
export function providerProtocols(provider: ProviderSummary | undefined): ProtocolWord[] {
  return [...new Set((provider?.endpoints ?? []).map((e) => normalizeProtocolWord(e.protocol)))];
}

export const REQUIRED_FIELDS_TEXT = '请填写所有必填字段';
export const NO_MODEL_TEXT = '请至少填写一个模型 ID';
export const BASE_URL_EMPTY_TEXT = 'Base URL 不能为空';
export const BASE_URL_INVALID_TEXT = 'Base URL 格式无效';
export const BASE_URL_SCHEME_TEXT = 'Base URL 必须以 http:// 或 https:// 开头';

/** The error text for a base URL, or null when it is a usable http(s) address. */
export function checkBaseUrl(text: string): string | null {
  const trimmed = text.trim();
  if (trimmed === '') return BASE_URL_EMPTY_TEXT;
  let url: URL;
  try {
    url = new URL(trimmed);
  } catch {
    return BASE_URL_INVALID_TEXT;
  }
  if (url.protocol !== 'http:' && url.protocol !== 'https:') return BASE_URL_SCHEME_TEXT;
  return null;
}

export function cleanBaseUrl(text: string): string {
  return text.trim().replace(/\/+$/, '');
}

/** The model field: split at commas, trimmed, empties and repeats dropped. */
export function splitModelIds(text: string): string[] {
  const out: string[] = [];
  for (const part of text.split(/[,，]/)) {
    const id = part.trim();
    if (id !== '' && !out.includes(id)) out.push(id);
  }
  return out;
}

export interface HeaderRow {
  key: string;
  value: string;
}

/** Header rows as an object; rows with an empty key are dropped. */
export function headersFromRows(rows: readonly HeaderRow[]): Record<string, string> {
  const out: Record<string, string> = {};
  for (const row of rows) {
    const key = row.key.trim();
    if (key !== '') out[key] = row.value.trim();
  }
  return out;
}

/** The add request as its form holds it: the protocol as picked, the models and headers as typed. */
export type ProviderForm = Pick<AddProviderRequest, 'name' | 'api_key' | 'base_url'> & {
  protocol: string;
  models: string;
  headers: HeaderRow[];
};

export type ProviderFormField = 'name' | 'api_key' | 'base_url' | 'models';

/** A refused form names every field that needs the user, in form order. */
export type Checked<T> = { ok: true; value: T } | { ok: false; error: string; fields: ProviderFormField[] };

export function buildAddProviderRequest(form: ProviderForm): Checked<AddProviderRequest> {
  const name = form.name.trim();
  const apiKey = form.api_key.trim();
  const baseUrl = cleanBaseUrl(form.base_url);
  const models = splitModelIds(form.models);
  const empty: ProviderFormField[] = [];
  if (name === '') empty.push('name');
  if (apiKey === '') empty.push('api_key');
  if (baseUrl === '') empty.push('base_url');
  // The model list is named with the other empty fields, so one try shows everything missing.
  if (empty.length > 0) {
    if (models.length === 0) empty.push('models');
    return { ok: false, error: REQUIRED_FIELDS_TEXT, fields: empty };
  }
  if (models.length === 0) return { ok: false, error: NO_MODEL_TEXT, fields: ['models'] };
  const urlError = checkBaseUrl(baseUrl);
  if (urlError) return { ok: false, error: urlError, fields: ['base_url'] };
  const headers = headersFromRows(form.headers);
  const req: AddProviderRequest = {
    name,
    api_key: apiKey,
    protocol: normalizeProtocolWord(form.protocol),
    base_url: baseUrl,
    models,
  };
  if (Object.keys(headers).length > 0) req.custom_headers = headers;
  return { ok: true, value: req };
}

/** The capability list after switching `image` on or off; never empty. */
export function toggleImageCapability(capabilities: readonly string[], on: boolean): string[] {
  const rest = capabilities.filter((c) => c !== 'image');
  const next = on ? [...rest, 'image'] : rest;
  return next.length === 0 ? ['text'] : next;
}

export interface VendorPreset {
  id: string;
  /** Shown in the preset list. */
  label: string;
  /** Filled into the name field; plain ASCII so that the derived provider id stays plain too. */
  name: string;
  base_url: string;
}

/** Vendors with an OpenAI-compatible public API; the form fills name, base URL and `openai`. */
export const VENDOR_PRESETS: readonly VendorPreset[] = [
  { id: 'deepseek', label: 'DeepSeek', name: 'DeepSeek', base_url: 'https://api.deepseek.com/v1' },
  { id: 'qwen', label: '通义千问（阿里云百炼）', name: 'Qwen', base_url: 'https://dashscope.aliyuncs.com/compatible-mode/v1' },
  { id: 'minimax', label: 'MiniMax', name: 'MiniMax', base_url: 'https://api.minimaxi.com/v1' },
  { id: 'kimi', label: 'Kimi（月之暗面）', name: 'Kimi', base_url: 'https://api.moonshot.cn/v1' },
  { id: 'glm', label: '智谱 GLM', name: 'GLM', base_url: 'https://open.bigmodel.cn/api/paas/v4' },
  { id: 'qianfan', label: '百度千帆', name: 'Qianfan', base_url: 'https://qianfan.baidubce.com/v2' },
  { id: 'hunyuan', label: '腾讯混元', name: 'Hunyuan', base_url: 'https://api.hunyuan.cloud.tencent.com/v1' },
  { id: 'siliconflow', label: '硅基流动', name: 'SiliconFlow', base_url: 'https://api.siliconflow.cn/v1' },
  { id: 'lkeap', label: '腾讯云知识引擎（LKEAP）', name: 'LKEAP', base_url: 'https://api.lkeap.cloud.tencent.com/v1' },
];
