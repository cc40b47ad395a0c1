#pragma once
// The item catalogue compiled into the game (53 rows: food, medicine, vaccines, the surgery, toys,
// decorations, the gacha ticket, the revival items), the day's shop prices and the shop commands.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/record.hpp"
#include "core/time.hpp"
#include "purrnest/inputs.hpp"
#include "purrnest_store/ledger.hpp"

namespace purrnest {

struct ItemInfo {
  std::string_view item_id;
  std::string_view item_type;    // food, medicine, vaccine, surgery, toy, decoration, gacha_ticket, revival
  std::string_view name;
  std::string_view description;
  std::string_view effect_type;  // hunger, energy, happiness, all, immunity, neuter, none, gacha, revive, revive_full
  std::string_view category;     // follows from item_type
  std::int32_t price = 0;
  std::int32_t effect_value = 0;
  bool consumable = true;        // false only for decorations
};

// All rows, in catalogue (and shop) order.
std::span<const ItemInfo> item_catalog();
// The row whose id equals item_id byte for byte; null when none.
const ItemInfo* find_item(std::string_view item_id);

// ---- prices ------------------------------------------------------------------------------------

struct LocalDay {
  int year = 1970;
  unsigned month = 1, day = 1;
  unsigned weekday = 1;  // 1 Monday … 7 Sunday
};
// The local calendar day of t (honouring $TZ).
LocalDay local_day(core::TimePoint t);
// 0.9 at weekends, 1.0 on weekdays, capped by the holiday discounts (1–15 Jan 0.8, 14 Feb 0.85,
// 1 Jun 0.7, 25–31 Oct 0.8, 20–31 Dec 0.75).
double shop_price_factor(const LocalDay& day);
// The factor times the price, rounded up, when the factor is below 1; the list price otherwise.
std::int64_t item_cost(std::int32_t price, double factor);

// ---- commands ----------------------------------------------------------------------------------

struct ShopItemView {
  std::string item_id, item_type, name, description;
  std::int32_t price = 0;
  std::string effect_type;
  std::int32_t effect_value = 0;
  std::string category;
  bool consumable = true;
  static const core::RecordDesc& record();
};

struct InventoryItemView {
  std::string item_id, item_type, name, description;
  std::int32_t quantity = 0;
  std::int32_t price = 0;
  std::string effect_type;
  std::int32_t effect_value = 0;
  std::string category;
  bool consumable = true;
  bool equipped = false;
  static const core::RecordDesc& record();
};

std::vector<ShopItemView> get_shop_items();
core::Result<purrnest_store::PurrnestProfile> buy_item(const BuyItemInput& input);
core::Result<std::vector<InventoryItemView>> get_inventory();

}  // namespace purrnest
