#include "settings/commands.hpp"

#include <fmt/format.h>

#include <chrono>
#include <mutex>

#include "core/fs.hpp"
#include "core/log.hpp"
#include "core/paths.hpp"
#include "core/strings.hpp"
#include "settings/free_service.hpp"
#include "core/toml.hpp"
#include "net/url.hpp"
#include "settings/config.hpp"
#include "settings/credentials.hpp"
#include "settings/persona.hpp"
#include "settings/pet_agents.hpp"
#include "settings/providers.hpp"
#include "settings/proxy.hpp"

namespace settings {

namespace {
constexpr const char* kTarget = "zelvik_work_lib::settings";
}

// ---- request and reply records ---------------------------------------------------------------

struct UpdateMemoryStrategyConfigRequest {
  std::optional<double> relevance_threshold;
  std::optional<std::uint32_t> max_prompt_entries;
  std::optional<std::uint32_t> max_prompt_chars;
  std::optional<std::uint32_t> procedural_quota;
  std::optional<std::uint32_t> semantic_quota;
  std::optional<std::uint32_t> episodic_quota;
  std::optional<double> iteration_similarity_threshold;
  std::optional<double> iteration_conflict_overlap_threshold;
  std::optional<bool> auto_extract_enabled;
  std::optional<double> hotness_decay_days;
  std::optional<bool> cold_archive_enabled;
  std::optional<std::uint32_t> cold_archive_min_age_days;
  std::optional<double> cold_archive_hotness_threshold;
  std::optional<std::uint32_t> max_entry_content_chars;
  static const core::RecordDesc& record();
};
ZV_RECORD(UpdateMemoryStrategyConfigRequest,
          opt("relevance_threshold", &Self::relevance_threshold),
          opt("max_prompt_entries", &Self::max_prompt_entries),
          opt("max_prompt_chars", &Self::max_prompt_chars),
          opt("procedural_quota", &Self::procedural_quota),
          opt("semantic_quota", &Self::semantic_quota),
          opt("episodic_quota", &Self::episodic_quota),
          opt("iteration_similarity_threshold", &Self::iteration_similarity_threshold),
          opt("iteration_conflict_overlap_threshold", &Self::iteration_conflict_overlap_threshold),
          opt("auto_extract_enabled", &Self::auto_extract_enabled),
          opt("hotness_decay_days", &Self::hotness_decay_days),
          opt("cold_archive_enabled", &Self::cold_archive_enabled),
          opt("cold_archive_min_age_days", &Self::cold_archive_min_age_days),
          opt("cold_archive_hotness_threshold", &Self::cold_archive_hotness_threshold),
          opt("max_entry_content_chars", &Self::max_entry_content_chars))

struct UpdateNetworkProxyConfigRequest {
  std::optional<bool> enabled;
  std::optional<std::string> proxy_url;
  std::optional<std::string> no_proxy;
  std::optional<bool> use_for_llm_chat;
  std::optional<bool> use_for_provider_test;
  std::optional<bool> use_for_tts;
  std::optional<bool> use_for_asr;
  std::optional<bool> use_for_remote_relay;
  static const core::RecordDesc& record();
};
ZV_RECORD(UpdateNetworkProxyConfigRequest,
          opt("enabled", &Self::enabled),
          opt("proxy_url", &Self::proxy_url),
          opt("no_proxy", &Self::no_proxy),
          opt("use_for_llm_chat", &Self::use_for_llm_chat),
          opt("use_for_provider_test", &Self::use_for_provider_test),
          opt("use_for_tts", &Self::use_for_tts),
          opt("use_for_asr", &Self::use_for_asr),
          opt("use_for_remote_relay", &Self::use_for_remote_relay))

struct UpdateThinkingConfigRequest {
  std::optional<bool> enabled;
  std::optional<std::string> openai_effort;
  std::optional<std::string> anthropic_mode;
  std::optional<std::string> anthropic_effort;
  std::optional<std::uint32_t> anthropic_budget_tokens;
  std::optional<std::string> gemini_level;
  static const core::RecordDesc& record();
};
ZV_RECORD(UpdateThinkingConfigRequest,
          opt("enabled", &Self::enabled),
          opt("openai_effort", &Self::openai_effort),
          opt("anthropic_mode", &Self::anthropic_mode),
          opt("anthropic_effort", &Self::anthropic_effort),
          opt("anthropic_budget_tokens", &Self::anthropic_budget_tokens),
          opt("gemini_level", &Self::gemini_level))

struct UpdateGlobalConfigRequest {
  std::optional<std::string> approval_mode;
  std::optional<std::uint32_t> approval_timeout_secs;
  std::optional<std::vector<std::string>> default_allowed_commands;
  std::optional<bool> auto_allow_all_commands;
  std::optional<std::string> log_level;
  std::optional<std::uint32_t> max_steps;
  std::optional<std::uint32_t> log_retention_days;
  std::optional<std::uint64_t> max_context_tokens;
  std::optional<std::uint32_t> max_output_tokens;
  std::optional<std::string> custom_prompt_file;
  std::optional<std::uint64_t> max_concurrent_subagents;
  std::optional<std::string> persona_preset;
  std::optional<std::string> persona_prompt;
  std::optional<std::vector<PetAgentItem>> pet_agents;
  std::optional<UpdateMemoryStrategyConfigRequest> memory_strategy;
  std::optional<UpdateNetworkProxyConfigRequest> network_proxy;
  std::optional<bool> web_search_enabled;
  std::optional<std::string> tavily_api_key;
  std::optional<std::string> jina_api_key;
  std::optional<bool> summarization_enabled;
  std::optional<std::uint64_t> summarization_max_messages;
  std::optional<std::uint64_t> summarization_keep_recent;
  std::optional<bool> sandbox_enabled;
  std::optional<std::uint64_t> sandbox_timeout_secs;
  std::optional<bool> debug_trace_enabled;
  std::optional<UpdateThinkingConfigRequest> thinking;
  // A masked or empty key keeps the stored one, so clearing is asked for by these flags.
  std::optional<bool> clear_tavily_api_key;
  std::optional<bool> clear_jina_api_key;
  static const core::RecordDesc& record();
};
ZV_RECORD(UpdateGlobalConfigRequest,
          opt("approval_mode", &Self::approval_mode),
          opt("approval_timeout_secs", &Self::approval_timeout_secs),
          opt("default_allowed_commands", &Self::default_allowed_commands),
          opt("auto_allow_all_commands", &Self::auto_allow_all_commands),
          opt("log_level", &Self::log_level),
          opt("max_steps", &Self::max_steps),
          opt("log_retention_days", &Self::log_retention_days),
          opt("max_context_tokens", &Self::max_context_tokens),
          opt("max_output_tokens", &Self::max_output_tokens),
          opt("custom_prompt_file", &Self::custom_prompt_file),
          opt("max_concurrent_subagents", &Self::max_concurrent_subagents),
          opt("persona_preset", &Self::persona_preset),
          opt("persona_prompt", &Self::persona_prompt),
          opt("pet_agents", &Self::pet_agents),
          opt("memory_strategy", &Self::memory_strategy),
          opt("network_proxy", &Self::network_proxy),
          opt("web_search_enabled", &Self::web_search_enabled),
          opt("tavily_api_key", &Self::tavily_api_key),
          opt("jina_api_key", &Self::jina_api_key),
          opt("summarization_enabled", &Self::summarization_enabled),
          opt("summarization_max_messages", &Self::summarization_max_messages),
          opt("summarization_keep_recent", &Self::summarization_keep_recent),
          opt("sandbox_enabled", &Self::sandbox_enabled),
          opt("sandbox_timeout_secs", &Self::sandbox_timeout_secs),
          opt("debug_trace_enabled", &Self::debug_trace_enabled),
          opt("thinking", &Self::thinking),
          opt("clear_tavily_api_key", &Self::clear_tavily_api_key),
          opt("clear_jina_api_key", &Self::clear_jina_api_key))

struct AddProviderRequest {
  std::string name;
  std::string api_key;
  std::string protocol;
  std::string base_url;
  std::vector<std::string> models;
  std::map<std::string, std::string> custom_headers;
  static const core::RecordDesc& record();
};
ZV_RECORD(AddProviderRequest,
          req("name", &Self::name),
          req("api_key", &Self::api_key),
          req("protocol", &Self::protocol),
          req("base_url", &Self::base_url),
          opt("models", &Self::models),
          opt("custom_headers", &Self::custom_headers))

struct UpdateProviderBasicRequest {
  std::string provider_id;
  std::string name;
  std::vector<EndpointItem> endpoints;
  std::optional<std::string> api_key;
  static const core::RecordDesc& record();
};
ZV_RECORD(UpdateProviderBasicRequest,
          req("provider_id", &Self::provider_id),
          req("name", &Self::name),
          req("endpoints", &Self::endpoints),
          opt("api_key", &Self::api_key))

struct UpdateProviderHeadersRequest {
  std::string provider_id;
  std::map<std::string, std::string> headers;
  static const core::RecordDesc& record();
};
ZV_RECORD(UpdateProviderHeadersRequest, req("provider_id", &Self::provider_id), req("headers", &Self::headers))

struct SwitchRoleRequest {
  std::string role;
  std::string provider_id;
  std::string protocol;
  std::string model_id;
  static const core::RecordDesc& record();
};
ZV_RECORD(SwitchRoleRequest,
          req("role", &Self::role),
          req("provider_id", &Self::provider_id),
          req("protocol", &Self::protocol),
          req("model_id", &Self::model_id))

struct CheckProxyConnectivityRequest {
  std::optional<std::string> scope;
  std::optional<std::string> target_url;
  std::optional<std::uint64_t> timeout_secs;
  static const core::RecordDesc& record();
};
ZV_RECORD(CheckProxyConnectivityRequest,
          opt("scope", &Self::scope),
          opt("target_url", &Self::target_url),
          opt("timeout_secs", &Self::timeout_secs))

struct ProxyCheckResult {
  bool success = false;
  std::string scope;
  std::string target_url;
  std::optional<std::uint16_t> status_code;
  std::optional<std::uint64_t> latency_ms;
  bool used_fallback_target = false;
  std::string message;
  std::optional<std::string> error_detail;
  static const core::RecordDesc& record();
};
ZV_RECORD(ProxyCheckResult,
          req("success", &Self::success),
          req("scope", &Self::scope),
          req("target_url", &Self::target_url),
          opt("status_code", &Self::status_code),
          opt("latency_ms", &Self::latency_ms),
          req("used_fallback_target", &Self::used_fallback_target),
          req("message", &Self::message),
          opt("error_detail", &Self::error_detail))

// ---- the speech stores' endpoints (their owner's full stores read the same files) ------------

struct TtsProviderTarget {
  std::string id;
  std::string endpoint;
  static const core::RecordDesc& record();
};
ZV_RECORD(TtsProviderTarget, opt("id", &Self::id), opt("endpoint", &Self::endpoint))
struct TtsTargets {
  std::string active_provider_id;
  std::vector<TtsProviderTarget> providers;
  static const core::RecordDesc& record();
};
ZV_RECORD(TtsTargets, opt("active_provider_id", &Self::active_provider_id), opt("providers", &Self::providers))
struct AsrProviderTarget {
  std::string id;
  std::map<std::string, std::string> endpoints;
  static const core::RecordDesc& record();
};
ZV_RECORD(AsrProviderTarget, opt("id", &Self::id), opt("endpoints", &Self::endpoints))
struct AsrTargets {
  std::string active_provider_id;
  std::vector<AsrProviderTarget> providers;
  static const core::RecordDesc& record();
};
ZV_RECORD(AsrTargets, opt("active_provider_id", &Self::active_provider_id), opt("providers", &Self::providers))

namespace {

template <class T>
std::optional<T> read_targets(const char* file) {
  auto bytes = core::read_store_file(core::settings_dir() / file);
  if (!bytes || !*bytes) return std::nullopt;
  auto doc = core::parse_toml(**bytes);
  if (!doc) return std::nullopt;
  auto rec = core::from_json<T>(*doc);
  if (!rec) return std::nullopt;
  return std::move(*rec);
}

template <class P>
const P* active_or_first(const std::vector<P>& list, const std::string& active) {
  if (list.empty()) return nullptr;
  for (const auto& p : list)
    if (p.id == active) return &p;
  return &list.front();
}

// ---- helpers ---------------------------------------------------------------------------------


std::optional<std::string> trim_optional_text_512(std::string_view text) {
  std::string_view t = core::trim(text);
  std::size_t chars = 0;
  for (unsigned char c : t) chars += (c & 0xC0) != 0x80;
  if (t.empty() || chars > 512) return std::nullopt;
  return std::string(t);
}

std::pair<std::string, bool> normalize_approval_mode(std::string_view mode, bool auto_all_flag) {
  if (core::ascii_lower(core::trim(mode)) == "auto_all") return {"auto_all", true};
  return {"auto_read", auto_all_flag};
}

std::unexpected<core::Error> wrapped(std::string_view templ, const core::Error& e) {
  return core::fail(fmt::vformat(templ, fmt::make_format_args(e.message)));
}

bool is_kept_secret(const std::string& sent) { return sent.empty() || sent == kSecretMask; }

// ---- settings view ---------------------------------------------------------------------------

core::Json global_config_view(const ZelvikConfig& cfg) {
  const GeneralConfig& g = cfg.general;
  const AgentSection& a = cfg.agent;
  const std::uint32_t timeout = g.approval_timeout_secs == 0 ? 60 : std::clamp<std::uint32_t>(g.approval_timeout_secs, 5, 300);
  auto opt_text = [](const std::optional<std::string>& s) { return s ? core::Json(*s) : core::Json(); };
  auto mask = [](const std::string& plain, const std::string& sealed) {
    return core::Json(plain.empty() && sealed.empty() ? "" : kSecretMask);
  };
  core::JsonArray pets;
  for (const auto& p : normalize_pet_agents(a.pet_agents)) pets.push_back(core::to_json(p));
  return core::Json(core::JsonObject{
      {"approval_mode", g.approval_mode},
      {"approval_timeout_secs", timeout},
      {"default_allowed_commands", core::to_json(normalize_command_list(g.default_allowed_commands))},
      {"auto_allow_all_commands", g.auto_allow_all_commands},
      {"log_level", g.log_level},
      {"max_steps", g.max_steps},
      {"log_retention_days", g.log_retention_days},
      {"max_context_tokens", static_cast<unsigned long long>(g.max_context_tokens)},
      {"max_output_tokens", g.max_output_tokens},
      {"custom_prompt_file", opt_text(a.custom_prompt_file)},
      {"max_concurrent_subagents", a.max_concurrent_subagents
                                       ? core::Json(static_cast<unsigned long long>(*a.max_concurrent_subagents))
                                       : core::Json()},
      {"persona_preset", canonical_persona_preset_key(a.persona_preset)},
      {"persona_prompt", opt_text(a.persona_prompt)},
      {"pet_agents", core::Json(std::move(pets))},
      {"memory_strategy", core::to_json(normalize_memory_strategy(g.memory_strategy))},
      {"network_proxy", core::to_json(g.network_proxy)},
      {"web_search_enabled", g.web_search_enabled},
      {"tavily_api_key", mask(g.tavily_api_key, cfg.sealed_tavily_api_key)},
      {"jina_api_key", mask(g.jina_api_key, cfg.sealed_jina_api_key)},
      {"summarization_enabled", g.summarization_enabled},
      {"summarization_max_messages", static_cast<unsigned long long>(g.summarization_max_messages)},
      {"summarization_keep_recent", static_cast<unsigned long long>(g.summarization_keep_recent)},
      {"sandbox_enabled", g.sandbox_enabled},
      {"sandbox_timeout_secs", static_cast<unsigned long long>(g.sandbox_timeout_secs)},
      {"debug_trace_enabled", g.debug_trace_enabled},
      {"thinking", core::to_json(g.thinking)},
  });
}

// ---- settings update -------------------------------------------------------------------------

void take_word(std::string& target, const std::optional<std::string>& sent, std::initializer_list<std::string_view> words) {
  if (!sent) return;
  const std::string w = core::ascii_lower(core::trim(*sent));
  for (auto ok : words)
    if (w == ok) target = w;
}

void merge(ZelvikConfig& cfg, UpdateGlobalConfigRequest& r) {
  GeneralConfig& g = cfg.general;
  AgentSection& a = cfg.agent;
  if (r.approval_mode) g.approval_mode = *r.approval_mode;
  if (r.approval_timeout_secs) {
    const std::uint32_t v = *r.approval_timeout_secs;
    g.approval_timeout_secs = v == 0 ? 60 : std::clamp<std::uint32_t>(v, 5, 300);
  }
  if (r.default_allowed_commands) g.default_allowed_commands = normalize_command_list(*r.default_allowed_commands);
  if (r.auto_allow_all_commands) g.auto_allow_all_commands = *r.auto_allow_all_commands;
  if (r.log_level) g.log_level = *r.log_level;
  if (r.max_steps) g.max_steps = *r.max_steps == 0 ? 1 : *r.max_steps;
  if (r.log_retention_days) g.log_retention_days = *r.log_retention_days;
  if (r.max_context_tokens) g.max_context_tokens = *r.max_context_tokens;
  if (r.max_output_tokens) g.max_output_tokens = *r.max_output_tokens;
  if (r.custom_prompt_file) {
    if (core::is_blank(*r.custom_prompt_file)) a.custom_prompt_file.reset();
    else a.custom_prompt_file = *r.custom_prompt_file;
  }
  if (r.max_concurrent_subagents) {
    if (*r.max_concurrent_subagents == 0) a.max_concurrent_subagents.reset();
    else a.max_concurrent_subagents = *r.max_concurrent_subagents;
  }
  if (r.persona_preset) a.persona_preset = canonical_persona_preset_key(*r.persona_preset);
  if (r.persona_prompt) {
    std::string t(core::trim(*r.persona_prompt));
    if (t.empty()) a.persona_prompt.reset();
    else a.persona_prompt = std::move(t);
  }
  if (r.pet_agents) a.pet_agents = normalize_pet_agents_for_save(std::move(*r.pet_agents));
  if (r.memory_strategy) {
    auto& m = g.memory_strategy;
    const auto& u = *r.memory_strategy;
    if (u.relevance_threshold) m.relevance_threshold = *u.relevance_threshold;
    if (u.max_prompt_entries) m.max_prompt_entries = *u.max_prompt_entries;
    if (u.max_prompt_chars) m.max_prompt_chars = *u.max_prompt_chars;
    if (u.procedural_quota) m.procedural_quota = *u.procedural_quota;
    if (u.semantic_quota) m.semantic_quota = *u.semantic_quota;
    if (u.episodic_quota) m.episodic_quota = *u.episodic_quota;
    if (u.iteration_similarity_threshold) m.iteration_similarity_threshold = *u.iteration_similarity_threshold;
    if (u.iteration_conflict_overlap_threshold) m.iteration_conflict_overlap_threshold = *u.iteration_conflict_overlap_threshold;
    if (u.auto_extract_enabled) m.auto_extract_enabled = *u.auto_extract_enabled;
    if (u.hotness_decay_days) m.hotness_decay_days = *u.hotness_decay_days;
    if (u.cold_archive_enabled) m.cold_archive_enabled = *u.cold_archive_enabled;
    if (u.cold_archive_min_age_days) m.cold_archive_min_age_days = *u.cold_archive_min_age_days;
    if (u.cold_archive_hotness_threshold) m.cold_archive_hotness_threshold = *u.cold_archive_hotness_threshold;
    if (u.max_entry_content_chars) m.max_entry_content_chars = *u.max_entry_content_chars;
  }
  g.memory_strategy = normalize_memory_strategy(g.memory_strategy);
  if (r.network_proxy) {
    auto& p = g.network_proxy;
    const auto& u = *r.network_proxy;
    if (u.enabled) p.enabled = *u.enabled;
    if (u.proxy_url) p.proxy_url = std::string(core::trim(*u.proxy_url));
    if (u.no_proxy) p.no_proxy = std::string(core::trim(*u.no_proxy));
    if (u.use_for_llm_chat) p.use_for_llm_chat = *u.use_for_llm_chat;
    if (u.use_for_provider_test) p.use_for_provider_test = *u.use_for_provider_test;
    if (u.use_for_tts) p.use_for_tts = *u.use_for_tts;
    if (u.use_for_asr) p.use_for_asr = *u.use_for_asr;
    if (u.use_for_remote_relay) p.use_for_remote_relay = *u.use_for_remote_relay;
  }
  if (r.web_search_enabled) g.web_search_enabled = *r.web_search_enabled;
  if (r.tavily_api_key && !is_kept_secret(*r.tavily_api_key)) {
    g.tavily_api_key = *r.tavily_api_key;
    cfg.sealed_tavily_api_key.clear();
  }
  if (r.clear_tavily_api_key.value_or(false)) {
    g.tavily_api_key.clear();
    cfg.sealed_tavily_api_key.clear();
  }
  if (r.jina_api_key && !is_kept_secret(*r.jina_api_key)) {
    g.jina_api_key = *r.jina_api_key;
    cfg.sealed_jina_api_key.clear();
  }
  if (r.clear_jina_api_key.value_or(false)) {
    g.jina_api_key.clear();
    cfg.sealed_jina_api_key.clear();
  }
  if (r.summarization_enabled) g.summarization_enabled = *r.summarization_enabled;
  if (r.summarization_max_messages) g.summarization_max_messages = *r.summarization_max_messages;
  if (r.summarization_keep_recent) g.summarization_keep_recent = *r.summarization_keep_recent;
  if (r.sandbox_enabled) g.sandbox_enabled = *r.sandbox_enabled;
  if (r.sandbox_timeout_secs) g.sandbox_timeout_secs = *r.sandbox_timeout_secs;
  if (r.debug_trace_enabled) g.debug_trace_enabled = *r.debug_trace_enabled;
  if (r.thinking) {
    auto& t = g.thinking;
    const auto& u = *r.thinking;
    if (u.enabled) t.enabled = *u.enabled;
    if (u.anthropic_budget_tokens) t.anthropic_budget_tokens = *u.anthropic_budget_tokens;
    take_word(t.openai_effort, u.openai_effort, {"none", "low", "medium", "high", "xhigh"});
    take_word(t.anthropic_mode, u.anthropic_mode, {"disabled", "adaptive"});
    take_word(t.anthropic_effort, u.anthropic_effort, {"low", "medium", "high", "max"});
    take_word(t.gemini_level, u.gemini_level, {"none", "low", "medium", "high"});
  }
  auto [mode, flag] = normalize_approval_mode(g.approval_mode, g.auto_allow_all_commands);
  g.approval_mode = mode;
  g.auto_allow_all_commands = flag;
}

std::mutex& config_update_mutex() {
  static std::mutex m;
  return m;
}

core::Status update_global_config(UpdateGlobalConfigRequest req) {
  std::lock_guard lock(config_update_mutex());
  LoadedConfig loaded = load_global_config_checked();
  if (loaded.state == ConfigFileState::Unreadable) {
    // Its content is unknown: writing over it could destroy the user's settings.
    return core::fail(fmt::format("保存配置失败: {}", loaded.error));
  }
  ZelvikConfig cfg = std::move(loaded.config);
  merge(cfg, req);
  if (cfg.general.network_proxy.enabled) {
    if (auto p = validate_proxy_url(cfg.general.network_proxy); !p) return std::unexpected(p.error());
  }
  auto text = serialize_config_toml(cfg);
  if (!text) return core::fail(fmt::format("保存配置失败: {}", text.error().message));
  const auto path = global_config_path();
  if (loaded.state == ConfigFileState::Broken && file_modified_time(path)) {
    auto moved = core::move_aside_broken(path);
    if (!moved) return core::fail(fmt::format("保存配置失败: {}", moved.error().message));
    core::log::warn(kTarget, "已备份损坏的配置文件", {{"path", core::path_display_string(*moved)}});
  }
  if (auto st = core::write_file_atomically(path, *text); !st) {
    return core::fail(fmt::format("保存配置失败: {}", st.error().message));
  }
  replace_cached_global_config(cfg, file_modified_time(path));
  return core::ok();
}

// ---- provider commands -----------------------------------------------------------------------

std::vector<std::string> collect_trimmed_texts(const std::vector<std::string>& texts) {
  std::vector<std::string> out;
  for (const auto& t : texts) {
    std::string s(core::trim(t));
    if (s.empty()) continue;
    bool seen = false;
    for (const auto& o : out) seen = seen || o == s;
    if (!seen) out.push_back(std::move(s));
  }
  return out;
}

std::vector<ModelEntry> model_entries_from_ids(const std::vector<std::string>& ids) {
  std::vector<ModelEntry> out;
  for (const auto& id : ids) out.push_back(ModelEntry{id, {ModelModality::text}});
  return out;
}

core::Json provider_list_item(const ProviderConfig& p) {
  core::JsonArray protocols, endpoints, models;
  for (const auto& e : p.endpoints) {
    protocols.emplace_back(protocol_display(e.protocol));
    endpoints.push_back(core::Json::object({{"protocol", protocol_display(e.protocol)}, {"base_url", e.base_url}}));
  }
  for (const auto& m : p.models) {
    core::JsonArray caps;
    for (auto c : m.capabilities) caps.emplace_back(modality_word(c));
    models.push_back(core::Json::object({{"id", m.id}, {"capabilities", core::Json(std::move(caps))}}));
  }
  return core::Json::object({{"id", p.id},
                             {"name", p.name},
                             {"protocols", core::Json(std::move(protocols))},
                             {"endpoints", core::Json(std::move(endpoints))},
                             {"models", core::Json(std::move(models))},
                             {"custom_headers", core::to_json(p.custom_headers)}});
}

ProviderConfig* find_provider(std::vector<ProviderConfig>& list, std::string_view id) {
  for (auto& p : list)
    if (p.id == id) return &p;
  return nullptr;
}

// Unicode lower case, then every space (U+0020) an underscore; nothing else changes.
std::string derive_provider_id(std::string_view trimmed_name) {
  std::string lowered = core::unicode_lower(trimmed_name);
  for (char& c : lowered)
    if (c == ' ') c = '_';
  return lowered;
}

core::Result<std::string> add_provider(AddProviderRequest r) {
  const std::string name(core::trim(r.name));
  if (name.empty()) return core::fail("供应商名称不能为空");
  const std::string key(core::trim(r.api_key));
  if (key.empty()) return core::fail("API Key 不能为空");
  const std::string base_url = clean_base_url(r.base_url);
  if (auto st = validate_base_url(base_url); !st) return std::unexpected(st.error());
  const auto ids = collect_trimmed_texts(r.models);
  if (ids.empty()) return core::fail("请至少填写一个模型 ID");
  auto protocol = parse_protocol_word(r.protocol);
  if (!protocol) return std::unexpected(protocol.error());
  std::lock_guard lock(provider_stores_mutex());
  auto store = load_provider_store();
  if (!store) return wrapped("添加供应商失败: {}", store.error());
  const std::string id = derive_provider_id(name);
  if (find_provider(*store, id)) return core::fail(fmt::format("添加供应商失败: 供应商已存在: {}", id));
  auto sealed = encrypt_secret_v2(key);
  if (!sealed) return wrapped("添加供应商失败: {}", sealed.error());
  store->push_back(ProviderConfig{id, name, std::move(*sealed), {ProtocolEndpoint{*protocol, base_url}},
                                  model_entries_from_ids(ids), std::move(r.custom_headers)});
  if (auto st = save_provider_store(*store); !st) return wrapped("添加供应商失败: {}", st.error());
  return id;
}

core::Status update_provider_basic(UpdateProviderBasicRequest r) {
  const std::string name(core::trim(r.name));
  if (name.empty()) return core::fail("供应商名称不能为空");
  if (r.endpoints.empty()) return core::fail("供应商至少需要一个端点");
  std::vector<ProtocolEndpoint> endpoints;
  for (const auto& e : r.endpoints) {
    const std::string url = clean_base_url(e.base_url);
    if (auto st = validate_base_url(url); !st) return st;
    auto k = parse_protocol_word(e.protocol);
    if (!k) return std::unexpected(k.error());
    endpoints.push_back(ProtocolEndpoint{*k, url});
  }
  std::optional<std::string> key;
  if (r.api_key) key = std::string(core::trim(*r.api_key));
  std::lock_guard lock(provider_stores_mutex());
  auto store = load_provider_store();
  if (!store) return wrapped("更新供应商失败: {}", store.error());
  ProviderConfig* p = find_provider(*store, r.provider_id);
  if (!p) return core::fail(fmt::format("更新供应商失败: 供应商未找到: {}", r.provider_id));
  p->name = name;
  p->endpoints = std::move(endpoints);
  if (key && !key->empty()) {
    auto sealed = encrypt_secret_v2(*key);
    if (!sealed) return wrapped("更新供应商失败: {}", sealed.error());
    p->encrypted_key = std::move(*sealed);
  }
  if (auto st = save_provider_store(*store); !st) return wrapped("更新供应商失败: {}", st.error());
  return core::ok();
}

core::Status update_provider_headers(UpdateProviderHeadersRequest r) {
  std::lock_guard lock(provider_stores_mutex());
  auto store = load_provider_store();
  if (!store) return wrapped("更新 Headers 失败: {}", store.error());
  ProviderConfig* p = find_provider(*store, r.provider_id);
  if (!p) return core::fail(fmt::format("更新 Headers 失败: 供应商未找到: {}", r.provider_id));
  p->custom_headers = std::move(r.headers);
  if (auto st = save_provider_store(*store); !st) return wrapped("更新 Headers 失败: {}", st.error());
  return core::ok();
}

core::Status delete_provider(const std::string& provider_id) {
  std::lock_guard lock(provider_stores_mutex());
  auto store = load_provider_store();
  if (!store) return wrapped("删除供应商失败: {}", store.error());
  std::erase_if(*store, [&](const ProviderConfig& p) { return p.id == provider_id; });
  auto active = load_active_config();
  if (!active) return wrapped("删除供应商失败: {}", active.error());
  bool cleared = false;
  for (auto* b : {&active->general, &active->fast, &active->pro}) cleared |= clear_role_binding_for_provider(*b, provider_id);
  if (cleared) {
    if (auto st = save_active_config(*active); !st) return wrapped("删除供应商失败: {}", st.error());
  }
  if (auto st = save_provider_store(*store); !st) return wrapped("删除供应商失败: {}", st.error());
  return core::ok();
}

core::Status add_model(const std::string& provider_id, const std::string& model_id) {
  const std::string id(core::trim(model_id));
  if (id.empty()) return core::fail("模型 ID 不能为空");
  std::lock_guard lock(provider_stores_mutex());
  auto store = load_provider_store();
  if (!store) return wrapped("添加模型失败: {}", store.error());
  ProviderConfig* p = find_provider(*store, provider_id);
  if (!p) return core::fail(fmt::format("添加模型失败: 供应商未找到: {}", provider_id));
  for (const auto& m : p->models)
    if (m.id == id) return core::fail(fmt::format("添加模型失败: 模型已存在: {}", id));
  p->models.push_back(ModelEntry{id, {ModelModality::text}});
  if (auto st = save_provider_store(*store); !st) return wrapped("添加模型失败: {}", st.error());
  return core::ok();
}

core::Status update_model_capabilities(const std::string& provider_id, const std::string& model_id,
                                       const std::vector<std::string>& words) {
  std::vector<ModelModality> caps;
  for (const auto& w : words)
    if (auto m = parse_model_modality(w)) caps.push_back(*m);
  if (caps.empty()) return core::fail("至少需要一个能力标签");
  std::lock_guard lock(provider_stores_mutex());
  auto store = load_provider_store();
  if (!store) return wrapped("更新模型能力失败: {}", store.error());
  ProviderConfig* p = find_provider(*store, provider_id);
  if (!p) return core::fail(fmt::format("更新模型能力失败: 供应商未找到: {}", provider_id));
  ModelEntry* model = nullptr;
  for (auto& m : p->models)
    if (!model && m.id == model_id) model = &m;
  if (!model) return core::fail(fmt::format("更新模型能力失败: 模型未找到: {}", model_id));
  model->capabilities = std::move(caps);
  if (auto st = save_provider_store(*store); !st) return wrapped("更新模型能力失败: {}", st.error());
  return core::ok();
}

core::Status delete_model(const std::string& provider_id, const std::string& model_id) {
  std::lock_guard lock(provider_stores_mutex());
  auto store = load_provider_store();
  if (!store) return wrapped("删除模型失败: {}", store.error());
  ProviderConfig* p = find_provider(*store, provider_id);
  if (!p) return core::fail(fmt::format("删除模型失败: 供应商未找到: {}", provider_id));
  std::erase_if(p->models, [&](const ModelEntry& m) { return m.id == model_id; });
  auto active = load_active_config();
  if (!active) return wrapped("删除模型失败: {}", active.error());
  bool cleared = false;
  for (auto* b : {&active->general, &active->fast, &active->pro})
    cleared |= clear_role_binding_for_model(*b, provider_id, model_id);
  if (cleared) {
    if (auto st = save_active_config(*active); !st) return wrapped("删除模型失败: {}", st.error());
  }
  if (auto st = save_provider_store(*store); !st) return wrapped("删除模型失败: {}", st.error());
  return core::ok();
}

// ---- tier commands ---------------------------------------------------------------------------

core::Result<core::Json> get_active_config_view() {
  auto active = load_active_config();
  if (!active) return wrapped("加载活动配置失败: {}", active.error());
  auto providers = load_provider_store();
  if (!providers) return wrapped("加载活动配置失败: {}", providers.error());
  auto view = [&](const ModelRoleBinding& b, bool free_fallback) {
    bool configured = is_model_binding_available(b, *providers);
    std::string model = b.model_id;
    if (!configured && free_fallback && free_service().configured()) {
      configured = true;
      model = "zelvik-free";  // the built-in free route serves general when nothing else does
    }
    return core::Json::object({{"provider_id", b.provider_id},
                               {"protocol", protocol_display(b.protocol)},
                               {"model_id", model},
                               {"is_configured", configured}});
  };
  return core::Json::object(
      {{"general", view(active->general, true)}, {"fast", view(active->fast, false)}, {"pro", view(active->pro, false)}});
}

core::Status switch_role(const SwitchRoleRequest& r) {
  std::lock_guard lock(provider_stores_mutex());
  const bool set = !core::is_blank(r.provider_id) || !core::is_blank(r.model_id);
  if (set) {
    auto protocol = parse_protocol_word(r.protocol);
    if (!protocol) return std::unexpected(protocol.error());
    auto active = load_active_config();
    if (!active) return wrapped("切换角色失败: {}", active.error());
    ModelRoleBinding& b = (r.role == "pro" || r.role == "strong") ? active->pro
                          : r.role == "fast"                     ? active->fast
                                                                 : active->general;
    b = ModelRoleBinding{r.provider_id, *protocol, r.model_id};
    if (auto st = save_active_config(*active); !st) return wrapped("切换角色失败: {}", st.error());
    return core::ok();
  }
  auto active = load_active_config();
  if (!active) return wrapped("清空角色失败: {}", active.error());
  ModelRoleBinding* b = r.role == "fast" ? &active->fast : (r.role == "pro" || r.role == "strong") ? &active->pro : nullptr;
  if (!b) return core::fail("清空角色失败: 不支持清空 general 角色");
  *b = ModelRoleBinding{};
  if (auto st = save_active_config(*active); !st) return wrapped("清空角色失败: {}", st.error());
  return core::ok();
}

// ---- proxy self-test -------------------------------------------------------------------------

constexpr const char* kRelayTarget = "https://open.feishu.cn/";
constexpr const char* kPublicTarget = "https://www.bing.com/";

struct Target {
  std::string url;
  bool fallback = false;
};

Target resolve_proxy_check_target(ProxyScope scope) {
  auto accept = [](const std::string& text) -> std::optional<std::string> {
    auto u = to_http_check_url(text);
    if (!u) return std::nullopt;
    return *u;
  };
  switch (scope) {
    case ProxyScope::llm_chat:
    case ProxyScope::provider_test:
      if (auto route = resolve_role_model("general")) {
        if (auto u = accept(route->base_url)) return {*u, false};
      }
      break;
    case ProxyScope::tts:
      if (auto s = read_targets<TtsTargets>("tts_providers.toml")) {
        if (const auto* p = active_or_first(s->providers, s->active_provider_id)) {
          if (auto u = accept(p->endpoint)) return {*u, false};
        }
      }
      break;
    case ProxyScope::asr:
      if (auto s = read_targets<AsrTargets>("asr_providers.toml")) {
        if (const auto* p = active_or_first(s->providers, s->active_provider_id)) {
          for (const auto& [mode, url] : p->endpoints)
            if (auto u = accept(url)) return {*u, false};
        }
      }
      break;
    case ProxyScope::remote_relay:
      return {kRelayTarget, true};
  }
  return {kPublicTarget, true};
}

core::Result<ProxyCheckResult> check_proxy_connectivity(std::optional<CheckProxyConnectivityRequest> req_in) {
  CheckProxyConnectivityRequest req = req_in.value_or(CheckProxyConnectivityRequest{});
  ProxyCheckResult out;
  std::string_view scope_text = req.scope ? core::trim(*req.scope) : std::string_view();
  if (scope_text.empty()) scope_text = "llm_chat";
  out.scope = std::string(scope_text);
  const std::string word = core::ascii_lower(scope_text);
  ProxyScope scope;
  if (word == "llm_chat" || word == "llm" || word == "chat") scope = ProxyScope::llm_chat;
  else if (word == "provider_test" || word == "provider" || word == "test") scope = ProxyScope::provider_test;
  else if (word == "tts") scope = ProxyScope::tts;
  else if (word == "asr") scope = ProxyScope::asr;
  else if (word == "remote_relay" || word == "remote") scope = ProxyScope::remote_relay;
  else return core::fail(fmt::format("不支持的自检范围: {}", word));

  const NetworkProxyConfig proxy = load_global_config().general.network_proxy;
  if (req.target_url && !core::is_blank(*req.target_url)) {
    auto u = to_http_check_url(*req.target_url);
    if (!u) return std::unexpected(u.error());
    out.target_url = *u;
  } else {
    Target t = resolve_proxy_check_target(scope);
    out.target_url = t.url;
    out.used_fallback_target = t.fallback;
  }
  if (!proxy.enabled) {
    out.message = "代理网络未启用，请先开启“启用代理网络”";
    return out;
  }
  if (!scope_uses_proxy(proxy, scope)) {
    out.message = "该功能未勾选使用代理，请先在“代理生效范围”中启用";
    return out;
  }
  const std::uint64_t secs = std::clamp<std::uint64_t>(req.timeout_secs.value_or(12), 3, 30);
  auto builder = apply_proxy_settings(net::HttpClientBuilder().timeout(std::chrono::seconds(secs)), scope);
  if (!builder) {
    out.message = "代理配置无效，请检查代理地址";
    out.error_detail = builder.error().message;
    return out;
  }
  auto client = builder->build();
  if (!client) {
    out.message = "初始化网络客户端失败";
    out.error_detail = client.error().message;
    return out;
  }
  net::HttpRequest request;
  request.url = out.target_url;
  request.read_body = false;
  const auto started = std::chrono::steady_clock::now();
  auto response = client->send(request);
  if (!response) {
    out.latency_ms = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count());
    out.message = "代理连通失败";
    out.error_detail = response.error().message;
    return out;
  }
  const int status = response->status;
  out.status_code = static_cast<std::uint16_t>(status);
  out.latency_ms = static_cast<std::uint64_t>(response->time_to_status.count());
  if (status < 400) {
    out.success = true;
    out.message = fmt::format("代理连通正常（HTTP {}）", status);
  } else if (status < 500) {
    out.success = true;
    out.message = fmt::format("代理可达目标，返回 HTTP {}（通常是鉴权或路径限制）", status);
  } else {
    out.message = fmt::format("目标服务返回 HTTP {}，请检查上游服务状态", status);
  }
  return out;
}

}  // namespace

// ---- shared helpers --------------------------------------------------------------------------

std::vector<std::string> normalize_command_list(const std::vector<std::string>& commands) {
  std::vector<std::string> out;
  for (const auto& c : commands) {
    if (out.size() >= 200) break;
    auto t = trim_optional_text_512(c);
    if (!t) continue;
    bool seen = false;
    for (const auto& o : out) seen = seen || o == *t;
    if (!seen) out.push_back(std::move(*t));
  }
  return out;
}

std::string clean_base_url(std::string_view raw) {
  std::string_view t = core::trim(raw);
  while (!t.empty() && t.back() == '/') t.remove_suffix(1);
  return std::string(t);
}

core::Status validate_base_url(std::string_view cleaned) {
  if (cleaned.empty()) return core::fail("Base URL 不能为空");
  auto u = net::parse_url(cleaned);
  if (!u) return core::fail("Base URL 格式无效");
  if (u->scheme != "http" && u->scheme != "https") return core::fail("Base URL 必须以 http:// 或 https:// 开头");
  return core::ok();
}

core::Result<std::string> to_http_check_url(std::string_view target) {
  std::string_view t = core::trim(target);
  if (t.empty()) return core::fail("自检目标地址不能为空");
  auto u = net::parse_url(t);
  if (!u) return core::fail("自检目标地址格式无效");
  if (u->scheme == "ws") u->scheme = "http";
  else if (u->scheme == "wss") u->scheme = "https";
  else if (u->scheme != "http" && u->scheme != "https") return core::fail("自检目标地址必须是 http(s):// 或 ws(s)://");
  return u->serialize(false, false);
}

void register_commands(core::CommandTable& t) {
  core::add_sync(t, "get_global_config", {}, []() -> core::Result<core::Json> {
    return global_config_view(load_global_config());
  });
  core::add_sync(t, "update_global_config", {"req"}, [](UpdateGlobalConfigRequest r) { return update_global_config(std::move(r)); });
  core::add_sync(t, "list_providers", {}, []() -> core::Result<core::Json> {
    auto store = load_provider_store();
    if (!store) return wrapped("加载供应商列表失败: {}", store.error());
    core::JsonArray items;
    for (const auto& p : *store) items.push_back(provider_list_item(p));
    return core::Json(std::move(items));
  });
  core::add_sync(t, "add_provider_cmd", {"req"}, [](AddProviderRequest r) { return add_provider(std::move(r)); });
  core::add_sync(t, "update_provider_basic_cmd", {"req"},
                 [](UpdateProviderBasicRequest r) { return update_provider_basic(std::move(r)); });
  core::add_sync(t, "update_provider_headers_cmd", {"req"},
                 [](UpdateProviderHeadersRequest r) { return update_provider_headers(std::move(r)); });
  core::add_sync(t, "delete_provider_cmd", {"providerId"}, [](std::string id) { return delete_provider(id); });
  core::add_sync(t, "add_model_to_provider_cmd", {"providerId", "modelId"},
                 [](std::string p, std::string m) { return add_model(p, m); });
  core::add_sync(t, "update_model_capabilities_cmd", {"providerId", "modelId", "capabilities"},
                 [](std::string p, std::string m, std::vector<std::string> c) { return update_model_capabilities(p, m, c); });
  core::add_sync(t, "delete_model_from_provider_cmd", {"providerId", "modelId"},
                 [](std::string p, std::string m) { return delete_model(p, m); });
  core::add_sync(t, "get_active_config", {}, []() { return get_active_config_view(); });
  core::add_sync(t, "switch_role_cmd", {"req"}, [](SwitchRoleRequest r) { return switch_role(r); });
  core::add_task(t, "check_proxy_connectivity_cmd", {"req"},
                 [](std::optional<CheckProxyConnectivityRequest> r) { return check_proxy_connectivity(std::move(r)); });
}

}  // namespace settings
