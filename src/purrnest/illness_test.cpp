/*
 * Checks the illness rules without a database by building cats in memory and calling the rule
 * functions with a pinned clock and a seeded source of chance. Exact formulas are compared case by
 * case, while chance-driven rules are run hundreds or thousands of times and judged by which
 * illnesses turn up or by their share of the trials. Loops reuse one environment so that
 * successive calls draw fresh numbers, and comparisons of two calls start each from its own
 * environment with the same seed. The shared cat builder supplies a neutral baseline that each
 * test changes in one or two respects.
 */
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "purrnest/illness.hpp"
#include "purrnest_store/care.hpp"
#include "purrnest_store/test_support.hpp"

namespace purrnest {
namespace {

namespace ps = purrnest_store;
using std::chrono::hours;

// The month is part of the expected numbers: the onset weight worked out for "cold" includes a
// factor for March, so moving this date can change it.
constexpr const char* kNow = "2026-03-10T08:00:00Z";

ps::GameEnv env_at(std::uint64_t seed = 3) { return ps::testing::fixed_env("/nonexistent", kNow, seed); }

using ps::testing::ago;

// An adult common cat; illnesses started `onset` ago, prevention records as given.
ps::PurrnestCat cat_with(const ps::GameEnv& env, std::vector<std::string> illnesses = {}, hours onset = hours(1),
                         std::vector<ps::IllnessTime> extra_times = {}) {
  ps::PurrnestCat c;
  c.id = "cat-1";
  c.name = "小橘";
  c.rarity = "common";
  c.personality = "wild";
  c.hunger = 50, c.happiness = 50, c.energy = 50;
  // Ten days of ownership keeps the baseline out of the newcomer range; a cat obtained at the
  // current time has twice the hairball weight.
  c.obtained_at = ago(env, hours(24 * 10));
  c.last_interaction = env.now_text();
  std::vector<ps::IllnessTime> times;
  for (const auto& i : illnesses) times.emplace_back(i, ago(env, onset));
  // Prevention records go into the times but not into the illness list, so a vaccinated cat still
  // counts as having no illness.
  for (auto& t : extra_times) times.push_back(std::move(t));
  c.illness = ps::illness_list_to_json(illnesses);
  c.illness_since = ps::illness_times_to_json(times);
  return c;
}

TEST(IllnessRules, ChanceRollIsNeverCertain) {
  struct Case { double x, u; bool hit; };
  // With x = 1.2 the clamp gives n = 999, so 0.9985 succeeds and 0.999 fails. At the low end
  // 0.0004 rounds to n = 0 and can't succeed even at u = 0, while 0.0005 rounds up to n = 1.
  const Case cases[] = {
      {1.2, 0.9985, true}, {1.2, 0.999, false}, {0.5, 0.4999, true}, {0.5, 0.5, false},
      {0.0004, 0.0, false}, {0.0005, 0.0, true}, {0.0005, 0.001, false}, {-1.0, 0.0, false},
  };
  for (const auto& c : cases) EXPECT_EQ(chance_roll(c.x, c.u), c.hit) << c.x << " " << c.u;
}

TEST(IllnessRules, Resistance) {
  struct Case { const char* rarity; int affection, hunger, energy; std::size_t n; double r; };
  // The rare case adds two whole hundreds of affection at 0.03 each, 50 hunger at 0.0015, 40
  // energy at 0.001, and loses 0.12 for one illness, giving 0.355. Three illnesses would take a
  // common cat to -0.26, which is clamped to 0. An unknown rarity word gets the base of a common
  // cat.
  const Case cases[] = {
      {"mythic", 1000, 100, 100, 0, 0.95},  // 0.7 + 0.3 + 0.15 + 0.1, capped
      {"common", 0, 0, 0, 0, 0.1},
      {"common", 0, 0, 0, 3, 0.0},
      {"rare", 250, 50, 40, 1, 0.3 + 0.06 + 0.075 + 0.04 - 0.12},
      {"legendary", 99, 0, 0, 0, 0.55},  // affection counts in whole hundreds
      {"shiny", 0, 0, 0, 0, 0.1},
  };
  for (const auto& c : cases)
    EXPECT_NEAR(illness_resistance(c.rarity, c.affection, c.hunger, c.energy, c.n), c.r, 1e-12) << c.rarity;
}

TEST(IllnessRules, PreventionBlocksItsIllnessesForSeventyTwoWholeHours) {
  const auto env = env_at();
  struct Case { const char* record; int hours_ago; const char* illness; bool immune; };
  const Case cases[] = {
      {"vaccine_flea_prevention", 71, "fleas", true},     {"vaccine_flea_prevention", 71, "ear_mites", true},
      {"vaccine_flea_prevention", 71, "ringworm", true},  {"vaccine_flea_prevention", 72, "fleas", false},
      {"vaccine_flea_prevention", 1, "cold", false},      {"vaccine_cat_vaccine", 71, "cat_plague", true},
      {"vaccine_cat_vaccine", 71, "fleas", false},        {"vaccine_cat_vaccine", 72, "calicivirus", false},
  };
  for (const auto& c : cases) {
    const auto since = ps::illness_times_to_json({{c.record, ago(env, hours(c.hours_ago))}});
    EXPECT_EQ(is_immune_to_illness(env, c.illness, since), c.immune) << c.record << " " << c.hours_ago << " " << c.illness;
  }
  auto vaccinated = cat_with(env, {}, hours(1), {{"vaccine_cat_vaccine", ago(env, hours(2))}});
  EXPECT_EQ(illness_onset_weight(env, vaccinated, "cat_flu"), 0.0);
  // An id outside the catalogue gets the neutral weight 1.0, unaffected by resistance or by the
  // vaccine.
  EXPECT_EQ(illness_onset_weight(env, vaccinated, "not_an_illness"), 1.0);
}

TEST(IllnessRules, OnsetWeightFactors) {
  const auto env = env_at();
  const auto has_cold = cat_with(env, {"cold"});
  const auto has_asthma = cat_with(env, {"asthma"});
  // Both cats carry exactly one illness, so their resistances are equal and cancel in the ratio,
  // leaving the factor 3 that an existing cold adds to cat_flu.
  EXPECT_NEAR(illness_onset_weight(env, has_cold, "cat_flu") / illness_onset_weight(env, has_asthma, "cat_flu"), 3.0,
              1e-9);
  auto neutered = cat_with(env);
  neutered.is_neutered = true;
  EXPECT_NEAR(illness_onset_weight(env, neutered, "fleas") / illness_onset_weight(env, cat_with(env), "fleas"), 0.7,
              1e-9);
  // Common cat, hunger 50, energy 50: resistance 0.1 + 0.075 + 0.05; a wild cat in March, respiratory.
  EXPECT_NEAR(illness_onset_weight(env, cat_with(env), "cold"), (1 - 0.225) * 1.2 * 1.3, 1e-9);
  auto kitten = cat_with(env);
  kitten.obtained_at = env.now_text();
  EXPECT_NEAR(illness_onset_weight(env, kitten, "hairball") / illness_onset_weight(env, cat_with(env), "hairball"),
              2.0, 1e-9);
}

TEST(IllnessRules, FeedingAtHungerEightyFiveOffersAllButGastroenteritis) {
  auto env = env_at();
  auto cat = cat_with(env);
  cat.hunger = 85;
  std::map<std::string, int> seen;
  for (int i = 0; i < 20000; ++i)
    if (auto id = random_illness_for_onset(env, cat, "feed")) ++seen[*id];
  // Looked up with count because operator[] would insert the key and upset the size check below.
  EXPECT_EQ(seen.count("gastroenteritis"), 0u);
  for (auto id : {"indigestion", "toothache", "obesity", "hairball"}) EXPECT_GT(seen[id], 0) << id;
  EXPECT_EQ(seen.size(), 4u);
  EXPECT_FALSE(random_illness_for_onset(env, cat, "nap"));
}

TEST(IllnessRules, ACatWithThreeIllnessesCatchesNothingAndNothingWorsens) {
  auto env = env_at();
  // An onset 200 hours back is well past the 72 hours after which a cold can worsen, so it is the
  // three illnesses, not their age, that hold it back.
  const auto full = cat_with(env, {"cold", "fleas", "indigestion"}, hours(200));
  auto source = cat_with(env, {"cat_plague"});
  source.id = "cat-2";
  // Source and target are both made active because an inactive cat neither spreads nor catches
  // here, and the empty result would then prove nothing about the limit of three.
  source.is_active = true;
  auto target = full;
  target.is_active = true;
  for (int i = 0; i < 2000; ++i) {
    ASSERT_FALSE(random_illness_for_onset(env, full, "feed"));
    ASSERT_FALSE(random_illness_for_onset(env, full, "play"));
    ASSERT_FALSE(roll_stat_onset(env, full, 48));
    ASSERT_TRUE(evolution_rolls(env, full, 48).empty());
    // The full cat may still infect the source, so changes are allowed as long as none of them
    // names the full cat.
    for (const auto& ch : contagion_between(env, source, full)) ASSERT_NE(ch.cat_id, full.id);
    ASSERT_TRUE(contagion_among_active(env, source, {target}, 48).empty());
  }
}

// The share of 4000 trials in which cold, caught h hours ago, worsens in an update counting rolls hours.
double worsening_rate(int h, std::int64_t rolls) {
  auto env = env_at(17);
  const auto cat = cat_with(env, {"cold"}, hours(h));
  int hits = 0;
  for (int i = 0; i < 4000; ++i) {
    auto changes = evolution_rolls(env, cat, rolls);
    if (!changes.empty()) {
      EXPECT_EQ(changes.front().from, "cold");
      EXPECT_EQ(changes.front().to, "cat_flu");
      ++hits;
    }
  }
  return hits / 4000.0;
}

TEST(IllnessRules, WorseningChanceByAgeOfTheIllnessOncePerElapsedHour) {
  struct Case { int h; std::int64_t rolls; double rate; };
  // The chance starts at 0.3 at 72 hours, grows by 0.05 an hour and stops at 0.8 from hour 82. The
  // rolls cover the last hours up to now: an age of 73 with two rolls tries hour 72 at 0.3 and
  // hour 73 at 0.35, so it worsens with 1 - 0.7 × 0.65 = 0.545.
  const Case cases[] = {
      {71, 1, 0.0}, {72, 1, 0.3}, {80, 1, 0.7}, {82, 1, 0.8}, {120, 1, 0.8},
      {72, 0, 0.0},   // no hour elapsed: no roll
      {72, 3, 0.3},   // only the last of the three hours was past 72
      {73, 2, 1 - 0.7 * 0.65},
  };
  // Over 4000 trials the standard deviation of a share is at most about 0.008, so 0.03 leaves room
  // for chance yet still tells neighbouring cases such as 0.7 and 0.8 apart.
  for (const auto& c : cases) EXPECT_NEAR(worsening_rate(c.h, c.rolls), c.rate, 0.03) << c.h << " h, " << c.rolls;
}

TEST(IllnessRules, StatOnsetRollsOncePerElapsedHourUpToFortyEight) {
  auto hungry = [](const ps::GameEnv& env) {
    auto c = cat_with(env);
    c.hunger = 25, c.is_active = true;  // a few faint candidates: a walk rarely succeeds
    return c;
  };
  int once = 0, capped = 0;
  for (std::uint64_t seed = 0; seed < 300; ++seed) {
    // Equal seeds make the draws identical, so 100000 rolls must give the same answer as 48 if the
    // cap holds. Sharing one environment would let the first call use up draws and break the
    // comparison.
    auto a = env_at(seed), b = env_at(seed), none = env_at(seed);
    const auto forty_eight = roll_stat_onset(a, hungry(a), 48);
    EXPECT_EQ(forty_eight, roll_stat_onset(b, hungry(b), 100000)) << seed;
    EXPECT_FALSE(roll_stat_onset(none, hungry(none), 0));
    auto one = env_at(seed);
    once += roll_stat_onset(one, hungry(one), 1).has_value();
    capped += forty_eight.has_value();
  }
  // Up to 48 walks against a single one should succeed far more often; the factor of 5 stays loose
  // because a long run stops at its first success. The next check makes sure the comparison isn't
  // against zero.
  EXPECT_GT(capped, 5 * once);
  EXPECT_GT(once, 0);
}

TEST(IllnessRules, ContagionPassesOnlyContagiousIllnessesToTheUnprotected) {
  auto env = env_at(5);
  auto sick = cat_with(env, {"cat_flu", "asthma"});
  auto healthy = cat_with(env);
  healthy.id = "cat-2";
  auto vaccinated = cat_with(env, {}, hours(1), {{"vaccine_cat_vaccine", ago(env, hours(3))}});
  vaccinated.id = "cat-3";
  std::map<std::string, int> caught;
  for (int i = 0; i < 3000; ++i) {
    for (const auto& ch : contagion_between(env, sick, healthy)) {
      EXPECT_EQ(ch.cat_id, healthy.id);
      ++caught[ch.to];
    }
    // The vaccinated cat has no illness to give back, so an empty result shows that both cat_flu
    // and asthma were stopped on the way to it.
    EXPECT_TRUE(contagion_between(env, sick, vaccinated).empty());
  }
  EXPECT_EQ(caught.count("asthma"), 0u);
  // cat_flu is severe: 0.20 of what gets past a resistance of 0.225.
  EXPECT_NEAR(caught["cat_flu"] / 3000.0, 0.2 * 0.775, 0.02);

  sick.is_active = true;
  auto active = healthy, idle = healthy, dead = healthy;
  active.is_active = true;
  idle.id = "idle";
  dead.id = "dead", dead.is_active = true, dead.is_dead = true;
  std::set<std::string> reached;
  // The list includes the source itself, an idle cat and a dead one that is still marked active,
  // so the set also shows that these are skipped. The reachable cat keeps the id "cat-2" copied
  // from healthy.
  for (int i = 0; i < 500; ++i)
    for (const auto& ch : contagion_among_active(env, sick, {sick, active, idle, dead}, 48)) reached.insert(ch.cat_id);
  EXPECT_EQ(reached, std::set<std::string>{active.id});
  auto inactive_source = sick;
  inactive_source.is_active = false;
  EXPECT_TRUE(contagion_among_active(env, inactive_source, {active}, 48).empty());
}

}  // namespace
}  // namespace purrnest
