#pragma once

#include "core/commands.hpp"

namespace speech {

void register_commands(core::CommandTable& t);

}  // namespace speech
