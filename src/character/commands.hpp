#pragma once
// The page's commands of roles, role files and persona presets; their bodies are declared in
// roles.hpp, role_files.hpp, store.hpp and persona.hpp.

#include "core/commands.hpp"

namespace character {

void register_commands(core::CommandTable& table);

}  // namespace character
