#pragma once
// The chat engine's commands: both chat turns, the stop button, and the session context figures
// and compression; and the pool a turn's tool bodies run on.

#include "core/commands.hpp"

namespace core {
class TaskPool;
}

namespace chat {

void register_commands(core::CommandTable& table);

// Where a turn's tool bodies run: apart from the task pool, so turns waiting for their tools can
// never take every worker the tools need. Never destroyed; app stops it at exit.
core::TaskPool& tool_pool();

}  // namespace chat
