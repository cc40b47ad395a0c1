/*
 * Pins the draw rules at their boundary values, then runs the roll, banner and catalogue commands
 * and compares each reply with the rows it leaves in the store. The rule tables call the pure
 * functions directly with a chosen pity and uniform draw. The command tests share one fixture,
 * whose subclasses override make_random so that a constant or scripted generator settles what is
 * drawn. Points and tickets have to be given before the failing triggers are installed, because
 * those triggers also act on the inventory and points-log tables.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <span>

#include "purrnest/economy_test_support.hpp"
#include "purrnest/gacha.hpp"
#include "purrnest/species.hpp"

namespace purrnest {
namespace {

namespace ps = purrnest_store;
using ps::Rarity;

TEST(GachaRules, PityRaisesCatsAndRarities) {
  struct Case {
    int pity;
    double u;
    Rarity rarity;
  };
  // At pity 0 the pairs 0.0199/0.02 and 0.0699/0.07 hold both sides of a bound, while 0.17, 0.35
  // and 0.60 check one side. From pity 50 a single rarity replaces the bands: u = 0.0 and u =
  // 0.999 both give epic, and at 100 both give legendary. Pity 99 is still epic, so the second
  // guarantee must not start early.
  const std::vector<Case> rarities{
      {0, 0.0199, Rarity::Mythic},    {0, 0.02, Rarity::Legendary}, {0, 0.0699, Rarity::Legendary},
      {0, 0.07, Rarity::Epic},        {0, 0.17, Rarity::Rare},      {0, 0.35, Rarity::Uncommon},
      {0, 0.60, Rarity::Common},      {49, 0.117, Rarity::Mythic},  {49, 0.70, Rarity::Epic},
      {49, 0.999, Rarity::Uncommon},  {50, 0.0, Rarity::Epic},      {50, 0.999, Rarity::Epic},
      {99, 0.999, Rarity::Epic},      {100, 0.0, Rarity::Legendary}, {100, 0.999, Rarity::Legendary},
  };
  for (const auto& c : rarities) EXPECT_EQ(rarity_for_roll(c.pity, c.u), c.rarity) << c.pity << " " << c.u;

  struct Kind {
    int pity;
    double u;
    RewardKind kind;
  };
  // The rows fit a cat share of 0.45 plus 0.005 per pity, followed by an item share of 0.30. At
  // pity 49 cats end at 0.695 and items at 0.995, so 0.996 is still points. At pity 50 the two
  // shares fill the whole range, 0.70 + 0.30 = 1, and no points reward is left.
  const std::vector<Kind> kinds{
      {0, 0.4499, RewardKind::Cat},   {0, 0.45, RewardKind::Item},   {0, 0.7499, RewardKind::Item},
      {0, 0.75, RewardKind::Points},  {49, 0.6949, RewardKind::Cat}, {49, 0.996, RewardKind::Points},
      {50, 0.6999, RewardKind::Cat},  {50, 0.70, RewardKind::Item},  {50, 0.99999, RewardKind::Item},
      {100, 0.99999, RewardKind::Item},
  };
  for (const auto& c : kinds) EXPECT_EQ(reward_kind_for(c.pity, c.u), c.kind) << c.pity << " " << c.u;
}

TEST(GachaRules, ItemPoolPointsAndLabels) {
  // The index runs through the rows by cumulative weight: basic_food covers 0 to 29, gacha_ticket
  // 227 to 229, and revival_elixir the single index 230. Reordering or reweighting a row moves the
  // bounds of the rows after it.
  const std::vector<std::pair<std::uint64_t, std::string_view>> pool{
      {0, "basic_food"}, {29, "basic_food"}, {30, "premium_food"}, {226, "eye_drops"},
      {227, "gacha_ticket"}, {229, "gacha_ticket"}, {230, "revival_elixir"}};
  for (const auto& [r, id] : pool) EXPECT_EQ(pool_row_for(r).item_id, id) << r;
  // The sum has to match the index range 0 to 230 that pool_row_for accepts; a changed weight
  // needs the same change there.
  int total = 0;
  for (const auto& row : kGachaItemPool) total += row.weight;
  EXPECT_EQ(total, 231);

  // With u2 = 0 the cosine is 1, so u1 = exp(-0.5) gives sqrt(-2 · -0.5) = 1 and 30 + 15 = 45. A
  // u1 of zero has no logarithm, and the third case shows that tiny values count as 1e-10: z is
  // then about 6.79 and the result about 131.8, still below the upper clamp of 150.
  EXPECT_DOUBLE_EQ(gacha_points_for(std::exp(-0.5), 0.0), 45.0);  // z = 1
  EXPECT_DOUBLE_EQ(gacha_points_for(0.0, 0.5), 5.0);               // clamped below
  EXPECT_DOUBLE_EQ(gacha_points_for(1e-300, 0.0), 30.0 + 15.0 * std::sqrt(-2.0 * std::log(1e-10)));
  // Both sides of each label bound: 100, 70, 50, 35 and 20 are the lowest amounts of their labels.
  // The outer values 150 and 5 are the ends of the clamped range.
  const std::vector<std::pair<std::int64_t, std::string_view>> labels{
      {150, "神话"}, {100, "神话"}, {99, "传说"}, {70, "传说"}, {69, "史诗"}, {50, "史诗"},
      {49, "稀有"}, {35, "稀有"}, {34, "优秀"}, {20, "优秀"}, {19, "普通"}, {5, "普通"}};
  for (const auto& [a, label] : labels) EXPECT_EQ(points_label(a), label) << a;
}

class Gacha : public testing::GameCommands {
 protected:
  std::int64_t pity() { return sql_int("SELECT gacha_pity FROM purrnest_profile"); }
  // SUM over no rows is NULL in SQL; COALESCE turns a missing ticket row into 0.
  std::int64_t tickets() { return sql_int("SELECT COALESCE(SUM(quantity), 0) FROM purrnest_inventory WHERE item_id = 'gacha_ticket'"); }
  void give_ticket() {
    with_conn([](ps::Conn& c) { ASSERT_TRUE(ps::add_inventory_item(c, "gacha_ticket", "gacha_ticket", 1)); });
  }
  static constexpr const char* kDrawTables[] = {"purrnest_cats", "purrnest_inventory", "purrnest_points_log"};
  // Makes the n-th insert of a transaction into the draws' tables fail, as a disk that fills up
  // half-way would; the count is rolled back with the transaction.
  void fail_insert_number(int n) {
    // The counter lives in a table because a trigger keeps no state of its own. ABORT undoes the
    // failing statement together with its increment, so the count stays at n - 1 and a further
    // insert in the same transaction fails as well.
    with_conn([&](ps::Conn& c) {
      ASSERT_TRUE(ps::run(c.db, "CREATE TABLE draw_inserts (n INTEGER NOT NULL)"));
      ASSERT_TRUE(ps::run(c.db, "INSERT INTO draw_inserts VALUES (0)"));
      for (const char* table : kDrawTables)
        ASSERT_TRUE(ps::run(c.db, fmt::format("CREATE TRIGGER fail_{0} BEFORE INSERT ON {0} BEGIN "
                                              "UPDATE draw_inserts SET n = n + 1; "
                                              "SELECT RAISE(ABORT, 'database or disk is full') "
                                              "WHERE (SELECT n FROM draw_inserts) = {1}; END",
                                              table, n)));
    });
  }
  // Leaves the draw_inserts table in place, so fail_insert_number can run once per test. The drop
  // is needed before break_draw_writes, which creates triggers under the same names.
  void drop_draw_triggers() {
    with_conn([](ps::Conn& c) {
      for (const char* table : kDrawTables) ASSERT_TRUE(ps::run(c.db, fmt::format("DROP TRIGGER fail_{}", table)));
    });
  }
  // Makes every insert of the draws fail, as a full disk would.
  void break_draw_writes() {
    with_conn([](ps::Conn& c) {
      for (const char* table : kDrawTables)
        ASSERT_TRUE(ps::run(c.db, fmt::format("CREATE TRIGGER fail_{0} BEFORE INSERT ON {0} BEGIN "
                                              "SELECT RAISE(ABORT, 'database or disk is full'); END",
                                              table)));
    });
  }
};

TEST_F(Gacha, PricesTicketsAndShortfalls) {
  // One point short of the price and without a ticket, the roll is refused; the ticket given next
  // pays for it although the balance is still too low.
  give_points(29);
  EXPECT_EQ(refused("purrnest_gacha_roll"), "积分不足，需要 30 积分，当前 29 积分");
  give_ticket();
  auto r = ok("purrnest_gacha_roll");
  EXPECT_FALSE(r.find("reward_type")->as_string().empty());
  EXPECT_EQ(tickets(), 0);
  // A roll paid by ticket must not book a price, so no row with the price's reason may exist.
  EXPECT_EQ(sql_int("SELECT COUNT(*) FROM purrnest_points_log WHERE reason = 'gacha_roll'"), 0);
  // The first roll may have won points, so the balance is set outright rather than topped up. At
  // 269 the ten-draw is one point short, and the ticket must neither cover the gap nor be used up.
  with_conn([](ps::Conn& c) { ASSERT_TRUE(ps::run(c.db, "UPDATE purrnest_profile SET points = 269")); });
  give_ticket();
  EXPECT_EQ(refused("purrnest_gacha_roll_multi"), "积分不足，需要 270 积分，当前 269 积分");
  EXPECT_EQ(points(), 269);
  EXPECT_EQ(tickets(), 1);
}

TEST_F(Gacha, ATenDrawPaysOnceAndRecordsEveryResult) {
  give_points(270);
  auto r = ok("purrnest_gacha_roll_multi");
  EXPECT_EQ(r.find("total_cost")->as_int(), 270);
  const auto& results = r.find("results")->items();
  ASSERT_EQ(results.size(), 10u);
  // points_amount is read from every result, not just from points rewards. The start balance
  // equals the price, so what remains is 270 - 270 + won.
  std::int64_t cats = 0, won = 0;
  for (const auto& x : results) {
    if (x.find("reward_type")->as_string() == "cat") ++cats;
    won += x.find("points_amount")->as_int();
  }
  // Holds for any run of random numbers, since a ten-draw without a cat has its last draw turned
  // into one.
  EXPECT_GE(cats, 1);
  EXPECT_EQ(sql_int("SELECT COUNT(*) FROM purrnest_cats"), cats);
  EXPECT_EQ(points(), won);
  EXPECT_EQ(sql_int("SELECT amount FROM purrnest_points_log WHERE reason = 'gacha_roll_multi'"), -270);
}

TEST_F(Gacha, AFailedDrawRollsTheWholeRollBack) {
  give_points(300);
  give_ticket();
  // Giving the points may have written log rows already, so the later check compares with this
  // count instead of zero.
  const auto log_rows = sql_int("SELECT COUNT(*) FROM purrnest_points_log");
  const auto unchanged = [&](std::string_view what) {
    EXPECT_EQ(points(), 300) << what;
    EXPECT_EQ(tickets(), 1) << what;  // the ticket comes back with the draw
    EXPECT_EQ(sql_int("SELECT COUNT(*) FROM purrnest_inventory"), 1) << what;
    EXPECT_EQ(pity(), 0) << what;
    EXPECT_EQ(sql_int("SELECT COUNT(*) FROM purrnest_cats"), 0) << what;
    EXPECT_EQ(sql_int("SELECT COUNT(*) FROM purrnest_points_log"), log_rows) << what;
  };
  // Every draw inserts a cat, an item or a points row; the fifth insert fails, after the cost's
  // log row and the first draws were written.
  fail_insert_number(5);
  const std::string multi = refused("purrnest_gacha_roll_multi");
  EXPECT_NE(multi.find("database or disk is full"), std::string::npos) << multi;
  unchanged("ten draws");
  drop_draw_triggers();
  break_draw_writes();
  const std::string single = refused("purrnest_gacha_roll");
  EXPECT_NE(single.find("database or disk is full"), std::string::npos) << single;
  unchanged("one draw");
}

class HighDraws : public Gacha {
 protected:
  // A high constant puts the uniform draws above the cat and item shares that apply at low pity,
  // so ordinary draws end as points.
  std::shared_ptr<core::Random> make_random() override { return std::make_shared<testing::ConstantRandom>(0xF0); }
};

TEST_F(HighDraws, NineDrawsWithoutACatForceTheTenthToBeOne) {
  give_points(270);
  auto r = ok("purrnest_gacha_roll_multi");
  const auto& results = r.find("results")->items();
  ASSERT_EQ(results.size(), 10u);
  // The first nine draws run at pity 0 to 8, where the item share ends at 0.79 at the latest,
  // below the constant draw.
  for (std::size_t i = 0; i < 9; ++i) EXPECT_EQ(results[i].find("reward_type")->as_string(), "points") << i;
  const auto& last = results[9];
  ASSERT_EQ(last.find("reward_type")->as_string(), "cat");
  EXPECT_EQ(last.find("cat")->find("rarity")->as_string(), "uncommon");  // a common draw raised
  EXPECT_EQ(last.find("rarity_label")->as_string(), "优秀");
  // Each of the ten draws adds one to the counter, the forced cat included: an uncommon cat does
  // not reset it.
  EXPECT_EQ(pity(), 10);
}

TEST_F(HighDraws, APointsRewardThatCannotBeBookedAnswersTheDrawsOwnTexts) {
  give_points(30);
  struct Case {
    const char* trigger;
    const char* text;
  } cases[] = {
      // The cost lowers the balance; only the reward raises it.
      {"BEFORE UPDATE OF points ON purrnest_profile WHEN NEW.points > OLD.points", "奖励积分失败: database or disk is full"},
      {"BEFORE INSERT ON purrnest_points_log WHEN NEW.reason = 'gacha_points_reward'", "记录积分失败: database or disk is full"},
  };
  // The rollback returns the 30 points after each failure, so one gift pays for both cases and for
  // the final roll. That last roll succeeds with the same random numbers, which ties the refusals
  // to the trigger alone.
  for (const auto& c : cases) {
    with_conn([&](ps::Conn& conn) {
      ASSERT_TRUE(ps::run(conn.db, fmt::format("CREATE TRIGGER no_reward {} BEGIN "
                                               "SELECT RAISE(ABORT, 'database or disk is full'); END",
                                               c.trigger)));
    });
    EXPECT_EQ(refused("purrnest_gacha_roll"), c.text);
    EXPECT_EQ(points(), 30) << c.text;
    with_conn([](ps::Conn& conn) { ASSERT_TRUE(ps::run(conn.db, "DROP TRIGGER no_reward")); });
  }
  EXPECT_EQ(ok("purrnest_gacha_roll").find("reward_type")->as_string(), "points");
}

class LowDraws : public Gacha {
 protected:
  // A low constant falls inside the cat share at every pity, so each roll yields a cat.
  std::shared_ptr<core::Random> make_random() override { return std::make_shared<testing::ConstantRandom>(0x10); }
};

TEST_F(LowDraws, PityFiftyAndHundredGiveEpicAndLegendaryAndReset) {
  // Pity is written straight into the profile, which avoids playing fifty or a hundred rolls. The
  // second pass overwrites the zero left by the first, and each pass needs its own 30 points.
  for (const auto& [start, rarity] : std::vector<std::pair<int, std::string>>{{50, "epic"}, {100, "legendary"}}) {
    with_conn([&](ps::Conn& c) { ASSERT_TRUE(ps::run(c.db, "UPDATE purrnest_profile SET gacha_pity = ?1", start)); });
    give_points(30);
    auto r = ok("purrnest_gacha_roll");
    ASSERT_EQ(r.find("reward_type")->as_string(), "cat");
    EXPECT_EQ(r.find("cat")->find("rarity")->as_string(), rarity);
    EXPECT_EQ(pity(), 0);
  }
}

TEST_F(LowDraws, ASecondCatOfASpeciesIsNoNewSpecies) {
  // The constant generator picks the same species twice. Both cats are stored, but the new-species
  // flag and its diary entry belong to the first one.
  give_points(60);
  auto first = ok("purrnest_gacha_roll");
  auto second = ok("purrnest_gacha_roll");
  ASSERT_EQ(first.find("reward_type")->as_string(), "cat");
  EXPECT_EQ(first.find("cat")->find("species_id")->as_string(), second.find("cat")->find("species_id")->as_string());
  EXPECT_TRUE(first.find("is_new_species")->as_bool());
  EXPECT_FALSE(second.find("is_new_species")->as_bool());
  EXPECT_EQ(sql_int("SELECT COUNT(*) FROM purrnest_cats"), 2);
  EXPECT_EQ(sql_int("SELECT COUNT(*) FROM purrnest_diary WHERE event_type = 'new_species'"), 1);
}

// Hands out the given numbers in turn, then zeros.
class ScriptedRandom final : public core::Random {
 public:
  std::deque<std::uint64_t> next;
  void fill(std::span<std::uint8_t> out) override {
    // Each call to fill uses up one queued number, whatever the size of the span.
    const std::uint64_t v = next.empty() ? 0 : next.front();
    if (!next.empty()) next.pop_front();
    // Writes the number with its highest byte first, repeating it for spans above eight bytes. For
    // 1 << 63 the bytes are 0x80 and then zeros, which is one half when read as a fraction of the
    // 64-bit range.
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(v >> (8 * (7 - i % 8)));
  }
};

class ItemDraws : public Gacha {
 protected:
  std::shared_ptr<core::Random> make_random() override { return random_; }
  // Held as a member so that a test can queue new numbers while the commands use the same object.
  std::shared_ptr<ScriptedRandom> random_ = std::make_shared<ScriptedRandom>();
};

TEST_F(ItemDraws, OnlyItemsFromEpicUpGoInTheDiary) {
  struct Case {
    std::uint64_t pool_index;
    const char* item_id;
    const char* label;
    bool diary;
  };
  // The diary line runs between 稀有 and 史诗: the last label without an entry and the first with one
  // are both here.
  const std::vector<Case> cases{{0, "basic_food", "普通", false},
                                {205, "mood_stabilizer", "稀有", false},
                                {227, "gacha_ticket", "史诗", true},
                                {230, "revival_elixir", "传说", true}};
  std::int64_t rows = 0;
  for (const auto& c : cases) {
    give_points(30);
    // The kind (an item at pity 0), the pool row, the quantity (its lowest).
    random_->next = {std::uint64_t{1} << 63, c.pool_index, 0};
    // One half stays in the item share through all four rolls: even with pity raised to 3, cats
    // end at 0.45 + 0.015 = 0.465.
    auto r = ok("purrnest_gacha_roll");
    ASSERT_EQ(r.find("reward_type")->as_string(), "item") << c.item_id;
    EXPECT_EQ(r.find("item_id")->as_string(), c.item_id);
    EXPECT_EQ(r.find("rarity_label")->as_string(), c.label) << c.item_id;
    // The diary keeps its entries from one case to the next, so the expected count is cumulative:
    // 0, 0, 1, 2.
    rows += c.diary ? 1 : 0;
    EXPECT_EQ(sql_int("SELECT COUNT(*) FROM purrnest_diary WHERE event_type = 'gacha_item'"), rows) << c.item_id;
  }
}

class Seasonal : public Gacha {
 protected:
  std::string start_time() const override { return "2026-02-10T08:00:00Z"; }
  std::shared_ptr<core::Random> make_random() override { return std::make_shared<testing::ConstantRandom>(0x10); }
};

TEST_F(Seasonal, BannersOfTheMonthAndTheirRoll) {
  std::vector<std::string> ids;
  auto banners = ok("purrnest_get_seasonal_banners");
  for (const auto& x : banners.items()) ids.push_back(x.find("species_id")->as_string());
  EXPECT_EQ(ids, (std::vector<std::string>{"winter_cat", "newyear_cat", "valentine_cat"}));
  // 49 is refused, and the 51 points added make 100, the exact price of two rolls. A final balance
  // of zero also shows that the refused attempt took nothing.
  give_points(49);
  EXPECT_EQ(refused("purrnest_seasonal_gacha_roll"), "积分不足，需要 50 积分，当前 49 积分");
  give_points(51);
  // A value other than zero reveals both a reset and an increment; seasonal rolls must do neither.
  with_conn([&](ps::Conn& c) { ASSERT_TRUE(ps::run(c.db, "UPDATE purrnest_profile SET gacha_pity = 7")); });
  auto a = ok("purrnest_seasonal_gacha_roll");
  auto b = ok("purrnest_seasonal_gacha_roll");
  EXPECT_EQ(a.find("reward_type")->as_string(), "cat");
  EXPECT_TRUE(a.find("is_new_species")->as_bool());
  EXPECT_FALSE(b.find("is_new_species")->as_bool());
  EXPECT_EQ(points(), 0);
  EXPECT_EQ(pity(), 7);
  // Each seasonal roll writes its own diary entry, while the new-species entry appears once for
  // the two identical cats.
  EXPECT_EQ(sql_int("SELECT COUNT(*) FROM purrnest_diary WHERE event_type = 'seasonal_gacha'"), 2);
  EXPECT_EQ(sql_int("SELECT COUNT(*) FROM purrnest_diary WHERE event_type = 'new_species'"), 1);
  bool owned = false;
  banners = ok("purrnest_get_seasonal_banners");
  for (const auto& x : banners.items())
    if (x.find("species_id")->as_string() == a.find("cat")->find("species_id")->as_string()) owned = x.find("owned")->as_bool();
  EXPECT_TRUE(owned);

  set_time("2026-08-10T08:00:00Z");
  ids.clear();
  banners = ok("purrnest_get_seasonal_banners");
  for (const auto& x : banners.items()) ids.push_back(x.find("species_id")->as_string());
  EXPECT_EQ(ids, (std::vector<std::string>{"summer_cat"}));
}

TEST_F(Gacha, CatalogueRewardsForACompleteRarity) {
  // The rarity is matched exactly: a capital letter, the seasonal group and an empty text are all
  // turned away.
  for (const char* bad : {"Epic", "seasonal", ""})
    EXPECT_EQ(refused("purrnest_claim_catalog_reward", fmt::format(R"({{"input":{{"rarity":"{}"}}}})", bad)), "无效的稀有度");
  // Two of the three epic species are owned, so the refusal has to report the progress as 2/3.
  for (const char* id : {"bengal", "abyssinian"})
    add_cat(species_pick(*find_species(id)), [](ps::PurrnestCat&) {});
  EXPECT_EQ(refused("purrnest_claim_catalog_reward", R"({"input":{"rarity":"epic"}})"), "还未集齐该稀有度的全部猫咪 (2/3)");
  bool first = true;
  for (const auto& s : species_of_rarity(Rarity::Common)) {
    add_cat(species_pick(s), [&](ps::PurrnestCat& c) { c.is_dead = first; });  // the dead count too
    first = false;
  }
  auto list = ok("purrnest_get_catalog_rewards");
  std::vector<std::int64_t> totals;
  for (const auto& x : list.items()) totals.push_back(x.find("total")->as_int());
  EXPECT_EQ(totals, (std::vector<std::int64_t>{6, 5, 4, 3, 3, 3}));
  EXPECT_EQ(list.items()[0].find("owned")->as_int(), 6);
  // The input is accepted as an array of its fields as well as an object. Nothing earlier in this
  // test gave points, so the balance equals the reward.
  EXPECT_EQ(ok("purrnest_claim_catalog_reward", R"({"input":["common"]})").find("points")->as_int(), 50);
  EXPECT_EQ(sql_int("SELECT amount FROM purrnest_points_log WHERE reason = 'catalog_reward_common'"), 50);
  EXPECT_EQ(refused("purrnest_claim_catalog_reward", R"({"input":["common"]})"), "该图鉴奖励已领取");
  EXPECT_TRUE(ok("purrnest_get_catalog_rewards").items()[0].find("claimed")->as_bool());
}

}  // namespace
}  // namespace purrnest
