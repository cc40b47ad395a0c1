#include "purrnest/commands.hpp"

#include "purrnest/items.hpp"
#include "purrnest/species.hpp"
#include "purrnest/store_commands.hpp"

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

  // Cats, the shop, care, health, social life and breeding.
  core::add_sync(t, "purrnest_get_species_catalog", {}, get_species_catalog, bare);
  core::add_sync(t, "purrnest_get_shop_items", {}, get_shop_items, bare);
  core::add_sync(t, "purrnest_buy_item", {"input"}, buy_item, bare);
  core::add_sync(t, "purrnest_get_inventory", {}, get_inventory, bare);
}

}  // namespace purrnest
