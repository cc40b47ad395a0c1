#pragma once
// The page's statistics commands; their bodies are declared in queries.hpp and app_events.hpp.

namespace core {
class CommandTable;
}

namespace stats {

void register_commands(core::CommandTable& table);

}  // namespace stats
