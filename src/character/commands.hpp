#pragma once
// The page's commands of roles, role files and persona presets; their bodies are declared in
// roles.hpp, role_files.hpp, store.hpp and persona.hpp.

namespace core {
class CommandTable;
}

namespace character {

void register_commands(core::CommandTable& table);

}  // namespace character
