#pragma once
// A cat game on a real SQLite file in a temporary home, its commands registered, with a clock
// the test moves, a seeded generator, its own settings and its own free-route quota file.

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>

#include "core/json.hpp"
#include "free_quota/free_quota.hpp"
#include "purrnest/command_test_support.hpp"
#include "purrnest/race_test_support.hpp"
#include "purrnest_store/care.hpp"
#include "purrnest_store/cats.hpp"
#include "purrnest_store/ledger.hpp"
#include "testing/scoped_env.hpp"

namespace purrnest::testing {

// Every number drawn (eight bytes) is made of the same byte, so every uniform draw lands at the
// same place of its range; longer fills (the cats' ids) differ from call to call.
class ConstantRandom final : public core::Random {
 public:
  explicit ConstantRandom(std::uint8_t b) : b_(b) {}
  void fill(std::span<std::uint8_t> out) override {
    if (out.size() == 8) {
      for (auto& x : out) x = b_;
      return;
    }
    ++calls_;
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(calls_ >> (8 * (i % 8)));
  }

 private:
  std::uint8_t b_;
  std::uint64_t calls_ = 0;
};

class GameCommands : public GameCommandTest {
 protected:
  GameCommands() : GameCommandTest("purrnest-economy") {}
  void SetUp() override {
    clock_ = std::make_shared<core::FixedClock>(*core::parse_rfc3339(start_time()));
    quota_ = std::make_unique<free_quota::FreeQuotaStore>(dir_.path() / "free_quota.json");
    purrnest_store::GameEnv env;
    env.clock = clock_;
    env.random = make_random();
    env.work_root = dir_.path() / "work";
    env.config = [this] { return config_; };
    env.quota = quota_.get();
    open_game(env);
  }
  virtual std::shared_ptr<core::Random> make_random() { return std::make_shared<core::SeededRandom>(11); }
  // A Tuesday that is no holiday, in spring.
  virtual std::string start_time() const { return "2026-03-10T08:00:00Z"; }

  void set_time(std::string_view rfc3339) { *clock_ = core::FixedClock(*core::parse_rfc3339(rfc3339)); }

  // n processes each calling name(args) once on its own connection (race_test_support.hpp).
  std::vector<core::Outcome> race(int n, std::string_view name, std::string_view args = "{}") {
    return race_in_processes(table_, db_file(), n, name, args);
  }
  std::int64_t points() {
    std::int64_t p = -1;
    with_conn([&](purrnest_store::Conn& c) { p = purrnest_store::ensure_purrnest_profile(c)->points; });
    return p;
  }
  void give_points(std::int64_t n) {
    with_conn([&](purrnest_store::Conn& c) { ASSERT_TRUE(purrnest_store::add_points(c, n, "test_grant")); });
  }
  std::int64_t sql_int(std::string_view sql) {
    std::int64_t v = -1;
    with_conn([&](purrnest_store::Conn& c) {
      auto r = purrnest_store::query_int(c.db, sql);
      ASSERT_TRUE(r) << r.error().message;
      v = *r;
    });
    return v;
  }
  // A cat of the species with the given fields changed by fn, stored.
  template <class F>
  purrnest_store::PurrnestCat add_cat(purrnest_store::SpeciesPick species, F&& fn) {
    purrnest_store::PurrnestCat cat;
    with_conn([&](purrnest_store::Conn& c) {
      cat = purrnest_store::roll_species_and_gender(c.env, species);
      fn(cat);
      ASSERT_TRUE(purrnest_store::insert_cat(c, cat));
      // Columns a fresh cat's insert leaves at their defaults.
      ASSERT_TRUE(purrnest_store::run(c.db,
                                      "UPDATE purrnest_cats SET is_dead = ?1, is_neutered = ?2, illness = ?3 WHERE id = ?4",
                                      cat.is_dead ? 1 : 0, cat.is_neutered ? 1 : 0, cat.illness, cat.id));
    });
    return cat;
  }

  // The holiday calendar follows the local date; the tests read it in UTC.
  zv_testing::ScopedEnvOverride utc_{"TZ", "UTC"};
  std::shared_ptr<core::FixedClock> clock_;
  std::unique_ptr<free_quota::FreeQuotaStore> quota_;
  settings::PurrNestConfig config_;
};

}  // namespace purrnest::testing
