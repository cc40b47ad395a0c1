/*
 * Binds the settings functions to the names and argument lists under which the command table finds
 * them. The functions themselves come from the three settings headers; no work happens here beyond
 * filling the table.
 */
#include "settings/commands.hpp"

#include "core/commands.hpp"
#include "settings/global_config.hpp"
#include "settings/provider_edits.hpp"
#include "settings/proxy_check.hpp"

namespace settings {

// The strings in braces name a command's arguments, so a renamed one must change together with its
// callers.
void register_commands(core::CommandTable& t) {
  core::add_sync(t, "get_global_config", {}, get_global_config);
  core::add_sync(t, "update_global_config", {"req"}, update_global_config);
  core::add_sync(t, "list_providers", {}, list_providers);
  core::add_sync(t, "add_provider_cmd", {"req"}, add_provider_cmd);
  core::add_sync(t, "update_provider_basic_cmd", {"req"}, update_provider_basic_cmd);
  core::add_sync(t, "update_provider_headers_cmd", {"req"}, update_provider_headers_cmd);
  core::add_sync(t, "delete_provider_cmd", {"providerId"}, delete_provider_cmd);
  core::add_sync(t, "add_model_to_provider_cmd", {"providerId", "modelId"}, add_model_to_provider_cmd);
  core::add_sync(t, "update_model_capabilities_cmd", {"providerId", "modelId", "capabilities"},
                 update_model_capabilities_cmd);
  core::add_sync(t, "delete_model_from_provider_cmd", {"providerId", "modelId"}, delete_model_from_provider_cmd);
  core::add_sync(t, "get_active_config", {}, get_active_config);
  core::add_sync(t, "switch_role_cmd", {"req"}, switch_role_cmd);
  // Registered with add_task where the other rows use add_sync.
  core::add_task(t, "check_proxy_connectivity_cmd", {"req"}, check_proxy_connectivity_cmd);
}

}  // namespace settings
