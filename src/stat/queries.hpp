#pragma once
// The page's statistics: pricing rules, window summaries, time series and the role list, all
// read from usage_events and pricing_rules through with_usage_db.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "core/record.hpp"
#include "stat/usage.hpp"

namespace zv_stat {

inline constexpr std::uint32_t kMaxWindowDays = 3650;

// Costs as the page shows them: round(value × 10^9) / 10^9 with halves away from zero.
double round9(double value);

struct UpsertPricingRuleInput {
  std::optional<std::string> provider_name;
  std::optional<std::string> protocol;
  std::string model_id;
  double prompt_price_per_million = 0;
  double completion_price_per_million = 0;
  std::optional<std::string> currency;
  std::optional<std::string> note;
  static const core::RecordDesc& record();
};

core::Result<PricingRule> upsert_pricing_rule(const UpsertPricingRuleInput& input);
core::Result<std::vector<PricingRule>> list_pricing_rules();

struct TokenStatStorage {
  std::string stat_dir;
  std::string db_path;
  static const core::RecordDesc& record();
};
TokenStatStorage token_stat_storage();

struct UsageSummaryQuery {
  std::uint32_t days = 30;
  std::uint32_t model_limit = 20;
  std::optional<std::string> character_id;
  static const core::RecordDesc& record();
};

struct CurrencyCost {
  std::string currency;
  double total_cost = 0;
  static const core::RecordDesc& record();
};

struct ModelUsageRow {
  std::optional<std::string> provider_name;
  std::optional<std::string> protocol;
  std::optional<std::string> model_id;
  std::optional<std::string> currency;
  std::int64_t events = 0;
  std::int64_t prompt_tokens = 0;
  std::int64_t completion_tokens = 0;
  std::int64_t total_tokens = 0;
  double total_cost = 0;
  static const core::RecordDesc& record();
};

struct UsageSummary {
  std::string generated_at;
  std::string start_at;
  std::string end_at;
  std::uint32_t days = 0;
  std::int64_t total_events = 0;
  std::int64_t total_prompt_tokens = 0;
  std::int64_t total_completion_tokens = 0;
  std::int64_t total_tokens = 0;
  double total_cost = 0;  // across currencies, as summed; currency_costs is the per-currency truth
  std::vector<CurrencyCost> currency_costs;
  std::vector<ModelUsageRow> models;
  static const core::RecordDesc& record();
};

// Where a summary or series is read from: the pre-summed figures with the window's two edge
// hours from their rows (stat/usage_sums.hpp; the answers are the same), or every row of the
// window (the plain statements; also what the sums fall back to when they cannot answer).
enum class UsageReadFrom { Sums, Rows };

core::Result<UsageSummary> token_usage_summary(const UsageSummaryQuery& query, UsageReadFrom source = UsageReadFrom::Sums);
// The page's form: no query at all asks for the default window.
core::Result<UsageSummary> get_token_usage_summary_cmd(const std::optional<UsageSummaryQuery>& query);

struct UsageTimeSeriesQuery {
  std::optional<std::uint32_t> days;
  std::optional<std::string> granularity;
  std::optional<std::string> character_id;
  static const core::RecordDesc& record();
};

struct UsageTimePoint {
  std::string bucket;
  std::optional<std::string> model_id;
  std::int64_t prompt_tokens = 0;
  std::int64_t completion_tokens = 0;
  std::int64_t total_tokens = 0;
  double total_cost = 0;
  std::int64_t events = 0;
  static const core::RecordDesc& record();
};

struct UsageTimeSeries {
  std::string generated_at;
  std::string start_at;
  std::string end_at;
  std::string granularity;
  std::vector<UsageTimePoint> points;
  static const core::RecordDesc& record();
};

core::Result<UsageTimeSeries> token_usage_time_series(const UsageTimeSeriesQuery& query,
                                                      UsageReadFrom source = UsageReadFrom::Sums);
core::Result<UsageTimeSeries> get_token_usage_time_series_cmd(const UsageTimeSeriesQuery& query);

struct UsageCharacterRow {
  std::string character_id;
  std::int64_t total_events = 0;
  std::int64_t total_tokens = 0;
  static const core::RecordDesc& record();
};

core::Result<std::vector<UsageCharacterRow>> list_usage_characters();

// " AND character_id = ?" and the trimmed id when it is not blank; else nothing.
std::pair<std::string, std::vector<std::string>> append_character_filter(std::optional<std::string_view> character_id);

}  // namespace zv_stat
