#pragma once
// The length cap of the free-text names the page gives (a role, a session folder, a provider):
// names are shown in lists and menus, and a longer one is a mistake or an attack on the stores.

#include <cstddef>
#include <string_view>

#include "core/error.hpp"

namespace core {

inline constexpr std::size_t kNameMaxChars = 200;

// Refuses a name of more than max_chars characters (as char_count counts them):
// "{what}过长（最多 {max_chars} 个字符）".
Status check_name_length(std::string_view name, std::string_view what, std::size_t max_chars = kNameMaxChars);

}  // namespace core
