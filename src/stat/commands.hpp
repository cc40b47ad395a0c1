#pragma once
// The page's statistics commands; their bodies are declared in queries.hpp and app_events.hpp.

#include "core/commands.hpp"

namespace zv_stat {

void register_commands(core::CommandTable& table);

}  // namespace zv_stat
