#pragma once
// The built-in persona presets: the one table and its lookup. The settings need the lookup and
// sit below the roles (character), which show the table and resolve a role's persona from it.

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
