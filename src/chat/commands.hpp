#pragma once
// The chat engine's commands: both chat turns, the stop button, and the session context figures
// and compression.

#include "core/commands.hpp"

namespace chat {

void register_commands(core::CommandTable& table);

}  // namespace chat
