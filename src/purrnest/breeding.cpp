/*
 * Breeds two cats: breed_cats puts a pair through a row of refusals, has build_offspring assemble
 * the kitten in memory, then stores the kitten, the cost and the pair's update together.
 * build_offspring blends the parents' lineage first, because the kitten's species and part of its
 * naming come from that blend, and then rolls traits and mutations from the env's generator.
 * Lineage travels as JSON text between the cat records and the helpers that parse, blend and write
 * it. Diary and social log entries follow the commit and their results are ignored, so a failed
 * log line does not undo a birth.
 */
#include "purrnest/breeding.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "core/clock.hpp"
#include "core/json.hpp"
#include "core/strings.hpp"
#include "purrnest/care_common.hpp"
#include "purrnest/species.hpp"
#include "purrnest_store/care.hpp"
#include "purrnest_store/diary.hpp"
#include "purrnest_store/farm.hpp"
#include "purrnest_store/ledger.hpp"
#include "purrnest_store/social.hpp"

namespace purrnest {

namespace ps = purrnest_store;

ZV_RECORD(LineageEntry,
          req("species_id", &Self::species_id),
          req("species_name", &Self::species_name),
          req("fraction", &Self::fraction))

ZV_RECORD(BreedResult,
          req("offspring", &Self::offspring),
          req("twin", &Self::twin),
          req("parent_a_name", &Self::parent_a_name),
          req("parent_b_name", &Self::parent_b_name),
          req("mutations", &Self::mutations))

namespace {

constexpr std::array<std::string_view, 5> kPersonalities = {"lazy", "playful", "curious", "gentle", "wild"};
// Ordered from lowest to highest, because next_rarity returns the element after the match; the
// words must be the ones offspring_rarity returns.
constexpr std::array<std::string_view, 6> kRarityLadder = {"common", "uncommon", "rare", "epic", "legendary", "mythic"};

bool chance(core::Random& rng, double p) { return rng.unit() < p; }
// Rolls over 0..hi-lo and shifts the result by lo, so a negative lo works with unsigned bounds:
// -15..15 becomes a roll of 0..30. hi must not be below lo, or the difference turns into a huge
// unsigned bound.
std::int32_t pick_between(core::Random& rng, std::int32_t lo, std::int32_t hi) {
  return lo + static_cast<std::int32_t>(rng.uniform(0, static_cast<std::uint64_t>(hi - lo)));
}
std::string pick_personality(core::Random& rng) { return std::string(kPersonalities[rng.uniform(0, 4)]); }
bool is_personality(std::string_view p) { return std::ranges::find(kPersonalities, p) != kPersonalities.end(); }

// The fallback gives a nameless parent a character too, so a crossbred kitten's name has a part
// for both sides.
std::string first_char_or_cat(std::string_view name) {
  return name.empty() ? std::string("猫") : std::string(core::utf8_prefix(name, 1));
}

}  // namespace

// One bad entry refuses the whole text instead of being skipped. An empty array is readable and
// gives an empty list, which differs from none.
std::optional<std::vector<LineageEntry>> read_lineage_json(std::string_view text) {
  auto v = core::parse_json(text);
  if (!v || !v->is_array()) return std::nullopt;
  std::vector<LineageEntry> out;
  for (const auto& e : v->items()) {
    if (!e.is_object()) return std::nullopt;
    LineageEntry entry;
    // Counters of how often a key was met: the post-increment below is true from the second time
    // on, which refuses a repeated key, and a zero after the loop means the key is missing.
    // Unknown keys are passed over.
    int seen_id = 0, seen_name = 0, seen_fraction = 0;
    for (const auto& [key, value] : e.members()) {
      if (key == "species_id") {
        if (!value.is_string() || seen_id++) return std::nullopt;
        entry.species_id = value.as_string();
      } else if (key == "species_name") {
        if (!value.is_string() || seen_name++) return std::nullopt;
        entry.species_name = value.as_string();
      } else if (key == "fraction") {
        if (!value.is_number() || seen_fraction++) return std::nullopt;
        entry.fraction = value.as_double();
      }
    }
    if (!seen_id || !seen_name || !seen_fraction) return std::nullopt;
    out.push_back(std::move(entry));
  }
  return out;
}

std::string lineage_to_json(const std::vector<LineageEntry>& entries) {
  core::JsonArray a;
  for (const auto& e : entries)
    a.push_back(core::Json::object(
        {{"species_id", core::Json(e.species_id)}, {"species_name", core::Json(e.species_name)},
         {"fraction", core::Json(e.fraction)}}));
  return core::Json(std::move(a)).dump();
}

BlendedLineage blend_offspring_lineage(std::string_view lineage_a, std::string_view lineage_b) {
  std::vector<LineageEntry> blend;  // in order of first appearance
  // An unreadable parent counts as an empty list, and the other parent's half is not scaled up to
  // fill the gap: shares 0.996 and 0.004 blended with nothing give 0.498 and 0.002.
  for (auto text : {lineage_a, lineage_b}) {
    for (const auto& e : read_lineage_json(text).value_or(std::vector<LineageEntry>{})) {
      auto it = std::ranges::find(blend, e.species_id, &LineageEntry::species_id);
      // A new species starts at 0.0 so the next line serves first and repeated sightings alike: x
      // at 0.5 in A and 1.0 in B becomes 0.25 + 0.5 = 0.75. The iterator must come from insert,
      // since growing the vector invalidates older ones.
      if (it == blend.end()) it = blend.insert(blend.end(), {e.species_id, e.species_name, 0.0});
      it->fraction += e.fraction * 0.5;
    }
  }
  std::vector<LineageEntry> kept;
  for (auto& e : blend) {
    // Rounding comes before the cut, and the cut is strict: a parent's share of 0.002 halves to
    // 0.001 and is dropped, while 0.004 halves to 0.002 and stays.
    e.fraction = static_cast<double>(ps::round_i64(e.fraction * 1000.0)) / 1000.0;
    if (e.fraction > 0.001) kept.push_back(std::move(e));
  }
  // Stability settles the dominant species on a tie: two purebred parents of different species
  // give 0.5 each, and A's species stays in front.
  std::ranges::stable_sort(kept, std::greater<>{}, &LineageEntry::fraction);
  return {kept.empty() ? std::string("orange_tabby") : kept.front().species_id, lineage_to_json(kept)};
}

// Tested from the top down, so the first threshold reached is the highest one. d needs no
// clamping: whatever lies below 18, negatives included, is common.
std::string_view offspring_rarity(std::int32_t d) {
  if (d >= 85) return "mythic";
  if (d >= 65) return "legendary";
  if (d >= 45) return "epic";
  if (d >= 30) return "rare";
  if (d >= 18) return "uncommon";
  return "common";
}

std::optional<std::string_view> next_rarity(std::string_view rarity) {
  auto it = std::ranges::find(kRarityLadder, rarity);
  // The test for an unknown word has to come first, because stepping past end() is not allowed.
  if (it == kRarityLadder.end() || it + 1 == kRarityLadder.end()) return std::nullopt;
  return *(it + 1);
}

// The draws share one generator, so adding, removing or reordering a roll changes which kitten a
// given seed yields.
BreedResult build_offspring(const ps::GameEnv& env, const ps::PurrnestCat& a, const ps::PurrnestCat& b) {
  core::Random& rng = env.rng();
  BreedResult r;
  r.parent_a_name = a.name;
  r.parent_b_name = b.name;
  const BlendedLineage blend = blend_offspring_lineage(a.lineage, b.lineage);
  // The integer mean of the parents' values is the centre of a roll of 15 either way: a mean of 50
  // gives 35 to 65, which spans rare to legendary.
  const std::int32_t m = (ps::rarity_value(a.rarity) + ps::rarity_value(b.rarity)) / 2;
  const std::int32_t d = m + pick_between(rng, -15, 15);
  const std::int32_t generation = std::max(a.generation, b.generation) + 1;

  ps::PurrnestCat& k = r.offspring;
  // The branch looks at the parents' species_id, but the name comes from the blended lineage's
  // dominant species; an id that find_species does not know falls back to a generic word.
  if (a.species_id == b.species_id) {
    const SpeciesInfo* s = find_species(blend.dominant_species);
    k.name = fmt::format("{}·{}世", s ? s->name : std::string_view("小猫"), generation);
  } else {
    k.name = first_char_or_cat(a.name) + first_char_or_cat(b.name) + "之子";
  }
  std::string personality;
  // An empty personality means not yet chosen: it stays empty when inheritance is not rolled, or
  // when the chosen parent's word is not in the list, and the random pick then fills it.
  if (chance(rng, 0.6)) {
    const auto& parent = rng.uniform(0, 1) == 0 ? a : b;
    if (is_personality(parent.personality)) personality = parent.personality;
  }
  if (personality.empty()) personality = pick_personality(rng);
  k.gender = chance(rng, 0.5) ? "male" : "female";
  k.id = core::uuid_v4(rng);
  k.species_id = blend.dominant_species;
  k.rarity = std::string(offspring_rarity(d));
  k.personality = personality;
  k.generation = generation;
  k.hunger = k.happiness = personality == "wild" ? 90 : 80;
  k.energy = 100;
  k.affection = 0;
  k.is_active = false;
  k.obtained_at = k.last_interaction = env.now_text();
  k.parent_a_id = a.id;
  k.parent_b_id = b.id;
  k.lineage = blend.lineage;

  // The two rarity mutations exclude each other, and the second is rolled only when the first
  // misses. A kitten that is already mythic has no next step, so its hit records no mutation.
  if (chance(rng, 0.005)) {
    k.rarity = "mythic";
    r.mutations.emplace_back("传说突变");
  } else if (chance(rng, 0.08)) {
    if (auto up = next_rarity(k.rarity)) {
      k.rarity = std::string(*up);
      r.mutations.emplace_back("稀有度突变");
    }
  }
  if (chance(rng, 0.15)) {
    std::int32_t* stats[3] = {&k.hunger, &k.happiness, &k.energy};
    // The second index is the first plus 1 or 2, modulo 3, so it cannot be the same stat: first 2
    // and offset 2 give 1. In that assignment the low value is drawn before the offset, because
    // C++17 evaluates the right side first.
    const auto first = rng.uniform(0, 2);
    *stats[first] = pick_between(rng, 90, 100);
    *stats[(first + rng.uniform(1, 2)) % 3] = pick_between(rng, 50, 60);
    r.mutations.emplace_back("属性突变");
  }
  if (chance(rng, 0.1)) {
    // Leaving out both parents' words removes at most two of the five, so at least three
    // candidates remain.
    std::vector<std::string_view> others;
    for (auto p : kPersonalities)
      if (p != a.personality && p != b.personality) others.push_back(p);
    if (!others.empty()) {
      k.personality = std::string(others[rng.uniform(0, others.size() - 1)]);
      r.mutations.emplace_back("性格突变");
    }
  }
  if (chance(rng, 0.05)) {
    auto entries = read_lineage_json(k.lineage).value_or(std::vector<LineageEntry>{});
    // With a single species there is nothing to revert to, so the hit passes without a record.
    // Entries are drawn evenly, whatever their fraction: at 0.75 and 0.25 each has one chance in
    // two.
    if (entries.size() >= 2) {
      const LineageEntry pure = entries[rng.uniform(0, entries.size() - 1)];
      k.lineage = lineage_to_json({{pure.species_id, pure.species_name, 1.0}});
      k.species_id = pure.species_id;
      k.name = fmt::format("{}·纯血", pure.species_name);
      r.mutations.emplace_back("纯种回归");
    }
  }
  // Comes last so that the twin copies the finished kitten, including mutated rarity, stats and
  // lineage; only id, name, gender and personality are its own.
  if (chance(rng, 0.03)) {
    ps::PurrnestCat twin = k;
    twin.id = core::uuid_v4(rng);
    twin.name = fmt::format("{}·双", k.name);
    twin.gender = chance(rng, 0.5) ? "male" : "female";
    twin.personality = pick_personality(rng);
    r.twin = std::move(twin);
    r.mutations.emplace_back("双生子");
  }
  return r;
}

core::Result<BreedResult> breed_cats(const BreedCatsInput& input) {
  if (input.cat_id_a == input.cat_id_b) return core::fail("不能自交");
  return with_game([&](ps::Conn& c) -> core::Result<BreedResult> {
    ZV_TRY(cats, ps::list_all_cats(c));
    const ps::PurrnestCat* a = find_cat(*cats, input.cat_id_a);
    if (!a) return core::fail("未找到猫咪A");
    const ps::PurrnestCat* b = find_cat(*cats, input.cat_id_b);
    if (!b) return core::fail("未找到猫咪B");
    if (a->is_dead || b->is_dead) return core::fail("猫咪已经去世了，无法生育");
    if (a->is_neutered) return core::fail(fmt::format("{} 已经绝育了，无法生育", a->name));
    if (b->is_neutered) return core::fail(fmt::format("{} 已经绝育了，无法生育", b->name));
    // Equal genders are tested before unknown ones, so two cats of unknown gender get this text
    // and only a known and an unknown one reach the next check.
    if (a->gender == b->gender) return core::fail("需要一公一母才能生育");
    if (a->gender == "unknown" || b->gender == "unknown") return core::fail("猫咪性别未知，无法生育");
    if (ps::cat_growth_stage(c.env, a->obtained_at) < 2 || ps::cat_growth_stage(c.env, b->obtained_at) < 2)
      return core::fail("猫咪还没长大，至少要到成猫阶段才能生育");
    ZV_TRY(profile, ps::ensure_purrnest_profile(c));
    // This check gives an early refusal with the current balance. Another process may spend in
    // between, so the spend inside the transaction has the final say.
    if (profile->points < kBreedCost)
      return core::fail(fmt::format("积分不足，繁殖需要 {} 积分，当前 {} 积分", kBreedCost, profile->points));
    ZV_TRY(stored, ps::load_cat_relationship(c, a->id, b->id));
    ps::CatRelationship rel = ps::relationship_or_default(*stored, *a, *b);
    if (rel.romance < kBreedRomance)
      return core::fail(fmt::format("两只猫的恋爱值不够 ({}/30)，需要多互动增进感情", rel.romance));
    if (rel.friendship < kBreedFriendship)
      return core::fail(fmt::format("两只猫还不够亲密 ({}/20)，需要先成为朋友", rel.friendship));
    if (rel.offspring_count >= kMaxOffspring) return core::fail("这对猫咪已经生了3只后代了，不能再生了");

    BreedResult r = build_offspring(c.env, *a, *b);
    // A birth adds one to the count, twin or not, and lowers romance by 10: from 40 it falls to
    // 30, which still meets the minimum for another.
    rel.offspring_count += 1;
    rel.romance = std::clamp(rel.romance - 10, 0, 100);
    {
      // An immediate transaction takes SQLite's write lock at the start, so no other connection
      // can change the balance between the inserts and the spend.
      auto tx = c.db.transaction_immediate();
      if (!tx) return ps::db_fail("开始事务", tx.error());
      ZV_CHECK(ps::insert_cat_on(c, r.offspring));  // the guard rolls back
      if (r.twin) ZV_CHECK(ps::insert_cat_on(c, *r.twin));
      ZV_CHECK(ps::spend_points_on(c, kBreedCost, "breed_cost"));
      ZV_CHECK(ps::save_cat_relationship(c, rel));
      if (auto st = tx->commit(); !st) return ps::db_fail("提交事务", st.error());
    }
    const auto& k = r.offspring;
    if (!r.mutations.empty())
      (void)ps::append_diary_entry(c, k.id, k.name, "mutation",
                                   fmt::format("{} 发生了基因突变: {}！", k.name, core::join(r.mutations, "、")));
    const std::string birth = fmt::format("{} 和 {} 生下了 {}！第{}代小猫诞生了！(花费{}积分)", a->name, b->name,
                                          k.name, k.generation, kBreedCost);
    (void)ps::append_diary_entry(c, k.id, k.name, "birth", birth);
    (void)ps::insert_social_log(c, a->id, b->id, "breed", birth, std::nullopt);
    return r;
  });
}

}  // namespace purrnest
