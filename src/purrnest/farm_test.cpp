/*
 * Tests the farm on two levels. The FarmRules tests call the pure rules with fixed times and
 * random draws, so the boundaries of growth and pay can be pinned exactly. The Farm tests send
 * JSON arguments to the commands by name, move a test clock instead of waiting, and then check
 * points, log rows and plot rows in the database. Refusals are compared by their full text in most
 * places, which also pins which check answers first when several would fail.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "purrnest/economy_test_support.hpp"
#include "purrnest/farm_rules.hpp"

namespace purrnest {
namespace {

namespace ps = purrnest_store;
using std::chrono::seconds;

// The text must be valid RFC 3339, as the parsed result is dereferenced without a check.
core::TimePoint at(std::string_view t) { return *core::parse_rfc3339(t); }

// Builds the row by hand, with the planting time as text, because compute_plot_state parses that
// text itself. The plot's lock is left at its default; growth does not depend on it.
ps::FarmPlot planted(std::string_view crop, core::TimePoint when, int watered = 0) {
  ps::FarmPlot p;
  p.plot_id = 0;
  p.crop_id = std::string(crop);
  p.planted_at = ps::GameEnv::time_text(when);
  p.watered_count = watered;
  return p;
}

TEST(FarmRules, GrowthBySeasonGreenhouseAndWatering) {
  struct Case {
    const char* what;
    std::string crop;
    std::string now;
    int greenhouse;
    double minutes;  // since planting
    int watered;
    int stage;
    bool mature, can_water;
  };
  // The pairs sit on either side of a threshold. Catnip needs 5 minutes in spring, so stage 1
  // starts at 1.25 and stage 2 at 2.5; summer shortens it to 5 * 0.85 = 4.25. With greenhouse 3
  // the need is 127.5 seconds, hence 127 and 128. Dragon melon in winter needs 720 * 1.3 = 936
  // minutes, while crystal berry prefers winter and keeps its 480. One watering is worth 0.25
  // minutes to catnip, so 4.75 minutes are enough.
  const std::vector<Case> cases{
      {"catnip, spring, 1.24 min", "catnip", "2026-04-01T00:00:00Z", 0, 1.24, 0, 0, false, true},
      {"catnip, spring, 1.25 min", "catnip", "2026-04-01T00:00:00Z", 0, 1.25, 0, 1, false, true},
      {"catnip, spring, 2.5 min", "catnip", "2026-04-01T00:00:00Z", 0, 2.5, 0, 2, false, true},
      {"catnip, spring, 4.99 min", "catnip", "2026-04-01T00:00:00Z", 0, 4.99, 0, 2, false, true},
      {"catnip, spring, 5 min", "catnip", "2026-04-01T00:00:00Z", 0, 5, 0, 3, true, false},
      {"catnip, summer, 4.25 min", "catnip", "2026-07-01T00:00:00Z", 0, 4.25, 0, 3, true, false},
      {"catnip, summer, 4.2 min", "catnip", "2026-07-01T00:00:00Z", 0, 4.2, 0, 2, false, true},
      {"catnip, summer, greenhouse 3, 127 s", "catnip", "2026-07-01T00:00:00Z", 3, 127.0 / 60, 0, 2, false, true},
      {"catnip, summer, greenhouse 3, 128 s", "catnip", "2026-07-01T00:00:00Z", 3, 128.0 / 60, 0, 3, true, false},
      {"dragon melon, winter, 935", "dragon_melon", "2026-12-01T00:00:00Z", 0, 935, 0, 2, false, true},
      {"dragon melon, winter, 936", "dragon_melon", "2026-12-01T00:00:00Z", 0, 936, 0, 3, true, false},
      {"crystal berry, winter, 480", "crystal_berry", "2026-01-10T00:00:00Z", 0, 480, 0, 3, true, false},
      {"moonflower, winter, 78", "moonflower", "2026-02-10T00:00:00Z", 0, 78, 0, 3, true, false},
      {"moonflower, winter, 77", "moonflower", "2026-02-10T00:00:00Z", 0, 77, 0, 2, false, true},
      {"watered once in stage 0", "catnip", "2026-04-01T00:00:00Z", 0, 0, 1, 0, false, false},
      {"three waterings made up in stage 2", "dragon_melon", "2026-04-01T00:00:00Z", 0, 360, 2, 2, false, true},
      {"watering lifts to mature", "catnip", "2026-04-01T00:00:00Z", 0, 4.75, 1, 3, true, false},
      {"planted in the future", "catnip", "2026-04-01T00:00:00Z", 0, -10, 0, 0, false, true},
  };
  for (const auto& c : cases) {
    const auto now = at(c.now);
    ps::FarmContext ctx;
    ctx.greenhouse_level = c.greenhouse;
    // The minutes are fractional, so they pass through a floating-point duration before the cast
    // to the clock's own tick. A negative value puts the planting after now.
    const auto when = now - std::chrono::duration_cast<core::TimePoint::duration>(
                                std::chrono::duration<double>(c.minutes * 60.0));
    const auto v = compute_plot_state(planted(c.crop, when, c.watered), ctx, now);
    EXPECT_EQ(v.growth_stage, c.stage) << c.what;
    EXPECT_EQ(v.is_mature, c.mature) << c.what;
    EXPECT_EQ(v.can_water, c.can_water) << c.what;
    EXPECT_GE(v.growth_progress, 0.0) << c.what;
    EXPECT_LE(v.growth_progress, 1.0) << c.what;
  }
}

// Covers the ways a plot can lack growth. An empty plot still names its helper, because the helper
// is looked up before the crop. An unknown crop stays immature however long ago it was planted,
// and a helper id that matches no cat leaves the name unset.
TEST(FarmRules, EmptyUnknownAndHelperPlots) {
  const auto now = at("2026-04-01T00:00:00Z");
  ps::FarmContext ctx;
  ps::PurrnestCat cat;
  cat.id = "c1";
  cat.name = "咪咪";
  ctx.cats.push_back(cat);
  ps::FarmPlot empty;
  empty.plot_id = 4;
  empty.cat_helper_id = "c1";
  auto v = compute_plot_state(empty, ctx, now);
  EXPECT_EQ(v.cat_helper_name, "咪咪");
  EXPECT_FALSE(v.crop_name);
  EXPECT_EQ(v.growth_progress, 0.0);
  EXPECT_FALSE(v.can_water);
  auto unknown = planted("weed", now - std::chrono::hours(10));
  unknown.cat_helper_id = "gone";
  v = compute_plot_state(unknown, ctx, now);
  EXPECT_FALSE(v.crop_name);
  EXPECT_FALSE(v.cat_helper_name);
  EXPECT_FALSE(v.is_mature);
  auto garbled = planted("catnip", now);
  // Text that does not parse must not fail the view.
  garbled.planted_at = "soon";
  EXPECT_EQ(compute_plot_state(garbled, ctx, now).growth_progress, 0.0);  // counts as planted now
}

// Points and units are checked together because a helper affects both: affection and the wild
// personality raise the points, while curious and playful can only add units.
TEST(FarmRules, HarvestPointsAndUnits) {
  auto helper = [](std::string personality, int affection) {
    ps::PurrnestCat c;
    c.personality = std::move(personality);
    c.affection = affection;
    return c;
  };
  // Affection 350 counts as three full hundreds, a bonus of 0.3. The other two have none, so their
  // cases show the extra units alone.
  const auto wild = helper("wild", 350), playful = helper("playful", 0), curious = helper("curious", 0);
  struct Case {
    const char* what;
    std::string crop, season;
    const ps::PurrnestCat* h;
    double m, u_curious, u_playful;
    std::int64_t points;
    int units;
  };
  // Catnip in its own season earns 8 * 1.3 = 10.4, paid as 10. Wheat in autumn adds the 0.3 match
  // to the autumn factor 1.2, giving 150. The lucky and unlucky draws lie just below and exactly
  // on the limits 0.2 and 0.25, which are exclusive. The draw that belongs to the other
  // personality is set to 0.0 to show that it is ignored.
  const std::vector<Case> cases{
      {"catnip in spring", "catnip", "spring", nullptr, 1.0, 0.9, 0.9, 10, 1},
      {"golden wheat in autumn", "golden_wheat", "autumn", nullptr, 1.0, 0.9, 0.9, 150, 2},
      {"moonflower in autumn", "moonflower", "autumn", nullptr, 1.0, 0.9, 0.9, 60, 1},
      {"dragon melon, wild helper", "dragon_melon", "spring", &wild, 1.0, 0.9, 0.9, 435, 1},
      {"dragon melon, wild helper, ×1.5", "dragon_melon", "spring", &wild, 1.5, 0.9, 0.9, 653, 1},
      {"wheat, playful helper, lucky", "golden_wheat", "winter", &playful, 1.0, 0.0, 0.24, 100, 4},
      {"wheat, playful helper, unlucky", "golden_wheat", "winter", &playful, 1.0, 0.0, 0.25, 100, 2},
      {"wheat, curious helper, lucky", "golden_wheat", "winter", &curious, 1.0, 0.19, 0.0, 100, 3},
      {"wheat, curious helper, unlucky", "golden_wheat", "winter", &curious, 1.0, 0.2, 0.0, 100, 2},
  };
  for (const auto& c : cases) {
    const auto y = harvest_yield(*find_crop(c.crop), c.h, c.season, c.m, c.u_curious, c.u_playful);
    EXPECT_EQ(y.points, c.points) << c.what;
    EXPECT_EQ(y.units, c.units) << c.what;
  }
  EXPECT_EQ(plot_unlock_cost(6), 100);
  EXPECT_EQ(plot_unlock_cost(11), 200);
  EXPECT_EQ(plot_unlock_cost(3), 50);
}

// Drives the commands through the shared game fixture. The start date matters to the expected
// sums: in spring catnip pays 10 points and needs exactly 5 minutes without a greenhouse.
class Farm : public testing::GameCommands {
 protected:
  std::string start_time() const override { return "2026-04-07T08:00:00Z"; }  // a spring Tuesday
  // Doubled braces are fmt's escape for literal ones; only the innermost pair takes the plot
  // number.
  std::string plot_arg(int id) { return fmt::format(R"({{"input":{{"plot_id":{}}}}})", id); }
  std::string plant_arg(int id, std::string_view crop) {
    return fmt::format(R"({{"input":{{"plot_id":{},"crop_id":"{}"}}}})", id, crop);
  }
};

// Ten points cover the catnip seed at 5, so the catnip refusals come from the plot and not the
// price. Crystal berry at 50, plot 6 at 100 and storage at 150 are out of reach.
TEST_F(Farm, BadPlotsAndCropsAreRefusedAndSpendNothing) {
  give_points(10);
  struct Case {
    std::string command, args, text;
  };
  // Some rows break two rules at once and so fix the order of the checks. Plot 7 is locked and cat
  // "x" does not exist, yet the lock is reported. Plot 3 could not be paid for either, yet the
  // answer is that it is already unlocked.
  const std::vector<Case> cases{
      {"purrnest_farm_plant", plant_arg(-1, "catnip"), "未找到地块"},
      {"purrnest_farm_plant", plant_arg(12, "catnip"), "未找到地块"},
      {"purrnest_farm_plant", plant_arg(6, "catnip"), "地块未解锁"},
      {"purrnest_farm_plant", plant_arg(0, "weed"), "未知作物"},
      {"purrnest_farm_plant", plant_arg(0, "crystal_berry"), "积分不足"},
      {"purrnest_farm_water", plot_arg(0), "地块没有作物"},
      {"purrnest_farm_water", plot_arg(12), "未找到地块"},
      {"purrnest_farm_harvest", plot_arg(-1), "未找到地块"},
      {"purrnest_farm_harvest", plot_arg(0), "地块没有作物"},
      {"purrnest_farm_remove", plot_arg(1), "地块没有作物"},
      {"purrnest_farm_unlock_plot", plot_arg(3), "地块已解锁"},
      {"purrnest_farm_unlock_plot", plot_arg(6), "积分不足"},
      {"purrnest_farm_unlock_plot", plot_arg(12), "未找到地块"},
      {"purrnest_farm_assign_cat", R"({"input":{"plot_id":7,"cat_id":"x"}})", "地块未解锁"},
      {"purrnest_farm_assign_cat", R"({"input":{"plot_id":0,"cat_id":"x"}})", "未找到猫咪"},
      {"purrnest_farm_upgrade_building", R"({"input":{"building_id":"barn"}})", "未知建筑"},
      {"purrnest_farm_upgrade_building", R"({"input":{"building_id":"storage"}})", "积分不足"},
  };
  for (const auto& c : cases) EXPECT_EQ(refused(c.command, c.args), c.text) << c.command << " " << c.args;
  EXPECT_EQ(points(), 10);
  EXPECT_EQ(sql_int("SELECT COUNT(*) FROM purrnest_farm_plots WHERE crop_id IS NOT NULL"), 0);
}

// Follows one catnip from seed to harvest, then a crop that is thrown away. Each step relies on
// the points and the time left by the one before.
TEST_F(Farm, PlantWaterHarvestAndRemove) {
  give_points(100);
  auto plot = ok("purrnest_farm_plant", plant_arg(0, "catnip"));
  EXPECT_EQ(plot.find("crop_name")->as_string(), "猫薄荷");
  EXPECT_TRUE(plot.find("can_water")->as_bool());
  EXPECT_EQ(points(), 95);
  EXPECT_EQ(refused("purrnest_farm_plant", plant_arg(0, "catnip")), "地块已有作物");
  ok("purrnest_farm_water", plot_arg(0));
  // Still in stage 0, which allows one watering, so the second is refused until the plant reaches
  // the next stage.
  EXPECT_EQ(refused("purrnest_farm_water", plot_arg(0)), "当前阶段已浇过水");
  EXPECT_EQ(refused("purrnest_farm_harvest", plot_arg(0)), "作物尚未成熟");
  clock_->advance(seconds(285));  // 4.75 min and 5 % of the watering
  // Once the plant is ripe, the refusal speaks of ripeness and not of the stage already watered.
  EXPECT_EQ(refused("purrnest_farm_water", plot_arg(0)), "作物已成熟");
  auto h = ok("purrnest_farm_harvest", plot_arg(0));
  EXPECT_EQ(h.find("points_gained")->as_int(), 10);
  EXPECT_EQ(h.find("items_gained")->dump(), R"([{"item_id":"catnip_leaf","item_name":"猫薄荷叶","quantity":1}])");
  EXPECT_EQ(points(), 105);
  // The log reason carries the crop's id, so income can be traced to the crop that earned it.
  EXPECT_EQ(sql_int("SELECT amount FROM purrnest_points_log WHERE reason = 'farm_harvest_catnip'"), 10);
  EXPECT_EQ(sql_int("SELECT stat_value FROM purrnest_farm_stats WHERE stat_key = 'total_harvests'"), 1);
  // The harvest emptied the plot, so repeating it finds no crop and pays nothing.
  EXPECT_EQ(refused("purrnest_farm_harvest", plot_arg(0)), "地块没有作物");

  ok("purrnest_farm_plant", plant_arg(1, "dragon_melon"));
  auto removed = ok("purrnest_farm_remove", plot_arg(1));
  EXPECT_TRUE(removed.find("crop_id")->is_null());
  EXPECT_EQ(points(), 25);  // the seed is not refunded
}

// The seeds cost 3 * 5 + 80 = 95 of the 100 points. The dragon melon is there to stay unripe, so
// that a harvest of everything has something it must skip.
TEST_F(Farm, HarvestAllMergesProductsAndAFullStoreKeepsEverything) {
  give_points(100);
  for (int id : {0, 2, 4}) ok("purrnest_farm_plant", plant_arg(id, "catnip"));
  ok("purrnest_farm_plant", plant_arg(5, "dragon_melon"));
  // The reply holds the whole farm of 12 plots, locked ones included, though only the four planted
  // ones receive water.
  EXPECT_EQ(ok("purrnest_farm_water_all").find("plots")->size(), 12u);
  EXPECT_EQ(sql_int("SELECT SUM(watered_count) FROM purrnest_farm_plots"), 4);
  // Fills the store to one below its capacity of 50, so the limit is met partway through the
  // harvest.
  with_conn([&](ps::Conn& c) { ASSERT_TRUE(ps::add_farm_inventory(c, "catnip_leaf", 49)); });
  clock_->advance(seconds(300));
  // The store holds 50: one catnip fits, the other two are left on their plots.
  auto all = ok("purrnest_farm_harvest_all");
  EXPECT_EQ(all.find("plots_harvested")->as_int(), 1);
  // The answer is the full store and not an empty plot, which shows that the catnip on plot 2 was
  // left standing.
  EXPECT_EQ(refused("purrnest_farm_harvest", plot_arg(2)), "仓库已满 (50/50), 请先使用或升级仓库");
  const auto before = points();
  // Exactly the price of the first storage upgrade, so the balance must come back to what it was.
  give_points(150);
  ok("purrnest_farm_upgrade_building", R"({"input":{"building_id":"storage"}})");
  EXPECT_EQ(points(), before);
  all = ok("purrnest_farm_harvest_all");
  EXPECT_EQ(all.find("plots_harvested")->as_int(), 2);
  EXPECT_EQ(all.find("total_points")->as_int(), 20);
  // Two plots with the same product give one entry of quantity 2, not two entries.
  EXPECT_EQ(all.find("items_gained")->dump(), R"([{"item_id":"catnip_leaf","item_name":"猫薄荷叶","quantity":2}])");
  // The unripe dragon melon is untouched, and the next call shows that having nothing ripe is a
  // success with a count of 0, not a refusal.
  EXPECT_EQ(sql_int("SELECT crop_id IS NOT NULL FROM purrnest_farm_plots WHERE plot_id = 5"), 1);
  EXPECT_EQ(ok("purrnest_farm_harvest_all").find("plots_harvested")->as_int(), 0);
}

// Six calls compete for one ripe plot. The seed used up all 5 points, so a balance of 10 means a
// single payment, and the inventory must agree with one unit.
TEST_F(Farm, OneHarvestFromManyProcessesPaysOnce) {
  give_points(5);
  ok("purrnest_farm_plant", plant_arg(3, "catnip"));
  clock_->advance(seconds(300));
  EXPECT_EQ(testing::resolved_count(race(6, "purrnest_farm_harvest", plot_arg(3))), 1);
  EXPECT_EQ(points(), 10);
  EXPECT_EQ(sql_int("SELECT quantity FROM purrnest_farm_inventory WHERE item_id = 'catnip_leaf'"), 1);
}

// An upgrade or an unlock whose second write fails (the disk full) spends nothing: the points
// are taken in the same transaction as the level or the plot.
TEST_F(Farm, AFailedUpgradeOrUnlockSpendsNothing) {
  // Enough for both actions, so neither can be refused for lack of points before it reaches the
  // failing write.
  give_points(1000);
  const auto fail_on = [&](std::string_view table) {
    with_conn([&](ps::Conn& c) {
      // Both kinds of write are blocked, so the test does not depend on whether a command inserts
      // the row or updates it. RAISE(ABORT) undoes only the failing statement and leaves the
      // transaction open; points already taken come back only if the command rolls back.
      for (const char* when : {"INSERT", "UPDATE"})
        ASSERT_TRUE(ps::run(c.db, fmt::format("CREATE TRIGGER fail_{0}_{1} BEFORE {1} ON {0} BEGIN "
                                              "SELECT RAISE(ABORT, 'database or disk is full'); END",
                                              table, when)));
    });
  };
  fail_on("purrnest_farm_buildings");
  fail_on("purrnest_farm_plots");
  // Counted after the gift and before the attempts, so that a spending row left behind by either
  // attempt would show.
  const auto log_rows = sql_int("SELECT COUNT(*) FROM purrnest_points_log");
  EXPECT_NE(refused("purrnest_farm_upgrade_building", R"({"input":{"building_id":"storage"}})").find("database or disk is full"),
            std::string::npos);
  EXPECT_NE(refused("purrnest_farm_unlock_plot", plot_arg(6)).find("database or disk is full"), std::string::npos);
  EXPECT_EQ(points(), 1000);
  EXPECT_EQ(sql_int("SELECT COUNT(*) FROM purrnest_points_log"), log_rows);
  EXPECT_EQ(sql_int("SELECT COUNT(*) FROM purrnest_farm_plots WHERE plot_id = 6 AND unlocked = 1"), 0);
  // MAX over no rows is NULL, which COALESCE turns into level 0; a missing row and an unraised
  // level both pass.
  EXPECT_EQ(sql_int("SELECT COALESCE(MAX(level), 0) FROM purrnest_farm_buildings WHERE building_id = 'storage'"), 0);
}

// Checks the starting prices, then three storage upgrades, two unlocks, and the rules for helpers.
// The points are given as the exact sum of the prices, so the balance ends at 0 only if every
// price is charged as expected.
TEST_F(Farm, BuildingsPlotsAndHelpers) {
  auto state = ok("purrnest_farm_get_state");
  std::vector<std::int64_t> costs;
  for (const auto& b : state.find("buildings")->items()) costs.push_back(b.find("upgrade_cost")->as_int());
  EXPECT_EQ(costs, (std::vector<std::int64_t>{200, 150, 300}));
  EXPECT_EQ(state.find("season")->as_string(), "spring");
  EXPECT_EQ(state.find("crops")->size(), 8u);

  give_points(150 + 300 + 525 + 100 + 200);
  std::vector<std::int64_t> capacity;
  core::Json last;
  for (int i = 0; i < 3; ++i) {
    last = ok("purrnest_farm_upgrade_building", R"({"input":{"building_id":"storage"}})");
    capacity.push_back(ok("purrnest_farm_get_state").find("storage_capacity")->as_int());
  }
  // Read after each upgrade: three levels add 50 each to the starting 50.
  EXPECT_EQ(capacity, (std::vector<std::int64_t>{100, 150, 200}));
  EXPECT_EQ(last.find("level")->as_int(), 3);
  EXPECT_EQ(last.find("upgrade_cost")->as_int(), 150 * 999);
  // The 300 points left could not pay the listed price either, so the level must be checked before
  // the balance. The input is given as an array here, and reaches the same check.
  EXPECT_EQ(refused("purrnest_farm_upgrade_building", R"({"input":["storage"]})"), "建筑已达到最高等级");
  EXPECT_EQ(points(), 300);
  EXPECT_TRUE(ok("purrnest_farm_unlock_plot", plot_arg(6)).find("unlocked")->as_bool());
  EXPECT_EQ(points(), 200);
  ok("purrnest_farm_unlock_plot", plot_arg(11));
  EXPECT_EQ(points(), 0);
  EXPECT_EQ(sql_int("SELECT COUNT(*) FROM purrnest_points_log WHERE reason LIKE 'unlock_plot_%'"), 2);

  std::vector<std::string> ids;
  for (int i = 0; i < 4; ++i)
    ids.push_back(add_cat({"orange_tabby", "橘猫", ps::Rarity::Common}, [](ps::PurrnestCat&) {}).id);
  const auto dead = add_cat({"orange_tabby", "橘猫", ps::Rarity::Common}, [](ps::PurrnestCat& c) { c.is_dead = true; });
  auto assign = [&](int plot, const std::string& id) {
    return fmt::format(R"({{"input":{{"plot_id":{},"cat_id":"{}"}}}})", plot, id);
  };
  EXPECT_EQ(refused("purrnest_farm_assign_cat", assign(0, dead.id)), "猫咪已经去世了，无法分配到农场");
  EXPECT_EQ(ok("purrnest_farm_assign_cat", assign(0, ids[0])).find("cat_helper_name")->as_string(), "橘猫");
  // The limit counts plots with a helper, not cats. After the next line two cats fill three plots,
  // so a third cat on plot 3 is refused.
  ok("purrnest_farm_assign_cat", assign(1, ids[0]));  // one cat on two plots
  ok("purrnest_farm_assign_cat", assign(2, ids[1]));
  EXPECT_EQ(refused("purrnest_farm_assign_cat", assign(3, ids[2])), "最多分配3只猫咪帮手");
  // Plot 1 already has a helper, so replacing it takes no further place and is allowed at the
  // limit.
  EXPECT_EQ(ok("purrnest_farm_assign_cat", assign(1, ids[3])).find("cat_helper_id")->as_string(), ids[3]);
  EXPECT_TRUE(ok("purrnest_farm_unassign_cat", plot_arg(1)).find("cat_helper_id")->is_null());
  // Plot 4 never had a helper; unassigning there succeeds and changes nothing.
  EXPECT_TRUE(ok("purrnest_farm_unassign_cat", plot_arg(4)).find("cat_helper_id")->is_null());
  // Fits now, because clearing plot 1 freed a place.
  ok("purrnest_farm_assign_cat", assign(3, ids[2]));

  // The farm reads the rows of its helpers only (ids[0], ids[1], ids[2] on plots 0, 2, 3), not
  // every cat, and still names each plot's helper.
  with_conn([&](ps::Conn& c) {
    std::vector<std::string> read;
    for (const auto& cat : ps::load_farm_context(c).cats) read.push_back(cat.id);
    // Both lists are sorted because the order in which the cats are loaded is not what is tested.
    std::sort(read.begin(), read.end());
    std::vector<std::string> want{ids[0], ids[1], ids[2]};
    std::sort(want.begin(), want.end());
    EXPECT_EQ(read, want);
  });
  const auto plots = ok("purrnest_farm_get_state").find("plots")->items();
  // The plot number is used as an index, which relies on the state listing the plots in order from
  // 0.
  for (int plot : {0, 2, 3}) EXPECT_EQ(plots[plot].find("cat_helper_name")->as_string(), "橘猫") << plot;
  EXPECT_TRUE(plots[1].find("cat_helper_name")->is_null());
}

}  // namespace
}  // namespace purrnest
