#pragma once
// The page's commands that reach the desktop; their bodies are declared in desktop_commands.hpp.

namespace core {
class CommandTable;
}

namespace desktop_commands {

void register_commands(core::CommandTable& table);

}  // namespace desktop_commands
