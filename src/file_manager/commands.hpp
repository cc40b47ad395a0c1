#pragma once
// The page's file-manager commands; their bodies are declared in files.hpp.

#include "core/commands.hpp"

namespace file_manager {

void register_commands(core::CommandTable& table);

}  // namespace file_manager
