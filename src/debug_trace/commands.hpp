#pragma once
// The page's commands of debug traces; their bodies are declared in debug_trace.hpp.

#include "core/commands.hpp"

namespace debug_trace {

void register_commands(core::CommandTable& table);

}  // namespace debug_trace
