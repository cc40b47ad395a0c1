/*
 * Gives database tests a repeatable environment: fixed_env builds it, and the fixture opens a
 * database on it before each test and hands out access through held().
 */
#pragma once
// A game database on a real file in a temporary folder, with a fixed clock and a seeded generator.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "core/time.hpp"
#include "purrnest_store/db.hpp"
#include "testing/temp_home.hpp"

namespace purrnest_store::testing {

// The time must be valid RFC 3339, as the parsed result is dereferenced unchecked.
inline GameEnv fixed_env(const std::filesystem::path& root, std::string_view at, std::uint64_t seed = 7) {
  GameEnv env;
  env.clock = std::make_shared<core::FixedClock>(*core::parse_rfc3339(at));
  env.random = std::make_shared<core::SeededRandom>(seed);
  env.work_root = root;
  return env;
}

// The stored time `d` before the environment's now.
inline std::string ago(const GameEnv& env, std::chrono::seconds d) { return GameEnv::time_text(env.now() - d); }

class GameDbTest : public ::testing::Test {
 protected:
  void SetUp() override { open(); }
  // Separate from SetUp so that a test can open again with another busy timeout.
  void open(int busy_ms = 5000) {
    GameEnv env = fixed_env(root(), "2026-03-10T08:00:00Z");
    // Taken before env is moved away, so the test and the database share one clock. The downcast
    // holds because fixed_env puts a FixedClock there.
    clock_ = std::const_pointer_cast<core::FixedClock>(std::static_pointer_cast<const core::FixedClock>(env.clock));
    auto st = init_purrnest_database(slot_, path(), std::move(env), busy_ms);
    ASSERT_TRUE(st) << st.error().message;
  }
  std::filesystem::path root() const { return dir_.path() / "work"; }
  std::filesystem::path path() const { return root() / "purrnest.sqlite3"; }
  core::FixedClock& clock() { return *clock_; }
  GameDb::Held held() {
    auto h = slot_.hold();
    EXPECT_TRUE(h);
    return std::move(*h);
  }
  // Declared before slot_, so it is destroyed after it and the folder outlives the open database.
  zv_testing::TempDir dir_{"purrnest"};
  GameDb slot_;
  std::shared_ptr<core::FixedClock> clock_;
};

}  // namespace purrnest_store::testing
