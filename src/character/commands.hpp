#pragma once
// The page's commands of roles, role files and persona presets.

#include <optional>
#include <string>
#include <vector>

#include "character/store.hpp"
#include "core/commands.hpp"

namespace character {

struct CreateCharacterRequest {
  std::string name;
  std::string avatar_emoji;
  std::string description;
  std::string welcome_message;
  std::string system_prompt;
  bool use_persona_preset = false;
  std::string persona_preset;
  std::string persona_prompt;
  std::vector<std::string> skill_ids;
  std::string tool_permission;
  std::string model_provider_id;
  std::string model_protocol;
  std::string model_id;
  static const core::RecordDesc& record();
};

struct UpdateCharacterRequest {
  std::string character_id;
  std::optional<std::string> name;
  std::optional<std::string> avatar_emoji;
  std::optional<std::string> description;
  std::optional<std::string> welcome_message;
  std::optional<std::string> system_prompt;
  std::optional<bool> use_persona_preset;
  std::optional<std::string> persona_preset;
  std::optional<std::string> persona_prompt;
  std::optional<bool> enabled;
  std::optional<std::vector<std::string>> skill_ids;
  std::optional<std::string> tool_permission;
  std::optional<std::string> model_provider_id;
  std::optional<std::string> model_protocol;
  std::optional<std::string> model_id;
  std::optional<bool> heartbeat_enabled;
  std::optional<std::uint32_t> heartbeat_interval_hours;
  std::optional<std::string> heartbeat_prompt;
  static const core::RecordDesc& record();
};

struct CharacterFileContent {
  std::string character_id;
  std::string content;
  static const core::RecordDesc& record();
};

// Trim + lower-case; "all", "read_only", "none" are recognised, anything else is inherit.
ToolPermission parse_tool_permission(std::string_view text);
// The id a new role gets from its name (before the clash check).
std::string derive_character_id(std::string_view name);

void register_character_commands(core::CommandTable& table);

}  // namespace character
