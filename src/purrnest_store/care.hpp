#pragma once
// Inventory rows, farm storage listing, affection steps, moods and their diary lines, and the
// health records of a cat: illness lists, prevention records, danger, death, revival, growth.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "purrnest_store/cats.hpp"
#include "purrnest_store/db.hpp"

namespace purrnest_store {

struct InventoryEntry {
  std::string item_id;
  std::string item_type;
  std::int32_t quantity = 0;
  bool equipped = false;
};
struct FarmStockEntry {
  std::string item_id;
  std::int32_t quantity = 0;
};

// Rows with a quantity above 0, or equipped.
core::Result<std::vector<InventoryEntry>> list_inventory(Conn& c);
// true when one unit was taken; false when there was none (never below 0).
core::Result<bool> consume_inventory_item(Conn& c, std::string_view item_id);
core::Status add_inventory_item(Conn& c, std::string_view item_id, std::string_view item_type, std::int32_t quantity);
inline core::Status add_inventory_item_on(Conn& c, std::string_view item_id, std::string_view item_type,
                                          std::int32_t quantity) {
  return add_inventory_item(c, item_id, item_type, quantity);
}
// Farm storage with a quantity above 0, by item id.
core::Result<std::vector<FarmStockEntry>> list_farm_inventory(Conn& c);
// +2 affection, at most 1000; an unknown id changes nothing.
core::Status add_cat_affection(Conn& c, std::string_view cat_id);

// "angry", "exhausted", "sad", "neutral", "happy" or "content".
std::string_view cat_mood(std::int32_t hunger, std::int32_t happiness, std::int32_t energy);
// The level-up and cheered-up diary lines after a care action; their failures are dropped.
void cat_mood_diary_event(Conn& c, const PurrnestCat& before, const PurrnestCat& after);

// ---- illness ---------------------------------------------------------------------------------

using IllnessTime = std::pair<std::string, std::string>;  // (id, RFC 3339 time)

std::vector<std::string> parse_illness_list(const std::optional<std::string>& value);
std::vector<IllnessTime> parse_illness_times(const std::optional<std::string>& value);
std::optional<std::string> illness_list_to_json(const std::vector<std::string>& list);
std::optional<std::string> illness_times_to_json(const std::vector<IllnessTime>& list);
bool cat_has_illness(const PurrnestCat& cat, std::string_view illness_id);
std::size_t count_cat_illnesses(const PurrnestCat& cat);
// A "vaccine_<item>" record younger than the given whole hours (a future time counts as recent).
bool has_recent_prevention(const GameEnv& env, const std::optional<std::string>& illness_since,
                           std::string_view item_id, std::int64_t hours);

core::Status add_cat_illness(Conn& c, std::string_view cat_id, std::string_view illness_id);
core::Status remove_cat_illness(Conn& c, std::string_view cat_id, std::string_view illness_id);

// What the diary line of an illness names; the illness catalogue fills it (an unknown illness:
// name "未知疾病", severity 0, no symptoms).
struct IllnessText {
  std::string name = "未知疾病";
  int severity = 0;
  std::string symptoms;
};
// Adds the illness and writes the onset line; never fails.
void start_illness(Conn& c, const PurrnestCat& cat, std::string_view illness_id, const IllnessText& text);

core::Status set_cat_danger_since(Conn& c, std::string_view cat_id, const std::optional<std::string>& since);
core::Status mark_cat_dead(Conn& c, std::string_view cat_id, std::string_view cause);
// full: stats 80/80/100; partial: 50/50/50 and half the affection. Illnesses go; is_active stays.
core::Result<PurrnestCat> revive_cat_row(Conn& c, std::string_view cat_id, bool full);

// ---- growth ----------------------------------------------------------------------------------

// 0..4 from obtained_at (2 when it does not parse).
int cat_growth_stage(const GameEnv& env, std::string_view obtained_at);
std::string_view growth_stage_name(int stage);
core::Result<std::optional<int>> load_last_growth_stage(Conn& c, std::string_view cat_id);
core::Status save_growth_stage(Conn& c, std::string_view cat_id, int stage);

}  // namespace purrnest_store
