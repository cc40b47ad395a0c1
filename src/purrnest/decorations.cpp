/*
 * Puts decorations on cats, takes them off, and feeds farm products to cats. What a cat wears is
 * stored in its own row as a JSON array of item ids, which parse_decorations reads and
 * decorations_json writes; equipping and unequipping share one rewrite that also sets the item's
 * flag in the inventory. The three commands run inside with_game and make their refusals before
 * they change the list or the stock.
 */
#include "purrnest/decorations.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "core/json.hpp"
#include "purrnest/care_common.hpp"
#include "purrnest/items.hpp"
#include "purrnest_store/care.hpp"
#include "purrnest_store/farm.hpp"

namespace purrnest {

namespace ps = purrnest_store;

std::vector<std::string> parse_decorations(std::string_view text) {
  std::vector<std::string> out;
  auto v = core::parse_json(text);
  if (!v || !v->is_array()) return out;
  for (const auto& e : v->items()) {
    // One entry that is not text discards the whole list, ids already collected included:
    // ["crown", 5] reads as empty, not as crown alone.
    if (!e.is_string()) return {};
    out.push_back(e.as_string());
  }
  return out;
}

std::string decorations_json(const std::vector<std::string>& ids) {
  core::JsonArray a;
  for (const auto& id : ids) a.emplace_back(id);
  return core::Json(std::move(a)).dump();
}

namespace {

// Rewrites the cat's list under the held connection and sets the inventory flag of the item.
core::Result<ps::PurrnestCat> rewrite_decorations(ps::Conn& c, std::string_view cat_id, std::string_view item_id,
                                                  bool equip) {
  // The row is read again here, so the list being edited is the stored one and not a copy held by
  // the caller.
  auto row = ps::read_cat_row(c, cat_id);
  if (!row) return ps::db_fail("查询猫咪", row.error());
  auto list = parse_decorations(row->equipped_decorations);
  if (equip) {
    // A repeated equip leaves the list as it is, and a new id goes to the end, so the order of
    // wearing is kept.
    if (std::ranges::find(list, item_id) == list.end()) list.emplace_back(item_id);
  } else {
    // Erasing an id that is not in the list changes nothing, so taking off an unworn item still
    // succeeds.
    std::erase(list, std::string(item_id));
  }
  if (auto st = ps::run(c.db, "UPDATE purrnest_cats SET equipped_decorations = ?1 WHERE id = ?2",
                        decorations_json(list), row->id);
      !st) {
    return ps::db_fail(equip ? "装备装饰品" : "卸下装饰品", st.error());
  }
  // The flag belongs to the item's row and names no cat, so it shows the latest equip or unequip
  // of that item by whichever cat.
  if (auto st = ps::run(c.db, "UPDATE purrnest_inventory SET equipped = ?1 WHERE item_id = ?2", equip ? 1 : 0,
                        item_id);
      !st) {
    return ps::db_fail("更新装备状态", st.error());
  }
  auto back = ps::read_cat_row(c, row->id);
  if (!back) return ps::db_fail("读取更新后的猫咪", back.error());
  return *back;
}

}  // namespace

core::Result<ps::PurrnestCat> equip_decoration(const EquipDecorationInput& input) {
  return with_game([&](ps::Conn& c) -> core::Result<ps::PurrnestCat> {
    ZV_TRY(cat, ps::load_cat(c, input.cat_id));
    if (cat->is_dead) return core::fail("猫咪已经去世了");
    const ItemInfo* item = find_item(input.item_id);
    if (!item) return core::fail(fmt::format("未找到物品: {}", input.item_id));
    if (item->item_type != "decoration") return core::fail("该物品不是装饰品");
    ZV_TRY(inventory, ps::list_inventory(c));
    // An inventory row can stand at quantity 0, so finding the item's row is not enough to count
    // as owning it.
    const bool owned = std::ranges::any_of(
        *inventory, [&](const ps::InventoryEntry& e) { return e.item_id == input.item_id && e.quantity > 0; });
    if (!owned) return core::fail("未拥有该装饰品");
    return rewrite_decorations(c, cat->id, input.item_id, true);
  });
}

// Looks up neither the item nor its stock, so a worn id can be taken off even when it is no longer
// owned.
core::Result<ps::PurrnestCat> unequip_decoration(const EquipDecorationInput& input) {
  return with_game([&](ps::Conn& c) -> core::Result<ps::PurrnestCat> {
    ZV_TRY(cat, ps::load_cat(c, input.cat_id));
    if (cat->is_dead) return core::fail("猫咪已经去世了");
    return rewrite_decorations(c, cat->id, input.item_id, false);
  });
}

core::Result<ps::PurrnestCat> farm_use_product(const FarmUseProductInput& input) {
  return with_game([&](ps::Conn& c) -> core::Result<ps::PurrnestCat> {
    const ps::FarmProduct* product = ps::farm_product_info(input.item_id);
    if (!product) return core::fail("未知农产品");
    ZV_TRY(cat, ps::load_cat(c, input.cat_id));
    if (cat->is_dead) return core::fail("猫咪已经去世了");
    auto have = ps::query_int(c.db, "SELECT quantity FROM purrnest_farm_inventory WHERE item_id = ?1", input.item_id);
    // A query that yields no value counts as a stock of 0 and gets the same refusal as an empty
    // row.
    if (have.value_or(0) < 1) return core::fail("农产品数量不足");
    if (auto st = ps::run(c.db, "UPDATE purrnest_farm_inventory SET quantity = quantity - ?2 WHERE item_id = ?1",
                          input.item_id, 1);
        !st) {
      return ps::db_fail("使用农产品", st.error());
    }
    // A gentle cat gains 3 * 1.5 = 4.5, rounded to 5, and the others gain 3; the sum stops at
    // 1000.
    const std::int32_t affection =
        std::min(cat->affection + ps::round_i32(3 * (cat->personality == "gentle" ? 1.5 : 1.0)), 1000);
    // These three stats stop at 100: an energy of 98 fed with 5 ends at 100, not 103.
    ZV_TRY(updated, ps::update_cat_stats(c, cat->id, std::min(cat->hunger + product->feed_hunger, 100),
                                         std::min(cat->happiness + product->feed_happiness, 100),
                                         std::min(cat->energy + product->feed_energy, 100), affection));
    ps::cat_mood_diary_event(c, *cat, *updated);
    return *updated;
  });
}

}  // namespace purrnest
