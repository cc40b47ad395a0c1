/*
 * Checks the elapsed-time rules at their boundaries. The first test hands unsaved cats straight to
 * decay_step. The DecayCommands tests go through the commands and make hours pass by backdating a
 * cat's times or advancing the clock, then look at replies, table rows, windows and notifications.
 * One of them swaps in a counting random source to see whether an update rolled at all.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "purrnest/decay.hpp"
#include "purrnest/windows.hpp"
#include "purrnest/game_test_support.hpp"
#include "purrnest_store/diary.hpp"

namespace purrnest {
namespace {

namespace ps = purrnest_store;
using std::chrono::hours;
using std::chrono::minutes;
using testing::GameTest;

// Counts the draws, so a test sees whether an update rolled at all.
class CountingRandom final : public core::Random {
 public:
  // Counts calls, not bytes, and passes each one on to a source with a fixed seed, so runs repeat.
  void fill(std::span<std::uint8_t> out) override {
    ++draws;
    inner.fill(out);
  }
  core::SeededRandom inner{99};
  int draws = 0;
};

using ps::testing::ago;

TEST(DecayRule, ElapsedHoursPersonalityStageIllnessAndAffection) {
  const auto env = ps::testing::fixed_env("/nonexistent", "2026-03-10T08:00:00Z");
  // The d_ fields are changes from a start of 80 for each stat and 500 for affection, so losses
  // are negative.
  struct Case {
    const char* what;
    const char* personality;
    int age_days;
    std::chrono::seconds since;
    std::vector<ps::IllnessTime> illnesses;  // with their onset
    std::vector<ps::IllnessTime> records;    // prevention records
    std::int64_t hours;
    int d_hunger, d_happiness, d_energy, d_affection;
    bool danger;
  };
  // Gives the timestamp that lies this far before the fixed clock: hours(36) is 20:00 on 8 March.
  auto at = [&](std::chrono::seconds d) { return ago(env, d); };
  // For the kitten, stage 0 has factor 1.5 and 50 hours count as 48: 2 * 48 * 1.5 = 144 hunger,
  // 144 / 2 = 72 happiness and 144 / 3 = 48 energy. The cat with fleas loses little hunger and is
  // in danger because the illness has lasted 30 days. Its affection loss starts from (720 - 24) /
  // 6 = 116, which exceeds the cap of 15 even at the lowest weight.
  const Case cases[] = {
      {"59 minutes: nothing", "wild", 10, minutes(59), {}, {}, 0, 0, 0, 0, 0, false},
      {"lazy adult, 10 h", "lazy", 10, hours(10), {}, {}, 10, -14, -7, -4, 0, false},
      {"kitten, 50 h capped at 48", "wild", 1, hours(50), {}, {}, 48, -144, -72, -48, 0, true},
      {"cold then obesity", "wild", 10, hours(10), {{"cold", at(hours(2))}, {"obesity", at(hours(2))}}, {}, 10, -19,
       -13, -11, 0, false},
      {"cold for 30 h costs no affection", "wild", 10, hours(2), {{"cold", at(hours(30))}}, {}, 2, -5, -3, -2, 0,
       false},
      {"cold for 36 h costs 1", "wild", 10, hours(2), {{"cold", at(hours(36))}}, {}, 2, -5, -3, -2, -1, false},
      {"cold for 204 h costs 15", "wild", 10, hours(2), {{"cold", at(hours(204))}}, {}, 2, -5, -3, -2, -15, false},
      {"an old prevention record is no illness", "wild", 10, hours(2), {},
       {{"vaccine_cat_vaccine", at(hours(300))}}, 2, -4, -2, -1, 0, false},
      {"a severe illness is danger", "wild", 10, hours(1), {{"cat_flu", at(hours(1))}}, {}, 1, -4, -2, 0, 0, true},
      {"fleas for 30 days is danger", "wild", 40, hours(1), {{"fleas", at(hours(24 * 30))}}, {}, 1, -2, -2, 0, -15,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ps::PurrnestCat cat;
    cat.personality = c.personality;
    cat.hunger = 80, cat.happiness = 80, cat.energy = 80, cat.affection = 500;
    // The age selects the growth stage and with it the decay factor, while last_interaction sets
    // the hours, so a case can vary the two separately.
    cat.obtained_at = at(hours(24 * c.age_days));
    cat.last_interaction = at(c.since);
    std::vector<std::string> ids;
    // Prevention records join the times but not the ids, which is how decay_step tells them from
    // illnesses.
    std::vector<ps::IllnessTime> times = c.illnesses;
    for (const auto& [id, _] : c.illnesses) ids.push_back(id);
    times.insert(times.end(), c.records.begin(), c.records.end());
    cat.illness = ps::illness_list_to_json(ids);
    cat.illness_since = ps::illness_times_to_json(times);
    auto d = decay_step(env, cat);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->hours, c.hours);
    // The stats are compared before clamping, so a change may exceed 80: the kitten's hunger ends
    // at -64.
    EXPECT_EQ(d->hunger - 80, c.d_hunger);
    EXPECT_EQ(d->happiness - 80, c.d_happiness);
    EXPECT_EQ(d->energy - 80, c.d_energy);
    EXPECT_EQ(d->affection - 500, c.d_affection);
    EXPECT_EQ(d->in_danger, c.danger);
  }
  // An unreadable last_interaction fails the whole step, unlike an unreadable illness onset, which
  // is skipped.
  ps::PurrnestCat broken;
  broken.last_interaction = "yesterday";
  EXPECT_EQ(decay_step(env, broken).error().message, "解析时间失败");
}

using DecayCommands = GameTest;

TEST_F(DecayCommands, DeathAfterSevenDaysInDangerTakesTheCatOffTheDesktop) {
  struct Case { const char* what; int hunger, happiness; std::chrono::seconds in_danger; bool dies; const char* cause; };
  // Exactly seven days are enough, since the limit is compared with >=. The last cat is one minute
  // short of it and lives.
  const Case cases[] = {
      {"starving a week", 0, 50, hours(24 * 7), true, "starvation"},
      {"unhappy a week", 40, 0, hours(24 * 7 + 5), true, "depression"},
      {"starving six days", 0, 50, hours(24 * 7) - minutes(1), false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto id = add_cat([&](ps::PurrnestCat& cat) {
      cat.hunger = c.hunger, cat.happiness = c.happiness, cat.is_active = true;
      // An update that counts no hour returns before it looks at danger, so some whole hours must
      // have passed.
      cat.last_interaction = ago(env_, hours(2));
      cat.danger_since = ago(env_, c.in_danger);
    });
    // The window has to be open beforehand, or finding it gone later would prove nothing.
    windows_->open.insert(cat_window_label(id));
    auto after = ok("purrnest_apply_decay", input({{"cat_id", id}}));
    EXPECT_EQ(after.find("is_dead")->as_bool(), c.dies);
    EXPECT_EQ(after.find("is_active")->as_bool(), !c.dies);
    EXPECT_EQ(windows_->has_window(cat_window_label(id)), !c.dies);
    if (c.dies) {
      EXPECT_EQ(after.find("death_cause")->as_string(), c.cause);
      // Dead cats are off the desktop for good: the flag stays clear and a dead cat is not decayed.
      EXPECT_EQ(refused("purrnest_set_active_cat", input({{"cat_id", id}})), "猫咪已经去世了，无法放到桌面");
      // The whole reply must still match after five more hours, so the stats and times of a dead
      // cat stand still.
      const auto dead = after.dump();
      clock_->advance(hours(5));
      EXPECT_EQ(ok("purrnest_apply_decay", input({{"cat_id", id}})).dump(), dead);
    } else {
      // The survivor keeps its danger_since, so the week goes on counting.
      EXPECT_FALSE(after.find("danger_since")->is_null());
    }
  }
  // Two of the three cats die, and updating them again once dead adds no further entry.
  EXPECT_EQ(count("SELECT COUNT(*) FROM purrnest_diary WHERE event_type = 'death'"), 2);
}

TEST_F(DecayCommands, DangerClearsWhenNothingKeepsTheCatInIt) {
  // One hour leaves this cat with nothing wrong, so the 30 hours of earlier danger are wiped and a
  // later danger would start from zero.
  const auto id = add_cat([&](ps::PurrnestCat& cat) {
    cat.last_interaction = ago(env_, hours(1));
    cat.danger_since = ago(env_, hours(30));
  });
  EXPECT_TRUE(ok("purrnest_apply_decay", input({{"cat_id", id}})).find("danger_since")->is_null());
  // The flu is danger by its severity, without any stat at zero, and the first update stores when
  // that danger began.
  const auto flu = add_cat([&](ps::PurrnestCat& cat) { cat.last_interaction = ago(env_, hours(1)); });
  sick(flu, {"cat_flu"});
  EXPECT_FALSE(ok("purrnest_apply_decay", input({{"cat_id", flu}})).find("danger_since")->is_null());
}

TEST_F(DecayCommands, UpdatesWithinTheSameHourRollNothing) {
  auto counting = std::make_shared<CountingRandom>();
  auto env = env_;
  // Only the random source differs from env_. The copy is installed in the shared database because
  // the commands take their environment from there.
  env.random = counting;
  ps::purrnest_db().set_env(env);
  const auto id = add_cat([&](ps::PurrnestCat& cat) {
    // Stats at 0 mean danger, but no danger_since is given, so the first update notes the time and
    // the cat lives on to be rolled for.
    cat.hunger = 0, cat.happiness = 0, cat.energy = 0, cat.is_active = true;
    cat.last_interaction = ago(env_, hours(3));
  });
  ok("purrnest_apply_decay", input({{"cat_id", id}}));
  EXPECT_GT(counting->draws, 0);
  // The stats sat at 0, yet the counted hours are spent: the next update counts from now.
  EXPECT_EQ(cat(id).last_interaction, env_.now_text());
  // Thirty minutes count no hour, so both calls return before the rolls and the number of draws
  // must not move.
  const int after_first = counting->draws;
  clock_->advance(minutes(30));
  ok("purrnest_apply_decay", input({{"cat_id", id}}));
  ok("purrnest_apply_decay", input({{"cat_id", id}}));
  EXPECT_EQ(counting->draws, after_first);
  EXPECT_EQ(refused("purrnest_apply_decay", input({{"cat_id", "nope"}})), "未找到猫咪");
}

TEST_F(DecayCommands, Revival) {
  // Adds a cat that is dead from the start, which spares the test a week in danger.
  auto dead = [&](int affection) {
    return add_cat([&](ps::PurrnestCat& cat) {
      cat.is_dead = true, cat.affection = affection, cat.death_cause = "illness", cat.dead_at = env_.now_text();
    });
  };
  const auto living = add_cat();
  give("revival_elixir");
  EXPECT_EQ(refused("purrnest_revive_cat", input({{"cat_id", living}, {"item_id", "revival_elixir"}})),
            "这只猫咪还活着，不需要复活");
  // The refusal came before the item was taken, so the elixir is still there for the revival
  // below.
  EXPECT_EQ(quantity("revival_elixir"), 1);
  // Two cats, because one that the elixir has revived would be refused as living when the
  // hourglass is tried.
  const auto a = dead(7), b = dead(7);
  EXPECT_EQ(refused("purrnest_revive_cat", input({{"cat_id", a}, {"item_id", "basic_food"}})), "无效的复活道具");
  // The elixir is in stock but the hourglass is not: the command asks for the very item named and
  // does not fall back on the other.
  EXPECT_EQ(refused("purrnest_revive_cat", input({{"cat_id", a}, {"item_id", "time_hourglass"}})), "没有 时光沙漏 了");
  EXPECT_EQ(refused("purrnest_revive_cat", input({{"cat_id", "nope"}, {"item_id", "time_hourglass"}})), "未找到猫咪");
  auto elixir = ok("purrnest_revive_cat", input({{"cat_id", a}, {"item_id", "revival_elixir"}}));
  // Affection drops from 7 to 3 with the elixir, while the hourglass below leaves it at 7 and
  // gives higher stats.
  EXPECT_EQ(elixir.find("affection")->as_int(), 3);
  EXPECT_EQ(elixir.find("hunger")->as_int(), 50);
  EXPECT_EQ(elixir.find("energy")->as_int(), 50);
  EXPECT_FALSE(elixir.find("is_dead")->as_bool());
  // Revival does not bring the cat back to the desktop.
  EXPECT_FALSE(elixir.find("is_active")->as_bool());
  give("time_hourglass");
  auto hourglass = ok("purrnest_revive_cat", input({{"cat_id", b}, {"item_id", "time_hourglass"}}));
  EXPECT_EQ(hourglass.find("affection")->as_int(), 7);
  EXPECT_EQ(hourglass.find("happiness")->as_int(), 80);
  EXPECT_EQ(hourglass.find("energy")->as_int(), 100);
  EXPECT_EQ(quantity("time_hourglass"), 0);
}

TEST_F(DecayCommands, GrowthEventsAreReportedOnce) {
  // At two days the cat is in stage 0 and at four in stage 1, so one boundary is crossed between
  // the first two checks.
  const auto id = add_cat([&](ps::PurrnestCat& cat) { cat.obtained_at = ago(env_, hours(24 * 2)); });
  EXPECT_EQ(ok("purrnest_check_growth_events").size(), 0u);  // the first check records the stage
  clock_->advance(hours(24 * 2));
  auto events = ok("purrnest_check_growth_events");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events.items()[0].dump(),
            R"({"cat_id":")" + id + R"(","cat_name":"橘猫","old_stage":0,"new_stage":1,"new_stage_name":"小猫"})");
  EXPECT_EQ(ok("purrnest_check_growth_events").size(), 0u);
  // Three checks leave one diary entry: the first merely stored the stage and the third found it
  // unchanged.
  EXPECT_EQ(count("SELECT COUNT(*) FROM purrnest_diary WHERE event_type = 'growth_stage'"), 1);
}

TEST_F(DecayCommands, NotificationsWarnAboutTheFirstLowCatWithItsNameEscaped) {
  struct Cat { const char* name; int hunger, happiness, energy; bool active; };
  struct Case { const char* what; std::vector<Cat> cats; std::vector<std::pair<std::string, std::string>> shown; };
  // A stat of 10 still warns and 11 does not. In the first case the list order decides, although
  // the second cat is worse off; in the second case hunger wins although happiness is lower.
  const Case cases[] = {
      {"first cat tired, second starving", {{"甲", 50, 50, 5, true}, {"乙", 0, 50, 50, true}},
       {{"😴 猫咪很累了", "甲 精力不足了，让它休息一下吧!"}}},
      {"hunger before happiness", {{"丙", 10, 3, 50, true}}, {{"🐱 猫咪饿了!", "丙 快要饿坏了，快来喂食吧!"}}},
      {"unhappy", {{"丁", 50, 10, 50, true}}, {{"😿 猫咪不开心", "丁 看起来很不开心，去陪陪它吧!"}}},
      {"eleven is fine", {{"戊", 11, 11, 11, true}}, {}},
      {"only desktop cats", {{"己", 0, 0, 0, false}}, {}},
      {"markup in the name", {{"<b>Tom</b> & 'Jerry'", 0, 50, 50, true}},
       {{"🐱 猫咪饿了!", "&lt;b&gt;Tom&lt;/b&gt; &amp; &#39;Jerry&#39; 快要饿坏了，快来喂食吧!"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Cats left from the case before would be in the same list and could take the single warning,
    // so the rows and the recorded notifications are cleared.
    with_conn([](ps::Conn& conn) { (void)ps::run(conn.db, "DELETE FROM purrnest_cats"); });
    notifier_->shown.clear();
    for (const auto& k : c.cats)
      add_cat([&](ps::PurrnestCat& cat) {
        cat.name = k.name, cat.hunger = k.hunger, cat.happiness = k.happiness, cat.energy = k.energy,
        cat.is_active = k.active;
      });
    EXPECT_EQ(call("purrnest_check_cat_notifications").body, "null");
    // Comparing the whole list also catches a second notification.
    EXPECT_EQ(notifier_->shown, c.shown);
  }
}

TEST_F(DecayCommands, ACatThatDiesBeforeTheWarningGetsNone) {
  const auto id = add_cat([&](ps::PurrnestCat& cat) {
    // Hunger 0 would bring a warning if the cat were still on the desktop, but eight days in
    // danger make the same call end its life first.
    cat.hunger = 0, cat.is_active = true;
    cat.last_interaction = ago(env_, hours(2));
    cat.danger_since = ago(env_, hours(24 * 8));
  });
  windows_->open.insert(cat_window_label(id));
  call("purrnest_check_cat_notifications");
  EXPECT_TRUE(notifier_->shown.empty());
  EXPECT_TRUE(cat(id).is_dead);
  // Comparing the list of closed windows shows that this one was closed exactly once and no other
  // was touched.
  EXPECT_EQ(windows_->closed, std::vector<std::string>{cat_window_label(id)});
}

TEST(CatWindowLabel, KeepsLettersDigitsAndDashes) {
  // An id of letters, digits and dashes is kept as it is. In the second id the slash, question
  // mark, equals sign and blank drop out and the letters close up.
  EXPECT_EQ(cat_window_label("0f8c-11ab"), "purrnest_0f8c-11ab");
  EXPECT_EQ(cat_window_label("a/b?c=d e"), "purrnest_abcde");
}

}  // namespace
}  // namespace purrnest
