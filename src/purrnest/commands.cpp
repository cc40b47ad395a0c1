#include "purrnest/commands.hpp"

#include "purrnest/breeding.hpp"
#include "purrnest/care.hpp"
#include "purrnest/decay.hpp"
#include "purrnest/decorations.hpp"
#include "purrnest/illness.hpp"
#include "purrnest/items.hpp"
#include "purrnest/social.hpp"
#include "purrnest/species.hpp"
#include "purrnest/store_commands.hpp"
#include "purrnest/windows.hpp"

namespace purrnest {

void register_commands(core::CommandTable& t) {
  constexpr auto bare = core::Form::Bare;
  core::add_sync(t, "purrnest_get_profile", {}, purrnest_get_profile, bare);
  core::add_sync(t, "purrnest_has_cat", {}, purrnest_has_cat, bare);
  core::add_sync(t, "purrnest_list_cats", {}, purrnest_list_cats, bare);
  core::add_sync(t, "purrnest_get_active_cat", {}, purrnest_get_active_cat, bare);
  core::add_sync(t, "purrnest_get_active_cats", {}, purrnest_get_active_cats, bare);
  core::add_sync(t, "purrnest_get_diary", {"limit"}, purrnest_get_diary, bare);
  core::add_sync(t, "purrnest_add_cat_note", {"input"}, purrnest_add_cat_note, bare);
  core::add_sync(t, "purrnest_get_cat_notes", {"input"}, purrnest_get_cat_notes, bare);
  core::add_sync(t, "purrnest_delete_cat_note", {"input"}, purrnest_delete_cat_note, bare);
  core::add_sync(t, "purrnest_farm_get_inventory", {}, purrnest_farm_get_inventory, bare);

  // The cats' windows wait on the window thread, so they run as tasks.
  core::add_task(t, "purrnest_toggle_window", {}, purrnest_toggle_window, bare);
  core::add_task(t, "purrnest_toggle_cat_window", {"input"}, purrnest_toggle_cat_window, bare);
  core::add_task(t, "purrnest_toggle_cat_active", {"input"}, purrnest_toggle_cat_active, bare);

  // Cats, the shop, care, health, social life and breeding.
  core::add_sync(t, "purrnest_get_species_catalog", {}, get_species_catalog, bare);
  core::add_sync(t, "purrnest_get_shop_items", {}, get_shop_items, bare);
  core::add_sync(t, "purrnest_buy_item", {"input"}, buy_item, bare);
  core::add_sync(t, "purrnest_get_inventory", {}, get_inventory, bare);
  core::add_sync(t, "purrnest_init_first_cat", {}, init_first_cat, bare);
  core::add_sync(t, "purrnest_set_active_cat", {"input"}, set_active_cat, bare);
  core::add_sync(t, "purrnest_deactivate_cat", {"input"}, deactivate_cat, bare);
  core::add_sync(t, "purrnest_rename_cat", {"input"}, rename_cat, bare);
  core::add_sync(t, "purrnest_feed_cat", {"input"}, feed_cat, bare);
  core::add_sync(t, "purrnest_use_item", {"input"}, use_item, bare);
  core::add_sync(t, "purrnest_play_with_cat", {"input"}, play_with_cat, bare);
  core::add_sync(t, "purrnest_cure_cat", {"input"}, cure_cat, bare);
  core::add_sync(t, "purrnest_apply_decay", {"input"}, apply_decay, bare);
  core::add_sync(t, "purrnest_revive_cat", {"input"}, revive_cat, bare);
  core::add_sync(t, "purrnest_check_growth_events", {}, check_growth_events, bare);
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
}

}  // namespace purrnest
