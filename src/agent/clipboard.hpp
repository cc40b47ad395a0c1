#pragma once
// The system clipboard as the tools reach it. The desktop shell installs its clipboard here;
// without one (headless, `--serve`) both directions fail as an inaccessible clipboard.
//
// Error messages of the two functions are the clipboard's own descriptions, which the tools
// quote after their prefix ("读取剪贴板失败: {}", "写入剪贴板失败: {}").
//
// Safe for concurrent access from any thread: the installed clipboard is read and replaced under
// one mutex.

#include <functional>
#include <optional>
#include <string>

#include "core/error.hpp"

namespace agent {

inline constexpr const char* kClipboardNotAccessible =
    "The native clipboard is not accessible due to being held by another party.";
inline constexpr const char* kClipboardNoText =
    "The clipboard contents were not available in the requested format or the clipboard is empty.";
inline constexpr const char* kClipboardConversion =
    "The image or the text that was about the be transferred to/from the clipboard could not be converted to the "
    "appropriate format.";

struct ClipboardAccess {
  // The clipboard's text as raw bytes (NUL and all); kClipboardNoText when it holds none.
  std::function<core::Result<std::string>()> read_text;
  // Replaces the clipboard's content with the text.
  std::function<core::Status(const std::string&)> write_text;
};

// Installs (or, with an empty record, removes) the clipboard the tools use.
void set_clipboard_access(ClipboardAccess access);
core::Result<std::string> read_clipboard_text();
core::Status write_clipboard_text(const std::string& text);

}  // namespace agent
