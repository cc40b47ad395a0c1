/*
 * Declares the call that adds the relay's commands to a table.
 */
#pragma once

#include "core/commands.hpp"

namespace relay {

void register_commands(core::CommandTable& t);

}  // namespace relay
