#pragma once
// The built-in persona presets. The roles subsystem owns this table and its view command; the
// settings only need the lookup, so it lives here until that subsystem takes it over unchanged.

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace settings {

struct PersonaPreset {
  std::string_view key;
  std::string_view label;
  std::string_view description;
  std::string_view prompt;
};

std::span<const PersonaPreset> persona_presets();
// Trimmed key, older keys mapped onto current ones; the first preset for an empty or unknown key.
const PersonaPreset& find_persona_preset(std::optional<std::string_view> key);
std::string canonical_persona_preset_key(std::string_view key);

}  // namespace settings
