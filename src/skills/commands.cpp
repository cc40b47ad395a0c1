/*
 * Ties each command name to its handler and the names of its arguments; register_commands only
 * fills the table it is given and calls no handler itself.
 */
#include "skills/commands.hpp"

#include "core/commands.hpp"
#include "skills/github.hpp"
#include "skills/manage.hpp"

namespace skills {

void register_commands(core::CommandTable& t) {
  core::add_sync(t, "list_plugins", {}, list_plugins);
  core::add_sync(t, "install_plugin_cmd", {"pluginId"}, install_plugin_cmd);
  core::add_sync(t, "uninstall_plugin_cmd", {"pluginId"}, uninstall_plugin_cmd);
  core::add_sync(t, "create_plugin_cmd", {"request"}, create_plugin_cmd);
  core::add_sync(t, "import_plugin_cmd", {"request"}, import_plugin_cmd);
  core::add_sync(t, "update_plugin_content_cmd", {"pluginId", "skillContent"}, update_plugin_content_cmd);
  core::add_sync(t, "delete_plugin_cmd", {"pluginId"}, delete_plugin_cmd);
  core::add_sync(t, "get_plugin_content_cmd", {"pluginId"}, get_plugin_content_cmd);
  core::add_sync(t, "scan_plugin_security_cmd", {"pluginId"}, scan_plugin_security_cmd);
  core::add_sync(t, "confirm_plugin_security_cmd", {"pluginId"}, confirm_plugin_security_cmd);
  // Added as a task, unlike the commands above, because it waits on the network: it may try two
  // branches in turn, main then master, each request with a 120-second timeout.
  core::add_task(t, "fetch_github_skill_cmd", {"url"}, fetch_github_skill_cmd);
}

}  // namespace skills
