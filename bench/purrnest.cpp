// The cat game's store: start-up's database step on an existing purrnest.sqlite3 with 1,000 cats
// and 10,000 points-log rows, the purrnest_list_cats command over those cats (rows read by name and
// the reply written), one spend_points transaction (WAL, synchronous NORMAL), the elapsed-time
// commands: purrnest_apply_decay of one cat and purrnest_check_cat_notifications over 5 desktop cats,
// each counting one elapsed hour (one ill cat among them, so contagion rolls too), the farm's state
// with twelve growing plots and three helpers, and one ten-draw gacha roll.
//
//   build/bench/bench_purrnest [runs]

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/commands.hpp"
#include "core/clock.hpp"
#include "core/process.hpp"
#include "purrnest/commands.hpp"
#include "purrnest/farm_commands.hpp"
#include "purrnest/gacha.hpp"
#include "purrnest/store_commands.hpp"
#include "purrnest_store/care.hpp"
#include "purrnest_store/cats.hpp"
#include "purrnest_store/db.hpp"
#include "purrnest_store/farm.hpp"
#include "purrnest_store/ledger.hpp"
#include "testing/temp_home.hpp"

namespace ps = purrnest_store;
using Clock = std::chrono::steady_clock;

namespace {

double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

void report(const char* what, std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  const double median = ms[ms.size() / 2];
  const double p99 = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
  std::printf("%-34s median %8.3f ms  p99 %8.3f ms  max %8.3f ms  (%zu runs)\n", what, median, p99, ms.back(),
              ms.size());
}

ps::GameEnv env_at(const std::filesystem::path& root, std::uint64_t seed = 42) {
  ps::GameEnv env;
  env.work_root = root;
  env.random = std::make_shared<core::SeededRandom>(seed);
  return env;
}

}  // namespace

int main(int argc, char** argv) {
  core::tune_allocator();  // as the program's main does
  const int runs = argc > 1 ? std::atoi(argv[1]) : 200;
  zv_testing::TempDir dir("bench-purrnest");
  const auto root = dir.path() / "work";
  const auto file = root / "purrnest.sqlite3";

  {
    ps::GameDb slot;
    if (!ps::init_purrnest_database(slot, file, env_at(root))) return 1;
    auto h = slot.hold();
    auto tx = h->db().transaction_immediate();
    for (int i = 0; i < 1000; ++i) {
      auto cat = ps::roll_species_and_gender(h->env(), {fmt::format("species_{}", i % 40), "橘猫", ps::Rarity::Rare});
      cat.obtained_at = cat.last_interaction = fmt::format("2026-{:02}-{:02}T08:00:00.{:03}+00:00", 1 + i % 12,
                                                           1 + i % 28, i);
      cat.illness = R"(["cold"])";
      if (!ps::insert_cat(h->conn(), cat)) return 1;
    }
    for (int i = 0; i < 10000; ++i) {
      if (!ps::run(h->db(), "INSERT INTO purrnest_points_log (amount, reason, created_at) VALUES (?1, ?2, ?3)", i % 50,
                   "daily_login", "2026-03-10T08:00:00+00:00")) {
        return 1;
      }
    }
    if (!ps::run(h->db(), "UPDATE purrnest_profile SET points = 1000000000")) return 1;
    if (!tx->commit()) return 1;
  }

  std::vector<double> startup;
  for (int i = 0; i < runs; ++i) {
    ps::GameDb slot;
    const auto t0 = Clock::now();
    if (!ps::init_purrnest_database(slot, file, env_at(root))) return 1;
    startup.push_back(ms_since(t0));
  }
  report("start-up step (1,000 cats, 10k log)", startup);

  // Another seed than the one the cats were made with, so that new cats get new ids.
  if (!ps::init_purrnest_database(ps::purrnest_db(), file, env_at(root, 43))) return 1;
  core::CommandTable table;
  purrnest::register_commands(table);
  const core::CommandRow* row = table.find("purrnest_list_cats");
  core::Call call;
  call.name = "purrnest_list_cats";
  std::vector<double> list;
  std::size_t bytes = 0;
  for (int i = 0; i < runs / 4; ++i) (void)core::run_row(*row, call);  // warm-up
  for (int i = 0; i < runs; ++i) {
    const auto t0 = Clock::now();
    auto out = core::run_row(*row, call);
    list.push_back(ms_since(t0));
    if (!out.resolved) return 1;
    bytes = out.body.size();
  }
  report("purrnest_list_cats (1,000 cats)", list);
  std::printf("  reply %zu bytes\n", bytes);
  // Its parts: the rows read into records, and the reply written from them.
  std::vector<double> read, write, tree_ms;
  for (int i = 0; i < runs; ++i) {
    auto h = ps::purrnest_db().hold();
    auto t0 = Clock::now();
    auto cats = ps::list_all_cats(h->conn());
    read.push_back(ms_since(t0));
    t0 = Clock::now();
    const std::string text = ps::cat_list_json(*cats);
    write.push_back(ms_since(t0));
    // The same text through the general value tree, for comparison.
    t0 = Clock::now();
    const std::string through_tree = core::to_json(*cats).dump();
    tree_ms.push_back(ms_since(t0));
  }
  report("  rows read", read);

  report("  reply written", write);
  report("  (through the value tree)", tree_ms);

  std::vector<double> spend;
  {
    auto h = ps::purrnest_db().hold();
    for (int i = 0; i < runs * 5; ++i) {
      const auto t0 = Clock::now();
      if (!ps::spend_points(h->conn(), 3, "bench")) return 1;
      spend.push_back(ms_since(t0));
    }
  }
  report("spend_points transaction", spend);

  // The elapsed-time commands on five desktop cats, the clock moved one hour before each call and
  // the cats put back in shape outside the timing, so every call decays, rolls and writes.
  auto clock = std::make_shared<core::FixedClock>(std::chrono::system_clock::now());
  {
    auto env = env_at(root);
    env.clock = clock;
    env.random = std::make_shared<core::SeededRandom>(4242);  // ids apart from the 1,000 cats'
    if (auto st = ps::init_purrnest_database(ps::purrnest_db(), file, env); !st)
      return std::fprintf(stderr, "set-up: %s\n", st.error().message.c_str()), 1;
  }
  std::vector<std::string> desk;
  {
    auto h = ps::purrnest_db().hold();
    for (int i = 0; i < 5; ++i) {
      auto cat = ps::roll_species_and_gender(h->env(), {"orange_tabby", "橘猫", ps::Rarity::Common});
      cat.is_active = true;
      if (auto st = ps::insert_cat(h->conn(), cat); !st)
        return std::fprintf(stderr, "insert: %s\n", st.error().message.c_str()), 1;
      desk.push_back(cat.id);
    }
  }
  auto reset_desk = [&] {
    auto h = ps::purrnest_db().hold();
    for (const auto& id : desk)
      (void)ps::run(h->db(), "UPDATE purrnest_cats SET hunger = 60, happiness = 60, energy = 60, is_active = 1, "
                             "is_dead = 0, danger_since = NULL, illness = NULL, illness_since = NULL WHERE id = ?1", id);
    (void)ps::add_cat_illness(h->conn(), desk[0], "cold");
    clock->advance(std::chrono::hours(1));
  };
  const core::CommandRow* decay_row = table.find("purrnest_apply_decay");
  const core::CommandRow* notify_row = table.find("purrnest_check_cat_notifications");
  core::Call decay_call;
  decay_call.name = "purrnest_apply_decay";
  decay_call.args = core::Json::object({{"input", core::Json::object({{"cat_id", core::Json(desk[0])}})}});
  core::Call notify_call;
  notify_call.name = "purrnest_check_cat_notifications";
  std::vector<double> decay, notify;
  for (int i = 0; i < runs; ++i) {
    reset_desk();
    const auto t0 = Clock::now();
    auto out = core::run_row(*decay_row, decay_call);
    decay.push_back(ms_since(t0));
    if (!out.resolved) return std::fprintf(stderr, "apply_decay: %s\n", out.body.c_str()), 1;
  }
  report("purrnest_apply_decay (1 hour)", decay);
  for (int i = 0; i < runs; ++i) {
    reset_desk();
    const auto t0 = Clock::now();
    auto out = core::run_row(*notify_row, notify_call);
    notify.push_back(ms_since(t0));
    if (!out.resolved) return std::fprintf(stderr, "notifications: %s\n", out.body.c_str()), 1;
  }
  report("check_cat_notifications (5 cats)", notify);

  // The farm: twelve plots growing, three of them with helper cats, among the 1,000 cats and in a
  // household of 30.
  auto plant_all = []() -> bool {
    auto h = ps::purrnest_db().hold();
    auto plots = ps::load_farm_plots(h->conn());
    auto cats = ps::list_all_cats(h->conn());
    if (!plots || !cats || cats->size() < 30) return false;
    for (auto& p : *plots) {
      p.unlocked = true;
      p.crop_id = "golden_wheat";
      p.planted_at = h->env().now_text();
      if (p.plot_id < 3) p.cat_helper_id = (*cats)[static_cast<std::size_t>(p.plot_id) * 10].id;
      if (!ps::save_farm_plot(h->conn(), p)) return false;
    }
    return true;
  };
  auto farm_runs = [&](const char* what) -> bool {
    std::vector<double> farm;
    for (int i = 0; i < runs; ++i) {
      const auto t0 = Clock::now();
      auto state = purrnest::purrnest_farm_get_state();
      farm.push_back(ms_since(t0));
      // The three helpers are still named: the faster read must not lose them.
      if (!state || state->plots.size() != 12 || !state->plots[2].cat_helper_name) return false;
    }
    report(what, farm);
    return true;
  };
  if (!plant_all() || !farm_runs("purrnest_farm_get_state (1,000 cats)")) return 1;

  std::vector<double> multi;
  for (int i = 0; i < runs; ++i) {
    const auto t0 = Clock::now();
    auto r = purrnest::purrnest_gacha_roll_multi();
    multi.push_back(ms_since(t0));
    if (!r) {
      std::fprintf(stderr, "gacha: %s\n", r.error().message.c_str());
      return 1;
    }
  }
  report("purrnest_gacha_roll_multi (1,000 cats)", multi);

  zv_testing::TempDir small_dir("bench-purrnest-small");
  const auto small_root = small_dir.path() / "work";
  if (!ps::init_purrnest_database(ps::purrnest_db(), small_root / "purrnest.sqlite3", env_at(small_root, 44))) return 1;
  {
    auto h = ps::purrnest_db().hold();
    for (int i = 0; i < 30; ++i)
      if (!ps::insert_cat(h->conn(), ps::roll_species_and_gender(h->env(), {"orange_tabby", "橘猫", ps::Rarity::Common})))
        return 1;
    if (!ps::run(h->db(), "UPDATE purrnest_profile SET points = 1000000000")) return 1;
  }
  if (!plant_all() || !farm_runs("purrnest_farm_get_state (30 cats)")) return 1;
  multi.clear();
  for (int i = 0; i < runs; ++i) {
    const auto t0 = Clock::now();
    if (!purrnest::purrnest_gacha_roll_multi()) return 1;
    multi.push_back(ms_since(t0));
  }
  report("purrnest_gacha_roll_multi (from 30 cats)", multi);
  return 0;
}
