/*
 * Ties the page's command names to the functions that do the work, each with its argument keys in
 * the order of the function's parameters. All five are registered as sync commands, not as tasks.
 */
#include "desktop_commands/commands.hpp"

#include "core/commands.hpp"
#include "desktop_commands/desktop_commands.hpp"

namespace desktop_commands {

void register_commands(core::CommandTable& t) {
  core::add_sync(t, "open_working_directory_cmd", {"path", "target"}, open_working_directory);
  core::add_sync(t, "open_external_url_cmd", {"url"}, open_external_url);
  core::add_sync(t, "open_official_website_cmd", {}, open_official_website_cmd);
  core::add_sync(t, "open_macos_screen_recording_settings_cmd", {}, open_macos_screen_recording_settings_cmd);
  core::add_sync(t, "write_clipboard_text_cmd", {"text"}, write_clipboard_text);
}

}  // namespace desktop_commands
