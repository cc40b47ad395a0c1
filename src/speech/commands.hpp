#pragma once

#include "core/commands.hpp"

namespace speech {

void register_commands(core::CommandTable& t);
// Ends the syntheses under way (their vendor calls and the waits between tries) with a failed
// reply; later ones run as usual. Called before the process ends.
void stop_synthesis();

}  // namespace speech
