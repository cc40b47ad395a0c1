#include "shell/desktop/acl.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

namespace shell::desktop {

namespace {

constexpr std::array<std::string_view, 2> kWindowPatterns = {"main", "purrnest_*"};

// Resolved from the capability: the core default sets, the window commands for cat windows, the
// open dialog only, and the notification, process and updater sets. Kept sorted for lookup.
constexpr auto kGranted = [] {
  std::array<std::string_view, 115> keys = {
      "plugin:app|bundle_type", "plugin:app|identifier", "plugin:app|name",
      "plugin:app|register_listener", "plugin:app|remove_listener", "plugin:app|shell_version", "plugin:app|version",
      "plugin:dialog|open",
      "plugin:event|emit", "plugin:event|emit_to", "plugin:event|listen", "plugin:event|unlisten",
      "plugin:image|from_bytes", "plugin:image|from_path", "plugin:image|new", "plugin:image|rgba",
      "plugin:image|size",
      "plugin:menu|append", "plugin:menu|create_default", "plugin:menu|get", "plugin:menu|insert",
      "plugin:menu|is_checked", "plugin:menu|is_enabled", "plugin:menu|items", "plugin:menu|new",
      "plugin:menu|popup", "plugin:menu|prepend", "plugin:menu|remove", "plugin:menu|remove_at",
      "plugin:menu|set_accelerator", "plugin:menu|set_as_app_menu", "plugin:menu|set_as_help_menu_for_nsapp",
      "plugin:menu|set_as_window_menu", "plugin:menu|set_as_windows_menu_for_nsapp", "plugin:menu|set_checked",
      "plugin:menu|set_enabled", "plugin:menu|set_icon", "plugin:menu|set_text", "plugin:menu|text",
      "plugin:notification|batch", "plugin:notification|cancel", "plugin:notification|check_permissions",
      "plugin:notification|create_channel", "plugin:notification|delete_channel",
      "plugin:notification|get_active", "plugin:notification|get_pending",
      "plugin:notification|is_permission_granted", "plugin:notification|list_channels",
      "plugin:notification|notify", "plugin:notification|permission_state",
      "plugin:notification|register_action_types", "plugin:notification|register_listener",
      "plugin:notification|remove_active", "plugin:notification|request_permission",
      "plugin:notification|show",
      "plugin:path|basename", "plugin:path|dirname", "plugin:path|extname", "plugin:path|is_absolute",
      "plugin:path|join", "plugin:path|normalize", "plugin:path|resolve", "plugin:path|resolve_directory",
      "plugin:process|exit", "plugin:process|restart",
      "plugin:resources|close",
      "plugin:tray|get_by_id", "plugin:tray|new", "plugin:tray|remove_by_id", "plugin:tray|set_icon",
      "plugin:tray|set_icon_as_template", "plugin:tray|set_menu", "plugin:tray|set_show_menu_on_left_click",
      "plugin:tray|set_temp_dir_path", "plugin:tray|set_title", "plugin:tray|set_tooltip",
      "plugin:tray|set_visible",
      "plugin:updater|check", "plugin:updater|download", "plugin:updater|download_and_install",
      "plugin:updater|install",
      "plugin:webview|get_all_webviews", "plugin:webview|internal_toggle_devtools",
      "plugin:webview|webview_position", "plugin:webview|webview_size",
      "plugin:window|available_monitors", "plugin:window|close", "plugin:window|current_monitor",
      "plugin:window|cursor_position", "plugin:window|get_all_windows", "plugin:window|inner_position",
      "plugin:window|inner_size", "plugin:window|internal_toggle_maximize", "plugin:window|is_always_on_top",
      "plugin:window|is_closable", "plugin:window|is_decorated", "plugin:window|is_enabled",
      "plugin:window|is_focused", "plugin:window|is_fullscreen", "plugin:window|is_maximizable",
      "plugin:window|is_maximized", "plugin:window|is_minimizable", "plugin:window|is_minimized",
      "plugin:window|is_resizable", "plugin:window|is_visible", "plugin:window|monitor_from_point",
      "plugin:window|outer_position", "plugin:window|outer_size", "plugin:window|primary_monitor",
      "plugin:window|scale_factor", "plugin:window|set_position", "plugin:window|set_size",
      "plugin:window|start_dragging", "plugin:window|theme", "plugin:window|title",
  };
  std::sort(keys.begin(), keys.end());
  return keys;
}();
static_assert(std::none_of(kGranted.begin(), kGranted.end(), [](std::string_view k) { return k.empty(); }),
              "every granted key is listed");
static_assert(std::adjacent_find(kGranted.begin(), kGranted.end()) == kGranted.end(), "no key twice");

}  // namespace

bool is_builtin_key(std::string_view key) { return key.starts_with("plugin:"); }

bool label_matches(std::string_view pattern, std::string_view label) {
  // Iterative glob with one back-track point: linear enough for labels.
  std::size_t p = 0, l = 0, star = std::string_view::npos, mark = 0;
  while (l < label.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = l;
    } else if (p < pattern.size() && pattern[p] == label[l]) {
      ++p;
      ++l;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      l = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

std::span<const std::string_view> granted_builtin_keys() { return kGranted; }

bool builtin_allowed(std::string_view key, std::string_view window_label, bool local_origin) {
  if (!local_origin) return false;
  if (!std::binary_search(kGranted.begin(), kGranted.end(), key)) return false;
  return std::any_of(kWindowPatterns.begin(), kWindowPatterns.end(),
                     [&](std::string_view p) { return label_matches(p, window_label); });
}

bool command_allowed(std::string_view command, std::string_view window_label) {
  if (label_matches("purrnest_*", window_label)) return command.starts_with("purrnest_");
  return true;
}

std::string acl_refusal_text(std::string_view key) { return fmt::format("Command {} not allowed by ACL", key); }

}  // namespace shell::desktop
