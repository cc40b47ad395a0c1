/*
 * Builds a fresh game environment for each test, swaps in observable collaborators, and opens the
 * game on it. Tests then call commands through the base fixture and use the helpers here to shape
 * or read the database directly. The environment, clock, notifier, windows and config are members
 * shared between the test and the commands, so SetUp has to finish before a helper is used.
 */
#pragma once
// The cat-game command fixture: a real purrnest.sqlite3 in a temporary home, the registered
// commands, a fixed clock that tests move, a seeded generator, and recording notifier and windows.

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "purrnest/command_test_support.hpp"
#include "purrnest/items.hpp"
#include "purrnest/race_test_support.hpp"
#include "purrnest_store/care.hpp"
#include "purrnest_store/cats.hpp"
#include "purrnest_store/ledger.hpp"
#include "purrnest_store/test_support.hpp"
#include "testing/scoped_env.hpp"

namespace purrnest::testing {

namespace ps = purrnest_store;

// The mutex covers notifications that arrive from several threads; a test that reads shown while
// commands still run has to take it too.
struct RecordingNotifier : ps::Notifier {
  void notify(const std::string& title, const std::string& body) override {
    std::lock_guard lock(mu);
    shown.emplace_back(title, body);
  }
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> shown;
};

// open holds the current labels, each once however often it is opened. closed logs each close
// request in order, including one for a label that was not open.
struct RecordingWindows : ps::WindowShell {
  core::Status open_window(const ps::CatWindowSpec& spec) override {
    open.insert(spec.label);
    return core::ok();
  }
  bool has_window(std::string_view label) override { return open.contains(std::string(label)); }
  core::Status close_window(std::string_view label) override {
    open.erase(std::string(label));
    closed.emplace_back(label);
    return core::ok();
  }
  std::set<std::string> open;
  std::vector<std::string> closed;
};

class GameTest : public GameCommandTest {
 protected:
  GameTest() : GameCommandTest("purrnest-game") {}
  void SetUp() override {
    // fixed_env replaces the whole environment, so the collaborators are assigned after it and
    // before open_game. start_time is called here, not in the constructor, where a subclass
    // override would not yet apply.
    env_ = ps::testing::fixed_env(dir_.path() / "work", start_time(), 11);
    // The environment exposes its clock as read-only; the cast yields a writable handle to that
    // same object, so moving clock_ moves the time the game sees.
    clock_ = std::const_pointer_cast<core::FixedClock>(std::static_pointer_cast<const core::FixedClock>(env_.clock));
    env_.notifier = notifier_;
    env_.windows = windows_;
    // Reads config_ at each call, so a test can change a setting after SetUp.
    env_.config = [this] { return config_; };
    open_game(env_);
  }
  virtual const char* start_time() const { return "2026-03-10T08:00:00Z"; }  // a Tuesday in March

  // Each call in a process of its own on its own connection (race_test_support.hpp).
  std::vector<core::Outcome> race(const std::vector<RaceCall>& calls, bool own_random = false) {
    return race_in_processes(table_, db_file(), calls, own_random);
  }
  static std::string input(std::initializer_list<core::JsonMember> members) {
    return core::Json::object({{"input", core::Json::object(members)}}).dump();
  }

  // A living adult (obtained 10 days ago) shaped by edit, stored; its id.
  std::string add_cat(const std::function<void(ps::PurrnestCat&)>& edit = {}) {
    return with_conn([&](ps::Conn& c) {
      auto cat = ps::roll_species_and_gender(c.env, {"orange_tabby", "橘猫", ps::Rarity::Common});
      cat.obtained_at = ps::GameEnv::time_text(clock_->now() - std::chrono::hours(24 * 10));
      // The edit runs before both writes, so it can override the default age, species or stats.
      if (edit) edit(cat);
      EXPECT_TRUE(ps::insert_cat(c, cat));
      // The insert writes the columns a new cat has; the rest of the shape goes in after it.
      EXPECT_TRUE(ps::run(c.db,
                          "UPDATE purrnest_cats SET is_dead = ?1, dead_at = ?2, danger_since = ?3, death_cause = ?4, "
                          "is_neutered = ?5, illness = ?6, illness_since = ?7 WHERE id = ?8",
                          cat.is_dead ? 1 : 0, cat.dead_at, cat.danger_since, cat.death_cause, cat.is_neutered ? 1 : 0,
                          cat.illness, cat.illness_since, cat.id));
      return cat.id;
    });
  }
  ps::PurrnestCat cat(const std::string& id) {
    return with_conn([&](ps::Conn& c) {
      auto got = ps::load_cat(c, id);
      EXPECT_TRUE(got) << id;
      // A failed load marks the test as failed but lets it go on with an empty cat, since a
      // function that returns a value cannot use ASSERT.
      return got ? *got : ps::PurrnestCat{};
    });
  }
  void sick(const std::string& id, const std::vector<std::string_view>& illnesses) {
    with_conn([&](ps::Conn& c) {
      for (auto i : illnesses) EXPECT_TRUE(ps::add_cat_illness(c, id, i));
    });
  }
  void give(std::string_view item_id, int quantity = 1) {
    const auto* item = find_item(item_id);
    ASSERT_NE(item, nullptr) << item_id;
    with_conn([&](ps::Conn& c) { EXPECT_TRUE(ps::add_inventory_item(c, item_id, item->item_type, quantity)); });
  }
  int quantity(std::string_view item_id) {
    return with_conn([&](ps::Conn& c) {
      auto q = ps::query_int(c.db, "SELECT quantity FROM purrnest_inventory WHERE item_id = ?1", item_id);
      // A missing row and a failed query both read as 0.
      return q ? static_cast<int>(*q) : 0;
    });
  }
  std::int64_t points() {
    return with_conn([](ps::Conn& c) { return ps::load_purrnest_profile(c)->points; });
  }
  void set_points(std::int64_t n) {
    // Books the difference instead of writing the balance: going from 80 to 30 adds -50.
    with_conn([&](ps::Conn& c) { EXPECT_TRUE(ps::add_points(c, n - ps::load_purrnest_profile(c)->points, "test")); });
  }
  std::int64_t count(std::string_view sql) {
    // A failed query gives -1, which cannot be mistaken for an empty table.
    return with_conn([&](ps::Conn& c) { return ps::query_int(c.db, sql).value_or(-1); });
  }

  zv_testing::ScopedEnvOverride utc_{"TZ", "UTC"};
  ps::GameEnv env_;
  std::shared_ptr<core::FixedClock> clock_;
  std::shared_ptr<RecordingNotifier> notifier_ = std::make_shared<RecordingNotifier>();
  std::shared_ptr<RecordingWindows> windows_ = std::make_shared<RecordingWindows>();
  settings::PurrNestConfig config_;
};

}  // namespace purrnest::testing
