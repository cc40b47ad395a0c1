/*
 * Tests breeding on two levels: the lineage and rarity helpers and build_offspring directly on
 * cats in memory, and the breed command through the game fixture with its database. The random
 * rules are checked as properties that must hold for 3000 seeded kittens, plus a rate for twins.
 * The command tests set up cats, points and relationships, run purrnest_breed_cats by name, and
 * then read balances and count rows to see what was written and what was not.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>


#include "purrnest/breeding.hpp"
#include "purrnest/game_test_support.hpp"
#include "purrnest_store/social.hpp"

namespace purrnest {
namespace {

namespace ps = purrnest_store;
using testing::GameTest;

// Expected lineages are compared as text, so this keeps the key order and number format that
// lineage_to_json writes. The doubled braces are fmt's escape for literal ones.
std::string entry(std::string_view id, double f) {
  return fmt::format(R"({{"species_id":"{}","species_name":"{}名","fraction":{}}})", id, id, core::format_double(f));
}

TEST(Lineage, BlendsHalfOfEachParentTiesByFirstAppearance) {
  struct Case { std::string a, b, dominant, lineage; };
  // The first two cases swap the parents to show that a tie follows argument order. The third
  // merges a shared species. The fourth halves 0.002 to 0.001, which is dropped, and the fifth
  // keeps 0.002 and sorts it behind the larger share although it came first. The last has nothing
  // readable to blend and gets the default species.
  const Case cases[] = {
      {"[" + entry("o", 1.0) + "]", "[" + entry("s", 1.0) + "]", "o",
       "[" + entry("o", 0.5) + "," + entry("s", 0.5) + "]"},
      {"[" + entry("s", 1.0) + "]", "[" + entry("o", 1.0) + "]", "s",
       "[" + entry("s", 0.5) + "," + entry("o", 0.5) + "]"},
      {"[" + entry("x", 0.5) + "," + entry("y", 0.5) + "]", "[" + entry("x", 1.0) + "]", "x",
       "[" + entry("x", 0.75) + "," + entry("y", 0.25) + "]"},
      {"[" + entry("x", 0.998) + "," + entry("z", 0.002) + "]", "[" + entry("x", 1.0) + "]", "x",
       "[" + entry("x", 0.999) + "]"},
      {"[" + entry("y", 0.004) + "," + entry("x", 0.996) + "]", "[]", "x",
       "[" + entry("x", 0.498) + "," + entry("y", 0.002) + "]"},
      {"[]", "not json", "orange_tabby", "[]"},
  };
  for (const auto& c : cases) {
    auto got = blend_offspring_lineage(c.a, c.b);
    EXPECT_EQ(got.dominant_species, c.dominant) << c.a << " + " << c.b;
    EXPECT_EQ(got.lineage, c.lineage) << c.a << " + " << c.b;
  }
}

TEST(Lineage, ReaderIsStrictAboutEntriesAndAcceptsTheStoredForm) {
  struct Case { std::string text; bool readable; };
  // Key order and an extra member do not matter to the reader. The refused texts have, in turn, a
  // missing member, a repeated one, a wrong type, an object in place of the array, and an element
  // that is no object.
  const Case cases[] = {
      {ps::pure_lineage("calico", "三花猫"), true},
      {R"([{"fraction":0.5,"species_name":"n","species_id":"x","extra":1}])", true},
      {R"([{"species_id":"x","species_name":"n"}])", false},
      {R"([{"species_id":"x","species_id":"y","species_name":"n","fraction":1.0}])", false},
      {R"([{"species_id":1,"species_name":"n","fraction":1.0}])", false},
      {R"({"species_id":"x"})", false},
      {"[1]", false},
  };
  for (const auto& c : cases) EXPECT_EQ(read_lineage_json(c.text).has_value(), c.readable) << c.text;
  EXPECT_EQ(read_lineage_json(ps::pure_lineage("calico", "三花猫"))->front().fraction, 1.0);
  EXPECT_EQ(lineage_to_json({{"calico", "三花猫", 1.0}}), R"([{"species_id":"calico","species_name":"三花猫","fraction":1.0}])");
}

TEST(Breeding, RarityLadder) {
  struct Case { int d; const char* word; };
  // Pairs such as 17 and 18, 29 and 30 or 84 and 85 sit on both sides of a threshold; -5 and 115
  // show that far-out rolls need no clamping.
  const Case cases[] = {{-5, "common"}, {17, "common"}, {18, "uncommon"}, {29, "uncommon"}, {30, "rare"},
                        {45, "epic"},   {65, "legendary"}, {84, "legendary"}, {85, "mythic"}, {115, "mythic"}};
  for (const auto& c : cases) EXPECT_EQ(offspring_rarity(c.d), c.word) << c.d;
  EXPECT_EQ(next_rarity("legendary"), "mythic");
  EXPECT_FALSE(next_rarity("mythic"));
  EXPECT_FALSE(next_rarity("shiny"));
}

TEST(Breeding, KittensFollowTheirParents) {
  ps::PurrnestCat a, b;
  a.id = "a", b.id = "b";
  a.name = "花花", b.name = "小白";
  a.species_id = "calico", b.species_id = "siamese";
  a.lineage = ps::pure_lineage("calico", "三花猫"), b.lineage = ps::pure_lineage("siamese", "暹罗猫");
  a.rarity = b.rarity = "common";
  // With the same personality on both sides, the personality mutation, which picks a word neither
  // parent has, can never give lazy; the loop below relies on that.
  a.personality = "lazy", b.personality = "lazy";
  a.generation = 1, b.generation = 3;
  std::map<std::string, int> rarities;
  int twins = 0;
  for (std::uint64_t seed = 0; seed < 3000; ++seed) {
    // Each seed gets its own env, so a failing kitten can be rebuilt from its seed alone. The path
    // need not exist, because build_offspring uses just the env's clock and generator.
    auto env = ps::testing::fixed_env("/nonexistent", "2026-03-10T08:00:00Z", seed);
    auto r = build_offspring(env, a, b);
    const auto& k = r.offspring;
    const auto has = [&](const char* w) { return std::ranges::find(r.mutations, w) != r.mutations.end(); };
    ++rarities[k.rarity];
    // Two common parents cannot roll rare by themselves as long as their mean plus 15 stays below
    // 30, so either word here must come from a mutation.
    if (k.rarity == "rare" || k.rarity == "mythic") {
      ASSERT_TRUE(has("稀有度突变") || has("传说突变")) << seed;
    }
    EXPECT_EQ(k.generation, 4);
    EXPECT_FALSE(k.is_active);
    EXPECT_EQ(k.parent_a_id, "a");
    EXPECT_EQ(k.parent_b_id, "b");
    // Reversion replaces the crossbred name and cuts the lineage to one species. Without it the
    // name joins the first characters of 花花 and 小白, and both species stay at 0.5 each.
    if (has("纯种回归")) {
      EXPECT_TRUE(k.name == "三花猫·纯血" || k.name == "暹罗猫·纯血") << k.name;
      EXPECT_EQ(read_lineage_json(k.lineage)->size(), 1u);
    } else {
      EXPECT_EQ(k.name, "花小之子");
      EXPECT_EQ(read_lineage_json(k.lineage)->size(), 2u);
      EXPECT_TRUE(k.species_id == "calico" || k.species_id == "siamese");
    }
    // The stat mutation overwrites two of the three stats, so the starting values can be checked
    // only on kittens without it.
    if (!has("属性突变")) {
      // Wild kittens start fuller; a later change of personality does not refill them.
      const bool born_wild = has("性格突变") ? k.hunger == 90 : k.personality == "wild";
      EXPECT_EQ(k.hunger, born_wild ? 90 : 80) << seed;
      EXPECT_EQ(k.happiness, k.hunger);
    }
    if (has("性格突变")) {
      EXPECT_NE(k.personality, "lazy");
    }
    if (r.twin) {
      ++twins;
      EXPECT_NE(r.twin->id, k.id);
      EXPECT_EQ(r.twin->name, k.name + "·双");
      EXPECT_EQ(r.twin->lineage, k.lineage);
    }
  }
  EXPECT_GT(rarities["common"], 0);
  EXPECT_GT(rarities["uncommon"], 0);
  // About 90 twins are expected in 3000 births, and the tolerance accepts roughly 54 to 126. The
  // seeds are fixed, so the count does not vary from run to run.
  EXPECT_NEAR(twins / 3000.0, 0.03, 0.012);

  // Parents of one species lead to the generation name, here max(1, 3) + 1 = 4. Their lineage has
  // a single entry, so the reversion cannot rename this kitten, whichever seed is used.
  a.species_id = b.species_id = "orange_tabby";
  a.lineage = b.lineage = ps::pure_lineage("orange_tabby", "橘猫");
  auto env = ps::testing::fixed_env("/nonexistent", "2026-03-10T08:00:00Z", 1);
  EXPECT_EQ(build_offspring(env, a, b).offspring.name, "橘猫·4世");
}

// The defaults of couple() lie above the required 30 romance and 20 friendship, so a test changes
// only the value it wants to fail on.
class BreedCommands : public GameTest {
 protected:
  // A male and a female adult that court and are friends; their ids.
  std::pair<std::string, std::string> couple(int romance = 40, int friendship = 30, int offspring = 0) {
    const auto a = add_cat([](auto& c) { c.gender = "male", c.name = "公"; });
    const auto b = add_cat([](auto& c) { c.gender = "female", c.name = "母"; });
    with_conn([&](ps::Conn& c) {
      auto rel = ps::new_cat_relationship(a, b, 10);
      rel.romance = romance, rel.friendship = friendship, rel.offspring_count = offspring, rel.total_interactions = 9;
      ASSERT_TRUE(ps::save_cat_relationship(c, rel));
    });
    return {a, b};
  }
  // The order of the arguments matters: the first id becomes cat A, which is looked up first and
  // has its own not-found text.
  std::string pair(std::string_view a, std::string_view b) {
    return input({{"cat_id_a", std::string(a)}, {"cat_id_b", std::string(b)}});
  }
};

TEST_F(BreedCommands, EachCheckRefusesWithItsTextAndWritesNothing) {
  // One point short of the cost. Cases that expect another refusal at 49 points thereby show that
  // their check runs before the balance check, while the later checks need 50 to be reached.
  set_points(49);
  const auto [m, f] = couple();
  const auto dead = add_cat([](auto& c) { c.gender = "female", c.is_dead = true; });
  const auto neutered = add_cat([](auto& c) { c.gender = "female", c.is_neutered = true, c.name = "阿花"; });
  const auto male2 = add_cat([](auto& c) { c.gender = "male"; });
  const auto unknown = add_cat([](auto& c) { c.gender = "unknown"; });
  const auto unknown2 = add_cat([](auto& c) { c.gender = "unknown"; });
  const auto young = add_cat([this](auto& c) {
    // Six days before the fixture's clock, which leaves this cat below the adult stage.
    c.gender = "female", c.obtained_at = ps::GameEnv::time_text(clock_->now() - std::chrono::hours(24 * 6));
  });
  const auto [m_low, f_low] = couple(29, 30);
  const auto [m_cold, f_cold] = couple(40, 19);
  const auto [m_done, f_done] = couple(40, 30, 3);
  const auto stranger = add_cat([](auto& c) { c.gender = "female"; });
  struct Case { std::string args; std::string refusal; std::int64_t points = 49; };
  // The neutered cat appears on both sides because A and B are checked separately. Two unknown
  // genders count as equal, so they get the opposite-gender text rather than the unknown one.
  const std::vector<Case> cases = {
      {pair(m, m), "不能自交"},
      {pair("nope", f), "未找到猫咪A"},
      {pair(m, "nope"), "未找到猫咪B"},
      {pair(m, dead), "猫咪已经去世了，无法生育"},
      {pair(neutered, m), "阿花 已经绝育了，无法生育"},
      {pair(m, neutered), "阿花 已经绝育了，无法生育"},
      {pair(m, male2), "需要一公一母才能生育"},
      {pair(unknown, unknown2), "需要一公一母才能生育"},
      {pair(m, unknown), "猫咪性别未知，无法生育"},
      {pair(m, young), "猫咪还没长大，至少要到成猫阶段才能生育"},
      {pair(m, f), "积分不足，繁殖需要 50 积分，当前 49 积分"},
      {pair(m, stranger), "两只猫的恋爱值不够 (0/30)，需要多互动增进感情", 50},
      {pair(m_low, f_low), "两只猫的恋爱值不够 (29/30)，需要多互动增进感情", 50},
      {pair(m_cold, f_cold), "两只猫还不够亲密 (19/20)，需要先成为朋友", 50},
      {pair(m_done, f_done), "这对猫咪已经生了3只后代了，不能再生了", 50},
  };
  const auto cats_before = count("SELECT COUNT(*) FROM purrnest_cats");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    set_points(c.points);
    // Counted after set_points, so anything logged by setting the balance is not taken for a write
    // of the refused command.
    const auto log_before = count("SELECT COUNT(*) FROM purrnest_points_log");
    EXPECT_EQ(refused("purrnest_breed_cats", c.args), c.refusal);
    EXPECT_EQ(points(), c.points);
    EXPECT_EQ(count("SELECT COUNT(*) FROM purrnest_points_log"), log_before);
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM purrnest_cats"), cats_before);
  // The 3 belongs to the pair that was set up with three births; the other couples started at 0,
  // so a higher sum would mean that a refused breeding was counted.
  EXPECT_EQ(count("SELECT SUM(offspring_count) FROM purrnest_cat_relationships"), 3);
}

TEST_F(BreedCommands, ABirthSpendsTheLastFiftyPointsAndUpdatesThePair) {
  // Both limits are met exactly: 50 points is just enough, and two earlier births still allow a
  // third. Romance drops from 40 to 30, which is how the query below finds the pair.
  set_points(50);
  const auto [m, f] = couple(40, 30, 2);
  auto r = ok("purrnest_breed_cats", pair(m, f));
  EXPECT_EQ(points(), 0);
  EXPECT_EQ(r.find("parent_a_name")->as_string(), "公");
  const auto kitten = r.find("offspring")->find("id")->as_string();
  EXPECT_EQ(cat(kitten).generation, 2);
  EXPECT_EQ(cat(kitten).parent_a_id, m);
  EXPECT_FALSE(cat(kitten).is_active);
  EXPECT_EQ(count("SELECT offspring_count FROM purrnest_cat_relationships WHERE romance = 30"), 3);
  EXPECT_EQ(count("SELECT COUNT(*) FROM purrnest_points_log WHERE reason = 'breed_cost' AND amount = -50"), 1);
  // One birth entry is expected even when twins are born, since it is written for the first kitten
  // only.
  EXPECT_EQ(count("SELECT COUNT(*) FROM purrnest_diary WHERE event_type = 'birth'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM purrnest_cat_social_log WHERE event_type = 'breed'"), 1);
}

TEST_F(BreedCommands, AFailedPairUpdateRollsBackTheKittenAndThePoints) {
  set_points(80);
  const auto [m, f] = couple();
  with_conn([](ps::Conn& c) {
    // The pair update is the last write before the commit, so aborting it shows that the kitten
    // and the cost written before it are undone as well. It fires on an UPDATE, which is why the
    // pair must already be stored.
    ASSERT_TRUE(ps::run(c.db, "CREATE TRIGGER no_births BEFORE UPDATE OF offspring_count ON purrnest_cat_relationships "
                              "BEGIN SELECT RAISE(ABORT, 'disk says no'); END"));
  });
  const auto cats = count("SELECT COUNT(*) FROM purrnest_cats");
  EXPECT_THAT(refused("purrnest_breed_cats", pair(m, f)), ::testing::HasSubstr("disk says no"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM purrnest_cats"), cats);
  EXPECT_EQ(points(), 80);
  EXPECT_EQ(count("SELECT COUNT(*) FROM purrnest_points_log WHERE reason = 'breed_cost'"), 0);
  // Diary entries are written after the commit, so a failed transaction never gets that far.
  EXPECT_EQ(count("SELECT COUNT(*) FROM purrnest_diary WHERE event_type = 'birth'"), 0);
}

TEST_F(BreedCommands, TwoBirthsRacingForTheLastFiftyPointsLeaveOneKittenFamily) {
  set_points(50);
  // Two separate couples, so the points are what the births compete for and not one pair's
  // relationship.
  const auto first = couple();
  const auto second = couple();
  const auto cats = count("SELECT COUNT(*) FROM purrnest_cats");
  // Two processes on their own connections: both see 50 points before either spends them.
  const auto results = race({{"purrnest_breed_cats", pair(first.first, first.second)},
                             {"purrnest_breed_cats", pair(second.first, second.second)}},
                            /*own_random=*/true);
  ASSERT_EQ(results.size(), 2u);
  // Two unequal booleans mean that exactly one birth went through.
  EXPECT_NE(results[0].resolved, results[1].resolved);
  const auto& loser = results[0].resolved ? results[1] : results[0];
  // The loser passed the check before the spend, so the spend inside its transaction refused it
  // and took its kitten back with it.
  EXPECT_EQ(loser.body, "积分不足，需要 50 积分，当前 0 积分");
  EXPECT_EQ(points(), 0);
  // The winner may have had twins, hence one or two new cats, while the pair's count rises by one
  // either way.
  const auto born = count("SELECT COUNT(*) FROM purrnest_cats") - cats;
  EXPECT_TRUE(born == 1 || born == 2) << born;
  EXPECT_EQ(count("SELECT SUM(offspring_count) FROM purrnest_cat_relationships"), 1);
}

}  // namespace
}  // namespace purrnest
