/*
 * Checks the rules of a meeting between two cats at two levels. The SocialRules tests call the
 * pure functions directly with fixed numbers, plus one statistical run over a seeded generator.
 * The SocialCommands tests send named commands with JSON arguments through the game fixture, then
 * compare the replies with rows counted in the database. Since the event of a meeting is drawn at
 * random, the command tests assert what holds for whichever event comes up, or derive the expected
 * totals from the replies.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "purrnest/game_test_support.hpp"
#include "purrnest/social.hpp"
#include "purrnest_store/social.hpp"

namespace purrnest {
namespace {

namespace ps = purrnest_store;
using testing::GameTest;

// The compatibilities sit at band edges: 19 still has base 20 while 20 drops to 10, and 49 has 10
// while 50 drops to 5. Grudge is added after the base, so {19, 5} gives 20 + round(1.5) = 22 and
// {80, 100} gives 5 + 30 = 35. {-11, 100} shows the cap: the grudge alone adds 30, and the sum is
// held at 80.
TEST(SocialRules, ConflictChance) {
  struct Case { int compatibility, grudge, chance; };
  const Case cases[] = {{60, 0, 5},  {-11, 100, 80}, {-25, 0, 60}, {-5, 10, 43}, {0, 0, 20},
                        {19, 5, 22}, {20, 0, 10},    {49, 0, 10},  {50, 0, 5},   {80, 100, 35}};
  for (const auto& c : cases) EXPECT_EQ(conflict_chance(c.compatibility, c.grudge), c.chance) << c.compatibility;
}

// The half-way case -2.5 pins rounding away from zero: a bonus of -3 leaves 5 of a base of 8,
// while rounding to even would leave 6.
TEST(SocialRules, EventEffectsRomanceAndMilestones) {
  auto explore = social_event_effect({SocialEvent::PlayExplore, true}, -25);  // bonus round(-2.5) = -3
  EXPECT_EQ(explore.a.happiness, 5);
  EXPECT_EQ(explore.b.happiness, 5);
  // With a_bullies false the two sides swap: A takes the victim's losses and B the bully's small
  // gain. The grudge belongs to the pair, so it doesn't depend on who bullies.
  auto bully = social_event_effect({SocialEvent::Bully, false}, 0);  // B bullies A
  EXPECT_EQ(bully.a.happiness, -20);
  EXPECT_EQ(bully.a.affection, -2);
  EXPECT_EQ(bully.b.happiness, 3);
  EXPECT_EQ(bully.grudge, 15);
  // Compatibility 60 gives a bonus of 6, which lifts the grooming base of 15 to 21.
  EXPECT_EQ(social_event_effect({SocialEvent::PlayGroom, true}, 60).a.happiness, 21);

  struct Romance { SocialEvent e; bool court; int change; };
  // Courting gates the gains alone: grooming is worth 5 for a pair that can court and 0 otherwise,
  // while a fight costs 3 even when the pair cannot court. A quarrel leaves romance as it was.
  const Romance romance[] = {{SocialEvent::PlayGroom, true, 5}, {SocialEvent::PlayGroom, false, 0},
                             {SocialEvent::PlayNap, true, 4},   {SocialEvent::PlayChase, true, 2},
                             {SocialEvent::PlayExplore, true, 1}, {SocialEvent::Fight, false, -3},
                             {SocialEvent::Bully, true, -3},    {SocialEvent::Quarrel, true, 0}};
  for (const auto& r : romance) EXPECT_EQ(romance_change(r.e, r.court), r.change) << social_event_word(r.e);

  auto cat = [](const char* gender, bool neutered) {
    ps::PurrnestCat c;
    c.gender = gender;
    c.is_neutered = neutered;
    return c;
  };
  EXPECT_TRUE(pair_can_court(cat("male", false), cat("female", false)));
  EXPECT_FALSE(pair_can_court(cat("male", false), cat("male", false)));
  // An unknown gender differs from "male" but must not count as opposite, so a plain inequality
  // test would not be enough.
  EXPECT_FALSE(pair_can_court(cat("male", false), cat("unknown", false)));
  EXPECT_FALSE(pair_can_court(cat("male", true), cat("female", false)));

  using V = std::vector<std::int32_t>;
  EXPECT_EQ(crossed_friendship_milestones(38, 43), V{40});
  EXPECT_EQ(crossed_friendship_milestones(18, 23), V{20});
  // The extra parentheses keep the commas inside the braces from splitting the macro's arguments.
  // The row itself shows that one large jump reports each milestone passed, in rising order.
  EXPECT_EQ(crossed_friendship_milestones(0, 100), (V{20, 40, 60, 80}));
  // Starting exactly on 40 reports nothing, because the milestone was reached earlier. Together
  // with 38 to 43 this fixes the rule as old < milestone <= new, and a fall such as 45 to 39 never
  // reports one.
  EXPECT_EQ(crossed_friendship_milestones(40, 45), V{});
  EXPECT_EQ(crossed_friendship_milestones(45, 39), V{});
}

TEST(SocialRules, EventDrawFollowsTheConflictChance) {
  // The fixed seed makes the 8000 draws repeatable. Both pairs share the generator, so a change in
  // how many numbers one pick consumes also shifts the results of the other pair.
  core::SeededRandom rng(4);
  ps::CatRelationship friends, foes;
  friends.compatibility = 60;
  foes.compatibility = -11, foes.grudge = 100;
  int friend_fights = 0, foe_fights = 0;
  auto conflict = [](SocialEvent e) {
    return e == SocialEvent::Quarrel || e == SocialEvent::Fight || e == SocialEvent::Bully;
  };
  for (int i = 0; i < 4000; ++i) {
    friend_fights += conflict(choose_social_event(friends, rng).event);
    foe_fights += conflict(choose_social_event(foes, rng).event);
  }
  // The tolerances allow for sampling noise: over 4000 draws the standard deviation is about
  // 0.0035 at 5% and 0.0063 at 80%, so the bounds lie more than three deviations out.
  EXPECT_NEAR(friend_fights / 4000.0, 0.05, 0.015);
  EXPECT_NEAR(foe_fights / 4000.0, 0.80, 0.02);
}

class SocialCommands : public GameTest {
 protected:
  std::string pair(std::string_view a, std::string_view b) {
    return input({{"cat_id_a", std::string(a)}, {"cat_id_b", std::string(b)}});
  }
};

// Each case breaks one condition, so the message shows which check answered. The dead cat is
// passed as B and the tired one as A, which shows that those checks aren't tied to one fixed side.
TEST_F(SocialCommands, PlayTogetherRefusals) {
  const auto a = add_cat();
  const auto dead = add_cat([](auto& c) { c.is_dead = true; });
  const auto tired = add_cat([](auto& c) { c.energy = 9; });
  struct Case { std::string args; const char* refusal; };
  const Case cases[] = {
      {pair(a, a), "不能和自己玩"},
      {pair("nope", a), "未找到猫咪A"},
      {pair(a, "nope"), "未找到猫咪B"},
      {pair(a, dead), "猫咪已经去世了，无法互动"},
      {pair(tired, a), "有猫咪太累了，让它们休息一下吧"},
  };
  for (const auto& c : cases) EXPECT_EQ(refused("purrnest_play_together", c.args), c.refusal) << c.args;
  // A refused meeting must leave no trace, so neither a relationship row nor a log row may exist
  // after all five refusals.
  EXPECT_EQ(count("SELECT COUNT(*) FROM purrnest_cat_relationships"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM purrnest_cat_social_log"), 0);
}

// Starting at 50 leaves room in both directions. Happiness is still compared through a clamp,
// since the reply reports the event's change while the stored stat stays within 0 to 100; energy
// is compared without one, so its change must fit.
TEST_F(SocialCommands, MeetingsMoveStatsAndTheOneRowOfThePairInEitherOrder) {
  const auto a = add_cat([](auto& c) { c.happiness = 50, c.energy = 50, c.name = "甲"; });
  const auto b = add_cat([](auto& c) { c.happiness = 50, c.energy = 50, c.name = "乙"; });
  auto r = ok("purrnest_play_together", pair(a, b));
  const auto* da = r.find("stat_changes_a");
  EXPECT_EQ(r.find("cat_a")->find("happiness")->as_int(), std::clamp<std::int64_t>(50 + da->find("happiness")->as_int(), 0, 100));
  EXPECT_EQ(r.find("cat_a")->find("energy")->as_int(), 50 + da->find("energy")->as_int());
  EXPECT_EQ(r.find("cat_b")->find("id")->as_string(), b);
  EXPECT_THAT(r.find("event_desc")->as_string(), ::testing::HasSubstr("甲"));
  ok("purrnest_play_together", pair(b, a));
  // The swapped second call must find the row made by the first. Reading total_interactions
  // without a WHERE works just because this one row exists.
  EXPECT_EQ(count("SELECT COUNT(*) FROM purrnest_cat_relationships"), 1);
  EXPECT_EQ(count("SELECT total_interactions FROM purrnest_cat_relationships"), 2);
  auto logs = ok("purrnest_get_social_logs", input({{"cat_id", a}}));
  ASSERT_EQ(logs.size(), 2u);
  EXPECT_EQ(logs.items()[0].find("cat_id_a")->as_string(), b);  // newest first, in the given order
  EXPECT_EQ(logs.items()[1].find("cat_id_a")->as_string(), a);

  auto ab = ok("purrnest_get_relationship", pair(a, b));
  auto ba = ok("purrnest_get_relationship", pair(b, a));
  EXPECT_EQ(ab.find("friendship")->as_int(), ba.find("friendship")->as_int());
  EXPECT_EQ(ab.find("total_interactions")->as_int(), 2);
  // The pair has one stored row, but the view follows the caller's order, so the two attraction
  // directions must trade places when the ids do. Symmetric values such as friendship stay equal.
  EXPECT_EQ(ab.find("attraction_a_to_b")->as_int(), ba.find("attraction_b_to_a")->as_int());
  EXPECT_EQ(ab.find("attraction_b_to_a")->as_int(), ba.find("attraction_a_to_b")->as_int());
  EXPECT_EQ(ab.find("cat_id_a")->as_string(), a);
  EXPECT_EQ(ba.find("cat_id_a")->as_string(), b);
}

// Puts friendship back to 38 before each of 20 meetings, so any event that adds at least 2 reaches
// 40 again. A milestone is paid on every crossing, not once per pair: 15 crossings must give 150
// points, 15 ledger rows and 15 diary entries.
TEST_F(SocialCommands, CrossingAFriendshipMilestonePaysItsPoints) {
  const auto a = add_cat([](auto& c) { c.personality = "lazy"; });
  const auto b = add_cat([](auto& c) { c.personality = "lazy"; });
  int crossings = 0;
  for (int i = 0; i < 20; ++i) {
    with_conn([&](ps::Conn& c) {
      // The first round finds no row and builds one; later rounds reuse the row the meeting saved,
      // so only friendship is reset and the other values carry over.
      auto rel = *ps::load_cat_relationship(c, a, b);
      auto r = rel ? *rel : ps::new_cat_relationship(a, b, 100);  // conflicts one time in twenty
      r.friendship = 38;
      ASSERT_TRUE(ps::save_cat_relationship(c, r));
      (void)ps::run(c.db, "UPDATE purrnest_cats SET energy = 100");
    });
    const auto friendship = ok("purrnest_play_together", pair(a, b)).find("friendship")->as_int();
    // Every event in the table must move friendship, in one direction or the other.
    EXPECT_NE(friendship, 38);
    crossings += friendship >= 40;
  }
  EXPECT_GT(crossings, 10);
  EXPECT_EQ(points(), 10 * crossings);
  EXPECT_EQ(count("SELECT COUNT(*) FROM purrnest_points_log WHERE reason = 'friendship_milestone_40' AND amount = 10"),
            crossings);
  EXPECT_EQ(count("SELECT COUNT(*) FROM purrnest_diary WHERE event_type = 'friendship_milestone'"), crossings);
}

TEST_F(SocialCommands, RelationshipListsAndAttractions) {
  const auto me = add_cat([](auto& c) { c.name = "我"; });
  EXPECT_EQ(ok("purrnest_get_all_attractions", input({{"cat_id", me}})).size(), 0u);
  EXPECT_EQ(refused("purrnest_get_all_attractions", input({{"cat_id", "nope"}})), "未找到猫咪");
  const auto friend_id = add_cat([](auto& c) { c.name = "友"; });
  add_cat([](auto& c) { c.name = "路人"; c.gender = "female"; });
  with_conn([&](ps::Conn& c) {
    // A relationship to an id with no cat row. Its 9 interactions must place it before the
    // friend's 1, and its -1 attraction must come out as 0.
    auto gone = ps::new_cat_relationship(me, "gone-cat", 10);
    gone.total_interactions = 9, gone.attraction_a_to_b = 33, gone.attraction_b_to_a = -1;
    ASSERT_TRUE(ps::save_cat_relationship(c, gone));
    auto rel = ps::new_cat_relationship(me, friend_id, 10);
    rel.total_interactions = 1, rel.friendship = 30, rel.romance = 4;
    ASSERT_TRUE(ps::save_cat_relationship(c, rel));
    // 25 rows exceed the default log limit of 20, so the default and an explicit limit of 30 give
    // different sizes below.
    for (int i = 0; i < 25; ++i) ASSERT_TRUE(ps::insert_social_log(c, me, friend_id, "play_nap", "n", std::nullopt));
  });
  auto list = ok("purrnest_get_cat_relationships", input({{"cat_id", me}}));
  ASSERT_EQ(list.size(), 2u);
  const auto& gone = list.items()[0];  // most interactions first
  EXPECT_EQ(gone.find("other_cat_name")->as_string(), "已分解");
  EXPECT_EQ(gone.find("other_gender")->as_string(), "unknown");
  // The row keeps its two ids in sorted order, so whether the 33 counts as from me or to me
  // depends on how the generated id compares with "gone-cat".
  const bool me_first = me < std::string("gone-cat");
  EXPECT_EQ(gone.find("attraction_from_me")->as_int(), me_first ? 33 : 0);
  EXPECT_EQ(gone.find("attraction_to_me")->as_int(), me_first ? 0 : 33);

  auto attractions = ok("purrnest_get_all_attractions", input({{"cat_id", me}}));
  // The list is built from the cats that exist: the friend and the stranger appear, while
  // "gone-cat" is left out despite its relationship row.
  ASSERT_EQ(attractions.size(), 2u);
  EXPECT_GE(attractions.items()[0].find("attraction_from_me")->as_int(),
            attractions.items()[1].find("attraction_from_me")->as_int());
  // Entries are matched by id because their order depends on computed attractions. The stranger
  // has no relationship row, which must show as a null label rather than a default one.
  for (const auto& e : attractions.items()) {
    if (e.find("cat_id")->as_string() == friend_id) {
      EXPECT_EQ(e.find("friendship")->as_int(), 30);
      EXPECT_EQ(e.find("romance")->as_int(), 4);
      EXPECT_TRUE(e.find("relationship_label")->is_string());
    } else {
      EXPECT_TRUE(e.find("relationship_label")->is_null());
    }
  }
  EXPECT_EQ(ok("purrnest_get_social_logs", input({{"cat_id", me}})).size(), 20u);
  EXPECT_EQ(ok("purrnest_get_social_logs", input({{"cat_id", me}, {"limit", 30}})).size(), 25u);
  EXPECT_THAT(refused("purrnest_get_social_logs", input({{"cat_id", me}, {"limit", -1}})),
              ::testing::StartsWith("数量上限不能为负数"));
}

}  // namespace
}  // namespace purrnest
