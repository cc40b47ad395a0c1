#pragma once
// Persona presets and the persona text of a role.

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "character/store.hpp"
#include "core/json.hpp"
#include "settings/persona.hpp"

namespace character {

// One table of presets, settings::persona_presets() with settings::find_persona_preset: the
// settings layer below needs the lookup too, so it keeps the rows.
using PersonaPreset = settings::PersonaPreset;

// The page's list of the presets: {id, name, summary, prompt} each.
core::Json get_persona_presets();
// The prompt given, trimmed; when blank, the prompt of the preset the key names (aliases and
// unknown keys as settings::find_persona_preset maps them).
std::string resolve_persona_prompt(const std::optional<std::string>& key, const std::optional<std::string>& prompt);
std::string describe_persona_source(const CharacterConfig* role);

// The agent section's persona settings of config.toml.
struct AgentPersonaSettings {
  std::string persona_preset = "office_partner";
  std::optional<std::string> persona_prompt;
};
// From the cached settings loader; a missing or damaged config.toml gives the defaults.
AgentPersonaSettings load_agent_persona_settings();

}  // namespace character
