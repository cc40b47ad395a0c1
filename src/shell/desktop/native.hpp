#pragma once
// Desktop services that need GTK but no web view: tray, notifications, the open dialog and the
// clipboard. Internal to this module; everything here runs on the GTK main thread.

#include <gtk/gtk.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/error.hpp"

namespace shell::desktop::native {

// A tray host answers on the session bus (org.kde.StatusNotifierWatcher has an owner).
bool tray_host_present();

struct TrayActions {
  std::function<void()> show;
  std::function<void()> quit;
};
// The tray icon with its two-item menu; it stays for the rest of the process.
core::Status setup_tray(std::span<const std::uint8_t> icon_rgba, TrayActions actions);

// The default icon of every window, from 32 × 32 RGBA.
void set_default_window_icon(std::span<const std::uint8_t> icon_rgba);

// A desktop notification; fails with a clear text when no notification service answers.
core::Status notify(const std::string& title, const std::string& body);

struct OpenDialogOptions {
  std::string title;
  bool directory = false;
  bool multiple = false;
  std::string default_path;
  std::vector<std::pair<std::string, std::vector<std::string>>> filters;  // name, extensions
};
// Shows the open dialog; done gets the chosen paths, or nothing when cancelled.
void open_file_dialog(GtkWindow* parent, const OpenDialogOptions& options,
                      std::function<void(std::optional<std::vector<std::string>>)> done);

core::Status write_clipboard_text(const std::string& text);

}  // namespace shell::desktop::native
