#pragma once
// The points economy: the daily reward and its sign-in calendar, holiday events, points from the
// page, idle income and the household's upkeep, gift codes, the free-route exchange and the data
// reset. The rules are pure functions of their inputs; the command bodies hold the game mutex
// throughout and run each multi-step change in one transaction.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/record.hpp"
#include "core/time.hpp"
#include "purrnest/care_common.hpp"
#include "purrnest/inputs.hpp"
#include "purrnest_store/cats.hpp"
#include "purrnest_store/db.hpp"
#include "purrnest_store/ledger.hpp"

namespace purrnest {

namespace ps = purrnest_store;

// Runs fn inside BEGIN IMMEDIATE … COMMIT on c; a failure of fn or of the COMMIT rolls back all
// of it.
template <class F>
auto in_transaction(ps::Conn& c, F&& fn) -> decltype(fn()) {
  auto tx = c.db.transaction_immediate();
  if (!tx) return ps::db_fail("开始事务", tx.error());
  auto r = fn();
  if (!r) return r;  // the guard rolls back
  if (auto st = tx->commit(); !st) return ps::db_fail("提交事务", st.error());
  return r;
}

// A claim's mark: "UPDATE … SET claimed = 1 WHERE … AND claimed = 0" must change exactly one row,
// so of two claims at once only one goes on.
template <class... A>
core::Status mark_claimed(ps::Conn& c, std::string_view sql, std::string_view action, std::string_view taken,
                          const A&... args) {
  if (auto st = ps::run(c.db, sql, args...); !st) return ps::db_fail(action, st.error());
  if (c.db.changes() != 1) return core::fail(std::string(taken));
  return core::ok();
}

// ---- rules -------------------------------------------------------------------------------------

// min(5 × streak, 50) + 10.
std::int64_t daily_reward_for_streak(std::int32_t streak);

struct SigninMilestoneDef {
  std::int32_t days;
  std::string_view reward_desc;
  std::int64_t points;
  std::int32_t tickets;
};
extern const std::vector<SigninMilestoneDef> kSigninMilestones;

struct HolidayEvent {
  std::string event_name, event_desc;
  double points_multiplier = 1.0, shop_discount = 1.0;
  std::string event_icon;
  static const core::RecordDesc& record();
};
// The events of a local date "%Y-%m-%d": the weekend first, then at most one holiday.
std::vector<HolidayEvent> active_events_on(std::string_view local_date);

// The points an active cat earned since its last interaction (0 when under an hour, ill or dead);
// "解析时间失败" when the time does not parse.
core::Result<std::int64_t> idle_income_of(const ps::PurrnestCat& cat, int growth_stage, core::TimePoint now);
// One day's upkeep of the living cats beyond the three lightest.
std::int64_t daily_upkeep(const std::vector<ps::PurrnestCat>& cats);
// Whole days from the last upkeep to now (1 when there was none).
std::int64_t upkeep_days(const std::optional<core::TimePoint>& last, core::TimePoint now);

// ---- replies -----------------------------------------------------------------------------------

struct DailyRewardResult {
  ps::PurrnestProfile profile;
  std::int64_t reward_amount = 0;
  static const core::RecordDesc& record();
};
struct SigninMilestone {
  std::int32_t days = 0;
  std::string reward_desc;
  bool claimed = false;
  static const core::RecordDesc& record();
};
struct SigninCalendar {
  std::vector<std::string> signed_dates;
  std::int32_t consecutive_days = 0;
  bool signed_today = false;
  std::vector<SigninMilestone> milestone_rewards;
  static const core::RecordDesc& record();
};
struct IdleIncomeDetail {
  std::string cat_name;
  std::int64_t income = 0;
  static const core::RecordDesc& record();
};
struct IdleIncomeResult {
  std::int64_t total_income = 0;
  std::vector<IdleIncomeDetail> details;
  ps::PurrnestProfile profile;
  static const core::RecordDesc& record();
};
struct RedeemCodeResult {
  std::string message;
  static const core::RecordDesc& record();
};
struct FreeQuotaStatus {
  std::uint32_t hourly_used = 0, hourly_limit = 0, daily_used = 0, daily_limit = 0, weekly_used = 0,
                weekly_limit = 0, extra_requests = 0;
  std::int64_t points_per_exchange = 0;
  std::uint32_t requests_per_exchange = 0;
  static const core::RecordDesc& record();
};
FreeQuotaStatus free_quota_status_from_stamps(const std::vector<std::int64_t>& stamps, std::uint32_t extra,
                                              std::int64_t now);

// ---- commands ----------------------------------------------------------------------------------

core::Result<DailyRewardResult> purrnest_claim_daily_reward();
core::Result<SigninCalendar> purrnest_get_signin_calendar(const SigninCalendarInput& input);
core::Result<ps::PurrnestProfile> purrnest_claim_signin_milestone(const ClaimMilestoneInput& input);
core::Result<std::vector<HolidayEvent>> purrnest_get_active_events();
core::Result<ps::PurrnestProfile> purrnest_add_points(const AddPointsInput& input);
core::Result<IdleIncomeResult> purrnest_collect_idle_income();

core::Result<RedeemCodeResult> purrnest_redeem_code(const RedeemCodeInput& input);
core::Result<FreeQuotaStatus> purrnest_get_free_quota();
core::Result<FreeQuotaStatus> purrnest_exchange_free_quota();
core::Result<std::string> purrnest_reset_all_data();

}  // namespace purrnest
