#include "stat/commands.hpp"

#include "core/commands.hpp"
#include "stat/app_events.hpp"
#include "stat/queries.hpp"

namespace zv_stat {

void register_commands(core::CommandTable& t) {
  // Reads that can take long (whole windows of rows, folder scans, big files) run as tasks, so
  // they never hold the command thread.
  core::add_sync(t, "get_token_stat_storage_cmd", {}, token_stat_storage);
  core::add_sync(t, "upsert_token_pricing_cmd", {"req"}, upsert_pricing_rule);
  core::add_sync(t, "list_token_pricing_cmd", {}, list_pricing_rules);
  core::add_task(t, "get_token_usage_summary_cmd", {"req"}, get_token_usage_summary_cmd);
  core::add_task(t, "get_token_usage_time_series_cmd", {"req"}, get_token_usage_time_series_cmd);
  core::add_task(t, "list_usage_characters_cmd", {}, list_usage_characters);
  core::add_sync(t, "list_app_events_cmd", {"level", "category", "limit"}, list_app_events);
  core::add_sync(t, "cleanup_logs_cmd", {}, cleanup_logs_cmd);
}

}  // namespace zv_stat
