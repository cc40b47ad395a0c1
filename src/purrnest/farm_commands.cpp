/*
 * Runs the farm commands: reading the farm, planting, watering, harvesting, removing a crop,
 * upgrading buildings, unlocking plots and assigning cat helpers. A command works on the
 * connection that with_game hands it: it loads the stored plots, refuses with a message if a rule
 * is broken, writes the change, then answers with state read back or computed after the write.
 * Ripeness and the need for water are worked out by compute_plot_state from the stored plot, the
 * farm context and the clock. Commands that spend points check the balance, pay and save inside
 * one transaction. Single and bulk harvests share harvest_plot, and both watering commands share
 * water.
 */
#include "purrnest/farm_commands.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "purrnest/care_common.hpp"
#include "purrnest/economy.hpp"
#include "purrnest/farm_rules.hpp"
#include "purrnest_store/care.hpp"
#include "purrnest_store/tasks.hpp"

namespace purrnest {

ZV_RECORD(HarvestReply, req("points_gained", &Self::points_gained), req("items_gained", &Self::items_gained),
          req("profile", &Self::profile))
ZV_RECORD(HarvestAllReply,
          req("total_points", &Self::total_points),
          req("items_gained", &Self::items_gained),
          req("plots_harvested", &Self::plots_harvested),
          req("profile", &Self::profile))

namespace {

using Plots = std::vector<ps::FarmPlot>;

// Returns a copy, so a caller that edits the plot must save it; the loaded list keeps the old
// values. An unknown id becomes an error here, which spares the commands their own check.
core::Result<ps::FarmPlot> find_plot(const Plots& plots, std::int32_t id) {
  for (const auto& p : plots)
    if (p.plot_id == id) return p;
  return core::fail("未找到地块");
}

// The plot as it is stored now, with its computed growth.
core::Result<ps::FarmPlotView> fresh_view(ps::Conn& c, std::int32_t id) {
  // The plots are loaded again instead of taken from the caller, so the reply shows the write that
  // was just made.
  ZV_TRY(plots, ps::load_farm_plots(c));
  for (const auto& p : *plots)
    if (p.plot_id == id) return compute_plot_state(p, ps::load_farm_context(c), c.env.now());
  return core::fail(std::string(ps::kPlotNotFound));
}

// Gives build_farm_state the game's rules as data plus a callback for a plot's growth. The time is
// read once and captured by value, so plot growth and season are judged at the same instant.
core::Result<ps::PurrnestFarmState> farm_state(ps::Conn& c) {
  const core::TimePoint now = c.env.now();
  ps::FarmRules rules;
  rules.plot_view = [now](const ps::FarmPlot& p, const ps::FarmContext& ctx) { return compute_plot_state(p, ctx, now); };
  rules.season = std::string(season_of(now));
  rules.season_label = std::string(season_label(rules.season));
  for (const auto& crop : kFarmCrops)
    rules.crops.push_back({std::string(crop.id), std::string(crop.name), crop.seed_cost, crop.grow_minutes,
                           crop.harvest_points, std::string(crop.preferred_season)});
  return ps::build_farm_state(c, rules);
}

// Compares only and reserves nothing, so callers run it in the same transaction as the spending
// that follows. A balance equal to the cost is enough: with a cost of 50, 50 points pass and 49
// fail.
core::Status check_points(ps::Conn& c, std::int64_t cost) {
  ZV_TRY(profile, ps::ensure_purrnest_profile(c));
  if (profile->points < cost) return core::fail("积分不足");
  return core::ok();
}


// Does not ask whether the plot may be watered; callers must first have seen that it has a crop,
// is not mature and can_water. The plot comes by value, so the caller's copy stays as it was.
core::Status water(ps::Conn& c, ps::FarmPlot plot, const std::string& stamp) {
  plot.watered_count += 1;
  plot.last_watered = stamp;
  return ps::save_farm_plot(c, plot);
}

// One harvest, whole or not at all; the side writes of the day's task and the week's challenge
// follow its commit.
core::Result<HarvestReply> harvest_plot(ps::Conn& c, std::int32_t plot_id) {
  auto reply = in_transaction(c, [&]() -> core::Result<HarvestReply> {
    const ps::FarmContext ctx = ps::load_farm_context(c);
    ZV_TRY(plots, ps::load_farm_plots(c));
    ZV_TRY(plot, find_plot(*plots, plot_id));
    if (!plot->crop_id) return core::fail("地块没有作物");
    const FarmCrop* crop = find_crop(*plot->crop_id);
    if (!crop) return core::fail("未知作物");
    const core::TimePoint now = c.env.now();
    if (!compute_plot_state(*plot, ctx, now).is_mature) return core::fail("作物尚未成熟");
    // Stays null when the plot has no helper or its cat is not in the context; the harvest then
    // goes on without one. The pointer leads into ctx.cats, so ctx must outlive its uses below.
    const ps::PurrnestCat* helper = nullptr;
    if (plot->cat_helper_id)
      for (const auto& cat : ctx.cats)
        if (cat.id == *plot->cat_helper_id) helper = &cat;
    // Both numbers are drawn even without a helper, curious first, so the count and order of draws
    // here do not depend on the cat. Moving or skipping one would shift later results of a seeded
    // generator.
    const double u_curious = c.env.rng().unit(), u_playful = c.env.rng().unit();
    const HarvestYield y = harvest_yield(*crop, helper, season_of(now), ps::current_points_multiplier(c.env),
                                         u_curious, u_playful);
    const std::int32_t capacity = ps::storage_capacity_for_level(ps::building_level(c, "storage"));
    ZV_TRY(used, ps::farm_storage_used(c));
    // The harvest must fit as a whole; it is never cut down to the free space. With 48 of 50 used,
    // 2 units fit and 3 are refused, before anything is stored or cleared, so the crop stays on
    // its plot.
    if (static_cast<std::int64_t>(*used) + y.units > capacity)
      return core::fail(fmt::format("仓库已满 ({}/{}), 请先使用或升级仓库", *used, capacity));
    ZV_CHECK(ps::add_farm_inventory(c, crop->product_id, y.units));
    ZV_CHECK(ps::clear_farm_plot(c, plot_id));
    // The result is dropped on purpose: a failed affection update does not make the harvest fail.
    if (helper) (void)ps::add_cat_affection(c, helper->id);
    ZV_TRY(profile, ps::add_points(c, y.points, fmt::format("farm_harvest_{}", crop->id)));
    (void)ps::add_farm_stat(c);
    const auto* product = ps::farm_product_info(crop->product_id);
    HarvestReply r;
    r.points_gained = y.points;
    r.items_gained.push_back(
        {std::string(crop->product_id), std::string(product ? product->name : crop->product_id), y.units});
    r.profile = std::move(*profile);
    return r;
  });
  // A failed harvest leaves here, so it earns no task or challenge progress.
  if (!reply) return reply;
  (void)ps::add_daily_task_progress(c, c.env.utc_date(), "harvest_1", 1);
  ps::advance_weekly_challenge(c, "farm_harvest", 1);
  ps::advance_weekly_challenge(c, "earn_points", clamp_i32(reply->points_gained));
  return reply;
}

}  // namespace

core::Result<ps::PurrnestFarmState> purrnest_farm_get_state() {
  return with_game([](ps::Conn& c) { return farm_state(c); });
}

core::Result<ps::FarmPlotView> purrnest_farm_plant(const FarmPlantInput& input) {
  const FarmCrop* crop = find_crop(input.crop_id);
  if (!crop) return core::fail("未知作物");
  return with_game([&](ps::Conn& c) -> core::Result<ps::FarmPlotView> {
    // Checks, payment and the saved plot share one transaction, so a failed save does not leave
    // the seed paid for with nothing planted.
    ZV_TRY(planted, in_transaction(c, [&]() -> core::Status {
      ZV_TRY(plots, ps::load_farm_plots(c));
      ZV_TRY(plot, find_plot(*plots, input.plot_id));
      if (!plot->unlocked) return core::fail("地块未解锁");
      if (plot->crop_id) return core::fail("地块已有作物");
      ZV_CHECK(check_points(c, crop->seed_cost));
      ZV_CHECK(ps::spend_points_on(c, crop->seed_cost, fmt::format("plant_{}", crop->id)));
      // Starting from the stored plot keeps what is not set below, such as the cat helper. The
      // watering fields are reset so the new crop does not inherit those of an earlier one.
      ps::FarmPlot next = *plot;
      next.crop_id = std::string(crop->id);
      next.planted_at = c.env.now_text();
      next.watered_count = 0;
      next.last_watered.reset();
      next.growth_stage = 0;
      ZV_CHECK(ps::save_farm_plot(c, next));
      (void)ps::count_crop_planted(c, crop->id);
      return core::ok();
    }));
    return fresh_view(c, input.plot_id);
  });
}

core::Result<ps::FarmPlotView> purrnest_farm_water(const FarmPlotIdInput& input) {
  return with_game([&](ps::Conn& c) -> core::Result<ps::FarmPlotView> {
    const ps::FarmContext ctx = ps::load_farm_context(c);
    ZV_TRY(plots, ps::load_farm_plots(c));
    ZV_TRY(plot, find_plot(*plots, input.plot_id));
    if (!plot->crop_id) return core::fail("地块没有作物");
    const auto view = compute_plot_state(*plot, ctx, c.env.now());
    if (view.is_mature) return core::fail("作物已成熟");
    if (!view.can_water) return core::fail("当前阶段已浇过水");
    // The plot is saved first; if that fails, the command returns before any progress is counted.
    ZV_CHECK(water(c, *plot, c.env.now_text()));
    (void)ps::add_daily_task_progress(c, c.env.utc_date(), "water_3", 1);
    ps::advance_weekly_challenge(c, "farm_water", 1);
    return fresh_view(c, input.plot_id);
  });
}

core::Result<ps::PurrnestFarmState> purrnest_farm_water_all() {
  return with_game([](ps::Conn& c) -> core::Result<ps::PurrnestFarmState> {
    // Lives outside the transaction so the count is still at hand for the progress updates after
    // it.
    std::int32_t watered = 0;
    ZV_TRY(done, in_transaction(c, [&]() -> core::Status {
      const ps::FarmContext ctx = ps::load_farm_context(c);
      ZV_TRY(plots, ps::load_farm_plots(c));
      const core::TimePoint now = c.env.now();
      const std::string stamp = c.env.now_text();
      for (const auto& p : *plots) {
        if (!p.crop_id) continue;
        const auto view = compute_plot_state(p, ctx, now);
        // Unlike the single command, plots that cannot be watered are passed over without an
        // error.
        if (view.is_mature || !view.can_water) continue;
        // A failed save ends the whole batch with an error, and no progress is credited.
        ZV_CHECK(water(c, p, stamp));
        ++watered;
      }
      return core::ok();
    }));
    // Progress is added once with the total: of five plots, one empty, one mature and three
    // waterable, it grows by 3. With nothing to water the command still succeeds and returns the
    // state.
    if (watered > 0) {
      (void)ps::add_daily_task_progress(c, c.env.utc_date(), "water_3", watered);
      ps::advance_weekly_challenge(c, "farm_water", watered);
    }
    return farm_state(c);
  });
}

core::Result<HarvestReply> purrnest_farm_harvest(const FarmPlotIdInput& input) {
  return with_game([&](ps::Conn& c) { return harvest_plot(c, input.plot_id); });
}

core::Result<HarvestAllReply> purrnest_farm_harvest_all() {
  return with_game([](ps::Conn& c) -> core::Result<HarvestAllReply> {
    // This list only picks candidates. harvest_plot loads the plot again and repeats the checks in
    // a transaction of its own, so one plot's failure does not undo earlier harvests.
    ZV_TRY(plots, ps::load_farm_plots(c));
    const ps::FarmContext ctx = ps::load_farm_context(c);
    const core::TimePoint now = c.env.now();
    HarvestAllReply out;
    for (const auto& p : *plots) {
      if (!compute_plot_state(p, ctx, now).is_mature) continue;
      auto r = harvest_plot(c, p.plot_id);
      if (!r) continue;  // storage full or any failure: the next plot is tried
      out.total_points += r->points_gained;
      for (auto& item : r->items_gained) {
        // Items are merged by id: two plots giving 2 and 3 of the same product appear as one entry
        // of 5.
        auto it = std::find_if(out.items_gained.begin(), out.items_gained.end(),
                               [&](const ps::ItemGained& g) { return g.item_id == item.item_id; });
        if (it == out.items_gained.end()) out.items_gained.push_back(std::move(item));
        else it->quantity += item.quantity;
      }
      ++out.plots_harvested;
    }
    // Read after the loop, so the profile includes the points from the harvests above; it is also
    // filled in when no plot was harvested.
    ZV_TRY(profile, ps::ensure_purrnest_profile(c));
    out.profile = std::move(*profile);
    return out;
  });
}

core::Result<ps::FarmPlotView> purrnest_farm_remove(const FarmPlotIdInput& input) {
  return with_game([&](ps::Conn& c) -> core::Result<ps::FarmPlotView> {
    ZV_TRY(plots, ps::load_farm_plots(c));
    ZV_TRY(plot, find_plot(*plots, input.plot_id));
    if (!plot->crop_id) return core::fail("地块没有作物");
    // Works at any stage of growth, ripe crops included; no seed cost is returned and no yield is
    // stored here.
    ZV_CHECK(ps::clear_farm_plot(c, input.plot_id));
    return fresh_view(c, input.plot_id);
  });
}

core::Result<ps::FarmBuildingView> purrnest_farm_upgrade_building(const FarmBuildingInput& input) {
  const ps::FarmBuildingDef* def = ps::farm_building_info(input.building_id);
  if (!def) return core::fail("未知建筑");
  return with_game([&](ps::Conn& c) -> core::Result<ps::FarmBuildingView> {
    return in_transaction(c, [&]() -> core::Result<ps::FarmBuildingView> {
      const std::int32_t level = ps::building_level(c, def->id);
      if (level >= def->max_level) return core::fail("建筑已达到最高等级");
      // The price follows the current level: going from level 2 to 3 costs the amount for level 2,
      // and the reply then shows level 3 with the amount for level 3 as the next price.
      const std::int64_t cost = ps::upgrade_cost_for_level(def->base_cost, level);
      ZV_CHECK(check_points(c, cost));
      ZV_CHECK(ps::spend_points_on(c, cost, fmt::format("building_{}", def->id)));
      ZV_CHECK(ps::save_building_level(c, def->id, level + 1));
      return ps::FarmBuildingView{std::string(def->id), std::string(def->name), std::string(def->description),
                                  level + 1, def->max_level, ps::upgrade_cost_for_level(def->base_cost, level + 1)};
    });
  });
}

core::Result<ps::FarmPlotView> purrnest_farm_unlock_plot(const FarmPlotIdInput& input) {
  return with_game([&](ps::Conn& c) -> core::Result<ps::FarmPlotView> {
    ZV_TRY(done, in_transaction(c, [&]() -> core::Status {
      ZV_TRY(plots, ps::load_farm_plots(c));
      ZV_TRY(plot, find_plot(*plots, input.plot_id));
      if (plot->unlocked) return core::fail("地块已解锁");
      // The price depends on the plot's id alone, not on how many plots are already open.
      const std::int64_t cost = plot_unlock_cost(input.plot_id);
      ZV_CHECK(check_points(c, cost));
      ZV_CHECK(ps::spend_points_on(c, cost, fmt::format("unlock_plot_{}", input.plot_id)));
      return ps::unlock_farm_plot(c, input.plot_id);
    }));
    return fresh_view(c, input.plot_id);
  });
}

core::Result<ps::FarmPlotView> purrnest_farm_assign_cat(const FarmAssignCatInput& input) {
  return with_game([&](ps::Conn& c) -> core::Result<ps::FarmPlotView> {
    ZV_TRY(plots, ps::load_farm_plots(c));
    ZV_TRY(plot, find_plot(*plots, input.plot_id));
    if (!plot->unlocked) return core::fail("地块未解锁");
    // The full list, so that a failed read is an error rather than "no such cat".
    ZV_TRY(cats, ps::list_all_cats(c));
    const auto cat = std::find_if(cats->begin(), cats->end(), [&](const ps::PurrnestCat& k) { return k.id == input.cat_id; });
    if (cat == cats->end()) return core::fail("未找到猫咪");
    if (cat->is_dead) return core::fail("猫咪已经去世了，无法分配到农场");
    const auto helpers = static_cast<std::size_t>(
        std::count_if(plots->begin(), plots->end(), [](const ps::FarmPlot& p) { return p.cat_helper_id.has_value(); }));
    // At the limit, a plot that already has a helper may still be given another cat, since a
    // replacement does not raise the number of helped plots.
    if (helpers >= kMaxHelperPlots && !plot->cat_helper_id) return core::fail("最多分配3只猫咪帮手");
    ps::FarmPlot next = *plot;
    next.cat_helper_id = input.cat_id;
    ZV_CHECK(ps::save_farm_plot(c, next));
    return fresh_view(c, input.plot_id);
  });
}

core::Result<ps::FarmPlotView> purrnest_farm_unassign_cat(const FarmPlotIdInput& input) {
  return with_game([&](ps::Conn& c) -> core::Result<ps::FarmPlotView> {
    ZV_TRY(plots, ps::load_farm_plots(c));
    ZV_TRY(plot, find_plot(*plots, input.plot_id));
    ps::FarmPlot next = *plot;
    // A plot without a helper is not an error: it is saved as it was and its view returned.
    next.cat_helper_id.reset();
    ZV_CHECK(ps::save_farm_plot(c, next));
    return fresh_view(c, input.plot_id);
  });
}

}  // namespace purrnest
