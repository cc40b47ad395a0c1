#pragma once
// The farm's commands: plots and crops, buildings, plot unlocking and helper cats. Each paid or
// multi-step action runs in one transaction, so a failure leaves no points spent and no plot
// half-written.

#include <cstdint>
#include <vector>

#include "core/record.hpp"
#include "purrnest/inputs.hpp"
#include "purrnest_store/diary.hpp"
#include "purrnest_store/farm.hpp"
#include "purrnest_store/ledger.hpp"

namespace purrnest {

struct HarvestReply {
  std::int64_t points_gained = 0;
  std::vector<purrnest_store::ItemGained> items_gained;
  purrnest_store::PurrnestProfile profile;
  static const core::RecordDesc& record();
};
struct HarvestAllReply {
  std::int64_t total_points = 0;
  std::vector<purrnest_store::ItemGained> items_gained;
  std::int32_t plots_harvested = 0;
  purrnest_store::PurrnestProfile profile;
  static const core::RecordDesc& record();
};

core::Result<purrnest_store::PurrnestFarmState> purrnest_farm_get_state();
core::Result<purrnest_store::FarmPlotView> purrnest_farm_plant(const FarmPlantInput& input);
core::Result<purrnest_store::FarmPlotView> purrnest_farm_water(const FarmPlotIdInput& input);
core::Result<purrnest_store::PurrnestFarmState> purrnest_farm_water_all();
core::Result<HarvestReply> purrnest_farm_harvest(const FarmPlotIdInput& input);
core::Result<HarvestAllReply> purrnest_farm_harvest_all();
core::Result<purrnest_store::FarmPlotView> purrnest_farm_remove(const FarmPlotIdInput& input);

core::Result<purrnest_store::FarmBuildingView> purrnest_farm_upgrade_building(const FarmBuildingInput& input);
core::Result<purrnest_store::FarmPlotView> purrnest_farm_unlock_plot(const FarmPlotIdInput& input);
core::Result<purrnest_store::FarmPlotView> purrnest_farm_assign_cat(const FarmAssignCatInput& input);
core::Result<purrnest_store::FarmPlotView> purrnest_farm_unassign_cat(const FarmPlotIdInput& input);

}  // namespace purrnest
