#pragma once
// The page's notebook command; its body is declared in zvknb.hpp.

#include "core/commands.hpp"

namespace zvknb {

void register_commands(core::CommandTable& table);

}  // namespace zvknb
