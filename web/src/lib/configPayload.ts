// What the settings screens send: the global configuration as a whole normalised payload, the
// provider form, and the small cleanings the core expects before a value reaches it.

import type {
  AddProviderRequest,
  GlobalConfigView,
  MemoryStrategyConfig,
  NetworkProxyConfig,
  PetAgentItem,
  ProtocolWord,
  ThinkingConfig,
  UpdateGlobalConfigRequest,
} from './types/settings';

// ---------------------------------------------------------------- approval presets

export type ApprovalPreset = 'conservative' | 'safe_commands' | 'managed';

export const APPROVAL_PRESETS: Record<ApprovalPreset, { approval_mode: string; auto_allow_all_commands: boolean }> = {
  conservative: { approval_mode: 'auto_read', auto_allow_all_commands: false },
  safe_commands: { approval_mode: 'auto_read', auto_allow_all_commands: true },
  managed: { approval_mode: 'auto_all', auto_allow_all_commands: true },
};

/** The preset a stored policy reads as; unknown modes count as `auto_read`. */
export function approvalPresetOf(mode: string, autoAllowAll: boolean): ApprovalPreset {
  if (mode.trim().toLowerCase() === 'auto_all') return 'managed';
  return autoAllowAll ? 'safe_commands' : 'conservative';
}

// ---------------------------------------------------------------- allowed commands

/** The lines of the allowed-command box: trimmed, blank lines and repeats dropped, order kept. */
export function normalizeAllowedCommands(lines: string | readonly string[]): string[] {
  const list = typeof lines === 'string' ? lines.split(/\r?\n/) : lines;
  const out: string[] = [];
  for (const line of list) {
    const trimmed = line.trim();
    if (trimmed !== '' && !out.includes(trimmed)) out.push(trimmed);
  }
  return out;
}

// ---------------------------------------------------------------- pet agent task types

export const TASK_TYPES = ['research', 'analysis', 'writing', 'review', 'coding', 'planning'] as const;
export type TaskType = (typeof TASK_TYPES)[number];

export const TASK_TYPE_LABELS: Record<TaskType, string> = {
  research: '调研',
  analysis: '分析',
  writing: '写作',
  review: '审查',
  coding: '编程',
  planning: '规划',
};

const TASK_TYPE_ALIASES: Record<TaskType, readonly string[]> = {
  research: ['研究', '检索', '搜索', '资料', 'search', 'investigate', 'investigation'],
  analysis: ['分析师', 'analyze', 'analyse', 'analytics'],
  writing: ['文案', '撰写', '翻译', 'write', 'writer', 'copywriting'],
  review: ['审核', '评审', '审阅', 'reviewer', 'audit', 'qa'],
  coding: ['代码', '开发', '编码', 'code', 'coder', 'programming', 'engineering'],
  planning: ['计划', '规划师', 'plan', 'planner', 'schedule'],
};

const typeByWord = new Map<string, TaskType>();
for (const type of TASK_TYPES) {
  for (const word of [type, TASK_TYPE_LABELS[type], ...TASK_TYPE_ALIASES[type]]) typeByWord.set(word, type);
}

export const MAX_TASK_TYPES = 12;

/** One task type: lower-cased, other characters than a-z, 0-9, `_` and CJK ideographs as `_`. */
export function normalizeTaskType(raw: string): string {
  const slug = raw
    .toLowerCase()
    .replace(/\s+/gu, '_')
    .replace(/[^a-z0-9_\p{Script=Han}]/gu, '_')
    .replace(/_+/g, '_')
    .replace(/^_+|_+$/g, '');
  return typeByWord.get(slug) ?? slug;
}

export function normalizeTaskTypes(list: readonly string[]): string[] {
  const out: string[] = [];
  for (const raw of list) {
    const type = normalizeTaskType(raw);
    if (type === '' || out.includes(type)) continue;
    out.push(type);
    if (out.length === MAX_TASK_TYPES) break;
  }
  return out;
}

/** Pet agents as sent: texts trimmed, nameless entries dropped, protocol lower-cased. */
export function normalizePetAgents(list: readonly PetAgentItem[]): PetAgentItem[] {
  return list
    .map((pet) => ({
      id: pet.id.trim(),
      name: pet.name.trim(),
      description: pet.description.trim(),
      system_prompt: pet.system_prompt.trim(),
      enabled: pet.enabled,
      auto_route_enabled: pet.auto_route_enabled,
      auto_route_task_types: normalizeTaskTypes(pet.auto_route_task_types),
      model_provider_id: pet.model_provider_id.trim(),
      model_protocol: pet.model_protocol.trim().toLowerCase(),
      model_id: pet.model_id.trim(),
    }))
    .filter((pet) => pet.name !== '');
}

// ---------------------------------------------------------------- memory strategy

type MemoryNumberKey = {
  [K in keyof MemoryStrategyConfig]: MemoryStrategyConfig[K] extends number ? K : never;
}[keyof MemoryStrategyConfig];

export interface MemoryBound {
  key: MemoryNumberKey;
  kind: 'number' | 'count';
  default: number;
  min: number;
  max: number;
}

export const MEMORY_BOUNDS: readonly MemoryBound[] = [
  { key: 'relevance_threshold', kind: 'number', default: 1.05, min: 0, max: 4 },
  { key: 'max_prompt_entries', kind: 'count', default: 8, min: 1, max: 24 },
  { key: 'max_prompt_chars', kind: 'count', default: 1800, min: 200, max: 8000 },
  { key: 'procedural_quota', kind: 'count', default: 4, min: 1, max: 12 },
  { key: 'semantic_quota', kind: 'count', default: 3, min: 1, max: 12 },
  { key: 'episodic_quota', kind: 'count', default: 2, min: 1, max: 12 },
  { key: 'iteration_similarity_threshold', kind: 'number', default: 0.68, min: 0.3, max: 0.95 },
  { key: 'iteration_conflict_overlap_threshold', kind: 'number', default: 0.35, min: 0.1, max: 0.9 },
  { key: 'hotness_decay_days', kind: 'number', default: 7, min: 1, max: 90 },
  { key: 'cold_archive_min_age_days', kind: 'count', default: 14, min: 1, max: 365 },
  { key: 'cold_archive_hotness_threshold', kind: 'number', default: 0.1, min: 0.01, max: 1 },
  { key: 'max_entry_content_chars', kind: 'count', default: 400, min: 100, max: 4000 },
];

export const DEFAULT_MEMORY_STRATEGY: MemoryStrategyConfig = {
  relevance_threshold: 1.05,
  max_prompt_entries: 8,
  max_prompt_chars: 1800,
  procedural_quota: 4,
  semantic_quota: 3,
  episodic_quota: 2,
  iteration_similarity_threshold: 0.68,
  iteration_conflict_overlap_threshold: 0.35,
  auto_extract_enabled: true,
  hotness_decay_days: 7,
  cold_archive_enabled: false,
  cold_archive_min_age_days: 14,
  cold_archive_hotness_threshold: 0.1,
  max_entry_content_chars: 400,
};

export function clampMemoryValue(bound: MemoryBound, value: unknown): number {
  const n = typeof value === 'number' ? value : typeof value === 'string' && value.trim() !== '' ? Number(value) : NaN;
  if (!Number.isFinite(n)) return bound.default;
  const v = bound.kind === 'count' ? Math.round(n) : n;
  if (bound.kind === 'count' && v <= 0) return bound.default;
  return Math.min(bound.max, Math.max(bound.min, v));
}

/** The 14 values, each brought into its bounds; anything unusable takes the default. */
export function clampMemoryStrategy(input: Partial<Record<keyof MemoryStrategyConfig, unknown>>): MemoryStrategyConfig {
  const out = { ...DEFAULT_MEMORY_STRATEGY };
  for (const bound of MEMORY_BOUNDS) out[bound.key] = clampMemoryValue(bound, input[bound.key]);
  for (const flag of ['auto_extract_enabled', 'cold_archive_enabled'] as const) {
    const value = input[flag];
    out[flag] = typeof value === 'boolean' ? value : DEFAULT_MEMORY_STRATEGY[flag];
  }
  return out;
}

export type MemoryPresetId = 'conservative' | 'balanced' | 'focused';
type MemoryPresetValues = Pick<
  MemoryStrategyConfig,
  | 'relevance_threshold'
  | 'max_prompt_entries'
  | 'max_prompt_chars'
  | 'procedural_quota'
  | 'semantic_quota'
  | 'episodic_quota'
  | 'iteration_similarity_threshold'
  | 'iteration_conflict_overlap_threshold'
>;

export const MEMORY_PRESETS: Record<MemoryPresetId, MemoryPresetValues> = {
  conservative: {
    relevance_threshold: 0.95,
    max_prompt_entries: 9,
    max_prompt_chars: 2000,
    procedural_quota: 4,
    semantic_quota: 3,
    episodic_quota: 2,
    iteration_similarity_threshold: 0.66,
    iteration_conflict_overlap_threshold: 0.38,
  },
  balanced: {
    relevance_threshold: 1.05,
    max_prompt_entries: 8,
    max_prompt_chars: 1800,
    procedural_quota: 4,
    semantic_quota: 3,
    episodic_quota: 2,
    iteration_similarity_threshold: 0.68,
    iteration_conflict_overlap_threshold: 0.35,
  },
  focused: {
    relevance_threshold: 1.22,
    max_prompt_entries: 6,
    max_prompt_chars: 1400,
    procedural_quota: 3,
    semantic_quota: 2,
    episodic_quota: 1,
    iteration_similarity_threshold: 0.72,
    iteration_conflict_overlap_threshold: 0.3,
  },
};

/** The preset whose eight values the strategy holds, if any. */
export function memoryPresetOf(strategy: MemoryStrategyConfig): MemoryPresetId | null {
  for (const [id, values] of Object.entries(MEMORY_PRESETS) as [MemoryPresetId, MemoryPresetValues][]) {
    if ((Object.keys(values) as (keyof MemoryPresetValues)[]).every((k) => strategy[k] === values[k])) return id;
  }
  return null;
}

// ---------------------------------------------------------------- network proxy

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

// ---------------------------------------------------------------- the whole configuration

export const DEFAULT_THINKING: ThinkingConfig = {
  enabled: false,
  openai_effort: 'medium',
  anthropic_mode: 'adaptive',
  anthropic_effort: 'medium',
  anthropic_budget_tokens: 0,
  gemini_level: 'medium',
};

const U32_MAX = 4294967295;
const U64_SAFE_MAX = Number.MAX_SAFE_INTEGER;

/** A non-negative whole number for an unsigned field; anything else keeps `fallback`. */
export function unsignedOr(value: unknown, fallback: number, max = U32_MAX): number {
  const n = typeof value === 'number' ? value : typeof value === 'string' && value.trim() !== '' ? Number(value) : NaN;
  if (!Number.isFinite(n) || n < 0) return fallback;
  return Math.min(max, Math.floor(n));
}

/** The configuration as the screens edit it. Secret fields hold a newly typed key, '' for unchanged. */
export type ConfigForm = Omit<
  UpdateGlobalConfigRequest,
  'approval_mode' | 'default_allowed_commands' | 'auto_allow_all_commands' | 'clear_tavily_api_key' | 'clear_jina_api_key'
> & {
  approval_preset: ApprovalPreset;
  allowed_commands_text: string;
};

/** Whether the view says a service key is stored, without ever holding the key in the form. */
export function secretIsSet(view: GlobalConfigView, key: 'tavily_api_key' | 'jina_api_key'): boolean {
  const flag = view[`${key}_set`];
  if (typeof flag === 'boolean') return flag;
  return typeof view[key] === 'string' && view[key] !== '';
}

export function formFromView(view: GlobalConfigView): ConfigForm {
  return {
    approval_preset: approvalPresetOf(view.approval_mode ?? '', view.auto_allow_all_commands === true),
    approval_timeout_secs: view.approval_timeout_secs,
    allowed_commands_text: normalizeAllowedCommands(view.default_allowed_commands ?? []).join('\n'),
    log_level: view.log_level,
    max_steps: view.max_steps,
    log_retention_days: view.log_retention_days,
    max_context_tokens: view.max_context_tokens,
    max_output_tokens: view.max_output_tokens,
    custom_prompt_file: view.custom_prompt_file ?? '',
    max_concurrent_subagents: view.max_concurrent_subagents ?? 0,
    persona_preset: view.persona_preset,
    persona_prompt: view.persona_prompt ?? '',
    pet_agents: (view.pet_agents ?? []).map((p) => ({ ...p, auto_route_task_types: [...p.auto_route_task_types] })),
    memory_strategy: clampMemoryStrategy(view.memory_strategy ?? {}),
    network_proxy: normalizeNetworkProxy(view.network_proxy),
    web_search_enabled: view.web_search_enabled,
    tavily_api_key: '',
    jina_api_key: '',
    summarization_enabled: view.summarization_enabled,
    summarization_max_messages: view.summarization_max_messages,
    summarization_keep_recent: view.summarization_keep_recent,
    sandbox_enabled: view.sandbox_enabled,
    sandbox_timeout_secs: view.sandbox_timeout_secs,
    debug_trace_enabled: view.debug_trace_enabled,
    thinking: { ...DEFAULT_THINKING, ...view.thinking },
  };
}

/**
 * The `req` of `update_global_config`. `saved` is the form as last loaded or saved: a number
 * field left unreadable (an emptied input) sends that value again rather than a wrong one.
 */
export function buildConfigPayload(form: ConfigForm, saved: ConfigForm = form): UpdateGlobalConfigRequest {
  const preset = APPROVAL_PRESETS[form.approval_preset];
  const thinking: ThinkingConfig = {
    ...form.thinking,
    anthropic_budget_tokens: unsignedOr(form.thinking.anthropic_budget_tokens, saved.thinking.anthropic_budget_tokens),
  };
  return {
    approval_mode: preset.approval_mode,
    approval_timeout_secs: unsignedOr(form.approval_timeout_secs, saved.approval_timeout_secs),
    default_allowed_commands: normalizeAllowedCommands(form.allowed_commands_text),
    auto_allow_all_commands: preset.auto_allow_all_commands,
    log_level: form.log_level,
    max_steps: unsignedOr(form.max_steps, saved.max_steps),
    log_retention_days: unsignedOr(form.log_retention_days, saved.log_retention_days),
    max_context_tokens: unsignedOr(form.max_context_tokens, saved.max_context_tokens, U64_SAFE_MAX),
    max_output_tokens: unsignedOr(form.max_output_tokens, saved.max_output_tokens),
    custom_prompt_file: form.custom_prompt_file ?? '',
    max_concurrent_subagents: unsignedOr(form.max_concurrent_subagents, 0, U64_SAFE_MAX),
    persona_preset: form.persona_preset,
    persona_prompt: form.persona_prompt ?? '',
    pet_agents: normalizePetAgents(form.pet_agents),
    memory_strategy: clampMemoryStrategy(form.memory_strategy),
    network_proxy: normalizeNetworkProxy(form.network_proxy),
    web_search_enabled: form.web_search_enabled,
    tavily_api_key: form.tavily_api_key ?? '',
    jina_api_key: form.jina_api_key ?? '',
    summarization_enabled: form.summarization_enabled,
    summarization_max_messages: unsignedOr(form.summarization_max_messages, saved.summarization_max_messages, U64_SAFE_MAX),
    summarization_keep_recent: unsignedOr(form.summarization_keep_recent, saved.summarization_keep_recent, U64_SAFE_MAX),
    sandbox_enabled: form.sandbox_enabled,
    sandbox_timeout_secs: unsignedOr(form.sandbox_timeout_secs, saved.sandbox_timeout_secs, U64_SAFE_MAX),
    debug_trace_enabled: form.debug_trace_enabled,
    thinking,
  };
}

// ---------------------------------------------------------------- providers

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

export interface ProviderForm {
  name: string;
  api_key: string;
  protocol: string;
  base_url: string;
  models: string;
  headers: HeaderRow[];
}

export type ProviderFormField = 'name' | 'api_key' | 'base_url' | 'models';

export type Checked<T> = { ok: true; value: T } | { ok: false; error: string; field: ProviderFormField };

export function buildAddProviderRequest(form: ProviderForm): Checked<AddProviderRequest> {
  const name = form.name.trim();
  const apiKey = form.api_key.trim();
  const baseUrl = cleanBaseUrl(form.base_url);
  const missing: ProviderFormField | null = name === '' ? 'name' : apiKey === '' ? 'api_key' : baseUrl === '' ? 'base_url' : null;
  if (missing) return { ok: false, error: REQUIRED_FIELDS_TEXT, field: missing };
  const models = splitModelIds(form.models);
  if (models.length === 0) return { ok: false, error: NO_MODEL_TEXT, field: 'models' };
  const urlError = checkBaseUrl(baseUrl);
  if (urlError) return { ok: false, error: urlError, field: 'base_url' };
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
