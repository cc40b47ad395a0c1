/*
 * Tests the points economy from its pure rules up to its commands run by several processes at
 * once. The rule tests call the functions with fixed dates and cats; the command tests use the
 * GameCommands fixture, which sets the clock, calls commands by name with JSON and reads the
 * database back by SQL. Two tests go further: one kills a child process in the middle of its
 * bookings, the other holds the quota store on a second thread. Expected amounts depend on the
 * date, as weekends and holidays multiply points.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <thread>
#include <utility>
#include <limits>

#include "purrnest/economy.hpp"
#include "purrnest/economy_test_support.hpp"
#include "purrnest_store/test_support.hpp"
#include "testing/temp_home.hpp"
#include "testing/wait.hpp"

namespace purrnest {
namespace {

namespace ps = purrnest_store;
using testing::GameCommands;

// A missing key is recorded as a test failure and read as -1, so the test goes on without
// dereferencing null.
std::int64_t num(const core::Json& j, std::string_view key) {
  const auto* v = j.find(key);
  EXPECT_TRUE(v) << key;
  return v ? v->as_int() : -1;
}

// A process killed while it books points leaves a balance that is the sum of its ledger: each
// booking is its balance change and its row together. A child process books points one after the
// other on a real file and says so after each; it is killed at forty different moments.
TEST(PointsUnderKills, TheBalanceIsTheLedgersSumAfterEveryKill) {
  zv_testing::TempDir dir{"purrnest-kills"};
  const auto db_path = dir.path() / "work" / "purrnest.sqlite3";
  // The fixed seed gives the same counts and pauses on each run, though the exact moment of the
  // kill still varies with scheduling.
  core::SeededRandom pick(20261217);
  // Below any balance, so that the first round passes the growth check too.
  std::int64_t last_balance = -1;
  for (int round = 0; round < 40; ++round) {
    // The pipe carries one byte per finished booking from the child to the parent.
    int progress[2];
    ASSERT_EQ(::pipe(progress), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(progress[0]);
      // Its own connection, opened after the fork (the parent holds none).
      auto env = ps::testing::fixed_env(dir.path() / "work", "2026-03-10T08:00:00Z", 100 + round);
      // The child leaves with _exit so that it does not run the exit handlers and test teardown
      // inherited from the parent. The codes 2, 3 and 4 tell apart a failed open, booking and pipe
      // write.
      if (!ps::init_purrnest_database(ps::purrnest_db(), db_path, env)) ::_exit(2);
      for (std::int64_t i = 0;; ++i) {
        AddPointsInput in;
        // Amounts cycle through 1 to 7. All are positive, so the balance grows with each booking
        // and the order of rounds can be checked by it.
        in.amount = 1 + i % 7;
        in.reason = "kill_test";
        if (!purrnest_add_points(in)) ::_exit(3);
        // Sent after the booking has returned, so the bytes read never exceed the bookings done.
        const char done = 'x';
        if (::write(progress[1], &done, 1) != 1) ::_exit(4);
      }
    }
    ::close(progress[1]);
    // Killed after a different number of bookings each round, at a different moment of the next
    // one (a booking takes a fraction of a millisecond).
    const auto bookings = pick.uniform(1, 40);
    const auto into_next = std::chrono::microseconds(pick.uniform(0, 400));
    char byte = 0;
    std::uint64_t seen = 0;
    while (seen < bookings && ::read(progress[0], &byte, 1) == 1) ++seen;
    // Spins instead of sleeping, because a sleep can overshoot a pause of at most 400 microseconds
    // by far.
    for (const auto t = std::chrono::steady_clock::now(); std::chrono::steady_clock::now() - t < into_next;) {
    }
    ::kill(child, SIGKILL);
    int status = 0;
    // Waits until the child is really gone, so the file is read with no writer left on it.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ::close(progress[0]);
    // Fewer bytes than asked for means the pipe closed early, that is, the child stopped before
    // the kill. The round would then prove nothing.
    ASSERT_EQ(seen, bookings) << "round " << round << ": the child ended by itself (" << status << ")";

    // A fresh connection per round, closed at the end of the loop body and so before the next
    // fork; SQLite connections must not be carried across a fork.
    auto db = core::Db::open(db_path);
    ASSERT_TRUE(db) << db.error().message;
    auto balance = ps::query_int(*db, "SELECT points FROM purrnest_profile WHERE id = 1");
    // SUM over no rows is NULL; COALESCE turns it into 0 so that it can be compared.
    auto logged = ps::query_int(*db, "SELECT COALESCE(SUM(amount), 0) FROM purrnest_points_log");
    ASSERT_TRUE(balance && logged);
    EXPECT_EQ(*balance, *logged) << "round " << round << ", after " << bookings << " bookings";
    // At least one booking was reported in this round, so the balance must have risen. This
    // catches lost bookings, which equal sums alone would not show.
    EXPECT_GT(*balance, last_balance) << "round " << round;
    last_balance = *balance;
  }
}

// The streak's part reaches its cap at day 10: day 9 gives 45 + 10 = 55, day 10 gives 50 + 10 =
// 60, and day 40 stays there.
TEST(EconomyRules, DailyRewardGrowsWithTheStreakUpToSixty) {
  const std::vector<std::pair<int, std::int64_t>> cases{{1, 15}, {2, 20}, {5, 35}, {9, 55}, {10, 60}, {40, 60}};
  for (const auto& [streak, reward] : cases) EXPECT_EQ(daily_reward_for_streak(streak), reward) << streak;
}

TEST(EconomyRules, EventsOfALocalDate) {
  struct Case {
    std::string date;
    std::vector<std::string> names;
  };
  // The names are compared in order, so a weekend inside a holiday also checks that the weekend
  // comes first. Text that is no date gives an empty list, not an error.
  const std::vector<Case> cases{
      {"2026-02-14", {"周末狂欢", "情人节特惠"}},  // a Saturday
      {"2030-01-16", {}},                           // a Wednesday, past the new-year days
      {"2026-01-03", {"周末狂欢", "新春庆典"}},
      {"2026-06-01", {"儿童节"}},
      {"2026-05-01", {"劳动节奖励"}},
      {"2026-10-25", {"周末狂欢", "万圣节狂欢"}},
      {"2026-12-31", {"圣诞庆典"}},
      {"2026-03-10", {}},
      {"not a date", {}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> got;
    for (const auto& e : active_events_on(c.date)) got.push_back(e.event_name);
    EXPECT_EQ(got, c.names) << c.date;
  }
  // The names above say nothing of the values, so one event is checked in full.
  const auto june = active_events_on("2026-06-01");
  ASSERT_EQ(june.size(), 1u);
  EXPECT_EQ(june[0].points_multiplier, 2.0);
  EXPECT_EQ(june[0].shop_discount, 0.7);
  EXPECT_EQ(june[0].event_icon, "\U0001F388");
}

TEST(EconomyRules, IdleIncomeOfOneCat) {
  const auto now = *core::parse_rfc3339("2026-03-10T12:00:00Z");
  struct Case {
    const char* what;
    std::string rarity, personality;
    int affection, stage;
    std::chrono::minutes ago;
    bool neutered, ill, dead;
    std::int64_t income;
  };
  using std::chrono::hours;
  using std::chrono::minutes;
  // The common, gentle cat at stage 2 earns 1 an hour, which lets a case show one rule at a time:
  // whole hours count, exactly one hour is enough, and 24 hours is the most paid. Affection adds
  // by whole hundreds, 1000 giving 10 and 999 giving 9. The kitten's product is 21.6, rounded to
  // 22.
  const std::vector<Case> cases{
      {"the worked example", "rare", "lazy", 350, 4, hours(30), false, false, false, 206},
      {"59 minutes", "common", "gentle", 0, 2, minutes(59), false, false, false, 0},
      {"61 minutes pay one hour", "common", "gentle", 0, 2, minutes(61), false, false, false, 1},
      {"100 hours pay 24", "common", "gentle", 0, 2, hours(100), false, false, false, 24},
      {"affection 1000 adds 10", "common", "gentle", 1000, 2, hours(1), false, false, false, 11},
      {"affection 999 adds 9", "common", "gentle", 999, 2, hours(1), false, false, false, 10},
      {"wild, neutered, kitten", "mythic", "wild", 0, 0, hours(2), true, false, false, 22},  // 1.2·30·0.5·1.2
      {"an ill cat", "epic", "lazy", 0, 2, hours(50), false, true, false, 0},
      {"a dead cat", "epic", "lazy", 0, 2, hours(50), false, false, true, 0},
      {"seen in the future", "epic", "lazy", 0, 2, -hours(5), false, false, false, 0},
  };
  for (const auto& c : cases) {
    ps::PurrnestCat cat;
    cat.rarity = c.rarity;
    cat.personality = c.personality;
    cat.affection = c.affection;
    cat.is_neutered = c.neutered;
    cat.is_dead = c.dead;
    // Illness is kept as JSON text; a list with one entry is enough to stop the income.
    if (c.ill) cat.illness = R"(["cold"])";
    // Written by the game's own formatter, so the rule must read back the form the game stores.
    cat.last_interaction = ps::GameEnv::time_text(now - c.ago);
    auto income = idle_income_of(cat, c.stage, now);
    ASSERT_TRUE(income) << c.what;
    EXPECT_EQ(*income, c.income) << c.what;
  }
  ps::PurrnestCat broken;
  broken.last_interaction = "yesterday";
  // A bad time is an error rather than 0 income, so that a caller can tell it from a cat that has
  // earned nothing yet.
  EXPECT_EQ(idle_income_of(broken, 2, now).error().message, "解析时间失败");
}

TEST(EconomyRules, UpkeepOfTheHousehold) {
  // The first `neutered` of the living cats are neutered and weigh 0.8 instead of 1.0; the dead
  // are added on top of the living.
  auto cats = [](int living, int neutered, int dead) {
    std::vector<ps::PurrnestCat> out;
    for (int i = 0; i < living; ++i) {
      ps::PurrnestCat c;
      c.is_neutered = i < neutered;
      out.push_back(c);
    }
    for (int i = 0; i < dead; ++i) {
      ps::PurrnestCat c;
      c.is_dead = true;
      out.push_back(c);
    }
    return out;
  };
  EXPECT_EQ(daily_upkeep(cats(5, 2, 0)), 2);  // 0.8, 0.8, 1.0 exempt; 1.0 + 1.0
  // All six weigh 0.8; the three that are not exempt sum to 2.4.
  EXPECT_EQ(daily_upkeep(cats(6, 6, 0)), 2);  // round(2.4)
  EXPECT_EQ(daily_upkeep(cats(3, 0, 5)), 0);  // the dead do not count
  EXPECT_EQ(daily_upkeep(cats(4, 0, 0)), 1);
  const auto now = *core::parse_rfc3339("2026-03-10T12:00:00Z");
  // A household never charged before owes one day. After that just whole days count, 73 hours
  // being 3, and a last upkeep in the future gives 0 instead of a negative number.
  EXPECT_EQ(upkeep_days(std::nullopt, now), 1);
  EXPECT_EQ(upkeep_days(now - std::chrono::hours(23), now), 0);
  EXPECT_EQ(upkeep_days(now - std::chrono::hours(73), now), 3);
  EXPECT_EQ(upkeep_days(now + std::chrono::hours(30), now), 0);
}

using DailyReward = GameCommands;

TEST_F(DailyReward, StreaksBonusesAndTheCalendar) {
  auto claim = [&](std::string_view at) {
    set_time(at);
    return ok("purrnest_claim_daily_reward");
  };
  auto first = claim("2026-03-10T08:00:00Z");
  EXPECT_EQ(num(first, "reward_amount"), 15);
  EXPECT_EQ(first.find("profile")->find("last_daily_reward")->as_string(), "2026-03-10");
  EXPECT_EQ(refused("purrnest_claim_daily_reward"), "今日已领取");
  EXPECT_EQ(points(), 15);
  // This claim and the next are two minutes apart and both pay: the streak follows calendar dates,
  // not 24-hour spans.
  EXPECT_EQ(num(claim("2026-03-11T23:59:00Z"), "reward_amount"), 20);
  EXPECT_EQ(num(claim("2026-03-12T00:01:00Z"), "reward_amount"), 25);
  // A gap of a day starts over; on a Saturday the bonus is booked apart: 15 + round(7.5).
  auto saturday = claim("2026-03-14T09:00:00Z");
  // The reply gives the sum, 15 + 8 = 23, while the ledger keeps the bonus in a row of its own.
  EXPECT_EQ(num(saturday, "reward_amount"), 23);
  EXPECT_EQ(points(), 15 + 20 + 25 + 15 + 8);
  EXPECT_EQ(sql_int("SELECT amount FROM purrnest_points_log WHERE reason = 'daily_reward_event_bonus'"), 8);

  auto cal = ok("purrnest_get_signin_calendar", R"({"input":{"year":2026,"month":3}})");
  std::vector<std::string> dates;
  for (const auto& d : cal.find("signed_dates")->items()) dates.push_back(d.as_string());
  EXPECT_EQ(dates, (std::vector<std::string>{"2026-03-10", "2026-03-11", "2026-03-12", "2026-03-14"}));
  EXPECT_TRUE(cal.find("signed_today")->as_bool());
  // The 13th was missed, so the streak is back at 1 although four dates are signed in the month.
  EXPECT_EQ(num(cal, "consecutive_days"), 1);
  EXPECT_EQ(cal.find("milestone_rewards")->size(), 4u);
  // The same command also takes its fields by position. A month without sign-ins is an empty list,
  // not an error.
  EXPECT_EQ(ok("purrnest_get_signin_calendar", R"({"input":[2026,4]})").find("signed_dates")->size(), 0u);
  // Months outside 1 to 12 and a negative year are refused; the check looks at the start of the
  // text only.
  for (const char* bad : {R"([2026,13])", R"([2026,0])", R"([-1,3])"}) {
    const std::string body = refused("purrnest_get_signin_calendar", std::string(R"({"input":)") + bad + "}");
    EXPECT_TRUE(body.starts_with("无效的")) << body;
  }
}

TEST_F(DailyReward, AClaimThatCannotBeBookedAnswersItsOwnTextsAndStaysOpen) {
  // The two triggers stop the claim at different writes, the balance and the ledger row, and the
  // answer must name the step that failed.
  struct Case {
    const char* trigger;
    const char* text;
  } cases[] = {
      {"BEFORE UPDATE OF points ON purrnest_profile", "领取奖励失败: database or disk is full"},
      {"BEFORE INSERT ON purrnest_points_log WHEN NEW.reason = 'daily_login'", "记录日志失败: database or disk is full"},
  };
  for (const auto& c : cases) {
    with_conn([&](ps::Conn& conn) {
      ASSERT_TRUE(ps::run(conn.db, fmt::format("CREATE TRIGGER no_claim {} BEGIN "
                                               "SELECT RAISE(ABORT, 'database or disk is full'); END",
                                               c.trigger)));
    });
    EXPECT_EQ(refused("purrnest_claim_daily_reward"), c.text);
    with_conn([](ps::Conn& conn) { ASSERT_TRUE(ps::run(conn.db, "DROP TRIGGER no_claim")); });
  }
  EXPECT_EQ(points(), 0);
  // A reward of 15 is that of day one: the failed claims neither used up the day nor lengthened
  // the streak.
  EXPECT_EQ(num(ok("purrnest_claim_daily_reward"), "reward_amount"), 15);
}

TEST_F(DailyReward, NewYearDoublesTheTenthDay) {
  set_time("2026-01-01T10:00:00Z");
  with_conn([&](ps::Conn& c) {
    // The last claim dates from the day before with a streak of 9, so this claim is the tenth day
    // across the change of year: 60 × 2 = 120.
    ASSERT_TRUE(ps::run(c.db, "UPDATE purrnest_profile SET last_daily_reward = '2025-12-31', consecutive_days = 9"));
  });
  auto r = ok("purrnest_claim_daily_reward");
  EXPECT_EQ(num(r, "reward_amount"), 120);
  EXPECT_EQ(points(), 120);
}

TEST_F(DailyReward, MilestonesPayOnceAndOnlyKnownOnes) {
  // One day short of the 14-day milestone, and past the 7-day one.
  with_conn([&](ps::Conn& c) { ASSERT_TRUE(ps::run(c.db, "UPDATE purrnest_profile SET consecutive_days = 13")); });
  EXPECT_EQ(refused("purrnest_claim_signin_milestone", R"({"input":{"days":14}})"), "连续签到天数不足，需要14天");
  EXPECT_EQ(refused("purrnest_claim_signin_milestone", R"({"input":{"days":10}})"), "无效的里程碑");
  // Asked twice on purpose: the answer must stay the same, so an unknown number of days leaves no
  // claimed mark behind.
  EXPECT_EQ(refused("purrnest_claim_signin_milestone", R"({"input":{"days":10}})"), "无效的里程碑");
  ok("purrnest_claim_signin_milestone", R"({"input":{"days":7}})");
  EXPECT_EQ(refused("purrnest_claim_signin_milestone", R"({"input":{"days":7}})"), "该里程碑奖励已领取");
  EXPECT_EQ(sql_int("SELECT quantity FROM purrnest_inventory WHERE item_id = 'gacha_ticket'"), 1);
  // The 7-day milestone pays a ticket and no points, yet it still leaves a ledger row with amount
  // 0.
  EXPECT_EQ(sql_int("SELECT COUNT(*) FROM purrnest_points_log WHERE reason = 'signin_milestone_7' AND amount = 0"), 1);
  with_conn([&](ps::Conn& c) { ASSERT_TRUE(ps::run(c.db, "UPDATE purrnest_profile SET consecutive_days = 28")); });
  auto p = ok("purrnest_claim_signin_milestone", R"({"input":{"days":28}})");
  // The 28-day milestone brings 300 points and one more ticket, which joins the existing stack.
  EXPECT_EQ(num(p, "points"), 300);
  EXPECT_EQ(sql_int("SELECT quantity FROM purrnest_inventory WHERE item_id = 'gacha_ticket'"), 2);
  auto cal = ok("purrnest_get_signin_calendar", R"({"input":[2026,3]})");
  std::vector<bool> claimed;
  for (const auto& m : cal.find("milestone_rewards")->items()) claimed.push_back(m.find("claimed")->as_bool());
  // In the order of the milestones, first and last claimed. The 14-day one stays open: it was
  // refused above and not asked for again.
  EXPECT_EQ(claimed, (std::vector<bool>{true, false, false, true}));
}

using Points = GameCommands;

TEST_F(Points, AddPointsFollowsTheDaysMultiplier) {
  set_time("2026-03-15T10:00:00Z");  // a Sunday
  // A credit is multiplied and rounded, 5 × 1.5 = 7.5 to 8, while the debit below is booked
  // unmultiplied.
  EXPECT_EQ(num(ok("purrnest_add_points", R"({"input":{"amount":5,"reason":"chat_message"}})"), "points"), 8);
  EXPECT_EQ(num(ok("purrnest_add_points", R"({"input":[-5,"penalty"]})"), "points"), 3);
  // A debit is booked as given, past the balance too.
  EXPECT_EQ(num(ok("purrnest_add_points", R"({"input":[-5,"penalty"]})"), "points"), -2);
  EXPECT_EQ(sql_int("SELECT SUM(amount) FROM purrnest_points_log WHERE reason = 'penalty'"), -10);
  EXPECT_EQ(sql_int("SELECT amount FROM purrnest_points_log WHERE reason = 'chat_message'"), 8);
  // Just the weekend applies on this date, which is where the 1.5 comes from.
  EXPECT_EQ(ok("purrnest_get_active_events").size(), 1u);
}

TEST_F(Points, EveryBookingAndTotalStaysInRange) {
  set_time("2026-03-15T10:00:00Z");  // a Sunday: 1.5 times
  const auto add = [&](std::int64_t amount) {
    return call("purrnest_add_points", fmt::format(R"({{"input":{{"amount":{},"reason":"minigame"}}}})", amount));
  };
  // The count before the refusals, so that the checks below can show that refused calls add no
  // row.
  const auto log_rows = sql_int("SELECT COUNT(*) FROM purrnest_points_log");
  struct Case {
    std::int64_t amount;
    const char* refusal;
  };
  // Both ends of the 64-bit range, one past the limit on either side, and an amount that is in
  // range until it is multiplied.
  for (const Case& c : {Case{std::numeric_limits<std::int64_t>::max(), "积分数额超出范围"},
                        Case{std::numeric_limits<std::int64_t>::min(), "积分数额超出范围"},
                        Case{ps::kPointsLimit + 1, "积分数额超出范围"},
                        Case{-ps::kPointsLimit - 1, "积分数额超出范围"},
                        Case{700'000'000'000, "积分数额超出范围"}}) {  // 1.05 × 10^12 after the multiplier
    const auto o = add(c.amount);
    EXPECT_FALSE(o.resolved) << c.amount;
    EXPECT_EQ(o.body, c.refusal) << c.amount;
  }
  EXPECT_EQ(points(), 0);
  EXPECT_EQ(sql_int("SELECT COUNT(*) FROM purrnest_points_log"), log_rows);

  // 6 × 10^11 × 1.5 fits under the limit of 10^12. The next credit would add 1.5 × 10^11 and bring
  // the balance to 1.05 × 10^12.
  ASSERT_TRUE(add(600'000'000'000).resolved);  // 9 × 10^11 booked
  EXPECT_EQ(add(100'000'000'000).body, "积分数额超出范围");  // the balance would pass 10^12
  ASSERT_TRUE(add(-900'000'000'000).resolved);
  // Spent down to 0, the total earned still counts the 9 × 10^11 and caps what may come.
  EXPECT_EQ(add(100'000'000'000).body, "积分数额超出范围");
  // 6 × 10^10 × 1.5 = 9 × 10^10 brings the total earned to 9.9 × 10^11, just under the limit, so
  // it is accepted.
  ASSERT_TRUE(add(60'000'000'000).resolved);
  EXPECT_EQ(sql_int("SELECT total_points_earned FROM purrnest_profile"), 990'000'000'000);
  // The three accepted bookings, two credits and one debit; the refused ones left nothing.
  EXPECT_EQ(sql_int("SELECT COUNT(*) FROM purrnest_points_log"), log_rows + 3);
}

TEST_F(Points, AProfileBrokenByAnOverflowReadsAgain) {
  give_points(40);
  // What the old unchecked sum left behind: past 2^63 SQLite stores the balance as REAL.
  with_conn([](ps::Conn& c) {
    ASSERT_TRUE(ps::run(c.db, "UPDATE purrnest_profile SET points = points + 9223372036854775807, "
                              "total_points_earned = total_points_earned + 9223372036854775807"));
  });
  // Makes sure the broken state was really reached; otherwise the checks below would pass without
  // testing the repair.
  ASSERT_EQ(sql_int("SELECT typeof(points) = 'real' AND typeof(total_points_earned) = 'real' FROM purrnest_profile"), 1);
  auto profile = ok("purrnest_get_profile");
  // Reading the profile brings both numbers down to the limit and stores them as integers again,
  // as the typeof check shows.
  EXPECT_EQ(num(profile, "points"), ps::kPointsLimit);
  EXPECT_EQ(num(profile, "total_points_earned"), ps::kPointsLimit);
  EXPECT_EQ(sql_int("SELECT typeof(points) = 'integer' AND typeof(total_points_earned) = 'integer' FROM purrnest_profile"), 1);
  // After the repair ordinary bookings work on the balance again.
  EXPECT_EQ(num(ok("purrnest_add_points", R"({"input":[-5,"penalty"]})"), "points"), ps::kPointsLimit - 5);
}

TEST_F(Points, IdleIncomeOnASaturdayAndTheDailyUpkeep) {
  set_time("2026-03-14T12:00:00Z");  // a Saturday
  const auto now = clock_->now();
  // The cat of the worked example in IdleIncomeOfOneCat, here given an age of 70 days in place of
  // the stage. It earns the same 206 before the weekend's share.
  add_cat({"persian", "波斯猫", ps::Rarity::Rare}, [&](ps::PurrnestCat& c) {
    c.personality = "lazy";
    c.affection = 350;
    c.is_active = true;
    c.obtained_at = ps::GameEnv::time_text(now - std::chrono::hours(24 * 70));
    c.last_interaction = ps::GameEnv::time_text(now - std::chrono::hours(30));
  });
  auto r = ok("purrnest_collect_idle_income");
  // 206 × 1.5 = 309, booked as 206 of income and 103 of event bonus.
  EXPECT_EQ(num(r, "total_income"), 309);
  ASSERT_EQ(r.find("details")->size(), 1u);
  EXPECT_EQ(num(r.find("details")->items()[0], "income"), 309);
  EXPECT_EQ(sql_int("SELECT amount FROM purrnest_points_log WHERE reason = 'idle_income'"), 206);
  EXPECT_EQ(sql_int("SELECT amount FROM purrnest_points_log WHERE reason = 'idle_income_event_bonus'"), 103);
  // Paid cats restart their clock: a second collection pays nothing.
  EXPECT_EQ(num(ok("purrnest_collect_idle_income"), "total_income"), 0);
  // With no active cat left, the collections below change the points through upkeep alone.
  with_conn([&](ps::Conn& c) { ASSERT_TRUE(ps::run(c.db, "UPDATE purrnest_cats SET is_active = 0")); });

  // Five living cats owe 2 a day, once a day however often the income is collected.
  for (int i = 0; i < 4; ++i) add_cat({"orange_tabby", "橘猫", ps::Rarity::Common}, [](ps::PurrnestCat&) {});
  // The collections above, with a single cat, owed no upkeep and did not use up the day. With five
  // cats, two are beyond the exempt three and 2 is due today.
  const std::int64_t before = points();
  ok("purrnest_collect_idle_income");
  ok("purrnest_collect_idle_income");
  EXPECT_EQ(points(), before - 2);
  // Three days later 3 × 2 = 6 is taken in one booking, so the log has two upkeep rows in all.
  clock_->advance(std::chrono::hours(24 * 3));
  ok("purrnest_collect_idle_income");
  EXPECT_EQ(points(), before - 2 - 6);
  EXPECT_EQ(sql_int("SELECT COUNT(*) FROM purrnest_points_log WHERE reason = 'population_upkeep'"), 2);
}

// Six cats owe 3 a day, more than the single point at hand, so the charge is cut to what is there.
TEST_F(Points, UpkeepNeverTakesTheBalanceBelowZero) {
  for (int i = 0; i < 6; ++i) add_cat({"orange_tabby", "橘猫", ps::Rarity::Common}, [](ps::PurrnestCat&) {});
  give_points(1);
  ok("purrnest_collect_idle_income");
  EXPECT_EQ(points(), 0);
  EXPECT_EQ(sql_int("SELECT amount FROM purrnest_points_log WHERE reason = 'population_upkeep'"), -1);
  clock_->advance(std::chrono::hours(48));
  auto r = ok("purrnest_collect_idle_income");
  EXPECT_EQ(num(*r.find("profile"), "points"), 0);
  // Two days later the balance is 0 and nothing can be taken. The lowest amount stays -1, so the
  // unpaid rest was not booked as a debt.
  EXPECT_EQ(sql_int("SELECT MIN(amount) FROM purrnest_points_log WHERE reason = 'population_upkeep'"), -1);
}

TEST_F(Points, AnUnreadableTimeOfAnActiveCatPaysNothing) {
  // This cat has a readable time and income due. It must not be paid either when the next one
  // fails, as the empty ledger at the end shows.
  add_cat({"orange_tabby", "橘猫", ps::Rarity::Common}, [](ps::PurrnestCat& c) {
    c.is_active = true;
    c.last_interaction = "2026-03-01T00:00:00Z";
  });
  add_cat({"persian", "波斯猫", ps::Rarity::Rare}, [](ps::PurrnestCat& c) {
    c.is_active = true;
    c.last_interaction = "not a time";
  });
  EXPECT_EQ(refused("purrnest_collect_idle_income"), "解析时间失败");
  EXPECT_EQ(points(), 0);
  EXPECT_EQ(sql_int("SELECT COUNT(*) FROM purrnest_points_log"), 0);
}

class GiftCode : public GameCommands {
 protected:
  // The code is set before the base SetUp runs, so that whatever the base builds from config_
  // already has it.
  void SetUp() override {
    config_.starter_pack_code = "spring.cats";
    GameCommands::SetUp();
  }
};

TEST_F(GiftCode, RedeemedOnceTrimmedAndCaseSensitive) {
  // A wrong case is refused and leaves the code unused, since the redemption below still goes
  // through.
  EXPECT_EQ(refused("purrnest_redeem_code", R"({"input":{"code":"Spring.cats"}})"), "无效的兑换码");
  auto r = ok("purrnest_redeem_code", R"({"input":{"code":" \tspring.cats\n"}})");
  EXPECT_EQ(r.find("message")->as_string(),
            "新手礼包已到账! 获得 500 积分 + 小鱼干x5 + 金枪鱼罐头x2 + 毛线球x3 + 逗猫棒x2 + 维生素x2");
  EXPECT_EQ(points(), 500);
  EXPECT_EQ(sql_int("SELECT quantity FROM purrnest_inventory WHERE item_id = 'basic_food'"), 5);
  // The gift is five different items, one inventory row for each.
  EXPECT_EQ(sql_int("SELECT COUNT(*) FROM purrnest_inventory"), 5);
  EXPECT_EQ(refused("purrnest_redeem_code", R"({"input":{"code":"spring.cats"}})"), "该兑换码已使用过");
  // A stored once-only key answers as used before it is compared with the setting.
  with_conn([&](ps::Conn& c) { ASSERT_TRUE(ps::record_redeemed_code(c, "catalog_reward_common")); });
  EXPECT_EQ(refused("purrnest_redeem_code", R"({"input":["catalog_reward_common"]})"), "该兑换码已使用过");
  EXPECT_EQ(points(), 500);
}

// Six calls compete for one code. One gets the gift, the others must hear that it was used, and
// the points and food show a single payout.
TEST_F(GiftCode, OneCodeFromManyProcessesPaysOnce) {
  const auto results = race(6, "purrnest_redeem_code", R"({"input":{"code":"spring.cats"}})");
  EXPECT_EQ(testing::resolved_count(results), 1);
  for (const auto& r : results)
    if (!r.resolved) {
      EXPECT_EQ(r.body, "该兑换码已使用过");
    }
  EXPECT_EQ(points(), 500);
  EXPECT_EQ(sql_int("SELECT quantity FROM purrnest_inventory WHERE item_id = 'basic_food'"), 5);
}

TEST_F(GiftCode, ResetEmptiesTheGameAndCodesCountAgain) {
  ok("purrnest_redeem_code", R"({"input":{"code":"spring.cats"}})");
  add_cat({"orange_tabby", "橘猫", ps::Rarity::Common}, [](ps::PurrnestCat&) {});
  ok("purrnest_farm_get_state");
  EXPECT_EQ(ok("purrnest_reset_all_data").as_string(), "呼噜小窝数据已重置");
  for (const char* table : {"purrnest_cats", "purrnest_inventory", "purrnest_points_log", "purrnest_redeemed_codes",
                            "purrnest_farm_plots"}) {
    EXPECT_EQ(sql_int(std::string("SELECT COUNT(*) FROM ") + table), 0) << table;
  }
  // The profile can still be read after the reset and starts again from 0 points.
  EXPECT_EQ(num(ok("purrnest_get_profile"), "points"), 0);
  // The table of redeemed codes was emptied along with the rest, so the same code pays a second
  // time.
  ok("purrnest_redeem_code", R"({"input":{"code":"spring.cats"}})");
  EXPECT_EQ(points(), 500);
}

class FreeQuota : public GameCommands {
 protected:
  // The environment belongs to the whole process, so a route set by one test would otherwise reach
  // the tests after it.
  void TearDown() override {
    ::unsetenv("ZELVIK_FREE_API_SIGNING_KEY");
    ::unsetenv("ZELVIK_FREE_API_BASE_URL");
    GameCommands::TearDown();
  }
  void configure_route() {
    ::setenv("ZELVIK_FREE_API_SIGNING_KEY", "test-signing-key", 1);
    ::setenv("ZELVIK_FREE_API_BASE_URL", "https://free.example.test/v1", 1);
  }
  // Reads the counter through update with a callback that changes nothing, under the same access
  // as the commands.
  std::uint32_t extra() {
    std::uint32_t n = 0;
    quota_->update([&](free_quota::FreeQuotaRecord& r) { n = r.extra_requests; });
    return n;
  }
};

TEST_F(FreeQuota, StatusCountsEachWindow) {
  configure_route();
  const std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(clock_->now().time_since_epoch()).count();
  quota_->update([&](free_quota::FreeQuotaRecord& r) {
    // One stamp beyond each window and two within the hour: 700000 s is over a week (604800),
    // 90000 s over a day (86400) and 4000 s over an hour (3600). That leaves 4, 3 and 2 to count.
    r.request_timestamps = {now - 700000, now - 90000, now - 4000, now - 10, now};
    r.extra_requests = 3;
  });
  auto s = ok("purrnest_get_free_quota");
  EXPECT_EQ(s.dump(),
            R"({"hourly_used":2,"hourly_limit":15,"daily_used":3,"daily_limit":60,"weekly_used":4,"weekly_limit":300,"extra_requests":3,"points_per_exchange":5,"requests_per_exchange":10})");
  std::size_t kept = 0;
  quota_->update([&](free_quota::FreeQuotaRecord& r) { kept = r.request_timestamps.size(); });
  // The stamp older than a week is gone from the record, not merely left out of the count.
  EXPECT_EQ(kept, 4u);
}

// Without a free route the status stands as it is and the exchange is the same exchange: its
// only refusals are the game's (points short, the database).
TEST_F(FreeQuota, WithoutAFreeRouteTheStatusStandsAndTheExchangeStillBuys) {
  give_points(50);
  EXPECT_EQ(ok("purrnest_get_free_quota").dump(),
            R"({"hourly_used":0,"hourly_limit":15,"daily_used":0,"daily_limit":60,"weekly_used":0,"weekly_limit":300,"extra_requests":0,"points_per_exchange":5,"requests_per_exchange":10})");
  // One exchange trades 5 points for 10 requests, leaving 45 of the 50.
  EXPECT_EQ(num(ok("purrnest_exchange_free_quota"), "extra_requests"), 10);
  EXPECT_EQ(points(), 45);
  EXPECT_EQ(extra(), 10u);
}

TEST_F(FreeQuota, WithAFreeRoutePointsBuyRequests) {
  configure_route();
  // One point short of the price. The refusal names both numbers, and the counter must not move.
  give_points(4);
  EXPECT_EQ(refused("purrnest_exchange_free_quota"), "积分不足，需要 5 积分，当前 4 积分");
  EXPECT_EQ(extra(), 0u);
  give_points(1);
  auto s = ok("purrnest_exchange_free_quota");
  EXPECT_EQ(num(s, "extra_requests"), 10);
  EXPECT_EQ(points(), 0);
  EXPECT_EQ(sql_int("SELECT amount FROM purrnest_points_log WHERE reason = 'free_model_quota_exchange'"), -5);
  EXPECT_EQ(extra(), 10u);
}

// Near the counter's top the requests bought are held at it: no refusal of its own, and no wrap
// round to a handful.
TEST_F(FreeQuota, TheCounterIsHeldAtItsTop) {
  give_points(5);
  // Ten more on top of the maximum less 3 would wrap round to 6. The counter stops at its maximum
  // instead, and the exchange still costs its 5 points.
  quota_->update([](free_quota::FreeQuotaRecord& r) { r.extra_requests = std::numeric_limits<std::uint32_t>::max() - 3; });
  EXPECT_EQ(num(ok("purrnest_exchange_free_quota"), "extra_requests"), std::numeric_limits<std::uint32_t>::max());
  EXPECT_EQ(points(), 0);
  EXPECT_EQ(extra(), std::numeric_limits<std::uint32_t>::max());
}

// The points are spent under the game's lock, which is let go before the quota's is taken: while
// another holds the quota (the model client's gate, another exchange), the game answers, and the
// exchange ends once the quota is free.
TEST_F(FreeQuota, TheGamesLockIsFreeWhileTheExchangeWaitsForTheQuota) {
  configure_route();
  give_points(5);
  // Another holds the quota until the test lets it go, whatever the test's checks find.
  struct Holder {
    std::promise<void> holding, release;
    std::thread thread;
    bool released = false;
    // A promise can be fulfilled just once and throws on a second try; the flag lets both the test
    // and the destructor call this.
    void let_go() {
      if (!std::exchange(released, true)) release.set_value();
    }
    // Releases before joining: the thread's callback waits for the release, so joining first would
    // not return.
    ~Holder() {
      let_go();
      if (thread.joinable()) thread.join();
    }
  } holder;
  std::shared_future<void> released = holder.release.get_future().share();
  holder.thread = std::thread([&] {
    quota_->update([&](free_quota::FreeQuotaRecord&) {
      // Signalled from inside the callback, so the test goes on only when the quota is really
      // held.
      holder.holding.set_value();
      released.wait();
    });
  });
  holder.holding.get_future().wait();
  // On its own thread, because the call blocks until the quota is let go.
  auto exchanged = std::async(std::launch::async, [&] { return purrnest_exchange_free_quota(); });
  // Its points spent, as another connection reads them: the exchange now waits for the quota.
  auto reader = core::Db::open(db_file());
  ASSERT_TRUE(reader);
  // Another connection sees committed data only, so a balance of 0 means that the spending
  // transaction has ended and not just begun.
  ASSERT_TRUE(zv_testing::until([&] { return *ps::query_int(*reader, "SELECT points FROM purrnest_profile WHERE id = 1") == 0; }));
  // Asked from a second thread with a bounded wait, so a held game lock shows up as a failed
  // check.
  auto profile = std::async(std::launch::async, [&] { return ok("purrnest_get_profile"); });
  const bool answered = zv_testing::ready_within(profile);
  // Let go before the results are fetched; exchanged.get() would otherwise wait for a quota that
  // this thread itself keeps held.
  holder.let_go();
  EXPECT_TRUE(answered) << "the game's lock was held while the exchange waited for the quota's";
  const auto status = exchanged.get();
  ASSERT_TRUE(status) << status.error().message;
  EXPECT_EQ(status->extra_requests, 10u);
  EXPECT_EQ(num(profile.get(), "points"), 0);
}

TEST_F(FreeQuota, TheLastPointsBuyOnceFromManyProcesses) {
  configure_route();
  // Enough for one exchange and not for two: the winner leaves 2 points, which is the balance
  // named in the other three refusals.
  give_points(7);
  const auto results = race(4, "purrnest_exchange_free_quota");
  EXPECT_EQ(testing::resolved_count(results), 1);
  for (const auto& r : results)
    if (!r.resolved) {
      EXPECT_EQ(r.body, "积分不足，需要 5 积分，当前 2 积分");
    }
  EXPECT_EQ(points(), 2);
  // The winner's process stored the grant; this process's store still holds what it read before.
  free_quota::FreeQuotaStore stored(dir_.path() / "free_quota.json");
  std::uint32_t n = 0;
  stored.update([&](free_quota::FreeQuotaRecord& r) { n = r.extra_requests; });
  // Ten requests and not forty: the refused processes added nothing to the counter.
  EXPECT_EQ(n, 10u);
}

}  // namespace
}  // namespace purrnest
