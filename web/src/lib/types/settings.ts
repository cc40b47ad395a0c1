// Records of the settings, provider and model-routing commands, as the core names them.

/** Protocol words as stored; the provider list shows their display names instead. */
export type ProtocolWord = 'anthropic' | 'openai' | 'openai_response' | 'gemini';

export type TierRole = 'general' | 'fast' | 'pro';

export interface EndpointView {
  /** Display name: "Anthropic", "OpenAI", "OpenAI Response" or "Gemini". */
  protocol: string;
  base_url: string;
}

export interface ModelView {
  id: string;
  /** Lower-case capability words: `text`, `image`, `video`. */
  capabilities: string[];
}

/** One stored provider as `list_providers` shows it; the API key is never part of it. */
export interface ProviderSummary {
  id: string;
  name: string;
  protocols: string[];
  endpoints: EndpointView[];
  models: ModelView[];
  custom_headers: Record<string, string>;
}

export interface AddProviderRequest {
  name: string;
  api_key: string;
  protocol: ProtocolWord;
  base_url: string;
  models: string[];
  custom_headers?: Record<string, string>;
}

export interface EndpointItem {
  protocol: ProtocolWord;
  base_url: string;
}

export interface UpdateProviderBasicRequest {
  provider_id: string;
  name: string;
  endpoints: EndpointItem[];
  /** Left out to keep the stored key. */
  api_key?: string;
}

export interface UpdateProviderHeadersRequest {
  provider_id: string;
  headers: Record<string, string>;
}

/** A model of a stored provider, reached over one of its protocols. */
export interface ModelChoice {
  provider_id: string;
  protocol: string;
  model_id: string;
}

export type RoleBindingView = ModelChoice & { is_configured: boolean };

export type ActiveConfigView = Record<TierRole, RoleBindingView>;

/** The model id under which the tier view shows the built-in free route serving `general`. */
export const FREE_MODEL_ID = 'zelvik-free';

export type SwitchRoleRequest = { role: TierRole } & ModelChoice;

export type ProxyScope = 'llm_chat' | 'provider_test' | 'tts' | 'asr' | 'remote_relay';

export interface CheckProxyConnectivityRequest {
  scope?: ProxyScope;
  target_url?: string;
  timeout_secs?: number;
}

export interface ProxyCheckResult {
  success: boolean;
  scope: string;
  target_url: string;
  status_code: number | null;
  latency_ms: number | null;
  used_fallback_target: boolean;
  message: string;
  error_detail: string | null;
}

export interface ThinkingConfig {
  enabled: boolean;
  openai_effort: string;
  anthropic_mode: string;
  anthropic_effort: string;
  anthropic_budget_tokens: number;
  gemini_level: string;
}

export interface NetworkProxyConfig {
  enabled: boolean;
  proxy_url: string;
  no_proxy: string;
  use_for_llm_chat: boolean;
  use_for_provider_test: boolean;
  use_for_tts: boolean;
  use_for_asr: boolean;
  use_for_remote_relay: boolean;
}

export interface MemoryStrategyConfig {
  relevance_threshold: number;
  max_prompt_entries: number;
  max_prompt_chars: number;
  procedural_quota: number;
  semantic_quota: number;
  episodic_quota: number;
  iteration_similarity_threshold: number;
  iteration_conflict_overlap_threshold: number;
  auto_extract_enabled: boolean;
  hotness_decay_days: number;
  cold_archive_enabled: boolean;
  cold_archive_min_age_days: number;
  cold_archive_hotness_threshold: number;
  max_entry_content_chars: number;
}

export interface PetAgentItem {
  id: string;
  name: string;
  description: string;
  system_prompt: string;
  enabled: boolean;
  auto_route_enabled: boolean;
  auto_route_task_types: string[];
  model_provider_id: string;
  model_protocol: string;
  model_id: string;
}

/** `get_global_config`: the `general` and `agent` settings in one object. */
export interface GlobalConfigView {
  approval_mode: string;
  approval_timeout_secs: number;
  default_allowed_commands: string[];
  auto_allow_all_commands: boolean;
  log_level: string;
  max_steps: number;
  log_retention_days: number;
  max_context_tokens: number;
  max_output_tokens: number;
  custom_prompt_file: string | null;
  max_concurrent_subagents: number | null;
  persona_preset: string;
  persona_prompt: string | null;
  pet_agents: PetAgentItem[];
  memory_strategy: MemoryStrategyConfig;
  network_proxy: NetworkProxyConfig;
  web_search_enabled: boolean;
  /** Masked (or empty) in the view: the page never shows a stored key. */
  tavily_api_key: string;
  jina_api_key: string;
  /** Set flags, when the core reports the keys that way instead of a mask. */
  tavily_api_key_set?: boolean;
  jina_api_key_set?: boolean;
  summarization_enabled: boolean;
  summarization_max_messages: number;
  summarization_keep_recent: number;
  sandbox_enabled: boolean;
  sandbox_timeout_secs: number;
  python_package_index_url: string;
  /** Variables of the program's environment an unasked command also gets (names only). */
  sandbox_allowed_env_vars: string[];
  debug_trace_enabled: boolean;
  thinking: ThinkingConfig;
}

/** `update_global_config`'s `req` as the page sends it: always the whole, normalised form. The
 * key fields hold a newly typed key; empty (or the mask) keeps the stored one. */
export type UpdateGlobalConfigRequest = Omit<
  GlobalConfigView,
  'custom_prompt_file' | 'max_concurrent_subagents' | 'persona_prompt' | 'tavily_api_key_set' | 'jina_api_key_set'
> & {
  custom_prompt_file: string;
  max_concurrent_subagents: number;
  persona_prompt: string;
  /** Removes the stored key; only sent by the key's clear button. */
  clear_tavily_api_key?: boolean;
  clear_jina_api_key?: boolean;
};
