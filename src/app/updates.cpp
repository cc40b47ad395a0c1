#include "app/updates.hpp"

#include <atomic>
#include <cstdlib>
#include <string>

#include "app/test_commands.hpp"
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
  }
  source.current_version = context.version;
  return commands.run(command, source);
}

namespace {
std::atomic<const AppContext*> g_context{nullptr};

core::Result<core::Json> table_update_command(std::string_view command) {
  const AppContext* context = g_context.load();
  if (!context) return core::fail("更新检查尚未就绪");
  return run_update_command(command, *context);
}
}  // namespace

void set_update_context(const AppContext* context) { g_context.store(context); }

void register_update_commands(core::CommandTable& table) {
  core::add_task(table, "plugin:updater|check", {}, [] { return table_update_command("check"); }, core::Form::Bare);
  core::add_task(table, "plugin:updater|download", {}, [] { return table_update_command("download"); }, core::Form::Bare);
}

void apply_test_update_feed(AppContext& context) {
  if (!test_commands_enabled()) return;
  core::Json* u = context.plugins.find("updater");
  if (!u) return;
  // A test run never asks the real feed: only the loopback one it names, if any.
  core::Json endpoints = core::Json::array();
  const char* feed = std::getenv("ZELVIK_TEST_UPDATE_FEED");
  if (feed && std::string_view(feed).starts_with("http://127.0.0.1:")) endpoints.push(std::string(feed));
  u->set("endpoints", std::move(endpoints));
}

}  // namespace app
