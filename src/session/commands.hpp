#pragma once
// The page's commands over the session store, session folders and the data folder; their bodies
// are declared in session.hpp and data.hpp.

#include "core/commands.hpp"

namespace session {

void register_commands(core::CommandTable& table);

}  // namespace session
