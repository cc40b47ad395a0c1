/*
 * Stores the farm's plots, buildings, inventory and counters in SQLite and assembles them into the
 * state shown to the player. Fixed tables define the products and buildings, while the database
 * holds only what changes, such as levels and quantities. build_farm_state ties it together: it
 * loads the plots, lets the caller's FarmRules turn them into views, then adds building levels,
 * upgrade costs and storage use. The write functions are single statements that open no
 * transaction, so a caller combining several must supply one for them to land together.
 */
#include "purrnest_store/farm.hpp"

#include <cmath>
#include <limits>

#include "purrnest_store/care.hpp"

namespace purrnest_store {

ZV_RECORD(FarmPlotView,
          req("plot_id", &Self::plot_id),
          opt("crop_id", &Self::crop_id),
          opt("crop_name", &Self::crop_name),
          opt("planted_at", &Self::planted_at),
          req("watered_count", &Self::watered_count),
          req("growth_stage", &Self::growth_stage),
          req("growth_progress", &Self::growth_progress),
          req("is_mature", &Self::is_mature),
          req("can_water", &Self::can_water),
          opt("cat_helper_id", &Self::cat_helper_id),
          opt("cat_helper_name", &Self::cat_helper_name),
          req("unlocked", &Self::unlocked))

ZV_RECORD(FarmBuildingView,
          req("id", &Self::id),
          req("name", &Self::name),
          req("description", &Self::description),
          req("level", &Self::level),
          req("max_level", &Self::max_level),
          req("upgrade_cost", &Self::upgrade_cost))

ZV_RECORD(FarmCropView,
          req("id", &Self::id),
          req("name", &Self::name),
          req("seed_cost", &Self::seed_cost),
          req("grow_minutes", &Self::grow_minutes),
          req("harvest_points", &Self::harvest_points),
          req("preferred_season", &Self::preferred_season))

ZV_RECORD(PurrnestFarmState,
          req("plots", &Self::plots),
          req("season", &Self::season),
          req("season_label", &Self::season_label),
          req("crops", &Self::crops),
          req("buildings", &Self::buildings),
          req("storage_used", &Self::storage_used),
          req("storage_capacity", &Self::storage_capacity))

const std::array<FarmProduct, 8> kFarmProducts = {{
    {"catnip_leaf", "猫薄荷叶", "新鲜的猫薄荷叶，猫咪超爱", 10, 25, 5},
    {"fish_grass_herb", "鱼腥草", "特殊风味的草药", 15, 10, 15},
    {"cat_mint_leaf", "猫穗草", "散发薄荷清香的草叶", 10, 30, 10},
    {"moonflower_petal", "月光花瓣", "月光下绽放的神秘花瓣", 20, 20, 20},
    {"star_fruit_item", "星星果", "形似星星的甜蜜果实", 30, 25, 15},
    {"golden_wheat_ear", "黄金麦穗", "金灿灿的特级麦穗", 40, 15, 20},
    {"crystal_berry_item", "水晶莓", "晶莹剔透的珍稀浆果", 25, 40, 30},
    {"dragon_melon_item", "龙纹瓜", "带有龙纹的巨大瓜果", 50, 35, 35},
}};

// The order here is the order of buildings in the farm state. The ids "greenhouse" and "storage"
// are also spelled out in load_farm_context and build_farm_state; renaming one here alone would
// make those lookups miss and fall back to level 0.
const std::array<FarmBuildingDef, 3> kFarmBuildings = {{
    {"greenhouse", "温室", "加速作物生长", 200, 3},
    {"storage", "储物仓", "增加农产品存储上限", 150, 3},
    {"cat_lodge", "猫咪小屋", "农场猫咪恢复精力", 300, 3},
}};

// Returns a pointer into the constant table, valid for the whole run and not to be freed, or null
// for an unknown id.
const FarmProduct* farm_product_info(std::string_view id) {
  for (const auto& p : kFarmProducts) {
    if (p.id == id) return &p;
  }
  return nullptr;
}

// Like farm_product_info, yields null for an unknown id, so check before use.
const FarmBuildingDef* farm_building_info(std::string_view id) {
  for (const auto& b : kFarmBuildings) {
    if (b.id == id) return &b;
  }
  return nullptr;
}

// Rounds and saturates, because casting an out-of-range double to an integer is undefined in C++.
// NaN fails every comparison and would slip past the range checks, so it is turned into 0 first.
std::int64_t round_i64(double v) {
  if (std::isnan(v)) return 0;
  const double r = std::round(v);  // halves away from zero
  // The literal has no exact double and becomes 2^63, one above the largest int64. The test
  // therefore has to be >=, since 2^63 itself would not fit the cast.
  if (r >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
  if (r <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(r);
}

// Goes through round_i64, so NaN and huge values are already settled and only the narrower range
// is left to clamp.
std::int32_t round_i32(double v) {
  const std::int64_t r = round_i64(v);
  if (r > std::numeric_limits<std::int32_t>::max()) return std::numeric_limits<std::int32_t>::max();
  if (r < std::numeric_limits<std::int32_t>::min()) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(r);
}

// level is the current level, so the result is the price of the next one. A base of 200 costs 200
// at level 0, 400 at level 1 and 700 at level 2. Any other level multiplies by 999, so at level 3
// the figure is 199800; compare with max_level to tell that no upgrade remains.
std::int64_t upgrade_cost_for_level(std::int64_t base_cost, std::int32_t level) {
  const double m = level == 0 ? 1.0 : level == 1 ? 2.0 : level == 2 ? 3.5 : 999.0;
  return round_i64(static_cast<double>(base_cost) * m);
}

// Levels 1, 2 and 3 give 100, 150 and 200. Level 0 and anything outside the range give the basic
// 50.
std::int32_t storage_capacity_for_level(std::int32_t level) {
  return level >= 1 && level <= 3 ? 50 * level + 50 : 50;
}

// Not a pure read: an empty table is first filled with plots 0 to 11, of which 0 to 5 start
// unlocked. Later calls find rows and skip this, so unlocks and crops are kept.
core::Result<std::vector<FarmPlot>> load_farm_plots(Conn& c) {
  auto n = query_int(c.db, "SELECT COUNT(*) FROM purrnest_farm_plots");
  if (!n) return db_fail("查询农田数量", n.error());
  if (*n == 0) {
    for (int id = 0; id < 12; ++id) {
      if (auto st = run(c.db, "INSERT OR IGNORE INTO purrnest_farm_plots (plot_id, unlocked) VALUES (?1, ?2)", id,
                        id < 6 ? 1 : 0);
          !st) {
        return db_fail("初始化农田", st.error());
      }
    }
  }
  auto st = c.db.prepare(
      "SELECT plot_id, crop_id, planted_at, watered_count, last_watered, growth_stage, cat_helper_id, unlocked "
      "FROM purrnest_farm_plots ORDER BY plot_id");
  if (!st) return db_fail("准备农田查询", st.error());
  std::vector<FarmPlot> out;
  while (true) {
    auto row = st->step();
    if (!row) return db_fail("查询农田", row.error());
    if (!*row) break;
    auto id = col_i32(*st, 0);
    auto crop = col_opt_text(*st, 1);
    auto planted = col_opt_text(*st, 2);
    auto watered = col_i32(*st, 3);
    auto last = col_opt_text(*st, 4);
    auto stage = col_i32(*st, 5);
    auto helper = col_opt_text(*st, 6);
    auto unlocked = col_i64(*st, 7);
    // Checks all eight columns before any value is used, since the push_back below dereferences
    // them without a test. The first failure in column order is reported.
    for (const core::Error* e : {id ? nullptr : &id.error(), crop ? nullptr : &crop.error(),
                                 planted ? nullptr : &planted.error(), watered ? nullptr : &watered.error(),
                                 last ? nullptr : &last.error(), stage ? nullptr : &stage.error(),
                                 helper ? nullptr : &helper.error(), unlocked ? nullptr : &unlocked.error()}) {
      if (e) return db_fail("读取农田", *e);
    }
    out.push_back({*id, std::move(*crop), std::move(*planted), *watered, std::move(*last), *stage, std::move(*helper),
                   *unlocked != 0});
  }
  return out;
}

// Overwrites every crop field and the helper with what p holds, so pass a plot that was loaded and
// then changed, not a partly filled one. The unlocked flag is not written; unlock_farm_plot sets
// it. An id without a row changes nothing and still returns ok.
core::Status save_farm_plot(Conn& c, const FarmPlot& p) {
  if (auto st = run(c.db,
                    "UPDATE purrnest_farm_plots SET crop_id = ?2, planted_at = ?3, watered_count = ?4, "
                    "last_watered = ?5, growth_stage = ?6, cat_helper_id = ?7 WHERE plot_id = ?1",
                    p.plot_id, p.crop_id, p.planted_at, p.watered_count, p.last_watered, p.growth_stage,
                    p.cat_helper_id);
      !st) {
    return db_fail("更新农田", st.error());
  }
  return core::ok();
}

// Resets the crop fields only: the assigned helper cat and the unlocked flag survive, so the plot
// can be replanted as it stands.
core::Status clear_farm_plot(Conn& c, std::int32_t plot_id) {
  if (auto st = run(c.db,
                    "UPDATE purrnest_farm_plots SET crop_id = NULL, planted_at = NULL, watered_count = 0, "
                    "last_watered = NULL, growth_stage = 0 WHERE plot_id = ?1",
                    plot_id);
      !st) {
    return db_fail("清空农田", st.error());
  }
  return core::ok();
}

core::Status unlock_farm_plot(Conn& c, std::int32_t plot_id) {
  if (auto st = run(c.db, "UPDATE purrnest_farm_plots SET unlocked = 1 WHERE plot_id = ?1", plot_id); !st) {
    return db_fail("解锁农田", st.error());
  }
  return core::ok();
}

// Has no error path. If the helper cats can't be read, ctx.cats keeps its initial value and the
// farm still loads.
FarmContext load_farm_context(Conn& c) {
  FarmContext ctx;
  if (auto cats = list_farm_helper_cats(c)) ctx.cats = std::move(*cats);
  ctx.greenhouse_level = building_level(c, "greenhouse");
  return ctx;
}

// Returns 0 for a building without a row and also for a failed query, so callers can't tell the
// two apart.
std::int32_t building_level(Conn& c, std::string_view building_id) {
  auto st = prepare_bound(c.db, "SELECT level FROM purrnest_farm_buildings WHERE building_id = ?1", building_id);
  if (!st) return 0;
  auto row = st->step();
  if (!row || !*row) return 0;
  auto v = col_i32(*st, 0);
  return v ? *v : 0;
}

// Sets the level outright instead of adding to it. unlocked_at is written by the first insert and
// left alone on later upgrades, so it keeps the time of the first save.
core::Status save_building_level(Conn& c, std::string_view building_id, std::int32_t level) {
  if (auto st = run(c.db,
                    "INSERT INTO purrnest_farm_buildings (building_id, level, unlocked_at) VALUES (?1, ?2, ?3) "
                    "ON CONFLICT(building_id) DO UPDATE SET level = ?2",
                    building_id, level, c.env.now_text());
      !st) {
    return db_fail("更新建筑", st.error());
  }
  return core::ok();
}

// Returns only buildings that have a row; build_farm_state fills in the others from kFarmBuildings
// at level 0.
core::Result<std::vector<FarmBuildingRow>> list_farm_buildings(Conn& c) {
  auto st = c.db.prepare("SELECT building_id, level, unlocked_at FROM purrnest_farm_buildings ORDER BY building_id");
  if (!st) return db_fail("准备建筑查询", st.error());
  std::vector<FarmBuildingRow> out;
  while (true) {
    auto row = st->step();
    if (!row) return db_fail("查询建筑", row.error());
    if (!*row) break;
    auto id = col_text(*st, 0);
    auto level = col_i32(*st, 1);
    auto at = col_text(*st, 2);
    if (!id) return db_fail("读取建筑", id.error());
    if (!level) return db_fail("读取建筑", level.error());
    if (!at) return db_fail("读取建筑", at.error());
    out.push_back({std::move(*id), *level, std::move(*at)});
  }
  return out;
}

// In the update, the bare quantity is the stored one and ?2 the added amount: 3 in stock plus 4
// leaves 7. The storage capacity is not consulted here, so a caller enforcing it compares
// farm_storage_used with storage_capacity_for_level first.
core::Status add_farm_inventory(Conn& c, std::string_view product_id, std::int32_t quantity) {
  if (auto st = run(c.db,
                    "INSERT INTO purrnest_farm_inventory (item_id, quantity) VALUES (?1, ?2) "
                    "ON CONFLICT(item_id) DO UPDATE SET quantity = quantity + ?2",
                    product_id, quantity);
      !st) {
    return db_fail("添加农产品", st.error());
  }
  return core::ok();
}

// Adds up the quantities, not the number of products: 3 of one and 4 of another use 7. The sum
// runs in 64 bits and is capped at the int32 maximum, so large stocks can't wrap.
core::Result<std::int32_t> farm_storage_used(Conn& c) {
  ZV_TRY(rows, list_farm_inventory(c));
  std::int64_t sum = 0;
  for (const auto& r : *rows) sum += r.quantity;
  return static_cast<std::int32_t>(std::min<std::int64_t>(sum, std::numeric_limits<std::int32_t>::max()));
}

// Adds one to the total_harvests counter, creating it at 1 on the first call, and returns the new
// total. A failed write is an error, but a failed read-back returns 0, so 0 does not mean that
// nothing was counted.
core::Result<std::int64_t> add_farm_stat(Conn& c) {
  if (auto st = run(c.db,
                    "INSERT INTO purrnest_farm_stats (stat_key, stat_value) VALUES (?1, ?2)\n"
                    "ON CONFLICT(stat_key) DO UPDATE SET stat_value = stat_value + ?2",
                    "total_harvests", 1);
      !st) {
    return db_fail("更新农场统计", st.error());
  }
  auto v = query_int(c.db, "SELECT stat_value FROM purrnest_farm_stats WHERE stat_key = ?1", "total_harvests");
  return v ? *v : 0;
}

// Keeps one counter per crop id, starting at 1 with the first planting. The id is stored as given,
// without a check that such a crop exists.
core::Status count_crop_planted(Conn& c, std::string_view crop_id) {
  if (auto st = run(c.db,
                    "INSERT INTO purrnest_farm_crops_planted (crop_id, count) VALUES (?1, 1)\n"
                    "ON CONFLICT(crop_id) DO UPDATE SET count = count + 1",
                    crop_id);
      !st) {
    return db_fail("记录种植", st.error());
  }
  return core::ok();
}

// Plots and storage use are essential, so a failure in either fails the call. Helper cats and
// building levels fall back to defaults instead.
core::Result<PurrnestFarmState> build_farm_state(Conn& c, const FarmRules& rules) {
  ZV_TRY(plots, load_farm_plots(c));
  const FarmContext ctx = load_farm_context(c);
  PurrnestFarmState state;
  for (const auto& p : *plots) {
    // plot_view is optional. Without it the stored columns are copied as they are, and crop_name,
    // growth_progress, is_mature and can_water keep the defaults of FarmPlotView.
    if (rules.plot_view) {
      state.plots.push_back(rules.plot_view(p, ctx));
    } else {
      FarmPlotView v;
      v.plot_id = p.plot_id;
      v.crop_id = p.crop_id;
      v.planted_at = p.planted_at;
      v.watered_count = p.watered_count;
      v.growth_stage = p.growth_stage;
      v.cat_helper_id = p.cat_helper_id;
      v.unlocked = p.unlocked;
      state.plots.push_back(std::move(v));
    }
  }
  state.season = rules.season;
  state.season_label = rules.season_label;
  state.crops = rules.crops;
  // Unreadable building rows show every building at level 0.
  auto rows = list_farm_buildings(c);
  const std::vector<FarmBuildingRow> none;
  // A reference to either vector, without a copy; none must be a named variable so that it
  // outlives this line.
  const auto& list = rows ? *rows : none;
  auto level_of = [&](std::string_view id) {
    for (const auto& r : list) {
      if (r.building_id == id) return r.level;
    }
    return 0;
  };
  for (const auto& b : kFarmBuildings) {
    const std::int32_t level = level_of(b.id);
    state.buildings.push_back({std::string(b.id), std::string(b.name), std::string(b.description), level, b.max_level,
                               upgrade_cost_for_level(b.base_cost, level)});
  }
  // Uses the same rows as the building list above, so the capacity agrees with the storage level
  // shown.
  state.storage_capacity = storage_capacity_for_level(level_of("storage"));
  ZV_TRY(used, farm_storage_used(c));
  state.storage_used = *used;
  return state;
}

}  // namespace purrnest_store
