#pragma once

#include "core/commands.hpp"

namespace purrnest {

// The cat game's commands; every one replies with the bare value or the bare error text.
void register_commands(core::CommandTable& table);

}  // namespace purrnest
