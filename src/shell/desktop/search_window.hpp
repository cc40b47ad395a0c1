#pragma once
// The hidden window in which the web search tool reads result pages with a real engine. It has
// an ephemeral web context and user-content manager of its own: no command bridge, no program
// scheme, none of the main page's storage, and it is never shown.

#include <memory>

#include "agent/web/search_env.hpp"

namespace shell::desktop {

// The window's host for the web search tool's environment (each call drives the GTK loop's
// thread, so it is installed once that loop is set up and taken back as it ends).
std::shared_ptr<agent::SearchWindowHost> make_search_window();

}  // namespace shell::desktop
