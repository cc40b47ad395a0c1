#pragma once
// The update check for the page, with the updater's source taken from the application context.
// The desktop shell answers its "plugin:updater|..." calls with it; for the served page the same
// calls are rows of the command table.

#include <string_view>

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

// In a test run (ZELVIK_TEST_COMMANDS=1) the update check asks only the loopback feed named by
// ZELVIK_TEST_UPDATE_FEED=http://127.0.0.1:PORT/..., or none; other runs keep the context's.
void apply_test_update_feed(AppContext& context);

}  // namespace app
