/*
 * Shows the global settings as JSON and merges partial updates into the stored ones. An update
 * runs under one lock: load the file, merge and normalize, validate, serialize, write, then
 * replace the cache, so values that could not be saved do not get into the cache. The view hides
 * keys and the proxy password behind a mask, and the merge must recognize what the view sent out,
 * or saving an untouched form would overwrite a secret with its mask.
 */
#include "settings/global_config.hpp"
#include "settings/credentials.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>

#include "core/fs.hpp"
#include "core/log.hpp"
#include "core/paths.hpp"
#include "core/strings.hpp"
#include "settings/persona.hpp"
#include "settings/proxy.hpp"

namespace settings {

ZV_RECORD(UpdateMemoryStrategyConfigRequest, fields_of(&Self::changes))
ZV_RECORD(UpdateNetworkProxyConfigRequest, fields_of(&Self::changes))
ZV_RECORD(UpdateThinkingConfigRequest, fields_of(&Self::changes))
ZV_RECORD(UpdateGlobalConfigRequest,
          fields_of(&Self::general),
          fields_of(&Self::agent, {"compaction_model"}),
          opt("memory_strategy", &Self::memory_strategy),
          opt("network_proxy", &Self::network_proxy),
          opt("thinking", &Self::thinking),
          opt("pet_agents", &Self::pet_agents),
          opt("clear_tavily_api_key", &Self::clear_tavily_api_key),
          opt("clear_jina_api_key", &Self::clear_jina_api_key))

namespace {


// A text over the limit is dropped whole, not cut, since half a command would be a different
// command.
std::optional<std::string> trim_optional_text_512(std::string_view text) {
  std::string_view t = core::trim(text);
  if (t.empty() || core::char_count(t) > 512) return std::nullopt;
  return std::string(t);
}

// These are the two values the view shows for a key, so a form sent back untouched changes
// nothing. Removing a key therefore needs the separate clear flag.
bool is_kept_secret(const std::string& sent) { return sent.empty() || sent == kSecretMask; }

// ---- settings view ---------------------------------------------------------------------------

core::Json global_config_view(const ZelvikConfig& cfg) {
  const GeneralConfig& g = cfg.general;
  const AgentSection& a = cfg.agent;
  // 0 stands for the default of 60, other values are pulled into 5 to 300: 2 shows as 5, 1000 as
  // 300. The merge applies the same rule to a value it is sent.
  const std::uint32_t timeout = g.approval_timeout_secs == 0 ? 60 : std::clamp<std::uint32_t>(g.approval_timeout_secs, 5, 300);
  auto opt_text = [](const std::optional<std::string>& s) { return s ? core::Json(*s) : core::Json(); };
  // A key counts as set when its plain or its sealed text is present; the view learns just that,
  // not the value.
  auto mask = [](const std::string& plain, const std::string& sealed) {
    return core::Json(plain.empty() && sealed.empty() ? "" : kSecretMask);
  };
  core::JsonArray pets;
  // Lists are normalized on the way out as well, so the view follows the rules even for values
  // that did not come through an update.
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
      {"network_proxy", [&] {
         // Masks a copy, because the configuration itself has to keep the real password.
         NetworkProxyConfig shown = g.network_proxy;
         shown.proxy_url = mask_proxy_password(shown.proxy_url);
         return core::to_json(shown);
       }()},
      {"web_search_enabled", g.web_search_enabled},
      {"tavily_api_key", mask(g.tavily_api_key, cfg.sealed_tavily_api_key)},
      {"jina_api_key", mask(g.jina_api_key, cfg.sealed_jina_api_key)},
      {"summarization_enabled", g.summarization_enabled},
      {"summarization_max_messages", static_cast<unsigned long long>(g.summarization_max_messages)},
      {"summarization_keep_recent", static_cast<unsigned long long>(g.summarization_keep_recent)},
      {"sandbox_enabled", g.sandbox_enabled},
      {"sandbox_timeout_secs", static_cast<unsigned long long>(g.sandbox_timeout_secs)},
      {"python_package_index_url", g.python_package_index_url},
      {"sandbox_allowed_env_vars", core::to_json(normalize_env_names(g.sandbox_allowed_env_vars))},
      {"debug_trace_enabled", g.debug_trace_enabled},
      {"thinking", core::to_json(g.thinking)},
  });
}

// ---- settings update -------------------------------------------------------------------------

void take_word(std::string& target, const std::optional<std::string>& sent, std::initializer_list<std::string_view> words) {
  // Surrounding space and case are ignored: " HIGH " is stored as "high". An unknown word leaves
  // the target as it was; the list must be in lower case to match.
  if (!sent) return;
  const std::string w = core::ascii_lower(core::trim(*sent));
  for (auto ok : words)
    if (w == ok) target = w;
}

// A key sent masked or empty keeps the stored one (and its sealed text); the clear flag empties both.
void merge_key(std::optional<std::string> sent, std::optional<bool> clear, std::string& key, std::string& sealed) {
  if (sent && !is_kept_secret(*sent)) {
    key = std::move(*sent);
    // The sealed text belongs to the previous key, so it must go when a new one arrives.
    sealed.clear();
  }
  // Runs last, so the flag wins over a key sent in the same update.
  if (clear.value_or(false)) {
    key.clear();
    sealed.clear();
  }
}

// The fields that need care are taken out of the update first; every other one is set as sent.
void merge(ZelvikConfig& cfg, UpdateGlobalConfigRequest& r) {
  GeneralConfig& g = cfg.general;
  AgentSection& a = cfg.agent;

  if (auto v = r.general.take(&GeneralConfig::approval_timeout_secs))
    g.approval_timeout_secs = *v == 0 ? 60 : std::clamp<std::uint32_t>(*v, 5, 300);
  if (auto v = r.general.take(&GeneralConfig::default_allowed_commands))
    g.default_allowed_commands = normalize_command_list(*v);
  if (auto v = r.general.take(&GeneralConfig::sandbox_allowed_env_vars))
    g.sandbox_allowed_env_vars = normalize_env_names(*v);
  // Zero steps are raised to 1; there is no upper bound here.
  if (auto v = r.general.take(&GeneralConfig::max_steps)) g.max_steps = *v == 0 ? 1 : *v;
  merge_key(r.general.take(&GeneralConfig::tavily_api_key), r.clear_tavily_api_key, g.tavily_api_key,
            cfg.sealed_tavily_api_key);
  merge_key(r.general.take(&GeneralConfig::jina_api_key), r.clear_jina_api_key, g.jina_api_key,
            cfg.sealed_jina_api_key);
  // Has to come after the takes above: a field already taken is no longer in the update, so its
  // raw value cannot overwrite the normalized one.
  r.general.apply_to(g);

  if (r.memory_strategy) r.memory_strategy->changes.apply_to(g.memory_strategy);
  // Runs on each update, even one without memory settings, so stored values are normalized too.
  g.memory_strategy = normalize_memory_strategy(g.memory_strategy);
  if (r.network_proxy) {
    auto& u = r.network_proxy->changes;
    auto& p = g.network_proxy;
    // The stored address is passed along because the one from the view carries a masked password.
    // It is still the old address at this point, as the assignment happens after the call.
    if (auto v = u.take(&NetworkProxyConfig::proxy_url)) p.proxy_url = unmask_proxy_password(core::trim(*v), p.proxy_url);
    if (auto v = u.take(&NetworkProxyConfig::no_proxy)) p.no_proxy = std::string(core::trim(*v));
    u.apply_to(p);
  }
  if (r.thinking) {
    auto& u = r.thinking->changes;
    auto& t = g.thinking;
    // Taking the field out also drops an unknown word, so apply_to below cannot store it after
    // all.
    take_word(t.openai_effort, u.take(&ThinkingConfig::openai_effort), {"none", "low", "medium", "high", "xhigh"});
    take_word(t.anthropic_mode, u.take(&ThinkingConfig::anthropic_mode), {"disabled", "adaptive"});
    take_word(t.anthropic_effort, u.take(&ThinkingConfig::anthropic_effort), {"low", "medium", "high", "max"});
    take_word(t.gemini_level, u.take(&ThinkingConfig::gemini_level), {"none", "low", "medium", "high"});
    u.apply_to(t);
  }

  // Blank texts and a zero limit mean "not set".
  if (auto v = r.agent.take(&AgentSection::custom_prompt_file)) {
    if (core::is_blank(**v)) a.custom_prompt_file.reset();
    else a.custom_prompt_file = **v;
  }
  if (auto v = r.agent.take(&AgentSection::max_concurrent_subagents)) {
    if (**v == 0) a.max_concurrent_subagents.reset();
    else a.max_concurrent_subagents = **v;
  }
  if (auto v = r.agent.take(&AgentSection::persona_preset)) a.persona_preset = canonical_persona_preset_key(*v);
  if (auto v = r.agent.take(&AgentSection::persona_prompt)) {
    // The prompt is stored trimmed, whereas the prompt file above is just tested for blankness and
    // stored as sent.
    std::string t(core::trim(**v));
    if (t.empty()) a.persona_prompt.reset();
    else a.persona_prompt = std::move(t);
  }
  if (r.pet_agents) a.pet_agents = normalize_pet_agents_for_save(std::move(*r.pet_agents));
  r.agent.apply_to(a);

  // Must follow both the general apply_to and the stored values: mode and flag may be sent
  // separately, and only the merged pair can be brought into agreement.
  NormalizedApprovalMode mode = normalize_approval_mode(g.approval_mode, g.auto_allow_all_commands);
  g.approval_mode = std::move(mode.mode);
  g.auto_allow_all_commands = mode.auto_allow_all_commands;
}

// The lock covers load, merge and write together. Otherwise two updates could start from the same
// file, and the later write would drop the changes of the earlier. It holds within this process
// only.
std::mutex& config_update_mutex() {
  static std::mutex m;
  return m;
}

}  // namespace

core::Status update_global_config(UpdateGlobalConfigRequest req) {
  std::lock_guard lock(config_update_mutex());
  LoadedConfig loaded = load_global_config_checked();
  if (loaded.state == ConfigFileState::Unreadable) {
    // Its content is unknown: writing over it could destroy the user's settings.
    return core::fail(fmt::format("保存配置失败: {}", loaded.error));
  }
  ZelvikConfig cfg = std::move(loaded.config);
  // Handled before the merge because a bad address must fail the update, and merge has no way to
  // report an error. Taking it also keeps the raw value from being applied later.
  if (auto sent = req.general.take(&GeneralConfig::python_package_index_url)) {
    auto url = normalize_python_package_index_url(*sent);
    if (!url) return core::fail("Python 包地址必须是 http:// 或 https:// 开头的完整地址，留空表示不下载");
    cfg.general.python_package_index_url = std::move(*url);
  }
  merge(cfg, req);
  // Checks the merged settings, so switching on a proxy whose stored address is bad is refused as
  // well. A disabled proxy may keep an unfinished address.
  if (cfg.general.network_proxy.enabled) {
    ZV_CHECK(validate_proxy_url(cfg.general.network_proxy));
  }
  // Serialized before the disk is touched, so a failure here leaves even a broken file in its
  // place.
  auto text = serialize_config_toml(cfg);
  if (!text) return core::with_context(text.error(), "保存配置失败: {}");
  const auto path = global_config_path();
  // A file that does not parse is kept under another name, not overwritten. If moving it fails,
  // the save stops, as writing would destroy the only copy.
  if (loaded.state == ConfigFileState::Broken && file_modified_time(path)) {
    auto moved = core::move_aside_broken(path);
    if (!moved) return core::with_context(moved.error(), "保存配置失败: {}");
    core::log::warn(kTarget, "已备份损坏的配置文件", {{"path", core::path_display_string(*moved)}});
  }
  if (auto st = core::write_file_atomically(path, *text); !st) {
    return core::with_context(st.error(), "保存配置失败: {}");
  }
  // The time is read after the write, so the cache entry carries that of the new file.
  replace_cached_global_config(cfg, file_modified_time(path));
  return core::ok();
}

std::vector<std::string> normalize_command_list(const std::vector<std::string>& commands) {
  std::vector<std::string> out;
  for (const auto& c : commands) {
    // The limit counts kept entries, so blank, overlong and repeated ones do not use it up. The
    // order of first appearance is kept: "ls", " ls ", "pwd" gives "ls", "pwd".
    if (out.size() >= 200) break;
    auto t = trim_optional_text_512(c);
    if (!t) continue;
    bool seen = false;
    for (const auto& o : out) seen = seen || o == *t;
    if (!seen) out.push_back(std::move(*t));
  }
  return out;
}

std::vector<std::string> normalize_env_names(const std::vector<std::string>& names) {
  std::vector<std::string> out;
  for (const auto& n : names) {
    if (out.size() >= 100) break;
    const std::string_view t = core::trim(n);
    // Accepts ASCII letters, digits and underscores, up to 128 bytes, without a leading digit:
    // "_X1" passes, "1X" and "A-B" do not. Invalid names are skipped without an error.
    const bool valid = !t.empty() && t.size() <= 128 && (t[0] < '0' || t[0] > '9') &&
                       t.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_") ==
                           std::string_view::npos;
    if (valid && std::find(out.begin(), out.end(), t) == out.end()) out.emplace_back(t);
  }
  return out;
}

NormalizedApprovalMode normalize_approval_mode(std::string_view mode, bool auto_allow_all_commands) {
  // "auto_all" forces the flag on, whatever was passed. Other modes, unknown ones included, become
  // "auto_read" but keep the flag, so {"auto_read", true} is a possible result.
  if (core::ascii_lower(core::trim(mode)) == "auto_all") return {"auto_all", true};
  return {"auto_read", auto_allow_all_commands};
}

core::Json get_global_config() { return global_config_view(load_global_config()); }

}  // namespace settings
