/*
 * Stores and lists pricing rules, and reports token usage over a window of days as a summary or a
 * time series. Each usage report has two routes to the same figures: sums kept per group, which
 * are brought up to date first, or statements over usage_events, which also step in when the sums
 * give no answer. The two routes must agree on NULL handling, grouping, order and rounding, so a
 * change to one needs its twin in the other. Inputs are checked before the database is entered,
 * and database errors are wrapped in a sentence naming the failed stage.
 */
#include "stat/queries.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <map>

#include "core/clock.hpp"
#include "core/log.hpp"
#include "core/paths.hpp"
#include "core/strings.hpp"
#include "stat/usage_sums.hpp"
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

// One row exists per provider, protocol and model. ?8 fills both times on insert; on conflict
// created_at is missing from the SET list, so the first creation time survives later edits.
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

// Finds the row by the same three columns the upsert conflicts on.
constexpr const char* kReadBackSql = ZV_PRICING_RULE_SELECT "WHERE provider_name = ?1 AND protocol = ?2 AND model_id = ?3";

constexpr const char* kListSql =
    ZV_PRICING_RULE_SELECT "ORDER BY model_id ASC, provider_name ASC, protocol ASC, updated_at DESC";

#undef ZV_PRICING_RULE_SELECT

// The sums below are aliased so that ORDER BY ranks groups by their sum, not by one row's value.
constexpr const char* kTotalsSql =
    "SELECT COUNT(*), SUM(prompt_tokens), SUM(completion_tokens), SUM(total_tokens), SUM(total_cost) "
    "FROM usage_events WHERE created_at >= ?1 AND created_at <= ?2{}";
// NULL and empty currencies form one group. Rows without a cost are left out, so a currency seen
// only on unpriced rows does not appear. The {} takes the character filter or nothing.
constexpr const char* kCurrencySql =
    "SELECT COALESCE(currency, '') AS currency, SUM(total_cost) AS total_cost FROM usage_events "
    "WHERE created_at >= ?1 AND created_at <= ?2 AND total_cost IS NOT NULL{} GROUP BY COALESCE(currency, '') "
    "ORDER BY total_cost DESC, currency";
// Here a NULL currency stays a group apart from an empty one, unlike in the currency statement.
// The last {} is the number of the LIMIT parameter, which moves when a filter is present.
constexpr const char* kModelsSql =
    "SELECT provider_name, protocol, model_id, currency, COUNT(*) AS events, SUM(prompt_tokens) AS prompt_tokens, "
    "SUM(completion_tokens) AS completion_tokens, SUM(total_tokens) AS total_tokens, SUM(total_cost) AS total_cost "
    "FROM usage_events WHERE created_at >= ?1 AND created_at <= ?2{} "
    "GROUP BY provider_name, protocol, model_id, currency "
    "ORDER BY total_tokens DESC, events DESC, provider_name, protocol, model_id, currency LIMIT ?{}";
// The first {} is the strftime pattern, the second the character filter. strftime gives NULL for a
// created_at it cannot read, so such rows share one bucket, sorted first.
constexpr const char* kSeriesSql =
    "SELECT strftime('{}', created_at) AS bucket, COALESCE(model_id, '') AS model_id, "
    "COALESCE(SUM(prompt_tokens), 0) AS prompt_tokens, COALESCE(SUM(completion_tokens), 0) AS completion_tokens, "
    "COALESCE(SUM(total_tokens), 0) AS total_tokens, COALESCE(SUM(total_cost), 0.0) AS total_cost, COUNT(*) "
    "FROM usage_events WHERE created_at >= ?1 AND created_at <= ?2{} "
    "GROUP BY bucket, COALESCE(model_id, '') ORDER BY bucket ASC, total_tokens DESC, model_id";

constexpr const char* kCharactersSql =
    "SELECT character_id, COUNT(*) AS events, COALESCE(SUM(total_tokens), 0) AS tokens FROM usage_events "
    "WHERE character_id IS NOT NULL AND character_id != '' GROUP BY character_id ORDER BY tokens DESC";

// The pattern is one of this file's constants (some chosen by a condition, so not checked at
// compile time); the inner error's kind and cause go on with it.
std::unexpected<core::Error> failf(const char* pattern, const core::Error& e) {
  return core::with_context(e, fmt::runtime(pattern));
}

// SUM over no values is NULL, and that reads as 0 here, as does a negative sum.
std::int64_t non_negative(const core::Stmt& s, int col) {
  if (s.column_is_null(col)) return 0;
  return std::max<std::int64_t>(0, s.column_int64(col));
}

// NULL and empty text both come out as no value, so callers handle one form of absence.
std::optional<std::string> text_or_null(const core::Stmt& s, int col) {
  if (s.column_is_null(col)) return std::nullopt;
  std::string t = s.column_text(col);
  if (t.empty()) return std::nullopt;
  return t;
}

// ?1 and ?2 are the window, and the filter starts at 3. The filter's bare "?" receives that number
// because SQLite gives it one more than the highest number before it in the text.
core::Status bind_window(core::Stmt& stmt, const std::string& start, const std::string& end,
                         const std::vector<std::string>& filter) {
  core::Status st = stmt.bind(1, start);
  if (st) st = stmt.bind(2, end);
  for (std::size_t i = 0; st && i < filter.size(); ++i) st = stmt.bind(static_cast<int>(3 + i), filter[i]);
  return st;
}

// The upper bound also keeps the start of the window from being pushed arbitrarily far into the
// past.
core::Status check_days(std::uint32_t days) {
  if (days == 0 || days > kMaxWindowDays) return core::fail(fmt::format("days 必须在 1 到 {} 之间", kMaxWindowDays));
  return core::ok();
}

struct Window {
  std::string start_at;
  std::string end_at;
};

// Both ends come from one reading of the clock, so they lie exactly days * 86400 seconds apart.
// The cast precedes the multiplication so that the product is formed in 64 bits.
Window window_of(std::uint32_t days) {
  const auto now = core::clock().now();
  return {usage_db::to_rfc3339_string(now - std::chrono::seconds(static_cast<std::int64_t>(days) * 86400)),
          usage_db::to_rfc3339_string(now)};
}

// Rows per hold of the lock while the sums are first taken from every row.
constexpr std::int64_t kSumsStep = 100000;

// The sums are brought up to date a step at a time, the lock let go between steps.
void advance_sums() {
  for (;;) {
    // A false result means rows are still waiting, so another round follows; each round enters the
    // database anew.
    auto done = usage_db::with_usage_db([](core::Db& db) -> core::Result<bool> { return advance_usage_sums(db, kSumsStep); });
    if (!done || *done) return;  // an access that fails fails the query's own access too
  }
}

// The filter holds at most one value, the trimmed id from append_character_filter; an empty one
// means all characters.
std::optional<std::string> role_of(const std::vector<std::string>& filter) {
  if (filter.empty()) return std::nullopt;
  return filter[0];
}

// Counterpart of text_or_null for keys taken from the sums, so both routes report absent text
// alike.
std::optional<std::string> key_text_or_null(const SumKey& k) {
  if (k.kind == SumKey::Null || k.bytes.empty()) return std::nullopt;
  return k.bytes;
}

// A SUM() as the statements read it: NULL or below zero is 0.
std::int64_t reported(const WindowIntSum& s) { return s.any && s.sum > 0 ? static_cast<std::int64_t>(s.sum) : 0; }

// A part without values is skipped, which leaves the target marked as NULL when nothing has been
// added. The model ranking needs that difference between NULL and a true 0.
void add_sum(WindowIntSum& to, const WindowIntSum& from) {
  if (!from.any) return;
  to.any = true;
  to.sum += from.sum;
  to.magnitude += from.magnitude;
}

// A running sum that also keeps what rounding loses: hi is the plain double sum, lo gathers the
// errors. Adding 1 to 1e16 leaves hi at 1e16, since doubles there are 2 apart, and puts the 1 in
// lo; after a second 1, value() gives 1e16 + 2.
struct Costs {
  double hi = 0, lo = 0;
  // Counts the rows that had a cost. Zero stands for a NULL SUM in SQL.
  std::int64_t rows = 0;
  void add(const WindowCell& c) {
    // back is the part of the new cost that really reached s. The next line recovers the error of
    // both operands from it, so these expressions must not be simplified algebraically; on paper
    // they cancel to 0.
    const double s = hi + c.cost_hi, back = s - hi;
    lo += (hi - (s - back)) + (c.cost_hi - back) + c.cost_lo;
    hi = s;
    rows += c.cost_rows;
  }
  double value() const { return hi + lo; }
};

// A model group: provider, protocol, model and currency, as stored.
using ModelKey = std::array<const SumKey*, 4>;
// The keys are pointers, so the comparison goes through them to the stored values; comparing
// addresses would split equal models from different groups. The first column that differs decides.
struct ModelKeyLess {
  bool operator()(const ModelKey& a, const ModelKey& b) const {
    for (std::size_t i = 0; i < 4; ++i) {
      if (*a[i] != *b[i]) return *a[i] < *b[i];
    }
    return false;
  }
};

// The summary's three statements answered from the window's sums: the same figures, in the
// same order (ties as the statements break them).
void summary_from_sums(const WindowSums& sums, std::uint32_t model_limit, UsageSummary& s) {
  // The model map and the ranking below hold pointers into these groups, so the sums have to
  // outlive this call's work.
  const auto& groups = *sums.groups;
  WindowIntSum prompt, completion, total;
  Costs cost;
  std::map<SumKey, Costs> currencies;
  struct Model {
    const UsageGroup* group = nullptr;
    std::int64_t events = 0;
    WindowIntSum prompt, completion, total;
    Costs cost;
  };
  std::map<ModelKey, Model, ModelKeyLess> models;
  // One pass feeds the totals, the currencies and the models. Several cells can belong to one
  // model, because cells are also split by date.
  for (const WindowCell& c : sums.cells) {
    const UsageGroup& g = groups[c.group];
    s.total_events += c.events;
    add_sum(prompt, c.prompt);
    add_sum(completion, c.completion);
    add_sum(total, c.total);
    cost.add(c);
    // Matches the "total_cost IS NOT NULL" condition of the currency statement.
    if (c.cost_rows > 0) {
      // Mirrors COALESCE(currency, ''): a NULL currency joins the empty one in this map.
      SumKey currency = g.currency.kind == SumKey::Null ? SumKey{SumKey::Text, ""} : g.currency;
      currencies[std::move(currency)].add(c);
    }
    // The stored currency is used unchanged here, since the models statement groups NULL and empty
    // text separately.
    Model& m = models[{&g.provider, &g.protocol, &g.model, &g.currency}];
    // Whichever group comes last will do, because the four columns read from it later are equal
    // for this key.
    m.group = &g;
    m.events += c.events;
    add_sum(m.prompt, c.prompt);
    add_sum(m.completion, c.completion);
    add_sum(m.total, c.total);
    m.cost.add(c);
  }
  s.total_prompt_tokens = reported(prompt);
  s.total_completion_tokens = reported(completion);
  s.total_tokens = reported(total);
  // Rounding happens once, on the finished sum, so small costs are not lost one by one.
  s.total_cost = cost.rows > 0 ? round9(cost.value()) : 0.0;

  std::vector<std::pair<const SumKey*, double>> by_cost;
  for (const auto& [currency, c] : currencies) by_cost.emplace_back(&currency, c.value());
  // The map already runs in currency order, and a stable sort keeps that order between equal
  // costs, as "ORDER BY total_cost DESC, currency" does.
  std::stable_sort(by_cost.begin(), by_cost.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  for (const auto& [currency, value] : by_cost) {
    // A blank name is replaced after grouping, so a blank group and a stored USD group remain two
    // entries, as on the statement route.
    s.currency_costs.push_back({core::trim(currency->bytes).empty() ? std::string("USD") : currency->bytes, round9(value)});
  }

  std::vector<const Model*> ranked;
  for (const auto& [key, m] : models) ranked.push_back(&m);
  // By the tokens' sum (NULL last), then the row count, both highest first; the map's order
  // (the four columns, NULL first) breaks what is left.
  std::stable_sort(ranked.begin(), ranked.end(), [](const Model* a, const Model* b) {
    // Ranking uses the raw sums. A model with a sum of 0 goes ahead of one with NULL, although
    // both are reported as 0 tokens.
    if (a->total.any != b->total.any) return a->total.any;
    if (a->total.any && a->total.sum != b->total.sum) return a->total.sum > b->total.sum;
    return a->events > b->events;
  });
  // The cut comes after the ranking. The totals and currency costs filled in above still include
  // the models dropped here.
  if (ranked.size() > model_limit) ranked.resize(model_limit);
  for (const Model* m : ranked) {
    ModelUsageRow row;
    row.provider_name = key_text_or_null(m->group->provider);
    row.protocol = key_text_or_null(m->group->protocol);
    row.model_id = key_text_or_null(m->group->model);
    row.currency = key_text_or_null(m->group->currency);
    row.events = m->events;
    row.prompt_tokens = reported(m->prompt);
    row.completion_tokens = reported(m->completion);
    row.total_tokens = reported(m->total);
    row.total_cost = m->cost.rows > 0 ? round9(m->cost.value()) : 0.0;
    s.models.push_back(std::move(row));
  }
}

// The time series' statement answered from the window's sums.
void series_from_sums(const WindowSums& sums, std::optional<std::string> UsageDates::*bucket_of, UsageTimeSeries& out) {
  // Gathers the cells that share a bucket and a model, for instance the days of one month.
  struct Point {
    std::int64_t events = 0;
    WindowIntSum prompt, completion, total;
    Costs cost;
  };
  // An empty optional sorts before text, which puts undated rows first, just as SQLite sorts NULL.
  std::map<std::pair<std::optional<std::string>, SumKey>, Point> points;
  for (const WindowCell& c : sums.cells) {
    // The member pointer selects the day, week, month or year text already stored with the dates,
    // so this function serves the four granularities.
    const std::optional<std::string>& bucket = (*sums.dates)[c.dates].*bucket_of;
    const SumKey& model = (*sums.groups)[c.group].model;
    Point& p = points[{bucket, model.kind == SumKey::Null ? SumKey{SumKey::Text, ""} : model}];
    p.events += c.events;
    add_sum(p.prompt, c.prompt);
    add_sum(p.completion, c.completion);
    add_sum(p.total, c.total);
    p.cost.add(c);
  }
  std::vector<std::pair<const std::pair<std::optional<std::string>, SumKey>*, const Point*>> ranked;
  for (const auto& [key, p] : points) ranked.emplace_back(&key, &p);
  // By bucket (NULL first), then the tokens' sum (NULL as 0) highest first, then the model.
  auto tokens = [](const Point* p) { return p->total.any ? p->total.sum : 0; };
  std::stable_sort(ranked.begin(), ranked.end(), [&](const auto& a, const auto& b) {
    if (a.first->first != b.first->first) return a.first->first < b.first->first;
    // Equal token sums keep the map's order, which is by model.
    return tokens(a.second) > tokens(b.second);
  });
  for (const auto& [key, p] : ranked) {
    UsageTimePoint point;
    // Rows without a usable date are reported under an empty bucket name.
    point.bucket = key->first.value_or("");
    point.model_id = key_text_or_null(key->second);
    point.prompt_tokens = reported(p->prompt);
    point.completion_tokens = reported(p->completion);
    point.total_tokens = reported(p->total);
    // No test for missing costs is needed: Costs starts at 0, which matches the COALESCE to 0.0 in
    // the statement.
    point.total_cost = round9(p->cost.value());
    point.events = p->events;
    out.points.push_back(std::move(point));
  }
}

}  // namespace

// Halves round away from zero. 0.1 + 0.2, held as 0.30000000000000004, becomes 0.3.
double round9(double value) { return std::round(value * 1e9) / 1e9; }

// Returns the SQL fragment together with the values to bind to it, so the id does not enter the
// text. " c1 " gives " AND character_id = ?" with "c1"; a missing or blank id gives an empty
// fragment and no values.
std::pair<std::string, std::vector<std::string>> append_character_filter(std::optional<std::string_view> character_id) {
  if (!character_id) return {};
  const std::string_view id = core::trim(*character_id);
  if (id.empty()) return {};
  return {" AND character_id = ?", {std::string(id)}};
}

// Normalises the key, checks the prices, writes the rule and returns it as stored. Reading it back
// matters on an update, where created_at comes from the earlier row.
core::Result<PricingRule> upsert_pricing_rule(const UpsertPricingRuleInput& in) {
  const std::string now = usage_db::now_rfc3339();
  auto view = [](const std::optional<std::string>& s) -> std::optional<std::string_view> {
    if (!s) return std::nullopt;
    return std::string_view(*s);
  };
  // The normalised keys serve both the write and the read-back, so the two address the same row.
  const std::string provider = normalize_price_key(view(in.provider_name), 128);
  const std::string protocol = normalize_price_key(view(in.protocol), 64);
  const std::string model = normalize_price_key(in.model_id, 256);
  if (model.empty()) return core::fail("model_id 不能为空");
  // NaN compares false with everything, so the test for negative numbers would let it through;
  // isfinite catches it.
  if (!std::isfinite(in.prompt_price_per_million) || in.prompt_price_per_million < 0) {
    return core::fail("prompt_price_per_million 必须是大于等于 0 的数字");
  }
  if (!std::isfinite(in.completion_price_per_million) || in.completion_price_per_million < 0) {
    return core::fail("completion_price_per_million 必须是大于等于 0 的数字");
  }
  // Upper-casing makes "cny" and "CNY" the same currency, which matters because usage is grouped
  // by the exact text.
  const std::string currency = core::ascii_upper(clean_optional_text(view(in.currency), 16).value_or("USD"));
  const std::optional<std::string> note = clean_optional_text(view(in.note), 512);

  return usage_db::with_usage_db([&](core::Db& db) -> core::Result<PricingRule> {
    auto stmt = db.cached(kUpsertSql);
    if (!stmt) return failf("写入价格规则失败: {}", stmt.error());
    core::Status st = (*stmt)->bind(1, provider);
    if (st) st = (*stmt)->bind(2, protocol);
    if (st) st = (*stmt)->bind(3, model);
    if (st) st = (*stmt)->bind(4, in.prompt_price_per_million);
    if (st) st = (*stmt)->bind(5, in.completion_price_per_million);
    if (st) st = (*stmt)->bind(6, currency);
    if (st) st = (*stmt)->bind(7, note);
    if (st) st = (*stmt)->bind(8, now);
    if (st) st = usage_db::step_done(**stmt);
    if (!st) return failf("写入价格规则失败: {}", st.error());

    // Done within the same database access as the write, so the rule returned is the one just
    // stored.
    auto read = db.cached(kReadBackSql);
    if (!read) return failf("读取价格规则失败: {}", read.error());
    auto rule = find_pricing_rule(**read, provider, protocol, model);
    if (!rule) return failf("读取价格规则失败: {}", rule.error());
    if (!*rule) return core::fail("读取价格规则失败: 规则不存在");
    return std::move(**rule);
  });
}

core::Result<std::vector<PricingRule>> list_pricing_rules() {
  return usage_db::with_usage_db([&](core::Db& db) -> core::Result<std::vector<PricingRule>> {
    auto stmt = db.cached(kListSql);
    if (!stmt) return failf("查询价格规则失败: {}", stmt.error());
    std::vector<PricingRule> out;
    for (;;) {
      auto row = (*stmt)->step();
      // SQLite starts running a statement at its first step, so an error before the first row
      // counts as a failed query and a later one as a failed read.
      if (!row) return failf(out.empty() ? "查询价格规则失败: {}" : "读取价格规则失败: {}", row.error());
      if (!*row) break;
      auto rule = pricing_rule_from_row(**stmt);
      if (!rule) return failf("解析价格规则失败: {}", rule.error());
      out.push_back(std::move(*rule));
    }
    return out;
  });
}

TokenStatStorage token_stat_storage() {
  return {core::path_display_string(usage_db::stat_dir()), core::path_display_string(usage_db::usage_db_path())};
}

// Tries the sums if the caller chose them, and otherwise, or when they have no answer, runs three
// statements for totals, currencies and models within one access.
core::Result<UsageSummary> token_usage_summary(const UsageSummaryQuery& q, UsageReadFrom source) {
  ZV_CHECK(check_days(q.days));
  // 0 is raised to 1 and 500 lowered to 100, unlike days, where a value out of range is an error.
  const std::uint32_t model_limit = std::clamp<std::uint32_t>(q.model_limit, 1, 100);
  const auto role_filter =
      append_character_filter(q.character_id ? std::optional<std::string_view>(*q.character_id) : std::nullopt);
  const std::string& fragment = role_filter.first;
  const std::vector<std::string>& filter = role_filter.second;
  // Called before the database access below because it makes accesses of its own, one per step.
  if (source == UsageReadFrom::Sums) advance_sums();

  return usage_db::with_usage_db([&](core::Db& db) -> core::Result<UsageSummary> {
    // The window is taken here, after the sums were advanced, so that time spent on that does not
    // make its end stale. The three statements share it and cover the same rows.
    const Window w = window_of(q.days);
    UsageSummary s;
    s.generated_at = w.end_at;
    s.start_at = w.start_at;
    s.end_at = w.end_at;
    s.days = q.days;
    if (source == UsageReadFrom::Sums) {
      auto sums = usage_window_sums(db, w.start_at, w.end_at, role_of(filter));
      if (!sums) return failf("查询 token 汇总失败: {}", sums.error());
      // An empty answer is not an error: control drops through to the statements.
      if (*sums) {
        summary_from_sums(**sums, model_limit, s);
        return s;
      }
    }

    {
      auto stmt = db.cached(fmt::format(fmt::runtime(kTotalsSql), fragment));
      if (!stmt) return failf("查询 token 汇总失败: {}", stmt.error());
      if (auto st = bind_window(**stmt, w.start_at, w.end_at, filter); !st) return failf("查询 token 汇总失败: {}", st.error());
      auto row = (*stmt)->step();
      if (!row) return failf("查询 token 汇总失败: {}", row.error());
      // An aggregate without GROUP BY yields one row even for an empty window, with a count of 0
      // and NULL sums, which read as 0.
      if (*row) {
        core::Stmt& r = **stmt;
        s.total_events = non_negative(r, 0);
        s.total_prompt_tokens = non_negative(r, 1);
        s.total_completion_tokens = non_negative(r, 2);
        s.total_tokens = non_negative(r, 3);
        s.total_cost = r.column_is_null(4) ? 0.0 : round9(r.column_double(4));
      }
    }
    {
      auto stmt = db.cached(fmt::format(fmt::runtime(kCurrencySql), fragment));
      if (!stmt) return failf("查询货币汇总失败: {}", stmt.error());
      if (auto st = bind_window(**stmt, w.start_at, w.end_at, filter); !st) return failf("查询货币汇总失败: {}", st.error());
      core::Stmt& r = **stmt;
      for (;;) {
        auto row = r.step();
        if (!row) return failf("读取货币汇总失败: {}", row.error());
        if (!*row) break;
        std::string currency = r.column_text(0);
        if (core::trim(currency).empty()) currency = "USD";
        s.currency_costs.push_back({currency, r.column_is_null(1) ? 0.0 : round9(r.column_double(1))});
      }
    }
    {
      // The limit follows the window and the filter: ?3 without a character, ?4 with one.
      const int limit_index = static_cast<int>(3 + filter.size());
      auto stmt = db.cached(fmt::format(fmt::runtime(kModelsSql), fragment, limit_index));
      if (!stmt) return failf("查询模型统计失败: {}", stmt.error());
      core::Status st = bind_window(**stmt, w.start_at, w.end_at, filter);
      if (st) st = (*stmt)->bind(limit_index, static_cast<std::int64_t>(model_limit));
      if (!st) return failf("查询模型统计失败: {}", st.error());
      core::Stmt& r = **stmt;
      for (;;) {
        auto row = r.step();
        if (!row) return failf("读取模型统计失败: {}", row.error());
        if (!*row) break;
        ModelUsageRow m;
        m.provider_name = text_or_null(r, 0);
        m.protocol = text_or_null(r, 1);
        m.model_id = text_or_null(r, 2);
        m.currency = text_or_null(r, 3);
        m.events = non_negative(r, 4);
        m.prompt_tokens = non_negative(r, 5);
        m.completion_tokens = non_negative(r, 6);
        m.total_tokens = non_negative(r, 7);
        m.total_cost = r.column_is_null(8) ? 0.0 : round9(r.column_double(8));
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
  // The word, the strftime format and the member pointer describe one granularity in three forms
  // and have to be changed together; a mismatch would make the two routes disagree.
  std::string word = "day";
  const char* format = "%Y-%m-%d";
  std::optional<std::string> UsageDates::*bucket = &UsageDates::day;  // the same bucket in the sums
  if (q.granularity) {
    // Case and surrounding blanks are ignored, so " Week " is accepted.
    const std::string g = core::ascii_lower(core::trim(*q.granularity));
    if (g == "w" || g == "week") {
      word = "week";
      // %W starts weeks on Monday and numbers days before the year's first Monday as 00:
      // 2025-01-05 falls in 2025-W00, 2025-01-06 in 2025-W01. A week across New Year is split into
      // two buckets.
      format = "%Y-W%W";
      bucket = &UsageDates::week;
    } else if (g == "m" || g == "month") {
      word = "month";
      format = "%Y-%m";
      bucket = &UsageDates::month;
    } else if (g == "y" || g == "year") {
      word = "year";
      format = "%Y";
      bucket = &UsageDates::year;
    } else if (!g.empty() && g != "d" && g != "day") {
      return core::fail("granularity 必须是 day、week、month 或 year");
    }
  }
  const auto role_filter =
      append_character_filter(q.character_id ? std::optional<std::string_view>(*q.character_id) : std::nullopt);
  const std::string& fragment = role_filter.first;
  const std::vector<std::string>& filter = role_filter.second;
  if (source == UsageReadFrom::Sums) advance_sums();
  return usage_db::with_usage_db([&](core::Db& db) -> core::Result<UsageTimeSeries> {
    const Window w = window_of(days);
    UsageTimeSeries out;
    out.generated_at = w.end_at;
    out.start_at = w.start_at;
    out.end_at = w.end_at;
    out.granularity = word;
    if (source == UsageReadFrom::Sums) {
      auto sums = usage_window_sums(db, w.start_at, w.end_at, role_of(filter));
      if (!sums) return failf("查询时间序列失败: {}", sums.error());
      // As in the summary, no answer from the sums leads on to the statement below.
      if (*sums) {
        series_from_sums(**sums, bucket, out);
        return out;
      }
    }
    // The format is one of four constants above; the filter fragment is a constant too.
    auto stmt = db.cached(fmt::format(fmt::runtime(kSeriesSql), format, fragment));
    if (!stmt) return failf("查询时间序列失败: {}", stmt.error());
    if (auto st = bind_window(**stmt, w.start_at, w.end_at, filter); !st) return failf("查询时间序列失败: {}", st.error());
    core::Stmt& r = **stmt;
    for (;;) {
      auto row = r.step();
      if (!row) return failf("读取时间序列失败: {}", row.error());
      if (!*row) break;
      UsageTimePoint p;
      p.bucket = r.column_text(0);
      p.model_id = text_or_null(r, 1);
      p.prompt_tokens = non_negative(r, 2);
      p.completion_tokens = non_negative(r, 3);
      p.total_tokens = non_negative(r, 4);
      // The statement replaces a NULL cost with 0.0, so no NULL test is needed for this column.
      p.total_cost = round9(r.column_double(5));
      p.events = non_negative(r, 6);
      out.points.push_back(std::move(p));
    }
    return out;
  });
}

core::Result<UsageTimeSeries> get_token_usage_time_series_cmd(const UsageTimeSeriesQuery& query) {
  return token_usage_time_series(query);
}

// Covers the whole table instead of a window, so characters without recent usage are listed too,
// those with the most tokens first.
core::Result<std::vector<UsageCharacterRow>> list_usage_characters() {
  return usage_db::with_usage_db([&](core::Db& db) -> core::Result<std::vector<UsageCharacterRow>> {
    auto stmt = db.cached(kCharactersSql);
    if (!stmt) return failf("查询聊天对象列表失败: {}", stmt.error());
    std::vector<UsageCharacterRow> out;
    for (;;) {
      auto row = (*stmt)->step();
      if (!row) return failf(out.empty() ? "查询聊天对象列表失败: {}" : "读取聊天对象列表失败: {}", row.error());
      if (!*row) break;
      out.push_back({(*stmt)->column_text(0), non_negative(**stmt, 1), non_negative(**stmt, 2)});
    }
    return out;
  });
}

}  // namespace zv_stat
