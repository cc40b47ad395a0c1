#pragma once
// Text made safe to stand in Pango/GLib markup, such as the body of a notification.

#include <string>
#include <string_view>

namespace core {

// & < > ' " as entities, and the C0 controls other than tab and line breaks, and DEL, as
// character references; everything else as it is.
std::string markup_escape(std::string_view text);

}  // namespace core
