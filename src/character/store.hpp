#pragma once
// The role store: every role in settings/characters.toml, handed out as copies, always with
// the default role `zelvik`, ordered by sort_order, cached against the file's modification time.
//
// Safe for concurrent access from any thread: the cache is read and filled under a mutex, and
// writers hold character_store_write_lock.

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/record.hpp"

namespace character {

enum class ToolPermission { Inherit, All, ReadOnly, None };
const core::EnumWords& enum_words(ToolPermission*);

struct CharacterConfig {
  std::string id;
  std::string name;
  std::string avatar_emoji = "\U0001F916";
  std::string description;
  std::string welcome_message;
  std::string system_prompt;
  bool use_persona_preset = false;
  std::string persona_preset;
  std::string persona_prompt;
  bool enabled = true;
  std::int32_t sort_order = 0;
  std::vector<std::string> skill_ids;
  ToolPermission tool_permission = ToolPermission::Inherit;
  std::string model_provider_id;
  std::string model_protocol;
  std::string model_id;
  bool heartbeat_enabled = false;
  std::uint32_t heartbeat_interval_hours = 24;
  std::string heartbeat_prompt;
  std::optional<std::string> last_heartbeat_at;
  std::optional<std::string> default_session_id;
  std::optional<std::string> deleted_at;
  static const core::RecordDesc& record();
};

struct CharacterStore {
  std::vector<CharacterConfig> characters;
  static const core::RecordDesc& record();
};

inline constexpr const char* kDefaultCharacterId = "zelvik";

// The default role; persona_preset "office_partner" unless the caller copies the global one.
CharacterConfig default_character();

std::filesystem::path characters_toml_path();

core::Result<std::vector<CharacterConfig>> load_character_store();
// Writes the list in its own order (no sorting, no renumbering) and refreshes the cache. A file that
// no longer reads as a store is moved aside first, so a hand edit is never lost.
core::Status save_character_store(const std::vector<CharacterConfig>& list);
core::Result<CharacterConfig> find_character_by_id(std::string_view id);
core::Result<std::vector<CharacterConfig>> load_active_characters();

// Stable ascending sort by sort_order.
void sort_characters(std::vector<CharacterConfig>& list);

// Held by every load-change-save of the store (role commands, the heartbeat).
std::mutex& character_store_write_lock();

}  // namespace character
