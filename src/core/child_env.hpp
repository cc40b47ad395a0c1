#pragma once
// Variables of this process that no program it starts for the user inherits.
//
// The desktop shell sets variables for the web engine and the helper processes the engine starts,
// which read them from the environment they inherit. One of them names an EGL vendor without GL:
// a program the user opens from here (a browser, a terminal that draws with GL) would find no GL
// with it. The places that start the user's programs (desktop_commands, core's process layer)
// leave out every variable named here. Any thread may call these.

#include <string_view>

namespace core {

// From now on name is left out of the environment of the user's programs.
void keep_from_user_programs(std::string_view name);
bool kept_from_user_programs(std::string_view name);

}  // namespace core
