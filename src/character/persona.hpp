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

// One table of presets: the settings layer below needs the lookup too, so it keeps the rows.
using PersonaPreset = settings::PersonaPreset;

// The three presets in table order; the first is the default and the fallback.
std::span<const PersonaPreset> persona_presets();
// The page's list of them: {id, name, summary, prompt} each.
core::Json get_persona_presets();
// Aliases map onto table keys; anything unknown gives the first row.
const PersonaPreset& find_persona_preset(const std::optional<std::string>& key);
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
