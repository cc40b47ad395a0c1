#pragma once
// Work handed to the GTK main loop from the command and tool threads.

#include <functional>

namespace shell::desktop {

// Runs fn on the GTK main thread (at once when already there).
void post_main(std::function<void()> fn);

}  // namespace shell::desktop
