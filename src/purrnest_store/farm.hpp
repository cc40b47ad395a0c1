#pragma once
// The farm's tables (plots, storage, buildings, counters), the product and building catalogues,
// and the farm state the page shows. The crop rules (growth, seasons, the crop catalogue) come in
// through FarmRules, so the state is assembled here from rows and rules alike.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/record.hpp"
#include "purrnest_store/cats.hpp"
#include "purrnest_store/db.hpp"

namespace purrnest_store {

struct FarmPlot {
  std::int32_t plot_id = 0;
  std::optional<std::string> crop_id;
  std::optional<std::string> planted_at;
  std::int32_t watered_count = 0;
  std::optional<std::string> last_watered;
  std::int32_t growth_stage = 0;
  std::optional<std::string> cat_helper_id;
  bool unlocked = true;
};

struct FarmContext {
  std::vector<PurrnestCat> cats;  // the plots' helper cats, newest first; empty when unreadable
  std::int32_t greenhouse_level = 0;
};

struct FarmBuildingRow {
  std::string building_id;
  std::int32_t level = 0;
  std::string unlocked_at;
};

struct FarmProduct {
  std::string_view id, name, description;
  std::int32_t feed_hunger, feed_happiness, feed_energy;
};
extern const std::array<FarmProduct, 8> kFarmProducts;
const FarmProduct* farm_product_info(std::string_view id);

struct FarmBuildingDef {
  std::string_view id, name, description;
  std::int64_t base_cost;
  std::int32_t max_level;
};
extern const std::array<FarmBuildingDef, 3> kFarmBuildings;
const FarmBuildingDef* farm_building_info(std::string_view id);
std::int64_t upgrade_cost_for_level(std::int64_t base_cost, std::int32_t level);
std::int32_t storage_capacity_for_level(std::int32_t level);

// Halves away from zero, saturating; NaN gives 0.
std::int64_t round_i64(double v);
std::int32_t round_i32(double v);

struct FarmPlotView {
  std::int32_t plot_id = 0;
  std::optional<std::string> crop_id;
  std::optional<std::string> crop_name;
  std::optional<std::string> planted_at;
  std::int32_t watered_count = 0;
  std::int32_t growth_stage = 0;
  double growth_progress = 0;
  bool is_mature = false;
  bool can_water = false;
  std::optional<std::string> cat_helper_id;
  std::optional<std::string> cat_helper_name;
  bool unlocked = true;
  static const core::RecordDesc& record();
};
struct FarmBuildingView {
  std::string id, name, description;
  std::int32_t level = 0;
  std::int32_t max_level = 0;
  std::int64_t upgrade_cost = 0;
  static const core::RecordDesc& record();
};
struct FarmCropView {
  std::string id, name;
  std::int64_t seed_cost = 0, grow_minutes = 0, harvest_points = 0;
  std::string preferred_season;
  static const core::RecordDesc& record();
};
struct PurrnestFarmState {
  std::vector<FarmPlotView> plots;
  std::string season, season_label;
  std::vector<FarmCropView> crops;
  std::vector<FarmBuildingView> buildings;
  std::int32_t storage_used = 0;
  std::int32_t storage_capacity = 0;
  static const core::RecordDesc& record();
};

// Creates plots 0..11 (0..5 unlocked) on an empty table, then lists them by id.
core::Result<std::vector<FarmPlot>> load_farm_plots(Conn& c);
core::Status save_farm_plot(Conn& c, const FarmPlot& plot);
core::Status clear_farm_plot(Conn& c, std::int32_t plot_id);
core::Status unlock_farm_plot(Conn& c, std::int32_t plot_id);
FarmContext load_farm_context(Conn& c);
std::int32_t building_level(Conn& c, std::string_view building_id);  // 0 when missing or unreadable
core::Status save_building_level(Conn& c, std::string_view building_id, std::int32_t level);
core::Result<std::vector<FarmBuildingRow>> list_farm_buildings(Conn& c);
core::Status add_farm_inventory(Conn& c, std::string_view product_id, std::int32_t quantity);
core::Result<std::int32_t> farm_storage_used(Conn& c);
// +1 to "total_harvests"; the new value (0 when the read-back fails).
core::Result<std::int64_t> add_farm_stat(Conn& c);
core::Status count_crop_planted(Conn& c, std::string_view crop_id);
inline constexpr std::string_view kPlotNotFound = "更新后未找到地块";

struct FarmRules {
  std::function<FarmPlotView(const FarmPlot&, const FarmContext&)> plot_view;
  std::string season, season_label;
  std::vector<FarmCropView> crops;
};
core::Result<PurrnestFarmState> build_farm_state(Conn& c, const FarmRules& rules);

}  // namespace purrnest_store
