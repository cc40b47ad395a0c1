/*
 * Binds each command name of the cat game to the function that carries it out, in one table that
 * the caller owns. A call is later looked up by its name there, its named argument is turned into
 * the function's input, and the function's result becomes the reply or the error text. Handlers
 * that must wait, such as those for the cats' windows, are registered as tasks and the rest as
 * synchronous calls. The functions live in the headers included here, so a new command needs its
 * header, its function and one line in this table.
 */
#include "purrnest/commands.hpp"

#include "purrnest/achievements.hpp"
#include "purrnest/breeding.hpp"
#include "purrnest/care.hpp"
#include "purrnest/decay.hpp"
#include "purrnest/decorations.hpp"
#include "purrnest/economy.hpp"
#include "purrnest/economy_cats.hpp"
#include "purrnest/farm_commands.hpp"
#include "purrnest/gacha.hpp"
#include "purrnest/illness.hpp"
#include "purrnest/items.hpp"
#include "purrnest/social.hpp"
#include "purrnest/species.hpp"
#include "purrnest/store_commands.hpp"
#include "purrnest/tasks_commands.hpp"
#include "purrnest/windows.hpp"

namespace purrnest {

// The strings are the interface: callers, the test fixture among them, find a command by its exact
// name, so changing one breaks those calls even though everything still compiles. The function
// names are free to differ, and several here lack the prefix. No name is registered twice.
void register_commands(core::CommandTable& t) {
  // Every registration below uses this same form, so commands differ just in name, argument,
  // function and whether they run as tasks.
  constexpr auto bare = core::Form::Bare;
  core::add_sync(t, "purrnest_get_profile", {}, purrnest_get_profile, bare);
  core::add_sync(t, "purrnest_has_cat", {}, purrnest_has_cat, bare);
  core::add_sync(t, "purrnest_list_cats", {}, purrnest_list_cats, bare);
  core::add_sync(t, "purrnest_get_active_cat", {}, purrnest_get_active_cat, bare);
  core::add_sync(t, "purrnest_get_active_cats", {}, purrnest_get_active_cats, bare);
  // The one command here whose argument is not called "input". The names in braces must match what
  // callers send, and empty braces mean that the command takes nothing.
  core::add_sync(t, "purrnest_get_diary", {"limit"}, purrnest_get_diary, bare);
  core::add_sync(t, "purrnest_add_cat_note", {"input"}, purrnest_add_cat_note, bare);
  core::add_sync(t, "purrnest_get_cat_notes", {"input"}, purrnest_get_cat_notes, bare);
  core::add_sync(t, "purrnest_delete_cat_note", {"input"}, purrnest_delete_cat_note, bare);
  core::add_sync(t, "purrnest_farm_get_inventory", {}, purrnest_farm_get_inventory, bare);

  // The cats' windows wait on the window thread, so they run as tasks.
  core::add_task(t, "purrnest_toggle_window", {}, purrnest_toggle_window, bare);
  // Not the same as purrnest_set_active_cat further down, which is synchronous and works on the
  // desktop flag of a cat.
  core::add_task(t, "purrnest_toggle_cat_window", {"input"}, purrnest_toggle_cat_window, bare);
  core::add_task(t, "purrnest_toggle_cat_active", {"input"}, purrnest_toggle_cat_active, bare);
  core::add_task(t, "purrnest_get_open_cat_windows", {}, purrnest_get_open_cat_windows, bare);

  // Cats, the shop, care, health, social life and breeding.
  core::add_sync(t, "purrnest_get_species_catalog", {}, get_species_catalog, bare);
  // Lists base prices. The discount of the day is applied in buy_item, so the amount charged can
  // be lower than the price shown here.
  core::add_sync(t, "purrnest_get_shop_items", {}, get_shop_items, bare);
  core::add_sync(t, "purrnest_buy_item", {"input"}, buy_item, bare);
  core::add_sync(t, "purrnest_get_inventory", {}, get_inventory, bare);
  // Runs as a task and binds the prefixed function, not init_first_cat from the care header,
  // unlike the commands after it, which bind the care functions directly.
  core::add_task(t, "purrnest_init_first_cat", {}, purrnest_init_first_cat, bare);
  core::add_sync(t, "purrnest_set_active_cat", {"input"}, set_active_cat, bare);
  // Takes the same input type as purrnest_set_active_cat, a cat id. Setting a cat active can be
  // refused by the desktop limit; deactivating one frees a place.
  core::add_sync(t, "purrnest_deactivate_cat", {"input"}, deactivate_cat, bare);
  core::add_sync(t, "purrnest_rename_cat", {"input"}, rename_cat, bare);
  core::add_sync(t, "purrnest_feed_cat", {"input"}, feed_cat, bare);
  // Shares its input type with purrnest_feed_cat, and both reply with the cat after the item was
  // used.
  core::add_sync(t, "purrnest_use_item", {"input"}, use_item, bare);
  // Replies with the cat nested beside bonus_points, while the feeding and item commands reply
  // with the cat itself, so callers must read the two shapes differently.
  core::add_sync(t, "purrnest_play_with_cat", {"input"}, play_with_cat, bare);
  // Stricter than using a medicine through purrnest_use_item: it refuses a healthy cat and a
  // medicine that does not fit, where the other command accepts medicine for a healthy cat and
  // raises its stats.
  core::add_sync(t, "purrnest_cure_cat", {"input"}, cure_cat, bare);
  core::add_sync(t, "purrnest_apply_decay", {"input"}, apply_decay, bare);
  core::add_sync(t, "purrnest_revive_cat", {"input"}, revive_cat, bare);
  core::add_sync(t, "purrnest_check_growth_events", {}, check_growth_events, bare);
  // A task, although the growth check just above is synchronous.
  core::add_task(t, "purrnest_check_cat_notifications", {}, check_cat_notifications, bare);
  core::add_sync(t, "purrnest_equip_decoration", {"input"}, equip_decoration, bare);
  core::add_sync(t, "purrnest_unequip_decoration", {"input"}, unequip_decoration, bare);
  core::add_sync(t, "purrnest_farm_use_product", {"input"}, farm_use_product, bare);
  core::add_sync(t, "purrnest_play_together", {"input"}, play_together, bare);
  core::add_sync(t, "purrnest_get_relationship", {"input"}, get_relationship, bare);
  core::add_sync(t, "purrnest_get_cat_relationships", {"input"}, get_cat_relationships, bare);
  core::add_sync(t, "purrnest_get_social_logs", {"input"}, get_social_logs, bare);
  core::add_sync(t, "purrnest_get_all_attractions", {"input"}, get_all_attractions, bare);
  core::add_sync(t, "purrnest_breed_cats", {"input"}, breed_cats, bare);

  // Economy, tasks and the farm.
  core::add_sync(t, "purrnest_gacha_roll", {}, purrnest_gacha_roll, bare);
  // Takes no argument, so the caller cannot choose how many rolls it makes.
  core::add_sync(t, "purrnest_gacha_roll_multi", {}, purrnest_gacha_roll_multi, bare);
  core::add_sync(t, "purrnest_get_seasonal_banners", {}, purrnest_get_seasonal_banners, bare);
  core::add_sync(t, "purrnest_seasonal_gacha_roll", {}, purrnest_seasonal_gacha_roll, bare);
  core::add_sync(t, "purrnest_get_catalog_rewards", {}, purrnest_get_catalog_rewards, bare);
  core::add_sync(t, "purrnest_claim_catalog_reward", {"input"}, purrnest_claim_catalog_reward, bare);
  core::add_sync(t, "purrnest_redeem_code", {"input"}, purrnest_redeem_code, bare);
  core::add_sync(t, "purrnest_get_free_quota", {}, purrnest_get_free_quota, bare);
  core::add_sync(t, "purrnest_exchange_free_quota", {}, purrnest_exchange_free_quota, bare);
  core::add_sync(t, "purrnest_reset_all_data", {}, purrnest_reset_all_data, bare);
  core::add_sync(t, "purrnest_claim_daily_reward", {}, purrnest_claim_daily_reward, bare);
  core::add_sync(t, "purrnest_get_signin_calendar", {"input"}, purrnest_get_signin_calendar, bare);
  core::add_sync(t, "purrnest_claim_signin_milestone", {"input"}, purrnest_claim_signin_milestone, bare);
  core::add_sync(t, "purrnest_get_active_events", {}, purrnest_get_active_events, bare);
  core::add_sync(t, "purrnest_add_points", {"input"}, purrnest_add_points, bare);
  core::add_sync(t, "purrnest_collect_idle_income", {}, purrnest_collect_idle_income, bare);
  core::add_sync(t, "purrnest_decompose_cat", {"input"}, purrnest_decompose_cat, bare);
  core::add_sync(t, "purrnest_merge_cats", {"input"}, purrnest_merge_cats, bare);
  core::add_sync(t, "purrnest_get_achievements", {}, purrnest_get_achievements, bare);
  core::add_sync(t, "purrnest_claim_achievement", {"input"}, purrnest_claim_achievement, bare);
  core::add_sync(t, "purrnest_get_achievement_cats", {}, purrnest_get_achievement_cats, bare);
  core::add_sync(t, "purrnest_claim_achievement_cat", {"input"}, purrnest_claim_achievement_cat, bare);
  core::add_sync(t, "purrnest_get_daily_tasks", {}, purrnest_get_daily_tasks, bare);
  core::add_sync(t, "purrnest_update_daily_task", {"input"}, purrnest_update_daily_task, bare);
  core::add_sync(t, "purrnest_claim_daily_task", {"input"}, purrnest_claim_daily_task, bare);
  core::add_sync(t, "purrnest_get_weekly_challenge", {}, purrnest_get_weekly_challenge, bare);
  core::add_sync(t, "purrnest_update_weekly_challenge", {"input"}, purrnest_update_weekly_challenge, bare);
  // The daily claim above takes an input, but this one takes none, so the caller does not say
  // which challenge is meant.
  core::add_sync(t, "purrnest_claim_weekly_challenge", {}, purrnest_claim_weekly_challenge, bare);
  core::add_sync(t, "purrnest_farm_get_state", {}, purrnest_farm_get_state, bare);
  core::add_sync(t, "purrnest_farm_plant", {"input"}, purrnest_farm_plant, bare);
  core::add_sync(t, "purrnest_farm_water", {"input"}, purrnest_farm_water, bare);
  // The commands ending in "_all" take no argument, whereas their single forms are told what to
  // act on through their input.
  core::add_sync(t, "purrnest_farm_water_all", {}, purrnest_farm_water_all, bare);
  core::add_sync(t, "purrnest_farm_harvest", {"input"}, purrnest_farm_harvest, bare);
  core::add_sync(t, "purrnest_farm_harvest_all", {}, purrnest_farm_harvest_all, bare);
  core::add_sync(t, "purrnest_farm_remove", {"input"}, purrnest_farm_remove, bare);
  core::add_sync(t, "purrnest_farm_upgrade_building", {"input"}, purrnest_farm_upgrade_building, bare);
  core::add_sync(t, "purrnest_farm_unlock_plot", {"input"}, purrnest_farm_unlock_plot, bare);
  core::add_sync(t, "purrnest_farm_assign_cat", {"input"}, purrnest_farm_assign_cat, bare);
  core::add_sync(t, "purrnest_farm_unassign_cat", {"input"}, purrnest_farm_unassign_cat, bare);
}

}  // namespace purrnest
