#pragma once
// The farm's rules: the crop catalogue, the seasons, a plot's growth as the page sees it, and what
// a harvest pays. All pure: growth is computed from the stored row and the time each time a plot
// is shown or acted on.

#include <array>
#include <cstdint>
#include <string_view>

#include "core/time.hpp"
#include "purrnest_store/farm.hpp"

namespace purrnest {

struct FarmCrop {
  std::string_view id, name, product_id, preferred_season;
  std::int64_t seed_cost, grow_minutes, harvest_points;
  std::int32_t harvest_quantity;
};
extern const std::array<FarmCrop, 8> kFarmCrops;
const FarmCrop* find_crop(std::string_view id);

// "spring", "summer", "autumn" or "winter" by the month of the UTC date, and its label.
std::string_view season_of(core::TimePoint now);
std::string_view season_label(std::string_view season);

purrnest_store::FarmPlotView compute_plot_state(const purrnest_store::FarmPlot& plot,
                                                const purrnest_store::FarmContext& ctx, core::TimePoint now);

struct HarvestYield {
  std::int64_t points = 0;    // after the day's multiplier
  std::int32_t units = 0;
};
// u_curious and u_playful are the two uniform draws in [0, 1) of the extra units.
HarvestYield harvest_yield(const FarmCrop& crop, const purrnest_store::PurrnestCat* helper, std::string_view season,
                           double multiplier, double u_curious, double u_playful);

// Plots 6–8 cost 100, 9–11 cost 200, any other 50.
std::int64_t plot_unlock_cost(std::int32_t plot_id);
inline constexpr std::size_t kMaxHelperPlots = 3;

}  // namespace purrnest
