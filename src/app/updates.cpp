/*
 * Answers the page's update commands: each call builds an updater source from the application
 * context and hands it to one command object kept for the whole process. The table's rows carry no
 * context, so they take it from a global pointer that has to be set before they run. Until then
 * they answer with an error.
 */
#include "app/updates.hpp"

#include <atomic>
#include <string>

#include "core/installed.hpp"
#include "updater/updater.hpp"

namespace app {

core::Result<core::Json> run_update_command(std::string_view command, const AppContext& context) {
  // One check and its found release for the whole process, as the page sees one updater.
  static updater::UpdateCommands commands;
  updater::UpdateSource source;
  if (const core::Json* u = context.plugins.find("updater")) {
    if (const core::Json* e = u->find("endpoints"); e && e->is_array())
      for (const auto& x : e->items())
        if (x.is_string()) source.endpoints.push_back(x.as_string());
    if (const core::Json* k = u->find("pubkey"); k && k->is_string()) source.pubkey_base64 = k->as_string();
    // An installed list replaces the configured one whole, so an installed empty list leaves no
    // endpoint to ask.
    if (const auto env = update_env(); env->endpoints) source.endpoints = *env->endpoints;
  }
  source.current_version = context.version;
  return commands.run(command, source);
}

namespace {
// Borrowed, not owned: the context has to outlive the last command run through the table.
std::atomic<const AppContext*> g_context{nullptr};

core::Installed<UpdateEnv>& installed_update_env() {
  static core::Installed<UpdateEnv> e;
  return e;
}

core::Result<core::Json> table_update_command(std::string_view command) {
  const AppContext* context = g_context.load();
  if (!context) return core::fail("更新检查尚未就绪");
  return run_update_command(command, *context);
}
}  // namespace

void set_update_context(const AppContext* context) { g_context.store(context); }

void install_update_env(UpdateEnv env) { installed_update_env().install(std::move(env)); }

std::shared_ptr<const UpdateEnv> update_env() { return installed_update_env().get(); }

void register_update_commands(core::CommandTable& table) {
  core::add_task(table, "plugin:updater|check", {}, [] { return table_update_command("check"); }, core::Form::Bare);
  core::add_task(table, "plugin:updater|download", {}, [] { return table_update_command("download"); }, core::Form::Bare);
}

}  // namespace app
