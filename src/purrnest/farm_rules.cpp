/*
 * Turns a stored plot and a moment into what the page shows, and a ripe crop into points and
 * units, without writing anything or reading a clock. compute_plot_state finds the crop in the
 * catalogue, scales its growing time by season and greenhouse, and derives progress, stage and
 * whether water is allowed. harvest_yield takes the season and the random draws as arguments, so
 * equal inputs pay equally.
 */
#include "purrnest/farm_rules.hpp"

#include <algorithm>
#include <chrono>

namespace purrnest {

namespace ps = purrnest_store;

// The four numbers are seed cost, growing minutes before any scaling, points and units. A
// preferred season of "all" earns the harvest bonus all year, but does not spare the crop the
// winter slowdown.
const std::array<FarmCrop, 8> kFarmCrops{{
    {"catnip", "猫薄荷", "catnip_leaf", "spring", 5, 5, 8, 1},
    {"fish_grass", "鱼腥草", "fish_grass_herb", "summer", 8, 15, 15, 1},
    {"cat_mint", "猫穗草", "cat_mint_leaf", "spring", 12, 30, 25, 1},
    {"moonflower", "月光花", "moonflower_petal", "all", 18, 60, 40, 1},
    {"star_fruit", "星星果", "star_fruit_item", "summer", 25, 120, 65, 1},
    {"golden_wheat", "黄金麦", "golden_wheat_ear", "autumn", 35, 240, 100, 2},
    {"crystal_berry", "水晶莓", "crystal_berry_item", "winter", 50, 480, 180, 1},
    {"dragon_melon", "龙纹瓜", "dragon_melon_item", "summer", 80, 720, 300, 1},
}};

const FarmCrop* find_crop(std::string_view id) {
  for (const auto& c : kFarmCrops)
    if (c.id == id) return &c;
  return nullptr;
}

std::string_view season_of(core::TimePoint now) {
  const std::chrono::year_month_day ymd{std::chrono::floor<std::chrono::days>(now)};
  const unsigned m = static_cast<unsigned>(ymd.month());
  if (m >= 3 && m <= 5) return "spring";
  if (m >= 6 && m <= 8) return "summer";
  if (m >= 9 && m <= 11) return "autumn";
  return "winter";
}

std::string_view season_label(std::string_view season) {
  if (season == "spring") return "春季";
  if (season == "summer") return "夏季";
  if (season == "autumn") return "秋季";
  return "冬季";
}

ps::FarmPlotView compute_plot_state(const ps::FarmPlot& plot, const ps::FarmContext& ctx, core::TimePoint now) {
  ps::FarmPlotView v;
  v.plot_id = plot.plot_id;
  v.crop_id = plot.crop_id;
  v.planted_at = plot.planted_at;
  v.watered_count = plot.watered_count;
  v.cat_helper_id = plot.cat_helper_id;
  v.unlocked = plot.unlocked;
  if (plot.cat_helper_id) {
    for (const auto& cat : ctx.cats)
      if (cat.id == *plot.cat_helper_id) {
        v.cat_helper_name = cat.name;
        break;
      }
  }
  const FarmCrop* crop = plot.crop_id ? find_crop(*plot.crop_id) : nullptr;
  // An empty plot or an unknown crop keeps the view's default growth values; the helper's name is
  // already filled in by then.
  if (!crop) return v;
  v.crop_name = std::string(crop->name);
  if (!plot.planted_at) return v;
  const auto planted = core::parse_rfc3339(*plot.planted_at).value_or(now);
  const double elapsed =
      static_cast<double>(std::chrono::duration_cast<std::chrono::seconds>(now - planted).count()) / 60.0;
  const std::string_view season = season_of(now);
  double s = 1.0;
  if (season == "summer") s = 0.85;
  else if (season == "winter") s = crop->preferred_season == "winter" ? 1.0 : 1.3;
  double g = 1.0;
  if (ctx.greenhouse_level == 1) g = 0.8;
  else if (ctx.greenhouse_level == 2) g = 0.65;
  else if (ctx.greenhouse_level == 3) g = 0.5;
  // Minutes needed after scaling: catnip in summer with greenhouse level 3 needs 0.85 * 5 * 0.5 =
  // 2.125.
  const double t = s * static_cast<double>(crop->grow_minutes) * g;
  // Each watering counts as 5 % of the scaled time. The clamp holds a planting time in the future
  // at 0.
  const double p = std::clamp((elapsed + plot.watered_count * 0.05 * t) / t, 0.0, 1.0);
  v.growth_progress = p;
  if (p >= 1.0) {
    v.is_mature = true;
    v.growth_stage = 3;
    v.can_water = false;
  } else {
    v.growth_stage = p >= 0.5 ? 2 : p >= 0.25 ? 1 : 0;
    // One watering per stage reached, counted in total, so waterings missed earlier can be made up
    // later.
    v.can_water = plot.watered_count <= v.growth_stage;
  }
  return v;
}

HarvestYield harvest_yield(const FarmCrop& crop, const ps::PurrnestCat* helper, std::string_view season,
                           double multiplier, double u_curious, double u_playful) {
  const double a = helper ? static_cast<double>(std::min(helper->affection / 100, 10)) * 0.1 : 0.0;
  const double n = (crop.preferred_season == season || crop.preferred_season == "all") ? 0.3 : 0.0;
  const double b = season == "autumn" ? 1.2 : 1.0;
  const double w = helper && helper->personality == "wild" ? 0.15 : 0.0;
  // The bonuses add up rather than multiply: affection 350 gives 0.3 and a wild helper 0.15, so
  // 300 points out of season become 435.
  const double f = a + ((n + b) + w);
  const std::int64_t raw = ps::round_i64(static_cast<double>(crop.harvest_points) * f);
  HarvestYield y;
  // Points are rounded before the multiplier and again after it: 435 * 1.5 = 652.5 pays 653.
  y.points = ps::round_i64(multiplier * static_cast<double>(raw));
  y.units = crop.harvest_quantity;
  if (helper && helper->personality == "curious" && u_curious < 0.2) y.units += 1;
  if (helper && helper->personality == "playful" && u_playful < 0.25) y.units += crop.harvest_quantity;
  return y;
}

std::int64_t plot_unlock_cost(std::int32_t plot_id) {
  if (plot_id >= 6 && plot_id <= 8) return 100;
  if (plot_id >= 9 && plot_id <= 11) return 200;
  return 50;
}

}  // namespace purrnest
