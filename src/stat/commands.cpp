#include "stat/commands.hpp"

#include <cstdio>

#include "core/commands.hpp"
#include "stat/app_events.hpp"
#include "stat/queries.hpp"
#include "usage_db/usage_db.hpp"

namespace stats {

void register_stat_commands(core::CommandTable& table) {
  core::add_sync(table, "get_token_stat_storage_cmd", {},
                 []() -> core::Result<TokenStatStorage> { return token_stat_storage(); });
  core::add_sync(table, "upsert_token_pricing_cmd", {"req"},
                 [](UpsertPricingRuleInput req) { return upsert_pricing_rule(req); });
  core::add_sync(table, "list_token_pricing_cmd", {}, []() { return list_pricing_rules(); });
  core::add_sync(table, "get_token_usage_summary_cmd", {"req"}, [](std::optional<UsageSummaryQuery> req) {
    return token_usage_summary(req.value_or(UsageSummaryQuery{}));
  });
  core::add_sync(table, "get_token_usage_time_series_cmd", {"req"},
                 [](UsageTimeSeriesQuery req) { return token_usage_time_series(req); });
  core::add_sync(table, "list_usage_characters_cmd", {}, []() { return list_usage_characters(); });
  core::add_sync(table, "list_app_events_cmd", {"level", "category", "limit"},
                 [](std::optional<std::string> level, std::optional<std::string> category,
                    std::optional<std::uint32_t> limit) { return list_app_events(level, category, limit); });
  core::add_sync(table, "cleanup_logs_cmd", {}, []() -> core::Result<core::Json> {
    cleanup_logs();
    return core::Json::object({{"status", "ok"}, {"message", "日志清理完成"}});
  });
}

void init_usage_db_at_startup() {
  auto st = usage_db::with_usage_db([](core::Db&) -> core::Status { return core::ok(); });
  if (!st) std::fprintf(stderr, "初始化 token 统计数据库失败: %s\n", st.error().message.c_str());
}

}  // namespace stats
