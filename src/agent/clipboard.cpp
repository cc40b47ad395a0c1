// The clipboard the desktop shell installs for the tools.

#include "agent/clipboard.hpp"

#include <mutex>

namespace agent {

namespace {

std::mutex g_mutex;
ClipboardAccess g_access;

// Gives a copy, so the installed functions run after the mutex is released: a slow clipboard does
// not block others, and a call already under way keeps its functions when the clipboard is
// replaced.
ClipboardAccess current() {
  std::lock_guard lock(g_mutex);
  return g_access;
}

}  // namespace

void set_clipboard_access(ClipboardAccess access) {
  std::lock_guard lock(g_mutex);
  g_access = std::move(access);
}

core::Result<std::string> read_clipboard_text() {
  const ClipboardAccess a = current();
  // Calling an empty std::function would throw.
  if (!a.read_text) return core::fail(kClipboardNotAccessible);
  return a.read_text();
}

core::Status write_clipboard_text(const std::string& text) {
  const ClipboardAccess a = current();
  if (!a.write_text) return core::fail(kClipboardNotAccessible);
  return a.write_text(text);
}

}  // namespace agent
