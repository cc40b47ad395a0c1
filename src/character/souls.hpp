#pragma once
// The two soul texts a role folder starts with. Both are UTF-8 with LF line ends.

#include <string_view>

namespace character {

// The default role's soul (role id `zelvik`, and the work root's own soul.md).
extern const std::string_view DEFAULT_SOUL_MD;
// Every other role's first soul.
extern const std::string_view GENERIC_SOUL_MD;

// The soul a new role folder receives: the default text for `zelvik`, the generic one otherwise.
std::string_view default_soul_for(std::string_view role_id);

}  // namespace character
