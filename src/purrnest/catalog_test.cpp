/*
 * Checks the fixed tables of species, items and illnesses and the pure functions that read them,
 * with no database or fixture. Row counts, order and unique ids are pinned because other lookups
 * depend on them, and links from one table to another, such as an illness to its cure, are
 * followed to make sure they lead somewhere. Expected prices and seasons are given per date, so
 * the result does not depend on the day the tests run.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "purrnest/illness.hpp"
#include "purrnest/items.hpp"
#include "purrnest/species.hpp"

namespace purrnest {
namespace {

// The ids go into one set across both tables, so a seasonal id that repeated a regular one would
// also bring the total below 24 + 12 = 36.
TEST(SpeciesCatalog, TablesHoldTheirRowsInOrderWithUniqueIds) {
  ASSERT_EQ(regular_species().size(), 24u);
  ASSERT_EQ(seasonal_species().size(), 12u);
  EXPECT_EQ(regular_species().front().id, "orange_tabby");
  EXPECT_EQ(regular_species().back().id, "pixel_dragon_cat");
  EXPECT_EQ(seasonal_species().back().species_id, "double11_cat");
  std::set<std::string_view> ids;
  for (const auto& s : regular_species()) ids.insert(s.id);
  for (const auto& s : seasonal_species()) ids.insert(s.species_id);
  EXPECT_EQ(ids.size(), 36u);
}

// The rows of one rarity must stand together in the regular table for a single run to cover them.
// The six runs add up to 6 + 5 + 4 + 3 + 3 + 3 = 24, the whole table, and no seasonal species may
// appear in them.
TEST(SpeciesCatalog, SpeciesOfRarityGivesTheRunOfThatRarityOnly) {
  struct Case { Rarity r; std::size_t n; std::string_view first, last; };
  const Case cases[] = {
      {Rarity::Common, 6, "orange_tabby", "cow_cat"},      {Rarity::Uncommon, 5, "british_blue", "japanese_bobtail"},
      {Rarity::Rare, 4, "ragdoll", "persian"},             {Rarity::Epic, 3, "bengal", "scottish_fold"},
      {Rarity::Legendary, 3, "norwegian_forest", "egyptian_mau"}, {Rarity::Mythic, 3, "nine_tails", "pixel_dragon_cat"},
  };
  for (const auto& c : cases) {
    auto list = species_of_rarity(c.r);
    ASSERT_EQ(list.size(), c.n) << rarity_word(c.r);
    EXPECT_EQ(list.front().id, c.first);
    EXPECT_EQ(list.back().id, c.last);
    for (const auto& s : list) {
      EXPECT_EQ(s.rarity, c.r) << s.id;
      EXPECT_EQ(find_seasonal_species(s.id), nullptr) << s.id;
    }
  }
}

// The winter row is active in months 12, 1 and 2. A plain test of start ≤ month ≤ end would fail
// for such a row, so December and January check both sides of the year's end.
TEST(SpeciesCatalog, SeasonalRowsActiveByMonthIncludingOverTheNewYear) {
  struct Case { std::uint32_t month; std::set<std::string_view> active; };
  const Case cases[] = {
      {1, {"winter_cat", "newyear_cat"}},
      {2, {"winter_cat", "newyear_cat", "valentine_cat"}},
      {5, {"spring_cat", "dragonboat_cat"}},
      {9, {"autumn_cat", "midautumn_cat"}},
      {10, {"autumn_cat", "halloween_cat"}},
      {12, {"winter_cat", "xmas_cat"}},
  };
  for (const auto& c : cases) {
    std::set<std::string_view> got;
    for (const auto* s : seasonal_species_in_month(c.month)) got.insert(s->species_id);
    EXPECT_EQ(got, c.active) << "month " << c.month;
  }
}

// Regular species come first, so index 24 is the first seasonal one. A seasonal entry gets a star
// before its name and its season after its description, and both kinds take the owned flag from
// the ids passed in.
TEST(SpeciesCatalog, EntriesTakeTheSeasonalFormsAndTheOwnedFlag) {
  auto list = species_catalog({"calico", "spring_cat"});
  ASSERT_EQ(list.size(), 36u);
  EXPECT_EQ(list[0].name, "橘猫");
  EXPECT_FALSE(list[0].owned);
  EXPECT_TRUE(list[4].owned);  // calico
  EXPECT_EQ(list[24].id, "spring_cat");
  EXPECT_EQ(list[24].name, "🌟 春日樱猫");
  EXPECT_EQ(list[24].description, "在樱花雨中诞生的粉色猫咪，只在春天出现 (春日限定)");
  EXPECT_EQ(list[24].rarity, "epic");
  EXPECT_TRUE(list[24].owned);
  EXPECT_FALSE(list[25].owned);
}

TEST(ItemCatalog, HoldsFiftyThreeRowsWithCategoriesFollowingTheType) {
  auto items = item_catalog();
  ASSERT_EQ(items.size(), 53u);
  EXPECT_EQ(items.front().item_id, "basic_food");
  EXPECT_EQ(items.back().item_id, "time_hourglass");
  std::set<std::string_view> ids;
  for (const auto& i : items) {
    ids.insert(i.item_id);
    // Consumable follows from the type alone: everything but a decoration is used up.
    EXPECT_EQ(i.consumable, i.item_type != "decoration") << i.item_id;
    if (i.item_type == "decoration") {
      EXPECT_EQ(i.effect_type, "none") << i.item_id;
    }
  }
  EXPECT_EQ(ids.size(), 53u);
  const auto* hourglass = find_item("time_hourglass");
  ASSERT_NE(hourglass, nullptr);
  EXPECT_EQ(hourglass->price, 500);
  EXPECT_EQ(hourglass->effect_type, "revive_full");
  EXPECT_EQ(hourglass->category, "特殊");
  // Ids are matched with case, so a capital letter finds nothing.
  EXPECT_EQ(find_item("Basic_food"), nullptr);
}

TEST(ShopPrices, FactorAndCostByDay) {
  struct Case { LocalDay day; std::int32_t price; double factor; std::int64_t cost; };
  // The last number of a day is the weekday, from Monday 1 to Sunday 7. Discounts do not multiply:
  // on Saturday 14 February the factor is 0.85, not 0.85 × 0.9, and 25 × 0.85 = 21.25 costs 22.
  // The two rows for 1 May differ only because it falls on a Saturday in 2027.
  const Case cases[] = {
      {{2026, 3, 11, 3}, 5, 1.0, 5},    // Wednesday in March
      {{2026, 3, 14, 6}, 5, 0.9, 5},    // Saturday: 4.5 rounded up
      {{2026, 3, 14, 6}, 15, 0.9, 14},  // 13.5 rounded up
      {{2026, 6, 1, 1}, 5, 0.7, 4},     // 1 June: 3.5 rounded up
      {{2026, 1, 3, 6}, 15, 0.8, 12},   // Saturday 3 January: the cap, not 0.9 × 0.8
      {{2026, 2, 14, 6}, 25, 0.85, 22}, // 21.25 rounded up
      {{2026, 5, 1, 5}, 30, 1.0, 30},   // 1 May has no discount
      {{2027, 5, 1, 6}, 30, 0.9, 27},
      {{2026, 10, 25, 7}, 10, 0.8, 8},
      {{2026, 12, 20, 7}, 40, 0.75, 30},
      {{2026, 1, 16, 5}, 40, 1.0, 40},
  };
  for (const auto& c : cases) {
    const double f = shop_price_factor(c.day);
    EXPECT_DOUBLE_EQ(f, c.factor) << c.day.month << "-" << c.day.day;
    // The cost is taken from the computed factor rather than the expected one, so rounding up is
    // tested on the value that the shop really uses.
    EXPECT_EQ(item_cost(c.price, f), c.cost) << c.day.month << "-" << c.day.day;
  }
}

TEST(IllnessCatalog, RowsLookupsAndNames) {
  ASSERT_EQ(illness_catalog().size(), 23u);
  for (const auto& i : illness_catalog()) {
    EXPECT_NE(find_item(i.cure_item), nullptr) << i.id << " is cured by an item the shop sells";
    // An illness has a next stage exactly when it has a waiting time above 0. One without the
    // other would leave a stage with no time to reach it, or a time leading nowhere.
    EXPECT_EQ(i.evolves_to.has_value(), i.evolve_hours > 0) << i.id;
    if (i.evolves_to) {
      EXPECT_NE(find_illness(*i.evolves_to), nullptr) << i.id;
    }
  }
  const auto* cold = find_illness("cold");
  ASSERT_NE(cold, nullptr);
  EXPECT_EQ(cold->evolves_to, "cat_flu");
  EXPECT_EQ(cold->evolve_hours, 72);
  EXPECT_DOUBLE_EQ(cold->energy_factor, 1.5);
  const auto* plague = find_illness("cat_plague");
  ASSERT_NE(plague, nullptr);
  EXPECT_EQ(plague->severity, 3);
  EXPECT_EQ(plague->duration_days, 4);
  // An unknown id keeps its place with a substitute name instead of being dropped, so names stay
  // in step with the ids.
  EXPECT_EQ(illness_names_of_ids({"cold", "nope", "conjunctivitis"}),
            (std::vector<std::string>{"感冒", "未知疾病", "结膜炎"}));
  auto text = illness_text("stomatitis");
  EXPECT_EQ(text.name, "口腔炎");
  EXPECT_EQ(text.severity, 2);
  EXPECT_EQ(text.symptoms, "牙龈红肿出血、口臭严重、拒食");
  EXPECT_EQ(illness_text("nope").name, "未知疾病");
}

}  // namespace
}  // namespace purrnest
