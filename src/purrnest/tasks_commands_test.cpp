/*
 * Tests the daily and weekly task commands through their names and JSON arguments, with a fixed
 * start time so that the drawn tasks and the week's challenge are known. Most cases first show the
 * list or challenge, which creates the rows, then add progress and claim. Results are checked both
 * in the replies and in the tables behind them. Racing several claims at once shows that a reward
 * is paid a single time.
 */
#include <gtest/gtest.h>

#include "purrnest/economy.hpp"
#include "purrnest/economy_test_support.hpp"
#include "purrnest/tasks_commands.hpp"
#include "purrnest_store/tasks.hpp"

namespace purrnest {
namespace {

namespace ps = purrnest_store;

// Pins the draw for two dates, then checks that no index repeats for others.
TEST(DailyTaskDraw, FiveDifferentTasksFromTheDateText) {
  // These lists are exact and in draw order, so a change to the seed arithmetic, the shuffle or
  // the order of the templates shows up here.
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases{
      {"2026-01-01", {"gacha_1", "chat_msg_5", "chat_msg_15", "use_item_1", "play_cat_3"}},
      {"2027-02-28", {"feed_cat_1", "chat_msg_5", "gacha_1", "use_item_1", "play_cat_1"}},
  };
  for (const auto& [date, ids] : cases) {
    std::vector<std::string> got;
    for (auto i : draw_daily_tasks(date)) got.emplace_back(kDailyTaskTemplates[i].task_id);
    EXPECT_EQ(got, ids) << date;
  }
  for (const char* date : {"2026-03-10", "2030-12-31", ""}) {
    auto d = draw_daily_tasks(date);
    // Sorting puts equal indexes side by side, where adjacent_find would see them.
    std::sort(d.begin(), d.end());
    EXPECT_EQ(std::adjacent_find(d.begin(), d.end()), d.end()) << date;
  }
}

class Tasks : public testing::GameCommands {
 protected:
  std::string start_time() const override { return "2026-01-01T09:00:00Z"; }  // week 2026-W01
  // Finds a task by its id, since the order in the list is not what these tests look at. A missing
  // id is recorded as a failure and gives an empty value.
  core::Json task(const core::Json& list, std::string_view id) {
    for (const auto& t : list.items())
      if (t.find("task_id")->as_string() == id) return t;
    ADD_FAILURE() << id;
    return {};
  }
};

TEST_F(Tasks, TheDaysTasksAreStoredOnceAndClaimedOnce) {
  auto list = ok("purrnest_get_daily_tasks");
  ASSERT_EQ(list.size(), 5u);
  EXPECT_EQ(sql_int("SELECT COUNT(*) FROM purrnest_daily_tasks"), 5);
  // The target is 3, so the amount of 10 also shows that progress stops at the target: 3 is read
  // back below.
  ok("purrnest_update_daily_task", R"({"input":{"task_id":"play_cat_3","amount":10}})");
  // The input may also be an array of the fields in order. The id is a known template, so the
  // command succeeds, but no row is added for it.
  ok("purrnest_update_daily_task", R"({"input":["feed_cat_3",1]})");  // a task of another day
  list = ok("purrnest_get_daily_tasks");
  EXPECT_EQ(sql_int("SELECT COUNT(*) FROM purrnest_daily_tasks"), 5);
  EXPECT_EQ(task(list, "play_cat_3").find("progress")->as_int(), 3);
  EXPECT_TRUE(task(list, "play_cat_3").find("completed")->as_bool());

  // Still at 0 of 1, so the refusal comes from the progress check.
  EXPECT_EQ(refused("purrnest_claim_daily_task", R"({"input":{"task_id":"gacha_1"}})"), "任务未完成");
  // This task was not drawn for the date, so the query finds no row to judge.
  EXPECT_EQ(refused("purrnest_claim_daily_task", R"({"input":{"task_id":"feed_cat_1"}})"),
            "查询任务失败: Query returned no rows");
  ok("purrnest_update_daily_task", R"({"input":{"task_id":"gacha_1","amount":1}})");
  EXPECT_EQ(ok("purrnest_claim_daily_task", R"({"input":{"task_id":"gacha_1"}})").find("points")->as_int(), 15);
  EXPECT_EQ(refused("purrnest_claim_daily_task", R"({"input":{"task_id":"gacha_1"}})"), "任务奖励已领取");
  // The log holds the payment under a reason built from the task's id.
  EXPECT_EQ(sql_int("SELECT amount FROM purrnest_points_log WHERE reason = 'daily_task_gacha_1'"), 15);
  EXPECT_EQ(points(), 15);
}

// Six claims compete for one finished task worth 20 points.
TEST_F(Tasks, OneDailyClaimFromManyProcessesPaysOnce) {
  ok("purrnest_get_daily_tasks");
  ok("purrnest_update_daily_task", R"({"input":{"task_id":"play_cat_3","amount":3}})");
  const auto results = race(6, "purrnest_claim_daily_task", R"({"input":{"task_id":"play_cat_3"}})");
  EXPECT_EQ(testing::resolved_count(results), 1);
  // Each loser must get the ordinary "already claimed" refusal, not a database error such as a
  // lock conflict.
  for (const auto& r : results)
    if (!r.resolved) {
      EXPECT_EQ(r.body, "任务奖励已领取");
    }
  EXPECT_EQ(points(), 20);
  // The balance alone could hide a second log entry, so the entries are counted too.
  EXPECT_EQ(sql_int("SELECT COUNT(*) FROM purrnest_points_log WHERE reason = 'daily_task_play_cat_3'"), 1);
}

// Follows one challenge from 0 to 2 of 2, with a claim refused halfway. 1 January 2026 falls in
// the first ISO week of its year, hence the key.
TEST_F(Tasks, TheWeeklyChallengeIsShownAdvancedAndClaimedOnce) {
  auto view = ok("purrnest_get_weekly_challenge");
  EXPECT_EQ(view.find("challenge_id")->as_string(), "cure_2");
  EXPECT_EQ(view.find("week_key")->as_string(), "2026-W01");
  EXPECT_EQ(view.find("target")->as_int(), 2);
  EXPECT_EQ(view.find("progress")->as_int(), 0);
  ok("purrnest_update_weekly_challenge", R"({"input":[1]})");
  EXPECT_EQ(ok("purrnest_get_weekly_challenge").find("progress")->as_int(), 1);
  EXPECT_EQ(refused("purrnest_claim_weekly_challenge"), "挑战未完成 (1/2)");
  ok("purrnest_update_weekly_challenge", R"({"input":{"amount":1}})");

  EXPECT_EQ(testing::resolved_count(race(6, "purrnest_claim_weekly_challenge")), 1);
  EXPECT_EQ(points(), 45);
  EXPECT_EQ(refused("purrnest_claim_weekly_challenge"), "本周挑战奖励已领取");
  // Six claims raced, but the entry is written after a successful payment, so the five losers
  // leave none.
  EXPECT_EQ(sql_int("SELECT COUNT(*) FROM purrnest_diary WHERE event_type = 'weekly_challenge' AND "
                    "event_desc = '完成了本周挑战「妙手回春」, 获得45积分!'"),
            1);
  EXPECT_TRUE(ok("purrnest_get_weekly_challenge").find("claimed")->as_bool());
}

TEST_F(Tasks, TheClaimMarkHoldsAcrossConnections) {
  // Two processes, each on its own connection, both read "not claimed" before either writes:
  // only the claim's own mark keeps the second from paying.
  ok("purrnest_get_daily_tasks");
  // The target of gacha_1 is 1, so this finishes it; the weekly challenge gets its full 2 below.
  // Both refusals can then come from the claim mark alone.
  ok("purrnest_update_daily_task", R"({"input":{"task_id":"gacha_1","amount":1}})");
  ok("purrnest_get_weekly_challenge");
  ok("purrnest_update_weekly_challenge", R"({"input":{"amount":2}})");
  struct Case {
    const char* name;
    const char* args;
    const char* taken;
    std::int64_t reward;
  };
  for (const Case& c : {Case{"purrnest_claim_daily_task", R"({"input":{"task_id":"gacha_1"}})", "任务奖励已领取", 15},
                        Case{"purrnest_claim_weekly_challenge", "{}", "本周挑战奖励已领取", 45}}) {
    // The balance carries over from the first case to the second, so each is measured by its own
    // difference: 15, then 45.
    const auto before = points();
    const auto results = race(2, c.name, c.args);
    ASSERT_EQ(results.size(), 2u);
    // The two flags differ exactly when one claim succeeded and the other was refused.
    EXPECT_NE(results[0].resolved, results[1].resolved) << c.name;
    // Picks the reply of whichever claim lost, as either may come first.
    EXPECT_EQ((results[0].resolved ? results[1] : results[0]).body, c.taken) << c.name;
    EXPECT_EQ(points() - before, c.reward) << c.name;
  }
}

TEST_F(Tasks, UnknownTasksAndNegativeProgressAreRefused) {
  ok("purrnest_get_daily_tasks");
  EXPECT_EQ(refused("purrnest_update_daily_task", R"({"input":{"task_id":"no_such_task","amount":1}})"),
            "未知任务: no_such_task");
  ok("purrnest_get_weekly_challenge");
  ok("purrnest_update_weekly_challenge", R"({"input":{"amount":1}})");
  // The progress of 1 set just before must survive the refusal, which is read back next.
  EXPECT_EQ(refused("purrnest_update_weekly_challenge", R"({"input":{"amount":-1}})"), "进度不能为负数");
  EXPECT_EQ(ok("purrnest_get_weekly_challenge").find("progress")->as_int(), 1);
}

TEST_F(Tasks, ADesktopWeekCountsTheCatsOnTheDesktop) {
  // The first week of the years ahead whose challenge is the desktop one.
  auto t = *core::parse_rfc3339("2026-01-05T12:00:00Z");
  // Steps a week at a time, so the date stays a Monday at noon. The limit of 520 weeks, about ten
  // years, keeps the search finite, and the assertion after it catches a search that found
  // nothing.
  for (int i = 0; i < 520 && ps::pick_weekly_challenge(ps::week_key_of(t)).challenge_id != "desktop_3"; ++i)
    t += std::chrono::hours(24 * 7);
  ASSERT_EQ(ps::pick_weekly_challenge(ps::week_key_of(t)).challenge_id, "desktop_3");
  set_time(ps::GameEnv::time_text(t));
  EXPECT_EQ(ok("purrnest_get_weekly_challenge").find("progress")->as_int(), 0);
  // One step stored by hand, to see how it combines with the cats: the result below is 4, the
  // number of cats, and not 1 + 4 = 5.
  ok("purrnest_update_weekly_challenge", R"({"input":{"amount":1}})");
  for (int i = 0; i < 4; ++i)
    add_cat({"orange_tabby", "橘猫", ps::Rarity::Common}, [](ps::PurrnestCat& c) { c.is_active = true; });
  EXPECT_EQ(ok("purrnest_get_weekly_challenge").find("progress")->as_int(), 4);
  // With no active cat left the count is 0, yet the progress reached stays at 4.
  with_conn([&](ps::Conn& c) { ASSERT_TRUE(ps::run(c.db, "UPDATE purrnest_cats SET is_active = 0")); });
  EXPECT_EQ(ok("purrnest_get_weekly_challenge").find("progress")->as_int(), 4);
}

}  // namespace
}  // namespace purrnest
