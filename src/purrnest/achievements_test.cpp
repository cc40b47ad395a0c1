/*
 * Checks achievements at three levels: the pure rule with hand-filled measures, the commands
 * called by name against a real game database, and the locking between threads. The command tests
 * prepare cats, points, session folders or memory entries, then compare the answers and, where
 * something is written, the stored rows through SQL. Many of the numbers sit at or just beside a
 * target, where a wrong comparison would show.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "memory/store.hpp"
#include "purrnest/achievements.hpp"
#include "purrnest/economy_test_support.hpp"
#include "purrnest/species.hpp"
#include "testing/temp_home.hpp"
#include "testing/threads.hpp"
#include "testing/wait.hpp"
#include "usage_db/usage_db.hpp"

namespace purrnest {
namespace {

namespace ps = purrnest_store;

// Covers a measure exactly at its target (24 species), one beyond it (30 cats against 20) and one
// just short (499 of 500). Measures not set here stay 0.
TEST(AchievementRules, ProgressIsCappedAtTheTarget) {
  Measures m;
  m.cats = 30;
  m.species = 24;
  m.earned = 499;
  const auto list = achievement_statuses(m, {"cats_5"});
  ASSERT_EQ(list.size(), 22u);
  // Dereferences the search result unchecked, so it may only be asked for ids that are in the
  // table.
  auto find = [&](std::string_view id) { return *std::find_if(list.begin(), list.end(), [&](auto& a) { return a.id == id; }); };
  EXPECT_EQ(find("collect_all").progress, 24);
  EXPECT_TRUE(find("collect_all").completed);
  EXPECT_EQ(find("cats_20").progress, 20);
  EXPECT_TRUE(find("cats_5").claimed);
  // With 30 cats this one is completed as well, yet unclaimed: only the ids passed in set the
  // flag.
  EXPECT_FALSE(find("cats_10").claimed);
  EXPECT_EQ(find("points_500").progress, 499);
  EXPECT_FALSE(find("points_500").completed);
}

// The game beside a home of its own, whose statistics database holds the application's memory
// entries the cats count.
class Achievements : public testing::GameCommands {
 protected:
  // Real rows of the application's memory, up to n in all.
  static void have_memories(int n) {
    // The ids start from m0 on each call, so a call with 19 and then one with 20 adds only m19. A
    // failed ASSERT leaves this helper, not the test that called it.
    for (int i = 0; i < n; ++i) {
      memory::MemoryEntry e;
      e.id = fmt::format("m{}", i);
      e.title = e.id;
      e.content = fmt::format("记忆 {}", i);
      e.created_at = e.updated_at = "2026-03-10 08:00:00";
      ASSERT_TRUE(memory::save_memory_entry(e));
    }
  }
  zv_testing::TempHome home_;
};

TEST_F(Achievements, MeasuredFromTheGameAndPaidOnce) {
  add_cat({"orange_tabby", "橘猫", ps::Rarity::Common}, [](ps::PurrnestCat&) {});
  auto list = ok("purrnest_get_achievements");
  ASSERT_EQ(list.size(), 22u);
  std::map<std::string, std::pair<std::int64_t, bool>> by_id;
  // Keyed by id, so the checks below do not depend on the table's order.
  for (const auto& a : list.items())
    by_id[a.find("id")->as_string()] = {a.find("progress")->as_int(), a.find("completed")->as_bool()};
  EXPECT_EQ(by_id["first_cat"], std::make_pair(std::int64_t{1}, true));
  EXPECT_EQ(by_id["collect_3"], std::make_pair(std::int64_t{1}, false));
  EXPECT_EQ(by_id["cats_5"], std::make_pair(std::int64_t{1}, false));
  EXPECT_EQ(by_id["signin_7"], std::make_pair(std::int64_t{0}, false));

  // The input is passed here as an object with named fields; the calls with an array give the same
  // field by position.
  EXPECT_EQ(ok("purrnest_claim_achievement", R"({"input":{"achievement_id":"first_cat"}})").find("points")->as_int(), 10);
  EXPECT_EQ(refused("purrnest_claim_achievement", R"({"input":{"achievement_id":"first_cat"}})"), "该成就奖励已领取");
  EXPECT_EQ(refused("purrnest_claim_achievement", R"({"input":["no_such"]})"), "未找到该成就");
  // The 10 points paid for first_cat and these 489 leave the total one short of points_500.
  give_points(489);  // 499 earned
  EXPECT_EQ(refused("purrnest_claim_achievement", R"({"input":["points_500"]})"), "成就条件未满足");
  EXPECT_EQ(sql_int("SELECT amount FROM purrnest_points_log WHERE reason = 'achievement_first_cat'"), 10);
  // One row after one payment and three refusals: a refused claim leaves no mark behind.
  EXPECT_EQ(sql_int("SELECT COUNT(*) FROM purrnest_achievements"), 1);
}

TEST_F(Achievements, AchievementCatsFollowTheApplicationsUse) {
  // Each folder under sessions counts as one session. Twelve of them pass the target of 10 and
  // fall short of 50, so one measure shows both a capped and an open cat.
  for (int i = 0; i < 12; ++i) std::filesystem::create_directories(dir_.path() / "work" / "sessions" / fmt::format("s{}", i));
  auto cats = ok("purrnest_get_achievement_cats");
  ASSERT_EQ(cats.size(), 6u);
  EXPECT_EQ(cats.items()[0].find("progress")->as_int(), 10);
  EXPECT_TRUE(cats.items()[0].find("unlocked")->as_bool());
  EXPECT_EQ(cats.items()[1].find("progress")->as_int(), 12);
  EXPECT_EQ(cats.items()[3].find("progress")->as_int(), 0);
  EXPECT_EQ(refused("purrnest_claim_achievement_cat", R"({"input":["app_sessions_50"]})"), "成就条件未满足 (12/50)");
  EXPECT_EQ(refused("purrnest_claim_achievement_cat", R"({"input":["app_nothing"]})"), "未找到该成就猫咪");

  // One entry below the target of 20 is still refused; the next call brings the total to exactly
  // 20, which is enough.
  have_memories(19);
  EXPECT_EQ(refused("purrnest_claim_achievement_cat", R"({"input":["app_memory_20"]})"), "成就条件未满足 (19/20)");
  have_memories(20);
  auto cat = ok("purrnest_claim_achievement_cat", R"({"input":{"achievement_key":"app_memory_20"}})");
  EXPECT_EQ(cat.find("name")->as_string(), "记忆猫");
  EXPECT_EQ(cat.find("rarity")->as_string(), "rare");
  EXPECT_EQ(refused("purrnest_claim_achievement_cat", R"({"input":["app_memory_20"]})"), "已经拥有这只猫咪");
  EXPECT_EQ(sql_int("SELECT COUNT(*) FROM purrnest_diary WHERE event_type = 'achievement_unlock' AND "
                    "event_desc = '通过成就「记忆大师」解锁了 记忆猫 !'"),
            1);
  EXPECT_TRUE(ok("purrnest_get_achievement_cats").items()[3].find("owned")->as_bool());
}

TEST_F(Achievements, AnAchievementCatStaysWhenItsDiaryEntryFails) {
  for (int i = 0; i < 10; ++i) std::filesystem::create_directories(dir_.path() / "work" / "sessions" / fmt::format("s{}", i));
  // The trigger makes every diary insert fail with a fixed message while other tables stay
  // writable, so the claim breaks between its two writes.
  with_conn([](ps::Conn& c) {
    ASSERT_TRUE(ps::run(c.db, "CREATE TRIGGER no_diary BEFORE INSERT ON purrnest_diary BEGIN "
                              "SELECT RAISE(ABORT, 'database or disk is full'); END"));
  });
  EXPECT_EQ(refused("purrnest_claim_achievement_cat", R"({"input":["app_sessions_10"]})"),
            "添加日记失败: database or disk is full");
  // The command answered with an error, yet the cat is stored, and the retry below meets the
  // ownership check.
  EXPECT_EQ(sql_int("SELECT COUNT(*) FROM purrnest_cats WHERE species_id = 'coder_cat'"), 1);
  EXPECT_EQ(refused("purrnest_claim_achievement_cat", R"({"input":["app_sessions_10"]})"), "已经拥有这只猫咪");
}

// The application's counts are read without the game's lock: while the statistics database is
// busy (its connection held elsewhere), the game answers other calls.
TEST_F(Achievements, TheApplicationsCountsAreReadWithoutTheGamesLock) {
  have_memories(1);
  std::unique_lock busy(usage_db::usage_db_connection().mutex);
  std::atomic<pid_t> tid{0};
  std::thread reader([&] {
    // The kernel's thread id is published for blocked_on. It is atomic because the main thread
    // polls it, and 0 means the reader has not started yet.
    tid = static_cast<pid_t>(::syscall(SYS_gettid));
    (void)purrnest_get_achievement_cats();
  });
  // The reader comes to wait for the statistics database's connection (any other wait it meets on
  // its way, the allocator's or a log's, is not that one).
  const auto& stats = usage_db::usage_db_connection().mutex;
  const bool waiting = zv_testing::until([&] { return tid.load() != 0 && zv_testing::blocked_on(tid.load(), stats); });
  std::promise<bool> answered;
  auto answer = answered.get_future();
  // Takes the game's lock on a thread of its own, so that if the lock is held the test can time
  // out instead of hanging.
  std::thread other([&] { answered.set_value(ps::purrnest_db().hold().has_value()); });
  // Measured while the statistics connection is still held; after the unlock a late answer would
  // prove nothing.
  const bool in_time = zv_testing::ready_within(answer);
  // Has to come before the joins, since the reader cannot finish while this mutex is held.
  busy.unlock();  // whatever happened, everything goes on from here
  reader.join();
  other.join();
  // Asserted only after both joins: a failed ASSERT returns at once, and destroying a thread that
  // is still joinable ends the program.
  ASSERT_TRUE(waiting) << "the reader never came to wait";
  EXPECT_TRUE(in_time) << "the game's lock was held while the counts waited";
  EXPECT_TRUE(answer.get());
}

}  // namespace
}  // namespace purrnest
