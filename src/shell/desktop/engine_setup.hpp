#pragma once
// What each web context and page of the desktop is given of the render policy
// (render_policy.hpp): the folder its web processes must see through their sandbox, and how the
// page is drawn. Main thread only, as every WebKit call.

#include <webkit2/webkit2.h>

#include "shell/desktop/render_policy.hpp"

namespace shell::desktop {

// Call right after making a context, before any of its pages loads (the engine refuses a new
// folder once a web process of it runs).
void show_engine_files(WebKitWebContext* context, const EngineSetup& engine);

// The page's drawing setting for a page of this kind on this screen.
void set_page_acceleration(WebKitSettings* settings, bool transparent, bool composited);

}  // namespace shell::desktop
