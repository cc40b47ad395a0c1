#pragma once
// The update check for the page, with the updater's source taken from the application context.
// The desktop shell answers its "plugin:updater|..." calls with it; for the served page the same
// calls are rows of the command table.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/context.hpp"
#include "core/commands.hpp"
#include "core/error.hpp"
#include "core/json.hpp"

namespace app {

// Blocks on the network: callers run it off their main thread.
core::Result<core::Json> run_update_command(std::string_view command, const AppContext& context);

// The context the table's rows use; set once it is built, before the shell serves the page.
void set_update_context(const AppContext* context);
// "plugin:updater|check" and "plugin:updater|download" as bare-value task commands.
void register_update_commands(core::CommandTable& table);

// Where the update check asks. The program runs on the default-made one, the context's feed; a
// test run (the test module) installs the feed it may ask instead, or none at all.
struct UpdateEnv {
  std::optional<std::vector<std::string>> endpoints;  // null: the context's
};
void install_update_env(UpdateEnv env);
// The one installed now (a default-made one before any install).
std::shared_ptr<const UpdateEnv> update_env();

}  // namespace app
