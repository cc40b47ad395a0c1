#pragma once
// The page's commands of the skill and plugin centre; their bodies are declared in manage.hpp
// and github.hpp.

#include "core/commands.hpp"

namespace skills {

void register_commands(core::CommandTable& table);

}  // namespace skills
