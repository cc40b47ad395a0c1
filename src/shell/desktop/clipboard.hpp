#pragma once
// The system clipboard for the agent's read_clipboard and write_clipboard tools. The tools run
// on the blocking pool; every GTK call is made on the main loop's thread and the tool waits for
// it only a bounded time, so a busy or ending loop gives the inaccessible-clipboard failure.

namespace shell::desktop {

// Hands the GTK clipboard (Unicode text) to the tools; call once the GTK loop's thread is set up.
void install_tool_clipboard();
// Takes it back (the loop is ending): the tools fail as with no clipboard at all.
void remove_tool_clipboard();

}  // namespace shell::desktop
