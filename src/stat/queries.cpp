#include "stat/queries.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "core/clock.hpp"
#include "core/log.hpp"
#include "core/paths.hpp"
#include "core/strings.hpp"
#include "usage_db/usage_db.hpp"

namespace zv_stat {

ZV_RECORD(UpsertPricingRuleInput,
          opt("provider_name", &Self::provider_name),
          opt("protocol", &Self::protocol),
          req("model_id", &Self::model_id),
          req("prompt_price_per_million", &Self::prompt_price_per_million),
          req("completion_price_per_million", &Self::completion_price_per_million),
          opt("currency", &Self::currency),
          opt("note", &Self::note))

ZV_RECORD(TokenStatStorage, req("stat_dir", &Self::stat_dir), req("db_path", &Self::db_path))

ZV_RECORD(UsageSummaryQuery,
          opt("days", &Self::days),
          opt("model_limit", &Self::model_limit),
          opt("character_id", &Self::character_id))

ZV_RECORD(CurrencyCost, req("currency", &Self::currency), req("total_cost", &Self::total_cost))

ZV_RECORD(ModelUsageRow,
          req("provider_name", &Self::provider_name),
          req("protocol", &Self::protocol),
          req("model_id", &Self::model_id),
          req("currency", &Self::currency),
          req("events", &Self::events),
          req("prompt_tokens", &Self::prompt_tokens),
          req("completion_tokens", &Self::completion_tokens),
          req("total_tokens", &Self::total_tokens),
          req("total_cost", &Self::total_cost))

ZV_RECORD(UsageSummary,
          req("generated_at", &Self::generated_at),
          req("start_at", &Self::start_at),
          req("end_at", &Self::end_at),
          req("days", &Self::days),
          req("total_events", &Self::total_events),
          req("total_prompt_tokens", &Self::total_prompt_tokens),
          req("total_completion_tokens", &Self::total_completion_tokens),
          req("total_tokens", &Self::total_tokens),
          req("total_cost", &Self::total_cost),
          req("currency_costs", &Self::currency_costs),
          req("models", &Self::models))

ZV_RECORD(UsageTimeSeriesQuery,
          opt("days", &Self::days),
          opt("granularity", &Self::granularity),
          opt("character_id", &Self::character_id))

ZV_RECORD(UsageTimePoint,
          req("bucket", &Self::bucket),
          req("model_id", &Self::model_id),
          req("prompt_tokens", &Self::prompt_tokens),
          req("completion_tokens", &Self::completion_tokens),
          req("total_tokens", &Self::total_tokens),
          req("total_cost", &Self::total_cost),
          req("events", &Self::events))

ZV_RECORD(UsageTimeSeries,
          req("generated_at", &Self::generated_at),
          req("start_at", &Self::start_at),
          req("end_at", &Self::end_at),
          req("granularity", &Self::granularity),
          req("points", &Self::points))

ZV_RECORD(UsageCharacterRow,
          req("character_id", &Self::character_id),
          req("total_events", &Self::total_events),
          req("total_tokens", &Self::total_tokens))

namespace {

constexpr const char* kUpsertSql = R"SQL(
INSERT INTO pricing_rules (
  provider_name,
  protocol,
  model_id,
  prompt_price_per_million,
  completion_price_per_million,
  currency,
  note,
  created_at,
  updated_at
) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?8)
ON CONFLICT(provider_name, protocol, model_id) DO UPDATE SET
  prompt_price_per_million = excluded.prompt_price_per_million,
  completion_price_per_million = excluded.completion_price_per_million,
  currency = excluded.currency,
  note = excluded.note,
  updated_at = excluded.updated_at
)SQL";

// The columns every read of a pricing rule takes, in the order pricing_rule_from_row reads them.
#define ZV_PRICING_RULE_SELECT                                                                      \
  "SELECT provider_name, protocol, model_id, prompt_price_per_million, completion_price_per_million, " \
  "currency, note, created_at, updated_at FROM pricing_rules "

constexpr const char* kReadBackSql = ZV_PRICING_RULE_SELECT "WHERE provider_name = ?1 AND protocol = ?2 AND model_id = ?3";

constexpr const char* kListSql =
    ZV_PRICING_RULE_SELECT "ORDER BY model_id ASC, provider_name ASC, protocol ASC, updated_at DESC";

#undef ZV_PRICING_RULE_SELECT

// The sums below are aliased so that ORDER BY ranks groups by their sum, not by one row's value.
constexpr const char* kTotalsSql =
    "SELECT COUNT(*), SUM(prompt_tokens), SUM(completion_tokens), SUM(total_tokens), SUM(total_cost) "
    "FROM usage_events WHERE created_at >= ?1 AND created_at <= ?2{}";
constexpr const char* kCurrencySql =
    "SELECT COALESCE(currency, '') AS currency, SUM(total_cost) AS total_cost FROM usage_events "
    "WHERE created_at >= ?1 AND created_at <= ?2 AND total_cost IS NOT NULL{} GROUP BY COALESCE(currency, '') "
    "ORDER BY total_cost DESC, currency";
constexpr const char* kModelsSql =
    "SELECT provider_name, protocol, model_id, currency, COUNT(*) AS events, SUM(prompt_tokens) AS prompt_tokens, "
    "SUM(completion_tokens) AS completion_tokens, SUM(total_tokens) AS total_tokens, SUM(total_cost) AS total_cost "
    "FROM usage_events WHERE created_at >= ?1 AND created_at <= ?2{} "
    "GROUP BY provider_name, protocol, model_id, currency "
    "ORDER BY total_tokens DESC, events DESC, provider_name, protocol, model_id, currency LIMIT ?{}";
constexpr const char* kSeriesSql =
    "SELECT strftime('{}', created_at) AS bucket, COALESCE(model_id, '') AS model_id, "
    "COALESCE(SUM(prompt_tokens), 0) AS prompt_tokens, COALESCE(SUM(completion_tokens), 0) AS completion_tokens, "
    "COALESCE(SUM(total_tokens), 0) AS total_tokens, COALESCE(SUM(total_cost), 0.0) AS total_cost, COUNT(*) "
    "FROM usage_events WHERE created_at >= ?1 AND created_at <= ?2{} "
    "GROUP BY bucket, COALESCE(model_id, '') ORDER BY bucket ASC, total_tokens DESC, model_id";

// The same answers from the per-day roll-up: the whole days strictly between the window's first
// and last day come from usage_daily, the two edge days from their rows. ?1 and ?2 are the
// window's bounds, ?3 and ?4 their days, ?5 the day after the first; {0} is the role filter on
// ?6 and {1} the column the time series reads its date from.
constexpr const char* kRollupPartsSql =
    "SELECT provider_name, protocol, model_id, currency, utc_day AS tday, events, prompt_tokens, completion_tokens, "
    "total_tokens, total_cost, cost_rows FROM usage_daily WHERE day > ?3 AND day < ?4{0} "
    "UNION ALL "
    "SELECT provider_name, protocol, model_id, currency, strftime('%Y-%m-%d', created_at), COUNT(*), "
    "SUM(prompt_tokens), SUM(completion_tokens), SUM(total_tokens), SUM(total_cost), COUNT(total_cost) "
    "FROM usage_events WHERE created_at >= ?1 AND created_at < ?5 AND created_at <= ?2{0} "
    "GROUP BY 1, 2, 3, 4, 5, character_id "
    "UNION ALL "
    "SELECT provider_name, protocol, model_id, currency, strftime('%Y-%m-%d', created_at), COUNT(*), "
    "SUM(prompt_tokens), SUM(completion_tokens), SUM(total_tokens), SUM(total_cost), COUNT(total_cost) "
    "FROM usage_events WHERE created_at >= ?4 AND created_at <= ?2 AND created_at >= ?5{0} "
    "GROUP BY 1, 2, 3, 4, 5, character_id";
// The summary's three queries read the window's parts once, from a table of this connection.
constexpr core::FixedSql kWindowPartsTable =
    "CREATE TEMP TABLE IF NOT EXISTS usage_window_parts (provider_name, protocol, model_id, currency, tday, events, "
    "prompt_tokens, completion_tokens, total_tokens, total_cost, cost_rows); DELETE FROM temp.usage_window_parts";
constexpr const char* kWindowPartsSelect = "SELECT * FROM temp.usage_window_parts";
constexpr const char* kRollupTotalsSql =
    "SELECT SUM(events), SUM(prompt_tokens), SUM(completion_tokens), SUM(total_tokens), SUM(total_cost) FROM ({})";
constexpr const char* kRollupCurrencySql =
    "SELECT COALESCE(currency, '') AS currency, SUM(total_cost) AS total_cost FROM ({}) WHERE cost_rows > 0 "
    "GROUP BY COALESCE(currency, '') ORDER BY total_cost DESC, currency";
constexpr const char* kRollupModelsSql =
    "SELECT provider_name, protocol, model_id, currency, SUM(events) AS events, SUM(prompt_tokens) AS prompt_tokens, "
    "SUM(completion_tokens) AS completion_tokens, SUM(total_tokens) AS total_tokens, SUM(total_cost) AS total_cost "
    "FROM ({}) GROUP BY provider_name, protocol, model_id, currency "
    "ORDER BY total_tokens DESC, events DESC, provider_name, protocol, model_id, currency LIMIT ?7";
constexpr const char* kRollupSeriesSql =
    "SELECT strftime('{}', tday) AS bucket, COALESCE(model_id, '') AS model_id, "
    "COALESCE(SUM(prompt_tokens), 0) AS prompt_tokens, COALESCE(SUM(completion_tokens), 0) AS completion_tokens, "
    "COALESCE(SUM(total_tokens), 0) AS total_tokens, COALESCE(SUM(total_cost), 0.0) AS total_cost, SUM(events) "
    "FROM ({}) GROUP BY bucket, COALESCE(model_id, '') ORDER BY bucket ASC, total_tokens DESC, model_id";
constexpr const char* kCharactersSql =
    "SELECT character_id, COUNT(*) AS events, COALESCE(SUM(total_tokens), 0) AS tokens FROM usage_events "
    "WHERE character_id IS NOT NULL AND character_id != '' GROUP BY character_id ORDER BY tokens DESC";

std::unexpected<core::Error> failf(const char* pattern, const core::Error& e) {
  return core::fail(fmt::format(fmt::runtime(pattern), e.message));
}

std::int64_t non_negative(const core::Stmt& s, int col) {
  if (s.column_is_null(col)) return 0;
  return std::max<std::int64_t>(0, s.column_int64(col));
}

std::optional<std::string> text_or_null(const core::Stmt& s, int col) {
  if (s.column_is_null(col)) return std::nullopt;
  std::string t = s.column_text(col);
  if (t.empty()) return std::nullopt;
  return t;
}

core::Status bind_window(core::Stmt& stmt, const std::string& start, const std::string& end,
                         const std::vector<std::string>& filter) {
  core::Status st = stmt.bind(1, start);
  if (st) st = stmt.bind(2, end);
  for (std::size_t i = 0; st && i < filter.size(); ++i) st = stmt.bind(static_cast<int>(3 + i), filter[i]);
  return st;
}

core::Status check_days(std::uint32_t days) {
  if (days == 0 || days > kMaxWindowDays) return core::fail(fmt::format("days 必须在 1 到 {} 之间", kMaxWindowDays));
  return core::ok();
}

struct Window {
  std::string start_at;
  std::string end_at;
};

Window window_of(std::uint32_t days) {
  const auto now = core::clock().now();
  return {usage_db::to_rfc3339_string(now - std::chrono::seconds(static_cast<std::int64_t>(days) * 86400)),
          usage_db::to_rfc3339_string(now)};
}

// How one query reads: straight from the rows, or from the roll-up and the edge days' rows.
struct QueryPlan {
  bool rollup = false;
  bool materialized = false;         // parts is the temporary table, with nothing to bind
  std::string parts;                 // the roll-up's parts subquery
  std::string fragment;              // the rows' role filter
  std::vector<std::string> values;   // its value
};

QueryPlan plan_for(core::Db& db, UsageReadFrom source, const std::optional<std::string>& character_id) {
  QueryPlan p;
  auto [fragment, values] =
      append_character_filter(character_id ? std::optional<std::string_view>(*character_id) : std::nullopt);
  p.fragment = std::move(fragment);
  p.values = std::move(values);
  if (source == UsageReadFrom::Rows) return p;
  if (auto st = usage_db::usage_rollup_ready(db); !st) {
    core::log::warn("zelvik_work_lib::stat", fmt::format("用量日汇总不可用，改为逐行统计: {}", st.error().message));
    return p;
  }
  p.rollup = true;
  p.parts = fmt::format(fmt::runtime(kRollupPartsSql), p.values.empty() ? "" : " AND character_id = ?6");
  return p;
}

// Binds ?1..?6 of the roll-up's parts (the window's text bounds are always of our own form, so
// their first ten characters are the day and the tenth is a digit).
core::Status bind_rollup_window(core::Stmt& stmt, const Window& w, const std::vector<std::string>& filter) {
  const std::string first_day = w.start_at.substr(0, 10);
  std::string day_after = first_day;
  day_after.back() = static_cast<char>(day_after.back() + 1);  // the least text above every one of that day
  core::Status st = stmt.bind(1, w.start_at);
  if (st) st = stmt.bind(2, w.end_at);
  if (st) st = stmt.bind(3, first_day);
  if (st) st = stmt.bind(4, w.end_at.substr(0, 10));
  if (st) st = stmt.bind(5, day_after);
  if (st && !filter.empty()) st = stmt.bind(6, filter[0]);
  return st;
}

core::Result<core::Stmt> prepare_bound(core::Db& db, const QueryPlan& plan, const std::string& rows_sql,
                                       const std::string& rollup_sql, const Window& w) {
  ZV_TRY(stmt, db.prepare(plan.rollup ? rollup_sql : rows_sql));
  core::Status st = plan.materialized ? core::ok()
                    : plan.rollup     ? bind_rollup_window(*stmt, w, plan.values)
                                      : bind_window(*stmt, w.start_at, w.end_at, plan.values);
  ZV_CHECK(st);
  return std::move(*stmt);
}

}  // namespace

double round9(double value) { return std::round(value * 1e9) / 1e9; }

std::pair<std::string, std::vector<std::string>> append_character_filter(std::optional<std::string_view> character_id) {
  if (!character_id) return {};
  const std::string_view id = core::trim(*character_id);
  if (id.empty()) return {};
  return {" AND character_id = ?", {std::string(id)}};
}

core::Result<PricingRule> upsert_pricing_rule(const UpsertPricingRuleInput& in) {
  const std::string now = usage_db::now_rfc3339();
  auto view = [](const std::optional<std::string>& s) -> std::optional<std::string_view> {
    if (!s) return std::nullopt;
    return std::string_view(*s);
  };
  const std::string provider = normalize_price_key(view(in.provider_name), 128);
  const std::string protocol = normalize_price_key(view(in.protocol), 64);
  const std::string model = normalize_price_key(in.model_id, 256);
  if (model.empty()) return core::fail("model_id 不能为空");
  if (!std::isfinite(in.prompt_price_per_million) || in.prompt_price_per_million < 0) {
    return core::fail("prompt_price_per_million 必须是大于等于 0 的数字");
  }
  if (!std::isfinite(in.completion_price_per_million) || in.completion_price_per_million < 0) {
    return core::fail("completion_price_per_million 必须是大于等于 0 的数字");
  }
  const std::string currency = core::ascii_upper(clean_optional_text(view(in.currency), 16).value_or("USD"));
  const std::optional<std::string> note = clean_optional_text(view(in.note), 512);

  return usage_db::with_usage_db([&](core::Db& db) -> core::Result<PricingRule> {
    auto stmt = db.prepare(kUpsertSql);
    core::Status st = stmt ? core::ok() : core::Status(std::unexpected(stmt.error()));
    if (st) st = stmt->bind(1, provider);
    if (st) st = stmt->bind(2, protocol);
    if (st) st = stmt->bind(3, model);
    if (st) st = stmt->bind(4, in.prompt_price_per_million);
    if (st) st = stmt->bind(5, in.completion_price_per_million);
    if (st) st = stmt->bind(6, currency);
    if (st) st = stmt->bind(7, note);
    if (st) st = stmt->bind(8, now);
    if (st) st = usage_db::step_done(*stmt);
    if (!st) return failf("写入价格规则失败: {}", st.error());

    auto read = db.prepare(kReadBackSql);
    if (!read) return failf("读取价格规则失败: {}", read.error());
    auto rule = find_pricing_rule(*read, provider, protocol, model);
    if (!rule) return failf("读取价格规则失败: {}", rule.error());
    if (!*rule) return core::fail("读取价格规则失败: 规则不存在");
    return std::move(**rule);
  });
}

core::Result<std::vector<PricingRule>> list_pricing_rules() {
  return usage_db::with_usage_db([&](core::Db& db) -> core::Result<std::vector<PricingRule>> {
    auto stmt = db.prepare(kListSql);
    if (!stmt) return failf("查询价格规则失败: {}", stmt.error());
    std::vector<PricingRule> out;
    for (;;) {
      auto row = stmt->step();
      if (!row) return failf(out.empty() ? "查询价格规则失败: {}" : "读取价格规则失败: {}", row.error());
      if (!*row) break;
      auto rule = pricing_rule_from_row(*stmt);
      if (!rule) return failf("解析价格规则失败: {}", rule.error());
      out.push_back(std::move(*rule));
    }
    return out;
  });
}

TokenStatStorage token_stat_storage() {
  return {core::path_display_string(usage_db::stat_dir()), core::path_display_string(usage_db::usage_db_path())};
}

core::Result<UsageSummary> token_usage_summary(const UsageSummaryQuery& q, UsageReadFrom source) {
  ZV_CHECK(check_days(q.days));
  const std::uint32_t model_limit = std::clamp<std::uint32_t>(q.model_limit, 1, 100);

  return usage_db::with_usage_db([&](core::Db& db) -> core::Result<UsageSummary> {
    QueryPlan plan = plan_for(db, source, q.character_id);
    const Window w = window_of(q.days);
    if (plan.rollup) {
      auto fill = db.exec(kWindowPartsTable);
      if (fill) {
        auto stmt = db.prepare("INSERT INTO temp.usage_window_parts " + plan.parts);
        fill = stmt ? bind_rollup_window(*stmt, w, plan.values) : core::Status(std::unexpected(stmt.error()));
        if (fill) fill = usage_db::step_done(*stmt);
      }
      if (!fill) return failf("查询 token 汇总失败: {}", fill.error());
      plan.parts = kWindowPartsSelect;
      plan.materialized = true;
    }
    UsageSummary s;
    s.generated_at = w.end_at;
    s.start_at = w.start_at;
    s.end_at = w.end_at;
    s.days = q.days;

    {
      auto stmt = prepare_bound(db, plan, fmt::format(fmt::runtime(kTotalsSql), plan.fragment),
                                fmt::format(fmt::runtime(kRollupTotalsSql), plan.parts), w);
      core::Result<bool> row = stmt ? stmt->step() : core::Result<bool>(std::unexpected(stmt.error()));
      if (!row) return failf("查询 token 汇总失败: {}", row.error());
      if (*row) {
        s.total_events = non_negative(*stmt, 0);
        s.total_prompt_tokens = non_negative(*stmt, 1);
        s.total_completion_tokens = non_negative(*stmt, 2);
        s.total_tokens = non_negative(*stmt, 3);
        s.total_cost = stmt->column_is_null(4) ? 0.0 : round9(stmt->column_double(4));
      }
    }
    {
      auto stmt = prepare_bound(db, plan, fmt::format(fmt::runtime(kCurrencySql), plan.fragment),
                                fmt::format(fmt::runtime(kRollupCurrencySql), plan.parts), w);
      if (!stmt) return failf("查询货币汇总失败: {}", stmt.error());
      for (;;) {
        auto row = stmt->step();
        if (!row) return failf("读取货币汇总失败: {}", row.error());
        if (!*row) break;
        std::string currency = stmt->column_text(0);
        if (core::trim(currency).empty()) currency = "USD";
        s.currency_costs.push_back({currency, stmt->column_is_null(1) ? 0.0 : round9(stmt->column_double(1))});
      }
    }
    {
      const int limit_index = plan.rollup ? 7 : static_cast<int>(3 + plan.values.size());
      auto stmt = prepare_bound(db, plan, fmt::format(fmt::runtime(kModelsSql), plan.fragment, limit_index),
                                fmt::format(fmt::runtime(kRollupModelsSql), plan.parts), w);
      core::Status st = stmt ? stmt->bind(limit_index, static_cast<std::int64_t>(model_limit))
                             : core::Status(std::unexpected(stmt.error()));
      if (!st) return failf("查询模型统计失败: {}", st.error());
      for (;;) {
        auto row = stmt->step();
        if (!row) return failf("读取模型统计失败: {}", row.error());
        if (!*row) break;
        ModelUsageRow m;
        m.provider_name = text_or_null(*stmt, 0);
        m.protocol = text_or_null(*stmt, 1);
        m.model_id = text_or_null(*stmt, 2);
        m.currency = text_or_null(*stmt, 3);
        m.events = non_negative(*stmt, 4);
        m.prompt_tokens = non_negative(*stmt, 5);
        m.completion_tokens = non_negative(*stmt, 6);
        m.total_tokens = non_negative(*stmt, 7);
        m.total_cost = stmt->column_is_null(8) ? 0.0 : round9(stmt->column_double(8));
        s.models.push_back(std::move(m));
      }
    }
    return s;
  });
}

core::Result<UsageSummary> get_token_usage_summary_cmd(const std::optional<UsageSummaryQuery>& query) {
  return token_usage_summary(query.value_or(UsageSummaryQuery{}));
}

core::Result<UsageTimeSeries> token_usage_time_series(const UsageTimeSeriesQuery& q, UsageReadFrom source) {
  const std::uint32_t days = q.days.value_or(30);
  ZV_CHECK(check_days(days));
  std::string word = "day";
  const char* format = "%Y-%m-%d";
  if (q.granularity) {
    const std::string g = core::ascii_lower(core::trim(*q.granularity));
    if (g == "w" || g == "week") {
      word = "week";
      format = "%Y-W%W";
    } else if (g == "m" || g == "month") {
      word = "month";
      format = "%Y-%m";
    } else if (g == "y" || g == "year") {
      word = "year";
      format = "%Y";
    } else if (!g.empty() && g != "d" && g != "day") {
      return core::fail("granularity 必须是 day、week、month 或 year");
    }
  }
  return usage_db::with_usage_db([&](core::Db& db) -> core::Result<UsageTimeSeries> {
    const QueryPlan plan = plan_for(db, source, q.character_id);
    const Window w = window_of(days);
    UsageTimeSeries out;
    out.generated_at = w.end_at;
    out.start_at = w.start_at;
    out.end_at = w.end_at;
    out.granularity = word;
    // The format is one of four constants above; the filter fragment is a constant too.
    auto stmt = prepare_bound(db, plan, fmt::format(fmt::runtime(kSeriesSql), format, plan.fragment),
                              fmt::format(fmt::runtime(kRollupSeriesSql), format, plan.parts), w);
    if (!stmt) return failf("查询时间序列失败: {}", stmt.error());
    for (;;) {
      auto row = stmt->step();
      if (!row) return failf("读取时间序列失败: {}", row.error());
      if (!*row) break;
      UsageTimePoint p;
      p.bucket = stmt->column_text(0);
      p.model_id = text_or_null(*stmt, 1);
      p.prompt_tokens = non_negative(*stmt, 2);
      p.completion_tokens = non_negative(*stmt, 3);
      p.total_tokens = non_negative(*stmt, 4);
      p.total_cost = round9(stmt->column_double(5));
      p.events = non_negative(*stmt, 6);
      out.points.push_back(std::move(p));
    }
    return out;
  });
}

core::Result<UsageTimeSeries> get_token_usage_time_series_cmd(const UsageTimeSeriesQuery& query) {
  return token_usage_time_series(query);
}

core::Result<std::vector<UsageCharacterRow>> list_usage_characters() {
  return usage_db::with_usage_db([&](core::Db& db) -> core::Result<std::vector<UsageCharacterRow>> {
    auto stmt = db.prepare(kCharactersSql);
    if (!stmt) return failf("查询聊天对象列表失败: {}", stmt.error());
    std::vector<UsageCharacterRow> out;
    for (;;) {
      auto row = stmt->step();
      if (!row) return failf(out.empty() ? "查询聊天对象列表失败: {}" : "读取聊天对象列表失败: {}", row.error());
      if (!*row) break;
      out.push_back({stmt->column_text(0), non_negative(*stmt, 1), non_negative(*stmt, 2)});
    }
    return out;
  });
}

}  // namespace zv_stat
