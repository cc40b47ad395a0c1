/*
 * Lets two cats meet and reports how cats stand to each other. A meeting turns compatibility and
 * grudge into a conflict chance, draws an event, and applies its effects to both cats and to their
 * shared relationship row. The small functions in the middle hold the rules without touching the
 * database, and play_together puts them in order and stores the results. A pair has one row whose
 * a and b may be the reverse of the caller's, so code reading a direction must first check which
 * cat is the row's a. The queries work out an attraction that is still negative in the row, but do
 * not store it.
 */
#include "purrnest/social.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "purrnest/care_common.hpp"
#include "purrnest/illness.hpp"
#include "purrnest_store/diary.hpp"
#include "purrnest_store/farm.hpp"
#include "purrnest_store/ledger.hpp"
#include "purrnest_store/tasks.hpp"

namespace purrnest {

namespace ps = purrnest_store;

ZV_RECORD(PlayTogetherResult,
          req("cat_a", &Self::cat_a),
          req("cat_b", &Self::cat_b),
          req("event_type", &Self::event_type),
          req("event_desc", &Self::event_desc),
          req("compatibility", &Self::compatibility),
          req("friendship", &Self::friendship),
          req("grudge", &Self::grudge),
          req("relationship_label", &Self::relationship_label),
          req("stat_changes_a", &Self::stat_changes_a),
          req("stat_changes_b", &Self::stat_changes_b))

ZV_RECORD(RelationshipDetail,
          req("cat_id_a", &Self::cat_id_a),
          req("cat_id_b", &Self::cat_id_b),
          req("compatibility", &Self::compatibility),
          req("friendship", &Self::friendship),
          req("grudge", &Self::grudge),
          req("total_interactions", &Self::total_interactions),
          req("relationship_label", &Self::relationship_label),
          req("last_interaction", &Self::last_interaction),
          req("romance", &Self::romance),
          req("attraction_a_to_b", &Self::attraction_a_to_b),
          req("attraction_b_to_a", &Self::attraction_b_to_a),
          req("offspring_count", &Self::offspring_count))

ZV_RECORD(CatRelationshipSummary,
          req("other_cat_id", &Self::other_cat_id),
          req("other_cat_name", &Self::other_cat_name),
          req("other_gender", &Self::other_gender),
          req("compatibility", &Self::compatibility),
          req("friendship", &Self::friendship),
          req("grudge", &Self::grudge),
          req("total_interactions", &Self::total_interactions),
          req("relationship_label", &Self::relationship_label),
          req("romance", &Self::romance),
          req("attraction_from_me", &Self::attraction_from_me),
          req("attraction_to_me", &Self::attraction_to_me))

ZV_RECORD(AttractionEntry,
          req("cat_id", &Self::cat_id),
          req("cat_name", &Self::cat_name),
          req("gender", &Self::gender),
          req("rarity", &Self::rarity),
          req("attraction_from_me", &Self::attraction_from_me),
          req("attraction_to_me", &Self::attraction_to_me),
          req("relationship_label", &Self::relationship_label),
          req("romance", &Self::romance),
          req("friendship", &Self::friendship))

namespace {

// The floor is 0 for each value and only the ceiling varies: happiness 5 with a change of -20
// becomes 0.
std::int32_t clamp_to(std::int32_t v, std::int32_t hi) { return std::clamp(v, 0, hi); }

// Here a and b are the caller's cats, not the stored row's, and a_bullies refers to the same
// order. The switch has no default, so a compiler can warn when a new event lacks a sentence.
std::string event_sentence(const EventPick& pick, const ps::PurrnestCat& a, const ps::PurrnestCat& b) {
  switch (pick.event) {
    case SocialEvent::Quarrel: return fmt::format("{} 和 {} 吵了一架，互相不理对方", a.name, b.name);
    case SocialEvent::Fight: return fmt::format("{} 和 {} 打了起来! 两只猫都有点受伤", a.name, b.name);
    case SocialEvent::Bully: {
      const auto& bully = pick.a_bullies ? a : b;
      const auto& victim = pick.a_bullies ? b : a;
      return fmt::format("{} 欺负了 {}! {} 很伤心", bully.name, victim.name, victim.name);
    }
    case SocialEvent::PlayChase: return fmt::format("{} 和 {} 开心地追逐嬉戏", a.name, b.name);
    case SocialEvent::PlayGroom: return fmt::format("{} 和 {} 互相舔毛，温馨的时光", a.name, b.name);
    case SocialEvent::PlayNap: return fmt::format("{} 和 {} 依偎在一起小睡", a.name, b.name);
    case SocialEvent::PlayExplore: return fmt::format("{} 和 {} 一起探索了新角落，发现了有趣的东西", a.name, b.name);
  }
  return {};
}

// A stored attraction of from → to in the row's orientation (below 0: not filled yet).
std::int32_t stored_attraction(const ps::CatRelationship& r, std::string_view from) {
  // from must be one of the row's two cats; any other id would be taken for its b side.
  return r.cat_id_a == from ? r.attraction_a_to_b : r.attraction_b_to_a;
}

}  // namespace

// play_together stores these words in the social log and, after "social_", as the diary entry's
// kind. Changing one would leave older entries under the old word.
std::string_view social_event_word(SocialEvent e) {
  switch (e) {
    case SocialEvent::Quarrel: return "quarrel";
    case SocialEvent::Fight: return "fight";
    case SocialEvent::Bully: return "bully";
    case SocialEvent::PlayChase: return "play_chase";
    case SocialEvent::PlayGroom: return "play_groom";
    case SocialEvent::PlayNap: return "play_nap";
    case SocialEvent::PlayExplore: return "play_explore";
  }
  return {};
}

// A percentage: a base that falls as compatibility rises, plus three tenths of the grudge, at most
// 80. Compatibility -5 with grudge 30 gives 40 + 9 = 49. Compatibility -20 with grudge 100 gives
// 60 + 30 = 90, cut to 80, so even the worst pair has a 20 per cent chance of a peaceful meeting.
// The bounds are strict: exactly -10 belongs to the 40 tier.
std::int32_t conflict_chance(std::int32_t compatibility, std::int32_t grudge) {
  const std::int32_t base = compatibility < -10 ? 60 : compatibility < 0 ? 40 : compatibility < 20 ? 20
                            : compatibility < 50 ? 10 : 5;
  return std::min(base + ps::round_i32(grudge * 0.3), 80);
}

// With a chance of 49, rolls 0 to 48 lead to conflict and 49 to 99 to peace. The kinds within a
// group are equally likely, so each conflict gets about 16.3 per cent and each peaceful event
// 12.75. The number and order of draws matter for a seeded generator: an extra draw would shift
// all later results.
EventPick choose_social_event(const ps::CatRelationship& rel, core::Random& rng) {
  const auto roll = static_cast<std::int32_t>(rng.uniform(0, 99));
  EventPick pick;
  if (roll < conflict_chance(rel.compatibility, rel.grudge)) {
    static constexpr SocialEvent conflicts[] = {SocialEvent::Quarrel, SocialEvent::Fight, SocialEvent::Bully};
    pick.event = conflicts[rng.uniform(0, 2)];
    // Drawn for bullying alone, so the other events use two draws instead of three. For them
    // a_bullies means nothing, and neither the sentence nor the effect reads it.
    if (pick.event == SocialEvent::Bully) pick.a_bullies = rng.uniform(0, 1) == 0;
  } else {
    static constexpr SocialEvent peaceful[] = {SocialEvent::PlayChase, SocialEvent::PlayGroom, SocialEvent::PlayNap,
                                               SocialEvent::PlayExplore};
    pick.event = peaceful[rng.uniform(0, 3)];
  }
  return pick;
}

EventEffect social_event_effect(const EventPick& pick, std::int32_t compatibility) {
  // A tenth of the compatibility goes into the first figure of the peaceful events: at 40,
  // grooming gives 15 + 4 = 19; at -30, chasing gives 10 - 3 = 7. Conflicts ignore it.
  const std::int32_t bonus = ps::round_i32(compatibility * 0.1);
  auto both = [](ps::StatChanges s, std::int32_t f, std::int32_t g) { return EventEffect{s, s, f, g}; };
  switch (pick.event) {
    case SocialEvent::Quarrel: return both({-8, -5, 0}, -3, 5);
    case SocialEvent::Fight: return both({-15, -10, 0}, -5, 10);
    case SocialEvent::Bully: {
      const ps::StatChanges bully{3, -5, 0}, victim{-20, -8, -2};
      // The only event whose effects differ between the cats. The sets are swapped here so that
      // the first always belongs to the caller's a, as play_together expects.
      return pick.a_bullies ? EventEffect{bully, victim, -8, 15} : EventEffect{victim, bully, -8, 15};
    }
    case SocialEvent::PlayChase: return both({10 + bonus, -8, 2}, 3, -2);
    case SocialEvent::PlayGroom: return both({15 + bonus, -3, 4}, 5, -3);
    case SocialEvent::PlayNap: return both({12 + bonus, 15, 3}, 4, -5);
    case SocialEvent::PlayExplore: return both({8 + bonus, -6, 3}, 3, -2);
  }
  return {};
}

// Fights and bullying cost romance for any pair, while gains need a pair that can court. The
// result is a raw change; the caller keeps the total within 0 to 100.
std::int32_t romance_change(SocialEvent e, bool can_court) {
  switch (e) {
    case SocialEvent::Fight:
    case SocialEvent::Bully: return -3;
    case SocialEvent::Quarrel: return 0;
    case SocialEvent::PlayGroom: return can_court ? 5 : 0;
    case SocialEvent::PlayNap: return can_court ? 4 : 0;
    case SocialEvent::PlayChase: return can_court ? 2 : 0;
    case SocialEvent::PlayExplore: return can_court ? 1 : 0;
  }
  return 0;
}

// Symmetric, so argument order does not matter. One neutered cat or one unknown gender is enough
// to rule the pair out.
bool pair_can_court(const ps::PurrnestCat& a, const ps::PurrnestCat& b) {
  return a.gender != b.gender && a.gender != "unknown" && b.gender != "unknown" && !a.is_neutered && !b.is_neutered;
}

// Counts a mark when it is reached and not when the step starts on it: 38 to 41 yields 40, 40 to
// 43 yields nothing. A falling or unchanged friendship yields an empty list.
std::vector<std::int32_t> crossed_friendship_milestones(std::int32_t old_friendship, std::int32_t new_friendship) {
  std::vector<std::int32_t> out;
  for (std::int32_t m : {20, 40, 60, 80})
    if (old_friendship < m && m <= new_friendship) out.push_back(m);
  return out;
}

// Checks the pair, completes the relationship in memory, draws an event, then writes stats,
// rewards, logs and the relationship. The relationship is saved once, after all of its fields have
// changed.
core::Result<PlayTogetherResult> play_together(const PlayTogetherInput& input) {
  if (input.cat_id_a == input.cat_id_b) return core::fail("不能和自己玩");
  return with_game([&](ps::Conn& c) -> core::Result<PlayTogetherResult> {
    ZV_TRY(cats, ps::list_all_cats(c));
    // a and b point into *cats and are used to the end of the call, so that vector must not be
    // changed or moved from. They keep the values from before the meeting.
    const ps::PurrnestCat* a = find_cat(*cats, input.cat_id_a);
    if (!a) return core::fail("未找到猫咪A");
    const ps::PurrnestCat* b = find_cat(*cats, input.cat_id_b);
    if (!b) return core::fail("未找到猫咪B");
    if (a->is_dead || b->is_dead) return core::fail("猫咪已经去世了，无法互动");
    // Both cats need at least 10 energy; exactly 10 is enough.
    if (a->energy < 10 || b->energy < 10) return core::fail("有猫咪太累了，让它们休息一下吧");

    const std::int32_t compat = ps::base_compatibility(*a, *b);
    ZV_TRY(stored, ps::load_cat_relationship(c, a->id, b->id));
    ps::CatRelationship rel = ps::relationship_or_default_for_pair(*stored, a->id, b->id, compat);
    // A zero in a pair that has never met is taken as not yet computed. Once they have met, the
    // stored value stands, even if it is 0.
    if (rel.total_interactions == 0 && rel.compatibility == 0) rel.compatibility = compat;
    // One negative direction makes both be computed, always in the row's orientation. If the
    // caller passes x and y but the row holds y and x, first is y, so attraction_a_to_b is what y
    // feels for x.
    if (rel.attraction_a_to_b < 0) {
      const ps::PurrnestCat& first = rel.cat_id_a == a->id ? *a : *b;
      const ps::PurrnestCat& second = rel.cat_id_a == a->id ? *b : *a;
      rel.attraction_a_to_b = ps::compute_attraction(first, second);
      rel.attraction_b_to_a = ps::compute_attraction(second, first);
    }

    // Must follow the filling above, because the conflict chance and the peaceful bonus both read
    // rel.compatibility.
    const EventPick pick = choose_social_event(rel, c.env.rng());
    const EventEffect fx = social_event_effect(pick, rel.compatibility);
    const std::string word(social_event_word(pick.event));
    const std::string sentence = event_sentence(pick, *a, *b);
    // Writes absolute values built from the cats as loaded above: hunger passes through unchanged,
    // happiness and energy stop at 100, affection at 1000.
    auto apply = [&](const ps::PurrnestCat& cat, const ps::StatChanges& d) {
      return ps::update_cat_stats(c, cat.id, cat.hunger, clamp_to(cat.happiness + d.happiness, 100),
                                  clamp_to(cat.energy + d.energy, 100), clamp_to(cat.affection + d.affection, 1000));
    };
    ZV_TRY(new_a, apply(*a, fx.a));
    ZV_TRY(new_b, apply(*b, fx.b));

    // Kept before the update because the milestone test needs both ends of the step.
    const std::int32_t old_friendship = rel.friendship;
    rel.friendship = clamp_to(rel.friendship + fx.friendship, 100);
    rel.grudge = clamp_to(rel.grudge + fx.grudge, 100);
    rel.total_interactions += 1;
    rel.last_interaction = c.env.now_text();
    // Pays a quarter of the mark: 5, 10, 15 or 20 points. The largest gain is 5 and the marks lie
    // 20 apart, so one meeting passes at most one. The results of the reward and its diary entry
    // are dropped on purpose, so a failure there does not end the meeting.
    for (std::int32_t m : crossed_friendship_milestones(old_friendship, rel.friendship)) {
      (void)ps::add_points(c, m / 4, fmt::format("friendship_milestone_{}", m));
      (void)ps::append_diary_entry(c, a->id, a->name, "friendship_milestone",
                                   fmt::format("{} 和 {} 的友谊达到了新高度! (+{}积分)", a->name, b->name, m / 4));
    }
    // The social log is required and its failure ends the call, whereas the diary entry after it
    // is optional and is written for cat a alone.
    ZV_CHECK(ps::insert_social_log(c, a->id, b->id, word, sentence, ps::stat_changes_text(fx.a, fx.b)));
    (void)ps::append_diary_entry(c, a->id, a->name, fmt::format("social_{}", word), sentence);
    ps::advance_weekly_challenge(c, "play_together", 1);
    // Has to come before the save below, or this meeting's romance would be missing from the row.
    rel.romance = clamp_to(rel.romance + romance_change(pick.event, pair_can_court(*a, *b)), 100);
    ZV_CHECK(ps::save_cat_relationship(c, rel));
    // Gets the cats as returned by the stat updates, not the older a and b. Both are loaded again
    // afterwards, so the answer shows what is stored once this step is done.
    spread_illness(c, *new_a, *new_b);
    ZV_TRY(last_a, ps::load_cat(c, a->id));
    ZV_TRY(last_b, ps::load_cat(c, b->id));
    // fx holds the event's nominal changes, not the clamped ones: a cat at happiness 95 with +15
    // is stored at 100, yet the answer says 15. The label uses the updated friendship, grudge and
    // romance.
    return PlayTogetherResult{*last_a,
                              *last_b,
                              word,
                              sentence,
                              rel.compatibility,
                              rel.friendship,
                              rel.grudge,
                              std::string(ps::relationship_label(rel.compatibility, rel.friendship, rel.grudge,
                                                                 rel.romance)),
                              fx.a,
                              fx.b};
  });
}

// Answers in the caller's order of a and b and stores nothing, so a pair that has never met still
// has no row afterwards.
core::Result<RelationshipDetail> get_relationship(const GetRelationshipInput& input) {
  return with_game([&](ps::Conn& c) -> core::Result<RelationshipDetail> {
    ZV_TRY(cats, ps::list_all_cats(c));
    const ps::PurrnestCat* a = find_cat(*cats, input.cat_id_a);
    if (!a) return core::fail("未找到猫咪A");
    const ps::PurrnestCat* b = find_cat(*cats, input.cat_id_b);
    if (!b) return core::fail("未找到猫咪B");
    const std::int32_t compat = ps::base_compatibility(*a, *b);
    const std::int32_t f = ps::compute_attraction(*a, *b), t = ps::compute_attraction(*b, *a);
    ZV_TRY(stored, ps::load_cat_relationship(c, a->id, b->id));
    RelationshipDetail d;
    d.cat_id_a = input.cat_id_a;
    d.cat_id_b = input.cat_id_b;
    // stored is a result around an optional: an empty optional means the pair has no row, which is
    // not an error. The label then rests on computed compatibility with friendship, grudge and
    // romance at 0.
    if (!*stored) {
      d.compatibility = compat;
      d.relationship_label = std::string(ps::relationship_label(compat, 0, 0, 0));
      d.attraction_a_to_b = f;
      d.attraction_b_to_a = t;
      return d;
    }
    const ps::CatRelationship& r = **stored;
    d.compatibility = r.compatibility;
    d.friendship = r.friendship;
    d.grudge = r.grudge;
    d.total_interactions = r.total_interactions;
    d.relationship_label = std::string(ps::relationship_label(r.compatibility, r.friendship, r.grudge, r.romance));
    d.last_interaction = r.last_interaction;
    d.romance = r.romance;
    d.offspring_count = r.offspring_count;
    const std::int32_t ab = stored_attraction(r, input.cat_id_a);
    // The mirror of stored_attraction: for a row stored as y and x and a question about x and y,
    // ab reads the row's b_to_a and ba its a_to_b.
    const std::int32_t ba = r.cat_id_a == input.cat_id_a ? r.attraction_b_to_a : r.attraction_a_to_b;
    // Each direction falls back by itself to the value computed from the current cats. A stored 0
    // is a real value and is kept.
    d.attraction_a_to_b = ab < 0 ? f : ab;
    d.attraction_b_to_a = ba < 0 ? t : ba;
    return d;
  });
}

// Lists stored rows only, so cats never met do not appear. Each row is turned to the asking cat's
// point of view. An id without a cat is no error here, and me is then null.
core::Result<std::vector<CatRelationshipSummary>> get_cat_relationships(const GetCatRelationshipsInput& input) {
  return with_game([&](ps::Conn& c) -> core::Result<std::vector<CatRelationshipSummary>> {
    ZV_TRY(cats, ps::list_all_cats(c));
    ZV_TRY(rows, ps::list_cat_relationships(c, input.cat_id));
    const ps::PurrnestCat* me = find_cat(*cats, input.cat_id);
    std::vector<CatRelationshipSummary> out;
    for (const auto& r : *rows) {
      const bool mine_a = r.cat_id_a == input.cat_id;
      const std::string& other_id = mine_a ? r.cat_id_b : r.cat_id_a;
      const ps::PurrnestCat* other = find_cat(*cats, other_id);
      std::int32_t from_me = mine_a ? r.attraction_a_to_b : r.attraction_b_to_a;
      std::int32_t to_me = mine_a ? r.attraction_b_to_a : r.attraction_a_to_b;
      // Computing needs both cats. If either is gone, an unfilled direction becomes 0, so a
      // negative marker never reaches the caller.
      if (from_me < 0) from_me = me && other ? ps::compute_attraction(*me, *other) : 0;
      if (to_me < 0) to_me = me && other ? ps::compute_attraction(*other, *me) : 0;
      // A row can outlive the other cat; it is then still listed, under a fixed text for a
      // decomposed cat and gender "unknown".
      out.push_back({other_id, other ? other->name : "已分解", other ? other->gender : "unknown", r.compatibility,
                     r.friendship, r.grudge, r.total_interactions,
                     std::string(ps::relationship_label(r.compatibility, r.friendship, r.grudge, r.romance)),
                     r.romance, from_me, to_me});
    }
    return out;
  });
}

core::Result<std::vector<ps::CatSocialLogEntry>> get_social_logs(const GetSocialLogsInput& input) {
  // Only an absent limit takes the default; an explicit 0 passes the check and goes on as the row
  // limit.
  const std::int32_t limit = input.limit.value_or(kDefaultSocialLogLimit);
  // SQLite takes a negative LIMIT as no limit at all; a listing of fewer than 0 rows is refused.
  if (limit < 0) return core::fail(fmt::format("数量上限不能为负数: {}", limit));
  return with_game([&](ps::Conn& c) { return ps::list_social_logs(c, input.cat_id, limit); });
}

// Starts from the cats, not from the rows, so cats never met are listed too. Unlike
// get_relationship, it computes both attractions afresh and does not read the stored ones.
core::Result<std::vector<AttractionEntry>> get_all_attractions(const GetCatRelationshipsInput& input) {
  return with_game([&](ps::Conn& c) -> core::Result<std::vector<AttractionEntry>> {
    ZV_TRY(cats, ps::list_all_cats(c));
    const ps::PurrnestCat* me = find_cat(*cats, input.cat_id);
    if (!me) return core::fail("未找到猫咪");
    ZV_TRY(rows, ps::list_cat_relationships(c, input.cat_id));
    std::vector<AttractionEntry> out;
    for (const auto& other : *cats) {
      if (other.id == me->id) continue;
      AttractionEntry e;
      e.cat_id = other.id;
      e.cat_name = other.name;
      e.gender = other.gender;
      e.rarity = other.rarity;
      e.attraction_from_me = ps::compute_attraction(*me, other);
      e.attraction_to_me = ps::compute_attraction(other, *me);
      // Matches the cat on whichever side of the row is not me. Without a row, label, romance and
      // friendship keep AttractionEntry's defaults.
      auto row = std::ranges::find_if(*rows, [&](const ps::CatRelationship& r) {
        return (r.cat_id_a == me->id ? r.cat_id_b : r.cat_id_a) == other.id;
      });
      if (row != rows->end()) {
        e.relationship_label = std::string(ps::relationship_label(row->compatibility, row->friendship, row->grudge,
                                                                  row->romance));
        e.romance = row->romance;
        e.friendship = row->friendship;
      }
      out.push_back(std::move(e));
    }
    // Strongest attraction first, and the stable sort keeps ties in list_all_cats order: 70, 85,
    // 70 becomes 85, then the two 70s as they came.
    std::ranges::stable_sort(out, std::greater<>{}, &AttractionEntry::attraction_from_me);
    return out;
  });
}

}  // namespace purrnest
