#pragma once
// What the page's desktop commands do: open a folder in a program, open a web link, the maker's
// site, the macOS settings shortcut and the clipboard. Programs are started with an argv array,
// never through a shell.
//
// Safe for concurrent access from any thread: the installed clipboard is reached under one mutex.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace desktop_commands {

// The desktop shell installs the clipboard; without one the command fails with a clear text.
using ClipboardWriter = std::function<core::Status(const std::string&)>;
void set_clipboard_writer(ClipboardWriter writer);

// A link checked and normalised for opening: https to any host, http to loopback only.
// The result is the link as net::parse_url serialises it (host lower-cased and IDNA-encoded,
// IPv4/IPv6 canonical, default port dropped, dot segments resolved, unsafe characters encoded).
core::Result<std::string> checked_external_url(std::string_view text);

// A program to start: its name (looked up on PATH), its arguments and how to run it.
struct Launch {
  std::string description;
  std::string program;
  std::vector<std::string> args;
  std::filesystem::path working_dir;  // empty: inherit
  bool detached = false;              // true: do not wait for its end (a terminal stays open)
  std::string hint;                   // empty: the default hint
};

// Finds a program on PATH (a name with '/' is taken as it is when executable).
std::optional<std::filesystem::path> find_program(std::string_view name);

// The terminal: $TERMINAL, then x-terminal-emulator, gnome-terminal, xterm; the first found.
// Nothing when none is there.
std::optional<std::string> choose_terminal();

// What opening `folder` (already canonical) with `target` starts.
core::Result<Launch> plan_open_directory(const std::filesystem::path& folder, std::string_view target);

// Starts the program and (unless detached) waits for it; its outcome as the system's message.
core::Status run_external_opener(const Launch& launch);

// The commands' bodies.
core::Status open_working_directory(std::string_view path, std::optional<std::string> target);
core::Status open_external_url(std::string_view url);
core::Status open_official_website_cmd();
// Fails on this system: the shortcut exists only on macOS.
core::Status open_macos_screen_recording_settings_cmd();
core::Status write_clipboard_text(const std::string& text);

}  // namespace desktop_commands
