#pragma once
// The page's model commands; their bodies are declared in connection_tests.hpp.

#include "core/commands.hpp"

namespace llm {

void register_commands(core::CommandTable& table);

}  // namespace llm
