/*
 * Works out and books the game's points: daily rewards, sign-in milestones, event bonuses, idle
 * income less upkeep, a gift code, the exchange of points for free requests, and a full reset. The
 * rule functions take dates, cats or time stamps as arguments and only calculate; the commands
 * gather that state, mostly inside with_game, and book the result. Rewards that must be paid once
 * write their date or key in the same transaction as the payment, so both stand or fall together.
 * The free quota is kept in a store of its own, which is updated outside with_game.
 */
#include "purrnest/economy.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <limits>

#include "core/strings.hpp"
#include "free_quota/free_quota.hpp"
#include "purrnest_store/care.hpp"
#include "purrnest_store/diary.hpp"
#include "purrnest_store/farm.hpp"
#include "purrnest_store/tasks.hpp"

namespace purrnest {

ZV_RECORD(HolidayEvent,
          req("event_name", &Self::event_name),
          req("event_desc", &Self::event_desc),
          req("points_multiplier", &Self::points_multiplier),
          req("shop_discount", &Self::shop_discount),
          req("event_icon", &Self::event_icon))
ZV_RECORD(DailyRewardResult, req("profile", &Self::profile), req("reward_amount", &Self::reward_amount))
ZV_RECORD(SigninMilestone, req("days", &Self::days), req("reward_desc", &Self::reward_desc), req("claimed", &Self::claimed))
ZV_RECORD(SigninCalendar,
          req("signed_dates", &Self::signed_dates),
          req("consecutive_days", &Self::consecutive_days),
          req("signed_today", &Self::signed_today),
          req("milestone_rewards", &Self::milestone_rewards))
ZV_RECORD(IdleIncomeDetail, req("cat_name", &Self::cat_name), req("income", &Self::income))
ZV_RECORD(IdleIncomeResult, req("total_income", &Self::total_income), req("details", &Self::details),
          req("profile", &Self::profile))
ZV_RECORD(RedeemCodeResult, req("message", &Self::message))
ZV_RECORD(FreeQuotaStatus,
          req("hourly_used", &Self::hourly_used),
          req("hourly_limit", &Self::hourly_limit),
          req("daily_used", &Self::daily_used),
          req("daily_limit", &Self::daily_limit),
          req("weekly_used", &Self::weekly_used),
          req("weekly_limit", &Self::weekly_limit),
          req("extra_requests", &Self::extra_requests),
          req("points_per_exchange", &Self::points_per_exchange),
          req("requests_per_exchange", &Self::requests_per_exchange))

namespace {

// The exchange charges and grants these two amounts and the quota status reports them, so the
// price shown is the price taken: 5 points for 10 requests.
constexpr std::int64_t kExchangePoints = 5;
constexpr std::uint32_t kExchangeRequests = 10;

struct HolidayRow {
  unsigned month, first_day, last_day;
  std::string_view name, desc, icon;
  double multiplier, discount;
};
// The description repeats the multiplier and discount in words, so a changed number needs its text
// changed too. The spans must not overlap, since the lookup takes the first row that matches.
constexpr std::array<HolidayRow, 6> kHolidays{{
    {1, 1, 15, "新春庆典", "新年期间积分×2，商店八折", "\U0001F9E7", 2.0, 0.8},
    {2, 14, 14, "情人节特惠", "情人节积分×1.5，商店八五折", "\U0001F49D", 1.5, 0.85},
    {5, 1, 1, "劳动节奖励", "劳动节积分×2", "\U0001F3D7", 2.0, 1.0},
    {6, 1, 1, "儿童节", "儿童节积分×2，商店七折", "\U0001F388", 2.0, 0.7},
    {10, 25, 31, "万圣节狂欢", "万圣节期间积分×1.8，商店八折", "\U0001F383", 1.8, 0.8},
    {12, 20, 31, "圣诞庆典", "圣诞期间积分×2，商店七五折", "\U0001F384", 2.0, 0.75},
}};

// A rarity not named here weighs 1, so a cat with an unknown rarity still earns at the lowest
// rate.
std::int64_t rarity_weight(std::string_view r) {
  if (r == "uncommon") return 2;
  if (r == "rare") return 3;
  if (r == "epic") return 5;
  if (r == "legendary") return 8;
  if (r == "mythic") return 15;
  return 1;
}

double personality_factor(std::string_view p) {
  if (p == "lazy") return 1.3;
  if (p == "wild") return 1.2;
  return 1.0;
}

// A stage outside 0 to 4 gets the neutral 1.0 instead of reading past the table; stage 3 gives
// 1.2.
double stage_factor(int stage) {
  constexpr std::array<double, 5> f{0.5, 0.8, 1.0, 1.2, 1.1};
  return stage >= 0 && stage < 5 ? f[static_cast<std::size_t>(stage)] : 1.0;
}

std::string utc_date_of(core::TimePoint t) { return ps::today_text(t); }

std::int64_t unix_secs(core::TimePoint t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// The milestone's key in the once-only table.
std::string milestone_key(std::int32_t days) { return fmt::format("signin_milestone_{}", days); }

// Tells three outcomes apart: an error when the query fails, an empty value when no upkeep was
// ever booked, and otherwise the time of the newest booking. The newest is chosen by row id and
// not by its time text. The idle income collection skips the upkeep on an error but charges one
// day on an empty value.
core::Result<std::optional<core::TimePoint>> last_upkeep_time(ps::Conn& c) {
  auto st = c.db.prepare(
      "SELECT created_at FROM purrnest_points_log WHERE reason = 'population_upkeep' ORDER BY id DESC LIMIT 1");
  if (!st) return ps::db_fail("查询维护费", st.error());
  auto row = st->step();
  if (!row) return ps::db_fail("查询维护费", row.error());
  if (!*row) return std::optional<core::TimePoint>{};
  ZV_TRY(text, ps::col_text(*st, 0));
  return core::parse_rfc3339(*text);
}

}  // namespace

// ---- rules -------------------------------------------------------------------------------------

std::int64_t daily_reward_for_streak(std::int32_t streak) {
  // Streak 1 pays 5 + 10 = 15, and from streak 10 on the reward stays at 50 + 10 = 60. The streak
  // is widened before the multiplication, so a very large one cannot overflow 32 bits.
  return std::min<std::int64_t>(5 * static_cast<std::int64_t>(streak), 50) + 10;
}

// The columns are days, shown text, points and tickets, and the text must agree with the two
// amounts after it. The days also form the once-only key, so a row given a new day count can be
// claimed again by players who already had it.
const std::vector<SigninMilestoneDef> kSigninMilestones{
    {7, "抽卡券 ×1", 0, 1},
    {14, "100 积分", 100, 0},
    {21, "抽卡券 ×2", 0, 2},
    {28, "300 积分 + 抽卡券 ×1", 300, 1},
};

std::vector<HolidayEvent> active_events_on(std::string_view local_date) {
  std::vector<HolidayEvent> out;
  int y = 0;
  unsigned m = 0, d = 0;
  // Three numbers must be found at the start of the text; anything after them is ignored. A text
  // that does not fit gives no events rather than an error.
  if (std::sscanf(std::string(local_date).c_str(), "%d-%u-%u", &y, &m, &d) != 3) return out;
  const std::chrono::year_month_day ymd{std::chrono::year(y), std::chrono::month(m), std::chrono::day(d)};
  // Numbers can be read and still be no date, such as 30 February. Those are turned away here,
  // before a weekday is worked out from them.
  if (!ymd.ok()) return out;
  const std::chrono::weekday wd{std::chrono::sys_days(ymd)};
  // A weekend does not exclude a holiday: a Saturday from 25 to 31 October gives the weekend entry
  // first and the 1.8 holiday after it. The result holds two entries at most.
  if (wd == std::chrono::Saturday || wd == std::chrono::Sunday) {
    out.push_back({"周末狂欢", "周末期间聊天积分×1.5，商店九折优惠", 1.5, 0.9, "\U0001F389"});
  }
  for (const auto& h : kHolidays) {
    if (m == h.month && d >= h.first_day && d <= h.last_day) {
      out.push_back({std::string(h.name), std::string(h.desc), h.multiplier, h.discount, std::string(h.icon)});
      break;
    }
  }
  return out;
}

// Points a cat has earned since its last interaction: (rarity weight + affection bonus) * hours,
// times the factors for personality, stage and neutering, rounded once at the end. A rare, lazy,
// neutered cat at stage 3 with affection 450 and 5.5 hours gives (3 + 4) * 5 = 35, then 35 * 1.3 *
// 1.2 * 1.2 = 65.52, so 66.
core::Result<std::int64_t> idle_income_of(const ps::PurrnestCat& cat, int growth_stage, core::TimePoint now) {
  // Dead and ill cats earn nothing, and this is settled before the time is read, so a bad time
  // text on such a cat does not fail the caller.
  if (cat.is_dead || !ps::parse_illness_list(cat.illness).empty()) return 0;
  const auto last = core::parse_rfc3339(cat.last_interaction);
  if (!last) return core::fail("解析时间失败");
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(now - *last).count();
  // Seconds are cut to whole minutes first: 3599 seconds count as 59 minutes, which is under an
  // hour and pays nothing.
  const double hours = static_cast<double>(secs / 60) / 60.0;
  if (hours < 1.0) return 0;
  // Only full hours pay, and no more than 24 of them: 5.9 hours count as 5, and three days count
  // as 24.
  const auto h = static_cast<std::int64_t>(std::min(hours, 24.0));
  // One extra point per hour for each full 100 of affection, up to 10.
  const std::int64_t b = std::min<std::int64_t>(cat.affection / 100, 10);
  const double neutered = cat.is_neutered ? 1.2 : 1.0;
  return ps::round_i64(personality_factor(cat.personality) *
                       static_cast<double>((rarity_weight(cat.rarity) + b) * h) * stage_factor(growth_stage) *
                       neutered);
}

// The three lightest living cats are free and the rest cost their weight per day, 0.8 if neutered
// and 1.0 if not. With two neutered cats among five, the sorted weights are 0.8, 0.8, 1, 1, 1, so
// the last two cost 2.
std::int64_t daily_upkeep(const std::vector<ps::PurrnestCat>& cats) {
  std::vector<double> weights;
  for (const auto& c : cats)
    if (!c.is_dead) weights.push_back(c.is_neutered ? 0.8 : 1.0);
  if (weights.size() < 4) return 0;
  // The ascending order decides who is free: the loop below starts at index 3, so the cheaper
  // neutered cats fill the free places first.
  std::stable_sort(weights.begin(), weights.end());
  double sum = 0;
  for (std::size_t i = 3; i < weights.size(); ++i) sum += weights[i];
  return std::max<std::int64_t>(ps::round_i64(sum), 0);
}

// Counts full 24-hour periods, not calendar dates: 47 hours give 1. With nothing booked yet one
// day is due, and a last booking that lies in the future gives 0 instead of a negative count.
std::int64_t upkeep_days(const std::optional<core::TimePoint>& last, core::TimePoint now) {
  if (!last) return 1;
  const auto days = std::chrono::floor<std::chrono::days>(now - *last).count();
  return std::max<std::int64_t>(days, 0);
}

// Counts the stamps in three windows that all end at now, so a recent request shows up in the
// hour, the day and the week alike. A stamp exactly one window old is no longer counted.
FreeQuotaStatus free_quota_status_from_stamps(const std::vector<std::int64_t>& stamps, std::uint32_t extra,
                                              std::int64_t now) {
  auto count = [&](std::int64_t window) {
    return static_cast<std::uint32_t>(
        std::count_if(stamps.begin(), stamps.end(), [&](std::int64_t t) { return t > now - window; }));
  };
  FreeQuotaStatus s;
  s.hourly_used = count(free_quota::kHourSecs);
  s.hourly_limit = static_cast<std::uint32_t>(free_quota::kHourLimit);
  s.daily_used = count(free_quota::kDaySecs);
  s.daily_limit = static_cast<std::uint32_t>(free_quota::kDayLimit);
  s.weekly_used = count(free_quota::kWeekSecs);
  s.weekly_limit = static_cast<std::uint32_t>(free_quota::kWeekLimit);
  s.extra_requests = extra;
  s.points_per_exchange = kExchangePoints;
  s.requests_per_exchange = kExchangeRequests;
  return s;
}

// ---- daily reward and calendar ----------------------------------------------------------------

core::Result<DailyRewardResult> purrnest_claim_daily_reward() {
  return with_game([](ps::Conn& c) -> core::Result<DailyRewardResult> {
    const core::TimePoint now = c.env.now();
    ZV_TRY(before, ps::ensure_purrnest_profile(c));
    const std::string today = utc_date_of(now);
    if (before->last_daily_reward == today) return core::fail("今日已领取");
    const std::string yesterday = utc_date_of(now - std::chrono::hours(24));
    // The streak grows only when the last claim was on the day before; a gap of a day or more, or
    // a first claim, starts again at 1.
    const std::int32_t streak = before->last_daily_reward == yesterday ? before->consecutive_days + 1 : 1;
    const std::int64_t reward = daily_reward_for_streak(streak);
    const double m = ps::current_points_multiplier(c.env);
    // The event's extra is booked as a row of its own on top of the plain reward. At streak 4 the
    // reward is 30, and a multiplier of 1.5 adds a bonus of 15.
    const std::int64_t bonus = m > 1.0 ? ps::round_i64((m - 1.0) * static_cast<double>(reward)) : 0;
    // One transaction: a failed booking or bonus undoes the claim, so the day can be claimed again
    // (it was left marked claimed with its log row or bonus missing).
    ZV_TRY(profile, in_transaction(c, [&]() -> core::Result<ps::PurrnestProfile> {
      if (auto st = ps::run(c.db, "UPDATE purrnest_profile SET last_daily_reward = ?1, consecutive_days = ?2 WHERE id = 1",
                            today, streak);
          !st) {
        return ps::db_fail("领取奖励", st.error());
      }
      ZV_TRY(paid, ps::add_points(c, reward, "daily_login", {.update = "领取奖励", .log = "记录日志"}));
      // Whichever booking comes last supplies the profile that is returned, so the caller gets the
      // one made after the bonus when there is a bonus.
      if (bonus > 0) return ps::add_points(c, bonus, "daily_reward_event_bonus");
      return paid;
    }));
    // The amount reported to the player covers reward and bonus together, 45 for the example of 30
    // at 1.5, although the log holds two rows.
    const std::int64_t shown = ps::round_i64(m * static_cast<double>(reward));
    // The challenges move only after the transaction has succeeded, so a claim that was rolled
    // back advances nothing.
    ps::advance_weekly_challenge(c, "signin", 1);
    ps::advance_weekly_challenge(c, "earn_points", static_cast<std::int32_t>(std::min<std::int64_t>(shown, INT32_MAX)));
    return DailyRewardResult{std::move(*profile), shown};
  });
}

core::Result<SigninCalendar> purrnest_get_signin_calendar(const SigninCalendarInput& input) {
  // Both ranges are checked before the game is opened. They also keep the search prefix at four
  // and two digits: year 2024 and month 3 search for 2024-03 followed by anything.
  if (input.month < 1 || input.month > 12) return core::fail(fmt::format("无效的月份: {}", input.month));
  if (input.year < 1 || input.year > 9999) return core::fail(fmt::format("无效的年份: {}", input.year));
  return with_game([&](ps::Conn& c) -> core::Result<SigninCalendar> {
    ZV_TRY(profile, ps::ensure_purrnest_profile(c));
    auto st = ps::prepare_bound(c.db,
                                "SELECT created_at FROM purrnest_points_log WHERE reason = 'daily_login' AND "
                                "created_at LIKE ?1 ORDER BY created_at ASC",
                                fmt::format("{:04}-{:02}%", input.year, input.month));
    if (!st) return ps::db_fail("查询签到记录", st.error());
    SigninCalendar cal;
    while (true) {
      auto row = st->step();
      if (!row) return ps::db_fail("查询", row.error());
      if (!*row) break;
      auto text = ps::col_text(*st, 0);
      if (!text) return ps::db_fail("读取", text.error());
      // A stored time starts with its date in the offset it is written in.
      if (!core::parse_rfc3339(*text) || text->size() < 10) continue;
      std::string date = text->substr(0, 10);
      // Several rows of one day give one date. The query sorts by time, so the dates stay in
      // ascending order without a sort here.
      if (std::find(cal.signed_dates.begin(), cal.signed_dates.end(), date) == cal.signed_dates.end())
        cal.signed_dates.push_back(std::move(date));
    }
    cal.consecutive_days = profile->consecutive_days;
    // Taken from the profile and not from the rows above, so it is also right when the calendar
    // shows another month.
    cal.signed_today = profile->last_daily_reward == c.env.utc_date();
    for (const auto& m : kSigninMilestones) {
      // A lookup that fails shows the milestone as unclaimed instead of failing the whole
      // calendar.
      auto claimed = ps::redeemed_code_exists(c, milestone_key(m.days));
      cal.milestone_rewards.push_back({m.days, std::string(m.reward_desc), claimed && *claimed});
    }
    return cal;
  });
}

core::Result<ps::PurrnestProfile> purrnest_claim_signin_milestone(const ClaimMilestoneInput& input) {
  return with_game([&](ps::Conn& c) -> core::Result<ps::PurrnestProfile> {
    ZV_TRY(profile, ps::ensure_purrnest_profile(c));
    // The streak is compared before the day count is known to be a milestone. Asking for 8 days
    // with a streak of 3 is refused for the streak; with a streak of 10 it is refused as an
    // invalid milestone.
    if (profile->consecutive_days < input.days) return core::fail(fmt::format("连续签到天数不足，需要{}天", input.days));
    const std::string key = milestone_key(input.days);
    // This early look gives the plain refusal before a transaction is opened; the insert further
    // down is what decides.
    ZV_TRY(exists, ps::redeemed_code_exists(c, key));
    if (*exists) return core::fail("该里程碑奖励已领取");
    const auto it = std::find_if(kSigninMilestones.begin(), kSigninMilestones.end(),
                                 [&](const SigninMilestoneDef& m) { return m.days == input.days; });
    if (it == kSigninMilestones.end()) return core::fail("无效的里程碑");
    return in_transaction(c, [&]() -> core::Result<ps::PurrnestProfile> {
      // The key's insert is the gate: of two claims at once, the second finds it taken.
      ZV_CHECK(ps::record_redeemed_code(c, key, "该里程碑奖励已领取"));
      if (it->tickets > 0) ZV_CHECK(ps::add_inventory_item(c, "gacha_ticket", "gacha_ticket", it->tickets));
      // Called for milestones worth 0 points as well, because its result is the profile this
      // command returns. The key doubles as the reason of the booking.
      return ps::add_points(c, it->points, key);
    });
  });
}

// ---- events, points and idle income -----------------------------------------------------------

core::Result<std::vector<HolidayEvent>> purrnest_get_active_events() {
  // Events follow the local date, while the daily reward compares UTC dates, so the two can change
  // over at different moments.
  return active_events_on(ps::purrnest_db().env().local_date());
}

core::Result<ps::PurrnestProfile> purrnest_add_points(const AddPointsInput& input) {
  return with_game([&](ps::Conn& c) -> core::Result<ps::PurrnestProfile> {
    std::int64_t amount = input.amount;
    // The amount is checked as it was given, before an event enlarges it; the scaling can fail on
    // its own account.
    ZV_CHECK(ps::check_points_amount(amount));
    const double m = ps::current_points_multiplier(c.env);
    // Only gains are multiplied. A deduction of 20 stays at 20 during an event.
    if (m > 1.0 && amount > 0) {
      ZV_TRY(scaled, ps::scaled_points(amount, m));
      amount = *scaled;
    }
    return ps::add_points(c, amount, input.reason);
  });
}

core::Result<IdleIncomeResult> purrnest_collect_idle_income() {
  return with_game([](ps::Conn& c) -> core::Result<IdleIncomeResult> {
    const core::TimePoint now = c.env.now();
    ZV_TRY(active, ps::list_active_cats(c));
    IdleIncomeResult out;
    std::vector<std::string> paid;
    std::int64_t total = 0;
    for (const auto& cat : *active) {
      ZV_TRY(income, idle_income_of(cat, ps::cat_growth_stage(c.env, cat.obtained_at), now));
      // A cat that earned nothing is left out of the paid list and keeps its last_interaction. Its
      // 40 minutes so far still count at the next collection.
      if (*income < 1) continue;
      out.details.push_back({cat.name, *income});
      paid.push_back(cat.id);
      total += *income;
    }
    const double m = ps::current_points_multiplier(c.env);
    ZV_TRY(booked, in_transaction(c, [&]() -> core::Status {
      if (total >= 1) {
        ZV_CHECK(ps::add_points(c, total, "idle_income"));
        // Income is measured from last_interaction, so setting it to now restarts the count for
        // the cats just paid. They share one stamp.
        const std::string stamp = c.env.now_text();
        for (const auto& id : paid)
          (void)ps::run(c.db, "UPDATE purrnest_cats SET last_interaction = ?1 WHERE id = ?2", stamp, id);
        const std::int64_t bonus = m > 1.0 ? ps::round_i64((m - 1.0) * static_cast<double>(total)) : 0;
        if (bonus > 0) (void)ps::add_points(c, bonus, "idle_income_event_bonus");
      }
      // The household's upkeep is due once per day since it was last booked, however often the
      // income is collected; a day with an empty balance is booked as 0 and forgiven.
      auto cats = ps::list_all_cats(c);
      const std::int64_t per_day = cats ? daily_upkeep(*cats) : 0;
      auto last = last_upkeep_time(c);
      if (per_day > 0 && last) {
        const std::int64_t days = upkeep_days(*last, now);
        // Read after the income and bonus have been booked, so they can go towards the upkeep in
        // the same collection.
        auto profile = ps::ensure_purrnest_profile(c);
        if (days > 0 && profile) {
          // The charge never exceeds the balance, and a negative balance counts as 0. With 40
          // points and 3 days at 20 each, 60 is due and 40 is taken.
          const std::int64_t charge = std::min(std::max<std::int64_t>(profile->points, 0), per_day * days);
          (void)ps::add_points(c, -charge, "population_upkeep");
        }
      }
      return core::ok();
    }));
    if (m > 1.0) {
      // Only the reported figures are scaled here, since the booking used the plain total plus a
      // separate bonus. Rounding each line by itself can differ from the total: two cats with 1
      // each at 1.5 show 2 and 2 beside a total of 3.
      total = ps::round_i64(static_cast<double>(total) * m);
      for (auto& d : out.details) d.income = ps::round_i64(static_cast<double>(d.income) * m);
    }
    out.total_income = total;
    // Read again once the transaction is over, so its points include the upkeep, which
    // total_income does not subtract.
    ZV_TRY(profile, ps::ensure_purrnest_profile(c));
    out.profile = std::move(*profile);
    if (total > 0) {
      ps::advance_weekly_challenge(c, "idle_income", 1);
      // The counter takes 32 bits, so a larger total is held at the highest value instead of being
      // cut to a wrong one.
      ps::advance_weekly_challenge(c, "earn_points", static_cast<std::int32_t>(std::min<std::int64_t>(total, INT32_MAX)));
    }
    return out;
  });
}

// ---- gift code, free-route exchange, reset ----------------------------------------------------

core::Result<RedeemCodeResult> purrnest_redeem_code(const RedeemCodeInput& input) {
  // The trimmed text is used for the lookup, the comparison and the record, so spaces around a
  // code cannot make it count as a different one.
  const std::string code(core::trim(input.code));
  return with_game([&](ps::Conn& c) -> core::Result<RedeemCodeResult> {
    // Asked before the comparison, so a code once redeemed is reported as used, with its own error
    // kind, even if the configured code has changed since.
    ZV_TRY(used, ps::redeemed_code_exists(c, code));
    if (*used) return core::fail(std::string(ps::kCodeUsed), core::ErrorKind::already_used);
    const std::string expected = c.env.game_config().starter_pack_code;
    // With no code configured, redeeming is off; without the first test a blank entry would match
    // it.
    if (expected.empty() || code != expected) return core::fail("无效的兑换码");
    ZV_TRY(done, in_transaction(c, [&]() -> core::Status {
      ZV_CHECK(ps::record_redeemed_code(c, code));  // the gate comes first
      // The amounts here are repeated in the message returned below, so the two must be changed
      // together. A failure part way undoes the key as well, and the code stays usable.
      ZV_CHECK(ps::add_points(c, 500, "redeem_starter_pack"));
      ZV_CHECK(ps::add_inventory_item(c, "basic_food", "food", 5));
      ZV_CHECK(ps::add_inventory_item(c, "premium_food", "food", 2));
      ZV_CHECK(ps::add_inventory_item(c, "yarn_ball", "toy", 3));
      ZV_CHECK(ps::add_inventory_item(c, "feather_wand", "toy", 2));
      ZV_CHECK(ps::add_inventory_item(c, "vitamin", "medicine", 2));
      return core::ok();
    }));
    return RedeemCodeResult{"新手礼包已到账! 获得 500 积分 + 小鱼干x5 + 金枪鱼罐头x2 + 毛线球x3 + 逗猫棒x2 + 维生素x2"};
  });
}

// The counts as they stand, with or without a free route: the status has no failure of its own.
core::Result<FreeQuotaStatus> purrnest_get_free_quota() {
  const ps::GameEnv env = ps::purrnest_db().env();
  const std::int64_t now = unix_secs(env.now());
  FreeQuotaStatus status;
  env.quota_store().update([&](free_quota::FreeQuotaRecord& r) {
    // A week is the longest window counted, so dropping older stamps keeps the record short
    // without changing a figure. It happens in the same update that counts, so the status
    // describes the record as it is left.
    std::erase_if(r.request_timestamps, [&](std::int64_t t) { return t < now - free_quota::kWeekSecs; });
    status = free_quota_status_from_stamps(r.request_timestamps, r.extra_requests, now);
  });
  return status;
}

core::Result<FreeQuotaStatus> purrnest_exchange_free_quota() {
  // The points are spent under the game's lock, which is let go before the quota's is taken: the
  // two are never held together.
  ZV_CHECK(with_game([](ps::Conn& c) -> core::Status {
    // Without enough points the command ends here, before the quota record is touched.
    ZV_CHECK(ps::spend_points(c, kExchangePoints, "free_model_quota_exchange"));
    ZV_CHECK(ps::load_purrnest_profile(c));
    return core::ok();
  }));
  const ps::GameEnv env = ps::purrnest_db().env();
  const std::int64_t now = unix_secs(env.now());
  FreeQuotaStatus status;
  env.quota_store().update([&](free_quota::FreeQuotaRecord& r) {
    // Held at the counter's top: a sum past it wrapped round to a handful, and every request
    // bought before was lost.
    constexpr std::uint32_t top = std::numeric_limits<std::uint32_t>::max();
    // The room left is compared before adding, because the sum itself could wrap: a counter 3
    // below the top goes to the top and stays there.
    r.extra_requests = r.extra_requests > top - kExchangeRequests ? top : r.extra_requests + kExchangeRequests;
    std::erase_if(r.request_timestamps, [&](std::int64_t t) { return t < now - free_quota::kWeekSecs; });
    // Worked out after the addition, so the status returned already includes the requests just
    // bought.
    status = free_quota_status_from_stamps(r.request_timestamps, r.extra_requests, now);
  });
  return status;
}

core::Result<std::string> purrnest_reset_all_data() {
  // The size must match the number of names: a spare place would be an empty name, and its DELETE
  // would fail the whole reset. A table added to the game must be listed here to be emptied.
  static constexpr std::array<std::string_view, 17> kTables{
      "purrnest_cats",          "purrnest_inventory",       "purrnest_points_log",      "purrnest_redeemed_codes",
      "purrnest_achievements",  "purrnest_daily_tasks",     "purrnest_diary",           "purrnest_farm_plots",
      "purrnest_farm_inventory", "purrnest_farm_buildings", "purrnest_cat_notes",       "purrnest_weekly_challenge",
      "purrnest_cat_relationships", "purrnest_cat_social_log", "purrnest_farm_stats", "purrnest_farm_crops_planted",
      "purrnest_profile"};
  return with_game([](ps::Conn& c) -> core::Result<std::string> {
    // All the deletes share one transaction, so a failure at one table leaves the old game whole
    // instead of half emptied.
    ZV_TRY(done, in_transaction(c, [&]() -> core::Status {
      for (auto table : kTables) {
        // A table name cannot be a bound parameter, so it is formatted into the statement; the
        // names come only from the constant list above.
        if (auto st = ps::run(c.db, fmt::format("DELETE FROM {}", table)); !st) return ps::db_fail("重置数据", st.error());
      }
      // The ledger's updates need the row; an empty game starts at 0 points.
      ZV_CHECK(ps::ensure_purrnest_profile(c));
      return core::ok();
    }));
    return std::string("呼噜小窝数据已重置");
  });
}

}  // namespace purrnest
