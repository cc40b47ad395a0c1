#pragma once
// config.toml: the global settings (ZelvikConfig), read through one cache keyed by the file's
// modification time, written whole in declared key order.
//
// Safe for concurrent access from any thread: the cache is read and filled under one mutex.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/record.hpp"

namespace settings {

struct ThinkingConfig {
  bool enabled = false;
  std::string openai_effort = "medium";
  std::string anthropic_mode = "adaptive";
  std::string anthropic_effort = "medium";
  std::uint32_t anthropic_budget_tokens = 0;
  std::string gemini_level = "medium";
  static const core::RecordDesc& record();
};

struct NetworkProxyConfig {
  bool enabled = false;
  std::string proxy_url;
  std::string no_proxy;
  bool use_for_llm_chat = true;
  bool use_for_provider_test = true;
  bool use_for_tts = false;
  bool use_for_asr = false;
  bool use_for_remote_relay = false;
  static const core::RecordDesc& record();
};

struct MemoryStrategyConfig {
  double relevance_threshold = 1.05;
  std::uint32_t max_prompt_entries = 8;
  std::uint32_t max_prompt_chars = 1800;
  std::uint32_t procedural_quota = 4;
  std::uint32_t semantic_quota = 3;
  std::uint32_t episodic_quota = 2;
  double iteration_similarity_threshold = 0.68;
  double iteration_conflict_overlap_threshold = 0.35;
  bool auto_extract_enabled = true;
  double hotness_decay_days = 7.0;
  bool cold_archive_enabled = false;
  std::uint32_t cold_archive_min_age_days = 14;
  double cold_archive_hotness_threshold = 0.1;
  std::uint32_t max_entry_content_chars = 400;
  static const core::RecordDesc& record();
};

inline constexpr std::string_view kDefaultPythonPackageIndexUrl = "https://cdn.jsdelivr.net/pyodide/v0.27.5/full/";

// The package index address as stored: trimmed, ending in "/", empty for "off"; nullopt for
// anything but an http(s) address with a host.
std::optional<std::string> normalize_python_package_index_url(std::string_view url);

struct GeneralConfig {
  std::string approval_mode = "auto_read";
  std::uint32_t approval_timeout_secs = 60;
  std::vector<std::string> default_allowed_commands;
  bool auto_allow_all_commands = false;
  std::string log_level = "info";
  std::uint32_t max_steps = 300;
  std::uint32_t log_retention_days = 7;
  std::uint64_t max_context_tokens = 0;
  std::uint32_t max_output_tokens = 8000;
  MemoryStrategyConfig memory_strategy;
  NetworkProxyConfig network_proxy;
  bool web_search_enabled = true;
  std::string tavily_api_key;  // plain text in memory; a credential text in the file
  std::string jina_api_key;
  bool summarization_enabled = true;
  std::uint64_t summarization_max_messages = 40;
  std::uint64_t summarization_keep_recent = 10;
  bool sandbox_enabled = true;
  std::uint64_t sandbox_timeout_secs = 30;
  // Where the page's Python fetches the packages its bundle lacks (the index of the bundled
  // runtime's version); empty means it fetches nothing.
  std::string python_package_index_url = std::string(kDefaultPythonPackageIndexUrl);
  // Variables of the program's environment a command in the command sandbox gets besides the
  // fixed allow-list (names only).
  std::vector<std::string> sandbox_allowed_env_vars;
  bool debug_trace_enabled = false;
  ThinkingConfig thinking;
  static const core::RecordDesc& record();
};

struct PetAgentConfig {
  std::string id;
  std::string name;
  std::string description;
  std::string system_prompt;
  bool enabled = true;
  bool auto_route_enabled = false;
  std::vector<std::string> auto_route_task_types;
  std::string model_provider_id;
  std::string model_protocol;
  std::string model_id;
  static const core::RecordDesc& record();
  friend bool operator==(const PetAgentConfig&, const PetAgentConfig&) = default;
};

std::vector<PetAgentConfig> builtin_pet_agents();

struct AgentSection {
  std::optional<std::string> custom_prompt_file;
  std::optional<std::uint64_t> max_concurrent_subagents;
  std::optional<std::string> compaction_model;
  std::string persona_preset = "office_partner";
  std::optional<std::string> persona_prompt;
  std::vector<PetAgentConfig> pet_agents = builtin_pet_agents();
  static const core::RecordDesc& record();
};

struct PurrNestConfig {
  bool enabled = true;
  double cat_scale = 2.0;  // a 32-bit float: values are narrowed to float precision on reading
  std::uint32_t max_active_cats = 5;
  std::string starter_pack_code = "zelvik.gift";  // the one gift code the game accepts
  static const core::RecordDesc& record();
};

struct ZelvikConfig {
  GeneralConfig general;
  AgentSection agent;
  PurrNestConfig purrnest;
  // Credential texts of the two service keys that could not be decrypted on reading (the plain
  // key is then empty). A save writes them back unchanged unless a new key replaced them, so a
  // lost master key never erases what the user stored.
  std::string sealed_tavily_api_key;
  std::string sealed_jina_api_key;
  static const core::RecordDesc& record();
};

ZelvikConfig default_config();

// Parses config.toml text (strict types, unknown keys skipped). The service keys stay as stored.
core::Result<ZelvikConfig> parse_config_toml(std::string_view text);
// The TOML text of a record, service keys encrypted (or their sealed texts kept).
// Errors: "序列化配置失败: {}" for the writer's errors; an encryption's own message.
core::Result<std::string> serialize_config_toml(const ZelvikConfig& config);

// Memory strategy values brought into their bounds.
MemoryStrategyConfig normalize_memory_strategy(MemoryStrategyConfig m);

// XOR with the built-in 21-byte key, then lossy UTF-8.
std::string unscramble_builtin_text(std::string_view stored);

// ---- the file and its cache ----------------------------------------------------------------

// Full-resolution modification time, compared for equality only.
struct FileTime {
  std::int64_t sec = 0;
  std::int64_t nsec = 0;
  friend bool operator==(const FileTime&, const FileTime&) = default;
};
std::optional<FileTime> file_modified_time(const std::filesystem::path& path);

std::filesystem::path global_config_path();

// The current settings, a copy the caller owns. Never fails: a missing, unreadable or broken
// file gives the defaults (the failure is logged, the file left untouched).
ZelvikConfig load_global_config();
// The same settings without the copy, for readers on a hot path (a turn reads them several times):
// the reading stays as it was for as long as the caller holds it, whatever is saved meanwhile.
std::shared_ptr<const ZelvikConfig> global_config();

enum class ConfigFileState { Missing, Ok, Unreadable, Broken };
struct LoadedConfig {
  ZelvikConfig config;
  ConfigFileState state = ConfigFileState::Missing;
  std::string error;  // for Unreadable and Broken
};
// The same as load_global_config, telling also what the file was like (the update command must
// not write over a file it could not read, and must keep a broken one aside first).
LoadedConfig load_global_config_checked();

void replace_cached_global_config(const ZelvikConfig& config, std::optional<FileTime> modified);

}  // namespace settings
