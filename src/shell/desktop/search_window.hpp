#pragma once
// The hidden window in which the web search tool reads result pages with a real engine. It has
// an ephemeral web context and user-content manager of its own: no command bridge, no program
// scheme, none of the main page's storage, and it is never shown.

namespace shell::desktop {

// Hands the window's host to the web search tool; call once the GTK loop's thread is set up.
void install_search_window_host();
// Takes it back (the loop is ending).
void remove_search_window_host();

}  // namespace shell::desktop
