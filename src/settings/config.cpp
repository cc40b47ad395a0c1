/*
 * Turns config.toml into a ZelvikConfig and back, and keeps the last reading in a process-wide
 * cache. The loaders all go through current_config, which compares the file's path and
 * modification time with the cached entry and calls read_config_file when they differ. Reading
 * parses the text first and opens the two service keys afterwards; serializing seals them again
 * before the text is made. A reading is immutable once cached, so callers share it or copy it. The
 * rest is pure: address and memory-strategy normalization, and the built-in agents that serve as
 * defaults.
 */
#include "settings/config.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include <cctype>
#include <cmath>
#include <mutex>

#include "core/fs.hpp"
#include "core/log.hpp"
#include "core/paths.hpp"
#include "core/strings.hpp"
#include "core/toml.hpp"
#include "settings/credentials.hpp"

namespace settings {

namespace {
#include "settings/pet_agent_prompts.inc"
}  // namespace

// The records in this file tie a key to a member. With opt a missing key leaves the member's
// default from config.hpp. The order of the entries matters: the writer follows it, and a section
// given as an array is read by position, so a new key in the middle shifts the later values of
// such an array.
ZV_RECORD(ThinkingConfig,
          opt("enabled", &Self::enabled),
          opt("openai_effort", &Self::openai_effort),
          opt("anthropic_mode", &Self::anthropic_mode),
          opt("anthropic_effort", &Self::anthropic_effort),
          opt("anthropic_budget_tokens", &Self::anthropic_budget_tokens),
          opt("gemini_level", &Self::gemini_level))

ZV_RECORD(NetworkProxyConfig,
          opt("enabled", &Self::enabled),
          opt("proxy_url", &Self::proxy_url),
          opt("no_proxy", &Self::no_proxy),
          opt("use_for_llm_chat", &Self::use_for_llm_chat),
          opt("use_for_provider_test", &Self::use_for_provider_test),
          opt("use_for_tts", &Self::use_for_tts),
          opt("use_for_asr", &Self::use_for_asr),
          opt("use_for_remote_relay", &Self::use_for_remote_relay))

ZV_RECORD(MemoryStrategyConfig,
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

std::optional<std::string> normalize_python_package_index_url(std::string_view url) {
  // Blank input is a valid answer, the empty string for "off", and differs from nullopt, which
  // means refused.
  std::string_view u = core::trim(url);
  if (u.empty()) return std::string();
  std::size_t scheme = 0;
  // The scheme is compared without regard to case, and its length (8 or 7) then serves as the
  // offset where the authority starts.
  if (core::ascii_lower(u.substr(0, 8)) == "https://") scheme = 8;
  else if (core::ascii_lower(u.substr(0, 7)) == "http://") scheme = 7;
  else return std::nullopt;
  // Its origin goes into the page's content security policy: host, optional port, nothing else.
  std::string_view rest = u.substr(scheme);
  // Without a slash this is npos, and substr then takes the whole rest as the authority.
  const std::size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  std::string_view host = authority, port;
  // A bracketed IPv6 host contains colons itself, so the port is looked for only after the closing
  // bracket: "[::1]:9000" gives host "[::1]" and port "9000".
  if (authority.starts_with('[')) {
    const std::size_t close = authority.find(']');
    // The bracket at index 1 would mean "[]", an empty address.
    if (close == std::string_view::npos || close < 2) return std::nullopt;
    for (char c : authority.substr(1, close - 1))
      if (!std::isxdigit(static_cast<unsigned char>(c)) && c != ':' && c != '.') return std::nullopt;
    host = authority.substr(0, close + 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return std::nullopt;
      port = after.substr(1);
      if (port.empty()) return std::nullopt;
    }
  } else {
    // The split is at the first colon; a second one ends up in the port and fails the digit check.
    // A colon with nothing after it is refused, while no colon at all leaves the port empty and
    // valid.
    if (const std::size_t colon = authority.find(':'); colon != std::string_view::npos) {
      host = authority.substr(0, colon);
      port = authority.substr(colon + 1);
      if (port.empty()) return std::nullopt;
    }
    if (host.empty()) return std::nullopt;
    // Letters, digits, dot and hyphen only, which also turns away "user@host" and the ";" or space
    // that could start another directive in the policy.
    for (char c : host)
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-') return std::nullopt;
  }
  // At most five characters, all digits: "123456" is refused by its length.
  if (port.size() > 5) return std::nullopt;
  for (char c : port)
    if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
  std::string_view path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  // Bytes from 0x80 up are refused whether char is signed (negative, so below ' ') or unsigned
  // (above 0x7f). A query or fragment is refused too, since the "/" appended below would land in
  // it instead of ending the path.
  for (char c : path)
    if (c <= ' ' || c >= 0x7f || c == '"' || c == '\\' || c == '?' || c == '#') return std::nullopt;
  std::string out(u.substr(0, scheme + authority.size()));
  for (std::size_t k = 0; k < scheme; ++k) out[k] = static_cast<char>(std::tolower(static_cast<unsigned char>(out[k])));
  out += path.empty() ? "/" : path;
  if (!out.ends_with('/')) out += '/';
  return out;
}

ZV_RECORD(GeneralConfig,
          opt("approval_mode", &Self::approval_mode),
          opt("approval_timeout_secs", &Self::approval_timeout_secs),
          opt("default_allowed_commands", &Self::default_allowed_commands),
          opt("auto_allow_all_commands", &Self::auto_allow_all_commands),
          opt("log_level", &Self::log_level),
          opt("max_steps", &Self::max_steps),
          opt("log_retention_days", &Self::log_retention_days),
          opt("max_context_tokens", &Self::max_context_tokens),
          opt("max_output_tokens", &Self::max_output_tokens),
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
          opt("python_package_index_url", &Self::python_package_index_url),
          opt("sandbox_allowed_env_vars", &Self::sandbox_allowed_env_vars),
          opt("debug_trace_enabled", &Self::debug_trace_enabled),
          opt("thinking", &Self::thinking))

ZV_RECORD(PetAgentConfig,
          opt("id", &Self::id),
          opt("name", &Self::name),
          opt("description", &Self::description),
          opt("system_prompt", &Self::system_prompt),
          opt("enabled", &Self::enabled),
          opt("auto_route_enabled", &Self::auto_route_enabled),
          opt("auto_route_task_types", &Self::auto_route_task_types),
          opt("model_provider_id", &Self::model_provider_id),
          opt("model_protocol", &Self::model_protocol),
          opt("model_id", &Self::model_id))

ZV_RECORD(AgentSection,
          opt("custom_prompt_file", &Self::custom_prompt_file),
          opt("max_concurrent_subagents", &Self::max_concurrent_subagents),
          opt("compaction_model", &Self::compaction_model),
          opt("persona_preset", &Self::persona_preset),
          opt("persona_prompt", &Self::persona_prompt),
          opt("pet_agents", &Self::pet_agents))

ZV_RECORD(PurrNestConfig,
          opt("enabled", &Self::enabled),
          opt("cat_scale", &Self::cat_scale),
          opt("max_active_cats", &Self::max_active_cats),
          opt("starter_pack_code", &Self::starter_pack_code))

ZV_RECORD(ZelvikConfig,
          opt("general", &Self::general),
          opt("agent", &Self::agent),
          opt("purrnest", &Self::purrnest))

// ---- built-in texts --------------------------------------------------------------------------

std::string unscramble_builtin_text(std::string_view stored) {
  // The key repeats after 21 bytes, so byte 21 meets key byte 0 again. The UTF-8 repair runs on
  // the finished buffer, because a multi-byte character is only whole once its bytes have all been
  // converted.
  std::string bytes(stored.size(), '\0');
  for (std::size_t i = 0; i < stored.size(); ++i) {
    bytes[i] = static_cast<char>(static_cast<unsigned char>(stored[i]) ^ kBuiltinTextKey[i % 21]);
  }
  return core::lossy_utf8(bytes);
}

namespace {

// The id views a string literal, so it stays valid as long as the static rows do.
struct PromptRow {
  std::string_view id;
  std::string prompt;
};

// The length comes from the array type, so a zero byte inside the stored text does not cut it
// short.
template <std::size_t N>
std::string_view stored(const unsigned char (&a)[N]) {
  return {reinterpret_cast<const char*>(a), N};
}

// Built once on first use, shared for the life of the process.
const std::vector<PromptRow>& default_pet_agents() {
  static const std::vector<PromptRow> rows = {
      {"fox_scout", unscramble_builtin_text(stored(kPrompt_fox_scout))},
      {"owl_analyst", unscramble_builtin_text(stored(kPrompt_owl_analyst))},
      {"beaver_engineer", unscramble_builtin_text(stored(kPrompt_beaver_engineer))},
      {"dolphin_writer", unscramble_builtin_text(stored(kPrompt_dolphin_writer))},
      {"collie_planner", unscramble_builtin_text(stored(kPrompt_collie_planner))},
      {"eagle_reviewer", unscramble_builtin_text(stored(kPrompt_eagle_reviewer))},
  };
  return rows;
}

}  // namespace

// Joins the table below with the prompts by id. An id without a prompt row would leave
// system_prompt empty without an error, so a new agent needs an entry in both tables. AgentSection
// uses this as its member default, so a config without a pet_agents key gets this list.
std::vector<PetAgentConfig> builtin_pet_agents() {
  struct Entry { const char* id; const char* name; const char* description; const char* task; };
  static constexpr Entry entries[] = {
      {"fox_scout", "赤狐侦察兵", "负责信息检索、资料搜集与事实核查。快速定位关键信息，交叉验证可信度，识别信息盲区。", "research"},
      {"owl_analyst", "猫头鹰分析师", "负责多维度结构化分析与深度推理。拆解复杂问题，建立分析框架，输出带置信度的结论。", "analysis"},
      {"beaver_engineer", "海狸工程师", "负责代码实现、技术方案设计与问题排查。注重最小可行实现、边界处理和代码质量。", "coding"},
      {"dolphin_writer", "海豚文案师", "负责文本写作、内容润色、翻译与多语言处理。确保表达精准、语气统一、信息密度高。", "writing"},
      {"collie_planner", "边牧规划官", "负责目标拆解、计划编排与执行路径设计。确保任务有序推进、可追踪、有明确交付物。", "planning"},
      {"eagle_reviewer", "鹰眼审查官", "负责质量审查、风险识别与问题诊断。从正确性、完整性、一致性、安全性多维度把关。", "review"},
  };
  std::vector<PetAgentConfig> out;
  for (const auto& e : entries) {
    PetAgentConfig p;
    p.id = e.id;
    p.name = e.name;
    p.description = e.description;
    p.auto_route_task_types = {e.task};
    for (const auto& row : default_pet_agents()) {
      if (row.id == e.id) p.system_prompt = row.prompt;
    }
    p.enabled = true;
    // Set explicitly because PetAgentConfig defaults this one to false, the value an agent read
    // from the file gets when its key is missing.
    p.auto_route_enabled = true;
    out.push_back(std::move(p));
  }
  return out;
}

ZelvikConfig default_config() { return ZelvikConfig{}; }

// ---- reading and writing ---------------------------------------------------------------------

core::Result<ZelvikConfig> parse_config_toml(std::string_view text) {
  // A failure in either step returns its error at once, so the caller gets a whole record or none.
  ZV_TRY(doc, core::parse_toml(text));
  ZV_TRY(cfg, core::from_json<ZelvikConfig>(*doc));
  // Rounds to what a 32-bit float can hold: 3.5 stays 3.5, while 1.1 becomes about 1.10000002.
  cfg->purrnest.cat_scale = static_cast<double>(static_cast<float>(cfg->purrnest.cat_scale));
  return cfg;
}

namespace {

// A stored service key: empty stays empty, a "v2:" text is decrypted, anything else is a plain
// key from an older file. A text that does not decrypt is kept sealed.
void open_service_key(std::string& key, std::string& sealed, std::string_view name) {
  // Cleared first, so that a non-empty sealed text means exactly one thing: the last decryption
  // failed.
  sealed.clear();
  if (key.empty() || !key.starts_with("v2:")) return;
  auto plain = decrypt_secret(key);
  if (plain) {
    key = std::move(*plain);
    return;
  }
  core::log::warn(kTarget, "解密服务密钥失败，已保留原密文", {{"key", std::string(name)}, {"error", plain.error().message}});
  // Moved before the clear, which also gives the moved-from key a definite empty value. The empty
  // key with a filled sealed text is the state seal_service_key relies on to write the old text
  // back.
  sealed = std::move(key);
  key.clear();
}

// A plain key wins over a sealed one, so entering a new key replaces the text that could not be
// opened. With both empty the result is empty.
core::Result<std::string> seal_service_key(const std::string& plain, const std::string& sealed) {
  if (!plain.empty()) return encrypt_secret_v2(plain);
  return sealed;
}

}  // namespace

// The JSON copy still carries the service keys in plain text, so both must be overwritten before
// write_toml sees it; if sealing fails, no text is returned. The sealed_ members are not in the
// record and so never become keys of the file.
core::Result<std::string> serialize_config_toml(const ZelvikConfig& config) {
  core::Json doc = core::to_json(config);
  core::Json* general = doc.find("general");
  ZV_TRY(tavily, seal_service_key(config.general.tavily_api_key, config.sealed_tavily_api_key));
  ZV_TRY(jina, seal_service_key(config.general.jina_api_key, config.sealed_jina_api_key));
  general->set("tavily_api_key", *tavily);
  general->set("jina_api_key", *jina);
  auto text = core::write_toml(doc);
  if (!text) return core::with_context(text.error(), "序列化配置失败: {}");
  return text;
}

// The fallbacks repeat the member defaults of MemoryStrategyConfig; change the two together.
MemoryStrategyConfig normalize_memory_strategy(MemoryStrategyConfig m) {
  // NaN compares false with both bounds and would slip through the clamp, so non-finite values are
  // caught first. Infinity therefore gives the fallback, not the upper bound.
  auto clamp_f = [](double v, double fallback, double lo, double hi) {
    if (!std::isfinite(v)) return fallback;
    return v < lo ? lo : (v > hi ? hi : v);
  };
  // For the counts zero stands for "not set" and gives the fallback: with 8 and 24, 0 becomes 8
  // and 100 becomes 24.
  auto zero_or_max = [](std::uint32_t v, std::uint32_t fallback, std::uint32_t hi) {
    if (v == 0) return fallback;
    return v > hi ? hi : v;
  };
  // As above with a lower bound as well: for max_prompt_chars 0 gives 1800, but 50 gives 200.
  auto zero_or_clamp = [](std::uint32_t v, std::uint32_t fallback, std::uint32_t lo, std::uint32_t hi) {
    if (v == 0) return fallback;
    return v < lo ? lo : (v > hi ? hi : v);
  };
  // In the fractional fields zero is an ordinary value. It is kept here, where the range starts at
  // 0, and raised to the lower bound in the others, such as 0.3 on the next line.
  m.relevance_threshold = clamp_f(m.relevance_threshold, 1.05, 0, 4);
  m.iteration_similarity_threshold = clamp_f(m.iteration_similarity_threshold, 0.68, 0.3, 0.95);
  m.iteration_conflict_overlap_threshold = clamp_f(m.iteration_conflict_overlap_threshold, 0.35, 0.1, 0.9);
  m.hotness_decay_days = clamp_f(m.hotness_decay_days, 7.0, 1, 90);
  m.cold_archive_hotness_threshold = clamp_f(m.cold_archive_hotness_threshold, 0.1, 0.01, 1);
  m.max_prompt_entries = zero_or_max(m.max_prompt_entries, 8, 24);
  m.max_prompt_chars = zero_or_clamp(m.max_prompt_chars, 1800, 200, 8000);
  m.procedural_quota = zero_or_max(m.procedural_quota, 4, 12);
  m.semantic_quota = zero_or_max(m.semantic_quota, 3, 12);
  m.episodic_quota = zero_or_max(m.episodic_quota, 2, 12);
  m.cold_archive_min_age_days = zero_or_max(m.cold_archive_min_age_days, 14, 365);
  m.max_entry_content_chars = zero_or_clamp(m.max_entry_content_chars, 400, 100, 4000);
  return m;
}

// ---- the file and its cache ------------------------------------------------------------------

std::optional<FileTime> file_modified_time(const std::filesystem::path& path) {
  // A failing stat gives nullopt whatever its cause, and current_config then takes the file as
  // missing. The nanoseconds let two saves within one second still differ, where the file system
  // records them.
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileTime{static_cast<std::int64_t>(st.st_mtim.tv_sec), static_cast<std::int64_t>(st.st_mtim.tv_nsec)};
}

std::filesystem::path global_config_path() { return core::config_toml_path(); }

namespace {

// An empty modified is a stamp like the others: it records that there was no file, so the defaults
// are cached too.
struct CacheEntry {
  std::shared_ptr<const LoadedConfig> loaded;
  std::optional<FileTime> modified;
  std::filesystem::path path;  // HOME can change (tests); an entry only stands for its own file
};

// Function-local statics are built on first call, so the cache also works when another file's
// static initializer asks for settings.
std::mutex& cache_mutex() {
  static std::mutex m;
  return m;
}
std::optional<CacheEntry>& cache_slot() {
  static std::optional<CacheEntry> slot;
  return slot;
}

// The result starts out as the defaults with state Missing, and config is assigned only after the
// whole text has parsed. The early returns therefore hand out plain defaults, never a half-read
// record.
LoadedConfig read_config_file(const std::filesystem::path& path) {
  LoadedConfig out;
  auto bytes = core::read_store_file(path);
  if (!bytes) {
    out.state = ConfigFileState::Unreadable;
    out.error = bytes.error().message;
    core::log::broken_store(kTarget, "读取配置失败", core::path_display_string(path), out.error);
    return out;
  }
  if (!*bytes) return out;  // vanished between the time check and the read
  // Checked before parsing, so that bad bytes are reported as such and not as a syntax error.
  if (!core::is_valid_utf8(**bytes)) {
    out.state = ConfigFileState::Broken;
    out.error = "stream did not contain valid UTF-8";
    core::log::broken_store(kTarget, "读取配置失败", core::path_display_string(path), out.error);
    return out;
  }
  auto parsed = parse_config_toml(**bytes);
  if (!parsed) {
    out.state = ConfigFileState::Broken;
    out.error = parsed.error().message;
    core::log::broken_store(kTarget, "解析配置失败", core::path_display_string(path), out.error);
    return out;
  }
  out.state = ConfigFileState::Ok;
  out.config = std::move(*parsed);
  // A key that cannot be opened does not fail the reading: the state stays Ok and only that key is
  // empty.
  open_service_key(out.config.general.tavily_api_key, out.config.sealed_tavily_api_key, "tavily_api_key");
  open_service_key(out.config.general.jina_api_key, out.config.sealed_jina_api_key, "jina_api_key");
  return out;
}

// The reading of the file as it is now: the cached one while the file keeps its stamp.
std::shared_ptr<const LoadedConfig> current_config() {
  const auto path = global_config_path();
  core::sweep_stale_temp_files_once(path.parent_path());
  // The stamp is taken before the read. If the file changes in between, newer content is cached
  // under an older stamp and the next call reads again; the other order could keep old content
  // under the new stamp.
  const auto now = file_modified_time(path);
  {
    // The lock covers the lookup and the store but not the file read. Two threads may then read
    // the same file at once, and the later store stands.
    std::lock_guard lock(cache_mutex());
    auto& slot = cache_slot();
    if (slot && slot->modified == now && slot->path == path) return slot->loaded;
  }
  auto result = std::make_shared<const LoadedConfig>(now ? read_config_file(path) : LoadedConfig{});
  std::lock_guard lock(cache_mutex());
  cache_slot() = CacheEntry{result, now, path};
  return result;
}

}  // namespace

LoadedConfig load_global_config_checked() { return *current_config(); }

ZelvikConfig load_global_config() { return current_config()->config; }

std::shared_ptr<const ZelvikConfig> global_config() {
  auto loaded = current_config();
  // Shares ownership of the whole LoadedConfig while pointing at its config member, so a held
  // pointer outlives a replaced cache entry.
  return {loaded, &loaded->config};
}

// The caller supplies the stamp that goes with this config. If it equals the file's time, the next
// load answers from here; if not, the file is read again. The copy is made before locking, which
// keeps the time under the mutex short.
void replace_cached_global_config(const ZelvikConfig& config, std::optional<FileTime> modified) {
  auto loaded = std::make_shared<const LoadedConfig>(LoadedConfig{config, ConfigFileState::Ok, {}});
  std::lock_guard lock(cache_mutex());
  cache_slot() = CacheEntry{std::move(loaded), modified, global_config_path()};
}

}  // namespace settings
