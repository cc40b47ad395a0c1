/*
 * Drives the care, cure and shop commands by their registered names, then checks the reply or
 * refusal text against what the database holds afterwards. Cats, illnesses and stock are put in
 * directly through the fixture, so a case reaches its state without playing through the game. The
 * clock and the config belong to the fixture too, which lets a test move time or change the
 * desktop limit between two calls. Table-driven tests keep one database across their rows, so
 * later rows and closing counts see what earlier rows left behind.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "purrnest/care.hpp"
#include "purrnest/game_test_support.hpp"
#include "purrnest/species.hpp"
#include "purrnest_store/diary.hpp"

namespace purrnest {
namespace {

using ::testing::HasSubstr;
using testing::GameTest;
namespace ps = purrnest_store;

using CareCommands = GameTest;

// The rarity is pinned rather than the species, so any common or uncommon one may come up, and the
// cat starts with its species' name. The second call is refused because a cat exists, and the last
// count shows that the refusal inserted nothing.
TEST_F(CareCommands, FirstCatIsOneActiveCommonOrUncommonCatWithItsDiaryLine) {
  auto first = ok("purrnest_init_first_cat");
  const auto* species = find_species(first.find("species_id")->as_string());
  ASSERT_NE(species, nullptr);
  EXPECT_TRUE(species->rarity == Rarity::Common || species->rarity == Rarity::Uncommon);
  EXPECT_TRUE(first.find("is_active")->as_bool());
  EXPECT_EQ(first.find("name")->as_string(), species->name);
  EXPECT_EQ(count("SELECT COUNT(*) FROM purrnest_diary WHERE event_type = 'first_cat'"), 1);
  EXPECT_EQ(refused("purrnest_init_first_cat"), "已经拥有猫咪了");
  EXPECT_EQ(count("SELECT COUNT(*) FROM purrnest_cats"), 1);
}

TEST_F(CareCommands, DesktopLimitDeadCatsAndUnknownIds) {
  // Cats a and b fill this limit of 2, so a third is refused, while a can be set active again
  // because it takes no new place.
  config_.max_active_cats = 2;
  const auto a = add_cat([](auto& c) { c.is_active = true; });
  const auto b = add_cat([](auto& c) { c.is_active = true; });
  const auto third = add_cat();
  const auto dead = add_cat([](auto& c) { c.is_dead = true; });
  EXPECT_EQ(refused("purrnest_set_active_cat", input({{"cat_id", third}})), "最多同时放出 2 只猫咪");
  EXPECT_FALSE(cat(third).is_active);
  ok("purrnest_set_active_cat", input({{"cat_id", a}}));  // already on the desktop: passes
  EXPECT_EQ(refused("purrnest_set_active_cat", input({{"cat_id", dead}})), "猫咪已经去世了，无法放到桌面");
  EXPECT_EQ(refused("purrnest_set_active_cat", input({{"cat_id", "nope"}})), "查询猫咪失败: Query returned no rows");
  // Taking b off leaves one active cat, below the limit of 2, so the third cat that was refused
  // above now fits.
  ok("purrnest_deactivate_cat", input({{"cat_id", b}}));
  ok("purrnest_set_active_cat", input({{"cat_id", third}}));
  EXPECT_TRUE(cat(third).is_active);
  EXPECT_FALSE(cat(b).is_active);
  // Since b was taken off above, the exemption for a cat already on the desktop does not cover it.
  // A limit of 0 means no further cat may come out; it does not mean unlimited.
  config_.max_active_cats = 0;
  EXPECT_EQ(refused("purrnest_set_active_cat", input({{"cat_id", b}})), "最多同时放出 0 只猫咪");
}

// The character 喵 takes three bytes in UTF-8, so the twenty-character name is 60 bytes long and
// passes only if the limit counts characters.
TEST_F(CareCommands, RenameTrimsAndCountsCharactersNotBytes) {
  const auto id = add_cat();
  std::string twenty;
  for (int i = 0; i < 20; ++i) twenty += "喵";
  struct Case { std::string name; std::string refusal; std::string stored; };
  // The rows run in order on one cat. Both refused rows expect the name stored by the second row,
  // which shows that a refusal keeps the old name. Trimming comes before the empty check, so a
  // name of spaces and tabs counts as empty.
  const Case cases[] = {
      {"  小橘 ", "", "小橘"},
      {twenty, "", twenty},
      {twenty + "喵", "名字太长了（最多20个字符）", twenty},
      {" \t ", "名字不能为空", twenty},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto args = input({{"cat_id", id}, {"name", c.name}});
    if (c.refusal.empty()) ok("purrnest_rename_cat", args);
    else EXPECT_EQ(refused("purrnest_rename_cat", args), c.refusal);
    EXPECT_EQ(cat(id).name, c.stored);
  }
}

TEST_F(CareCommands, ItemEffectsByPersonalityIllnessAndItem) {
  struct Case {
    const char* what;
    const char* personality;
    ps::PurrnestCat stats;  // hunger, happiness, energy, affection used
    std::vector<std::string_view> illnesses;
    const char* item;
    std::int32_t hunger, happiness, energy, affection;
    std::size_t illnesses_after;
  };
  // Sets just the four care stats. The loop copies these and nothing else onto the stored cat, so
  // the other fields of this value have no effect.
  auto s = [](int h, int p, int e, int a) {
    ps::PurrnestCat c;
    c.hunger = h, c.happiness = p, c.energy = e, c.affection = a;
    return c;
  };
  // Basic food gives +20 hunger, +5 happiness and +2 affection. Curious makes the hunger gain 20 ×
  // 1.3 = 26; two illnesses make it 20 × 0.6 = 12 but leave the happiness and affection gains
  // whole. A cure adds 10 affection to the medicine's 3, and for a gentle cat 13 × 1.5 = 19.5 is
  // stored as 20. The yarn ball's 30 happiness doubles to 60 for a playful cat. Hunger stops at
  // 100 and affection at 1000.
  const Case cases[] = {
      {"food for a full wild cat", "wild", s(90, 50, 50, 0), {}, "basic_food", 100, 55, 50, 2, 0},
      {"curious ×1.3", "curious", s(50, 50, 50, 0), {}, "basic_food", 76, 55, 50, 2, 0},
      {"gentle affection ×1.5", "gentle", s(50, 50, 50, 0), {}, "basic_food", 70, 55, 50, 3, 0},
      {"two illnesses ×0.6", "wild", s(50, 50, 50, 0), {"fleas", "ear_mites"}, "basic_food", 62, 55, 50, 2, 2},
      {"four illnesses ×0.3", "wild", s(50, 50, 50, 0), {"fleas", "ear_mites", "ringworm", "asthma"}, "basic_food",
       56, 55, 50, 2, 4},
      {"playful toy ×2", "playful", s(50, 20, 50, 0), {}, "yarn_ball", 50, 80, 50, 3, 0},
      {"lazy toy", "lazy", s(50, 20, 50, 0), {}, "yarn_ball", 50, 50, 50, 3, 0},
      {"feather wand energy", "wild", s(50, 20, 50, 0), {}, "feather_wand", 50, 60, 70, 3, 0},
      {"calming treats no energy", "wild", s(50, 20, 50, 0), {}, "calming_treats", 50, 50, 50, 3, 0},
      {"cure", "wild", s(50, 50, 50, 0), {"cold"}, "cold_medicine", 60, 60, 60, 13, 0},
      {"gentle cure", "gentle", s(50, 50, 50, 0), {"cold"}, "cold_medicine", 60, 60, 60, 20, 0},
      {"medicine when healthy", "wild", s(50, 50, 50, 0), {}, "cold_medicine", 60, 60, 60, 3, 0},
      {"health check ignores illness", "wild", s(50, 50, 50, 0), {"fleas", "ear_mites", "ringworm"},
       "health_checkup", 60, 60, 60, 3, 3},
      {"affection capped", "gentle", s(50, 50, 50, 999), {}, "basic_food", 70, 55, 50, 1000, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto id = add_cat([&](ps::PurrnestCat& cat) {
      cat.personality = c.personality;
      cat.hunger = c.stats.hunger, cat.happiness = c.stats.happiness, cat.energy = c.stats.energy,
      cat.affection = c.stats.affection;
    });
    // The illnesses must be in place before the item is used: their number scales the food effect,
    // and they decide whether a medicine cures anything.
    sick(id, c.illnesses);
    give(c.item, 2);
    auto after = ok("purrnest_use_item", input({{"cat_id", id}, {"item_id", c.item}}));
    EXPECT_EQ(after.find("hunger")->as_int(), c.hunger);
    EXPECT_EQ(after.find("happiness")->as_int(), c.happiness);
    EXPECT_EQ(after.find("energy")->as_int(), c.energy);
    EXPECT_EQ(after.find("affection")->as_int(), c.affection);
    EXPECT_EQ(ps::count_cat_illnesses(cat(id)), c.illnesses_after);
    EXPECT_EQ(quantity(c.item), 1);
    // Removes the unit left over, so it cannot enter the quantity check of a later row that uses
    // the same item.
    with_conn([](ps::Conn& c) { (void)ps::run(c.db, "DELETE FROM purrnest_inventory"); });
  }
  // The two rows that pair a cold with its medicine are the ones that cure. Medicine given to a
  // healthy cat raises its stats but writes no cure line.
  EXPECT_EQ(count("SELECT COUNT(*) FROM purrnest_diary WHERE event_type = 'illness_cured'"), 2);
}

TEST_F(CareCommands, RefusedCareTakesNothing) {
  // Obtained five days ago by the test clock, which is too young for the surgery. The time is
  // written in the store's own text form.
  const auto young = add_cat([this](auto& c) {
    c.obtained_at = ps::GameEnv::time_text(clock_->now() - std::chrono::hours(24 * 5));
  });
  const auto dead = add_cat([](auto& c) { c.is_dead = true; });
  // One below the 10 energy with which play is still allowed.
  const auto tired = add_cat([](auto& c) { c.energy = 9; });
  for (auto item : {"basic_food", "crown", "gacha_ticket", "neuter_surgery", "revival_elixir", "time_hourglass"})
    give(item);
  // The item field names the stock compared before and after the call. Where the command names no
  // item, an unknown one or one not in stock, basic_food is watched instead, to show that other
  // stock is untouched.
  struct Case { const char* command; std::string args; const char* refusal; const char* item; };
  // Apart from the unknown item and premium_food, the items named here are in stock, so the
  // refusal comes from the rule under test and not from an empty inventory. The time_hourglass row
  // goes through feed_cat and still gets the revival refusal.
  const Case cases[] = {
      {"purrnest_feed_cat", input({{"cat_id", "nope"}, {"item_id", "basic_food"}}), "未找到猫咪", "basic_food"},
      {"purrnest_feed_cat", input({{"cat_id", dead}, {"item_id", "basic_food"}}), "猫咪已经去世了", "basic_food"},
      {"purrnest_use_item", input({{"cat_id", young}, {"item_id", "crown"}}), "装饰品请使用装备/卸下功能", "crown"},
      {"purrnest_use_item", input({{"cat_id", young}, {"item_id", "gacha_ticket"}}), "抽卡券请通过抽卡功能使用",
       "gacha_ticket"},
      {"purrnest_use_item", input({{"cat_id", young}, {"item_id", "nope"}}), "未找到物品: nope", "basic_food"},
      {"purrnest_use_item", input({{"cat_id", young}, {"item_id", "premium_food"}}), "没有 金枪鱼罐头 了",
       "basic_food"},
      {"purrnest_use_item", input({{"cat_id", young}, {"item_id", "neuter_surgery"}}),
       "猫咪还没长大，至少要到成猫阶段才能进行绝育手术", "neuter_surgery"},
      {"purrnest_use_item", input({{"cat_id", young}, {"item_id", "revival_elixir"}}), "这只猫咪还活着，不需要复活",
       "revival_elixir"},
      {"purrnest_feed_cat", input({{"cat_id", young}, {"item_id", "time_hourglass"}}), "这只猫咪还活着，不需要复活",
       "time_hourglass"},
      {"purrnest_play_with_cat", input({{"cat_id", tired}}), "猫咪太累了，让它休息一下吧", "basic_food"},
      {"purrnest_play_with_cat", input({{"cat_id", dead}}), "猫咪已经去世了", "basic_food"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.args);
    const int before = quantity(c.item);
    EXPECT_EQ(refused(c.command, c.args), c.refusal);
    EXPECT_EQ(quantity(c.item), before);
  }
  EXPECT_EQ(cat(tired).energy, 9);
}

TEST_F(CareCommands, NeuterAndVaccination) {
  const auto id = add_cat([](auto& c) { c.personality = "wild"; });
  give("neuter_surgery", 2);
  EXPECT_TRUE(ok("purrnest_use_item", input({{"cat_id", id}, {"item_id", "neuter_surgery"}})).find("is_neutered")->as_bool());
  // A second surgery is in stock, so it is the cat's neutered state that refuses it. The 1 left
  // shows that the first use was paid for and the refused one was not.
  EXPECT_EQ(refused("purrnest_use_item", input({{"cat_id", id}, {"item_id", "neuter_surgery"}})), "这只猫咪已经绝育过了");
  EXPECT_EQ(quantity("neuter_surgery"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM purrnest_diary WHERE event_type = 'neuter'"), 1);

  give("cat_vaccine", 2);
  ok("purrnest_use_item", input({{"cat_id", id}, {"item_id", "cat_vaccine"}}));
  // Makes the two vaccination times differ. Without this hour, the last check could not tell a
  // renewed time from the first one.
  clock_->advance(std::chrono::hours(1));
  auto after = ok("purrnest_use_item", input({{"cat_id", id}, {"item_id", "cat_vaccine"}}));
  EXPECT_EQ(after.find("affection")->as_int(), 6);
  // A vaccination is kept among the illness times under "vaccine_" plus the item id. Vaccinating
  // again replaces that entry, so one remains, with the later time.
  const auto times = ps::parse_illness_times(cat(id).illness_since);
  ASSERT_EQ(times.size(), 1u);
  EXPECT_EQ(times[0].first, "vaccine_cat_vaccine");
  EXPECT_EQ(times[0].second, env_.now_text());
}

TEST_F(CareCommands, PlayGainsAndLimits) {
  // Energy 10 is just enough to play and drops to 0. Hunger starts low to show that it ends at 0
  // and not below. Happiness rises by 22, from 50 to 72, and affection by 5; the points bonus is
  // for curious cats, so it stays 0 here.
  const auto id = add_cat([](auto& c) {
    c.personality = "playful", c.energy = 10, c.hunger = 3, c.happiness = 50, c.affection = 0;
  });
  auto r = ok("purrnest_play_with_cat", input({{"cat_id", id}}));
  EXPECT_EQ(r.find("bonus_points")->as_int(), 0);
  const auto* c = r.find("cat");
  EXPECT_EQ(c->find("energy")->as_int(), 0);
  EXPECT_EQ(c->find("hunger")->as_int(), 0);
  EXPECT_EQ(c->find("happiness")->as_int(), 72);
  EXPECT_EQ(c->find("affection")->as_int(), 5);
}

// At one win in five, 400 plays give 80 wins on average with a standard deviation of 8. The
// accepted range of 51 to 109 lies more than three deviations either side, so chance alone rarely
// fails the test.
TEST_F(CareCommands, CuriousPlayBonusIsThreeToEightPointsAboutOneTimeInFive) {
  const auto id = add_cat([](auto& c) { c.personality = "curious"; });
  int wins = 0;
  std::int64_t paid = 0;
  for (int i = 0; i < 400; ++i) {
    // Refills energy and clears illness before each play, since repeated play would otherwise run
    // into the tiredness refusal. The hold on the connection ends before the command asks for it.
    with_conn([&](ps::Conn& c) { (void)ps::run(c.db, "UPDATE purrnest_cats SET energy = 100, illness = NULL WHERE id = ?1", id); });
    auto r = ok("purrnest_play_with_cat", input({{"cat_id", id}}));
    const auto bonus = r.find("bonus_points")->as_int();
    ASSERT_TRUE(bonus == 0 || (bonus >= 3 && bonus <= 8)) << bonus;
    wins += bonus > 0;
    paid += bonus;
  }
  EXPECT_GT(wins, 50);
  EXPECT_LT(wins, 110);
  // The balance must match the sum of the bonuses reported, so each one is really credited and
  // play pays nothing else.
  EXPECT_EQ(points(), paid);
}

TEST_F(CareCommands, CureCommandMessagesAndAffection) {
  // Affection starts at 995 so that the gain from the cure would pass 1000 and has to be capped.
  const auto id = add_cat([](auto& c) { c.personality = "gentle", c.affection = 995; });
  // No medicine is in stock yet, so this answer shows that the cat's health is checked before the
  // inventory.
  EXPECT_EQ(refused("purrnest_cure_cat", input({{"cat_id", id}, {"item_id", "cold_medicine"}})), "猫咪没有生病");
  sick(id, {"cold"});
  give("dewormer");
  // The dewormer is in stock but does not match the cold. The refusal names the illness with the
  // medicine it needs, and the dewormer is kept.
  EXPECT_EQ(refused("purrnest_cure_cat", input({{"cat_id", id}, {"item_id", "dewormer"}})),
            "该药品无法治疗当前疾病。当前疾病: 感冒(需要感冒药)");
  EXPECT_EQ(quantity("dewormer"), 1);
  EXPECT_EQ(refused("purrnest_cure_cat", input({{"cat_id", id}, {"item_id", "cold_medicine"}})), "没有 感冒药 了");
  give("cold_medicine");
  auto cured = ok("purrnest_cure_cat", input({{"cat_id", id}, {"item_id", "cold_medicine"}}));
  EXPECT_EQ(cured.find("affection")->as_int(), 1000);
  EXPECT_TRUE(cured.find("illness")->is_null());
  auto diary = with_conn([](ps::Conn& c) { return *ps::list_diary(c, 1); });
  ASSERT_EQ(diary.size(), 1u);
  EXPECT_EQ(diary[0].event_desc, "橘猫 的感冒治好了！猫咪完全康复了");
  // This cat is not ill either, so the answer shows that death is checked before illness.
  const auto dead = add_cat([](auto& c) { c.is_dead = true; });
  EXPECT_EQ(refused("purrnest_cure_cat", input({{"cat_id", dead}, {"item_id", "cold_medicine"}})), "猫咪已经去世了");
}

class ShopOn : public GameTest {
 protected:
  const char* start_time() const override { return "2026-01-03T12:00:00Z"; }  // Saturday 3 January
};

TEST_F(ShopOn, PricesOfTheDayDecorationsAndShortfalls) {
  // Exactly the day's price, 15 × 0.8 = 12, so the first purchase leaves 0 and the repeat has
  // nothing to pay with.
  set_points(12);
  auto profile = ok("purrnest_buy_item", input({{"item_id", "premium_food"}}));  // 15 × 0.8
  EXPECT_EQ(profile.find("points")->as_int(), 0);
  EXPECT_EQ(refused("purrnest_buy_item", input({{"item_id", "premium_food"}})), "积分不足，需要 12 积分，当前 0 积分");
  EXPECT_EQ(refused("purrnest_buy_item", input({{"item_id", "nope"}})), "未找到商品: nope");
  // The crown costs 40 today, leaving 60. Owning a decoration blocks a second purchase before any
  // points are taken, while food bought twice simply stacks.
  set_points(100);
  ok("purrnest_buy_item", input({{"item_id", "crown"}}));
  EXPECT_EQ(refused("purrnest_buy_item", input({{"item_id", "crown"}})), "已拥有该装饰品");
  EXPECT_EQ(points(), 60);
  ok("purrnest_buy_item", input({{"item_id", "basic_food"}}));
  ok("purrnest_buy_item", input({{"item_id", "basic_food"}}));
  EXPECT_EQ(quantity("basic_food"), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM purrnest_points_log WHERE reason = 'buy_basic_food' AND amount = -4"), 2);
  // One row each for premium_food and the crown and two for basic_food; the refused purchases
  // leave none.
  EXPECT_EQ(count("SELECT COUNT(*) FROM purrnest_points_log WHERE reason LIKE 'buy_%'"), 4);
  EXPECT_EQ(quantity("premium_food"), 1);

  // The listing carries the undiscounted price: basic_food shows 5 although each one bought above
  // cost 4.
  auto shop = ok("purrnest_get_shop_items");
  ASSERT_EQ(shop.size(), 53u);
  EXPECT_EQ(shop.items().front().dump(),
            R"({"item_id":"basic_food","item_type":"food","name":"小鱼干","description":"基础猫粮，恢复饱食度+20","price":5,"effect_type":"hunger","effect_value":20,"category":"食品","consumable":true})");
  // Written through the store because buy_item refuses an id that the catalogue lacks. The three
  // rows that remain are premium_food, crown and basic_food.
  with_conn([](ps::Conn& c) { ASSERT_TRUE(ps::add_inventory_item(c, "retired_item", "food", 3)); });
  auto inventory = ok("purrnest_get_inventory");
  ASSERT_EQ(inventory.size(), 3u);  // the unknown row is left out
  for (const auto& row : inventory.items()) EXPECT_NE(row.find("item_id")->as_string(), "retired_item");
}

// The one cat added is dead, and its species is still flagged, so ownership follows every cat ever
// kept in the table and not just the living. The 36 entries are 24 regular and 12 seasonal
// species.
TEST_F(CareCommands, SpeciesCatalogueFlagsOwnedSpeciesOfDeadCatsToo) {
  EXPECT_EQ(ok("purrnest_get_species_catalog").size(), 36u);
  add_cat([](auto& c) { c.species_id = "siamese", c.is_dead = true; });
  auto list = ok("purrnest_get_species_catalog");
  int owned = 0;
  for (const auto& e : list.items()) {
    if (e.find("owned")->as_bool()) {
      ++owned;
      EXPECT_EQ(e.find("id")->as_string(), "siamese");
    }
  }
  EXPECT_EQ(owned, 1);
}

}  // namespace
}  // namespace purrnest
