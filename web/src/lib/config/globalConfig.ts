// The global configuration as the screens edit it, and the whole normalised payload that
// `update_global_config` receives.

import type { GlobalConfigView, ThinkingConfig, UpdateGlobalConfigRequest } from '../types/settings';
import { APPROVAL_PRESETS, approvalPresetOf, normalizeAllowedCommands, type ApprovalPreset } from './approval';
import { clampMemoryStrategy } from './memory';
import { normalizeNetworkProxy } from './network';
import { normalizePetAgents } from './petAgents';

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
  | 'approval_mode'
  | 'default_allowed_commands'
  | 'auto_allow_all_commands'
  | 'clear_tavily_api_key'
  | 'clear_jina_api_key'
  | 'sandbox_allowed_env_vars'
> & {
  approval_preset: ApprovalPreset;
  allowed_commands_text: string;
  /** The sandbox's extra variable names, one a line. */
  sandbox_env_text: string;
};

/** Variable names from the text: split on white space and commas, only valid names, each once. */
export function normalizeEnvNames(text: string): string[] {
  const out: string[] = [];
  for (const name of text.split(/[\s,]+/)) {
    if (/^[A-Za-z_][A-Za-z0-9_]{0,127}$/.test(name) && !out.includes(name) && out.length < 100) out.push(name);
  }
  return out;
}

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
    python_package_index_url: view.python_package_index_url ?? '',
    sandbox_env_text: (view.sandbox_allowed_env_vars ?? []).join('\n'),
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
    python_package_index_url: form.python_package_index_url.trim(),
    sandbox_allowed_env_vars: normalizeEnvNames(form.sandbox_env_text),
    debug_trace_enabled: form.debug_trace_enabled,
    thinking,
  };
}
