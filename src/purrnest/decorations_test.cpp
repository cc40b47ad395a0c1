/*
 * Calls the decoration and farm feeding commands by name through the game fixture, then checks the
 * returned cat, the stored rows and the exact refusal texts. The steps within a test build on each
 * other, since later expectations count on the items worn or the stock left by earlier calls.
 */
#include <gtest/gtest.h>

#include "purrnest/decorations.hpp"
#include "purrnest/game_test_support.hpp"
#include "purrnest_store/farm.hpp"

namespace purrnest {
namespace {

namespace ps = purrnest_store;
using testing::GameTest;

using Decorations = GameTest;

// Reads the reply's list through parse_decorations, so the comparisons cover ids and their order.
// The field's lookup is dereferenced unchecked, so the reply must be a cat that has it.
std::vector<std::string> worn(const core::Json& cat) {
  return parse_decorations(cat.find("equipped_decorations")->as_string());
}

TEST_F(Decorations, EquipOnceUnequipPerCatAndRefusals) {
  const auto a = add_cat();
  // This cat starts with a JSON object where an array belongs. It reads as an empty list, so the
  // first equip below must replace it with scarf alone.
  const auto b = add_cat([](auto& c) { c.equipped_decorations = "{\"not\":\"a list\"}"; });
  const auto dead = add_cat([](auto& c) { c.is_dead = true; });
  give("crown");
  give("scarf");
  give("basic_food");
  // A row with quantity 0 gives a known decoration that is not owned, which tells a check of the
  // quantity from a check that the row exists.
  with_conn([](ps::Conn& c) { ASSERT_TRUE(ps::add_inventory_item(c, "bow_tie", "decoration", 0)); });
  auto args = [](const std::string& cat, const char* item) { return input({{"cat_id", cat}, {"item_id", item}}); };

  // The first equip only sets the scene; the repeat on the next line must still give a single
  // crown.
  ok("purrnest_equip_decoration", args(a, "crown"));
  EXPECT_EQ(worn(ok("purrnest_equip_decoration", args(a, "crown"))), std::vector<std::string>{"crown"});
  EXPECT_EQ(worn(ok("purrnest_equip_decoration", args(a, "scarf"))), (std::vector<std::string>{"crown", "scarf"}));
  EXPECT_EQ(worn(ok("purrnest_equip_decoration", args(b, "scarf"))), std::vector<std::string>{"scarf"});
  EXPECT_EQ(worn(ok("purrnest_unequip_decoration", args(a, "scarf"))), std::vector<std::string>{"crown"});
  EXPECT_EQ(cat(b).equipped_decorations, R"(["scarf"])");  // the other cat still wears it
  EXPECT_EQ(count("SELECT equipped FROM purrnest_inventory WHERE item_id = 'scarf'"), 0);
  EXPECT_EQ(count("SELECT equipped FROM purrnest_inventory WHERE item_id = 'crown'"), 1);
  // Wearing an item does not use it up, so the count stays at 1 after two equips.
  EXPECT_EQ(quantity("crown"), 1);
  // This cat never wore the crown, so the call succeeds and its list stays the same.
  EXPECT_EQ(worn(ok("purrnest_unequip_decoration", args(b, "crown"))), std::vector<std::string>{"scarf"});

  // Pairs a command and its arguments with the full refusal text. The basic_food case is owned but
  // of the wrong type, and cape is a known decoration with no stock.
  struct Case { const char* command; std::string args; const char* refusal; };
  const Case cases[] = {
      {"purrnest_equip_decoration", args(a, "bow_tie"), "未拥有该装饰品"},
      {"purrnest_equip_decoration", args(a, "cape"), "未拥有该装饰品"},
      {"purrnest_equip_decoration", args(a, "basic_food"), "该物品不是装饰品"},
      {"purrnest_equip_decoration", args(a, "nope"), "未找到物品: nope"},
      {"purrnest_equip_decoration", args(dead, "crown"), "猫咪已经去世了"},
      {"purrnest_unequip_decoration", args(dead, "crown"), "猫咪已经去世了"},
      {"purrnest_equip_decoration", args("nope", "crown"), "查询猫咪失败: Query returned no rows"},
  };
  for (const auto& c : cases) EXPECT_EQ(refused(c.command, c.args), c.refusal) << c.args;
  // None of the refused calls may have touched the list left by the steps above.
  EXPECT_EQ(cat(a).equipped_decorations, R"(["crown"])");
}

TEST_F(Decorations, FarmProductsFeedLivingCatsFromStorage) {
  const auto gentle = add_cat([](auto& c) {
    // The start values put stats on both sides of the cap: 50 + 10 gives 60, while 80 + 25 and 98
    // + 5 both stop at 100. Affection starts at 0, so the gentle bonus shows as 5 instead of 3.
    c.personality = "gentle", c.hunger = 50, c.happiness = 80, c.energy = 98, c.affection = 0;
  });
  const auto dead = add_cat([](auto& c) { c.is_dead = true; });
  with_conn([](ps::Conn& c) { ASSERT_TRUE(ps::add_farm_inventory(c, "catnip_leaf", 1)); });
  auto args = [](const std::string& cat, const char* item) { return input({{"item_id", item}, {"cat_id", cat}}); };
  auto stock = [this] { return count("SELECT quantity FROM purrnest_farm_inventory WHERE item_id = 'catnip_leaf'"); };

  EXPECT_EQ(refused("purrnest_farm_use_product", args(gentle, "nope")), "未知农产品");
  EXPECT_EQ(refused("purrnest_farm_use_product", args("nope", "catnip_leaf")), "查询猫咪失败: Query returned no rows");
  EXPECT_EQ(refused("purrnest_farm_use_product", args(dead, "catnip_leaf")), "猫咪已经去世了");
  // The refusals come before the stock is reduced, so the single leaf is still there for the
  // feeding that follows.
  EXPECT_EQ(stock(), 1);
  auto fed = ok("purrnest_farm_use_product", args(gentle, "catnip_leaf"));  // +10 / +25 / +5
  EXPECT_EQ(fed.find("hunger")->as_int(), 60);
  EXPECT_EQ(fed.find("happiness")->as_int(), 100);
  EXPECT_EQ(fed.find("energy")->as_int(), 100);
  EXPECT_EQ(fed.find("affection")->as_int(), 5);
  EXPECT_EQ(stock(), 0);
  // With the last leaf eaten the row stays at 0, and a further call is refused instead of taking
  // it to -1.
  EXPECT_EQ(refused("purrnest_farm_use_product", args(gentle, "catnip_leaf")), "农产品数量不足");
  EXPECT_EQ(stock(), 0);
}

}  // namespace
}  // namespace purrnest
