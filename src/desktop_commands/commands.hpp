#pragma once
// The page's commands that reach the desktop; their bodies are declared in desktop_commands.hpp.

#include "core/commands.hpp"

namespace desktop_commands {

void register_commands(core::CommandTable& table);

}  // namespace desktop_commands
