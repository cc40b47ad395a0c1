/*
 * Runs the commands that look after cats: the first cat, the desktop, names, items and play.
 * feed_cat and use_item take a snapshot of the living cat, let use_item_on_cat route by item type
 * to vaccinate, neuter or stat_effect, and compare before and after for the diary and the weekly
 * challenges. Those three effects find the cat first, then take one unit from the inventory, then
 * write. item_effect and play_effect only compute new stats from a cat; write_stats stores them.
 */
#include "purrnest/care.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "core/strings.hpp"
#include "purrnest/care_common.hpp"
#include "purrnest/illness.hpp"
#include "purrnest/items.hpp"
#include "purrnest/species.hpp"
#include "purrnest_store/care.hpp"
#include "purrnest_store/diary.hpp"
#include "purrnest_store/farm.hpp"
#include "purrnest_store/ledger.hpp"
#include "purrnest_store/tasks.hpp"

namespace purrnest {

namespace ps = purrnest_store;

ZV_RECORD(PlayWithCatResult, req("cat", &Self::cat), req("bonus_points", &Self::bonus_points))

namespace {

core::Result<ps::PurrnestCat> write_stats(ps::Conn& c, std::string_view id, const CareStats& s) {
  return ps::update_cat_stats(c, id, s.hunger, s.happiness, s.energy, s.affection);
}

std::string no_unit_left(const ItemInfo& item) { return fmt::format("没有 {} 了", item.name); }

// Food, medicine, toys and the revival items through the item commands.
core::Result<ps::PurrnestCat> stat_effect(ps::Conn& c, std::string_view cat_id, const ItemInfo& item) {
  ZV_TRY(cats, ps::list_all_cats(c));
  // Points into the list that cats holds, so its fields stay as they were before the item; the new
  // stats are worked out from this snapshot.
  const ps::PurrnestCat* cat = find_cat(*cats, cat_id);
  if (!cat) return core::fail("未找到猫咪");
  // Revival items only serve the revival of a dead cat; on a living one they would be wasted.
  if (item.item_type == "revival") return core::fail(cat->is_dead ? "猫咪已经去世了" : "这只猫咪还活着，不需要复活");
  // Two kinds of failure: the call itself can fail, or it can report that no unit was left. Taking
  // the unit before any effect means an empty stock leaves the cat unchanged.
  ZV_TRY(taken, ps::consume_inventory_item(c, item.item_id));
  if (!*taken) return core::fail(no_unit_left(item));
  auto illnesses = ps::parse_illness_list(cat->illness);
  // Stops at the first illness this item cures, so one use cures at most one.
  auto cured = std::ranges::find_if(illnesses, [&](const std::string& id) {
    const IllnessInfo* i = find_illness(id);
    return i && i->cure_item == item.item_id;
  });
  std::optional<std::string> cured_id;
  if (cured != illnesses.end()) {
    // The id is copied out because erasing the entry invalidates cured. Erasing before item_effect
    // matters too: with two illnesses and one cured, the gain is weakened for one (0.8) and not
    // for two (0.6).
    cured_id = *cured;
    ZV_CHECK(ps::remove_cat_illness(c, cat->id, *cured_id));
    illnesses.erase(cured);
  }
  const CareStats s = item_effect(*cat, item.item_id, illnesses.size(), cured_id.has_value());
  if (cured_id) {
    const IllnessInfo* info = find_illness(*cured_id);
    (void)ps::append_diary_entry(c, cat->id, cat->name, "illness_cured",
                                 fmt::format("{} 的{}治好了！", cat->name, info ? info->name : "疾病"));
  }
  return write_stats(c, cat->id, s);
}

core::Result<ps::PurrnestCat> vaccinate(ps::Conn& c, std::string_view cat_id, const ItemInfo& item) {
  ZV_TRY(cat, ps::load_cat(c, cat_id));
  ZV_TRY(taken, ps::consume_inventory_item(c, item.item_id));
  if (!*taken) return core::fail(no_unit_left(item));
  // Vaccinations are kept in the same list as the illness times, under a prefixed key. The old
  // entry for this vaccine is removed first, so a repeated shot renews the time instead of adding
  // a second entry.
  const std::string key = fmt::format("vaccine_{}", item.item_id);
  auto times = ps::parse_illness_times(cat->illness_since);
  std::erase_if(times, [&](const ps::IllnessTime& p) { return p.first == key; });
  times.emplace_back(key, c.env.now_text());
  if (auto st = ps::run(c.db, "UPDATE purrnest_cats SET illness_since = ?1 WHERE id = ?2",
                        ps::illness_times_to_json(times), cat->id);
      !st) {
    return ps::db_fail("更新illness_since", st.error());
  }
  CareStats s = stats_of(*cat);
  // Only vaccines of this effect type also raise the three stats, each capped at 100: 85 plus 20
  // gives 100. Affection is added for every vaccine, half as much again for a gentle cat.
  if (item.effect_type == "all") {
    s.hunger = std::min(s.hunger + item.effect_value, 100);
    s.happiness = std::min(s.happiness + item.effect_value, 100);
    s.energy = std::min(s.energy + item.effect_value, 100);
  }
  s.affection += ps::round_i32(3 * (cat->personality == "gentle" ? 1.5 : 1.0));
  (void)ps::append_diary_entry(c, cat->id, cat->name, "vaccine",
                               fmt::format("{} 接种了{}！获得了临时免疫保护", cat->name, item.name));
  return write_stats(c, cat->id, s);
}

core::Result<ps::PurrnestCat> neuter(ps::Conn& c, std::string_view cat_id, const ItemInfo& item) {
  ZV_TRY(cat, ps::load_cat(c, cat_id));
  // The refusals stand before the item is taken, so a cat that cannot be operated on costs no
  // unit.
  if (cat->is_dead) return core::fail("猫咪已经去世了");
  if (cat->is_neutered) return core::fail("这只猫咪已经绝育过了");
  if (ps::cat_growth_stage(c.env, cat->obtained_at) < 2)
    return core::fail("猫咪还没长大，至少要到成猫阶段才能进行绝育手术");
  ZV_TRY(taken, ps::consume_inventory_item(c, item.item_id));
  if (!*taken) return core::fail(no_unit_left(item));
  if (auto st = ps::run(c.db, "UPDATE purrnest_cats SET is_neutered = 1 WHERE id = ?1", cat->id); !st)
    return ps::db_fail("绝育操作", st.error());
  // cat still holds the row from before the update, so the row is read again to return it with the
  // new flag.
  auto back = ps::read_cat_row(c, cat->id);
  if (!back) return ps::db_fail("读取猫咪", back.error());
  (void)ps::append_diary_entry(c, cat->id, cat->name, "neuter",
                               fmt::format("{} 完成了绝育手术！挂机收入+20%，患病概率-30%", cat->name));
  return *back;
}

// The living cat the item commands act on, as it was before (none when the id is unknown: the
// shared effect then gives its own refusal).
core::Result<std::optional<ps::PurrnestCat>> living_cat_before(ps::Conn& c, std::string_view cat_id) {
  ZV_TRY(cats, ps::list_all_cats(c));
  const ps::PurrnestCat* cat = find_cat(*cats, cat_id);
  if (!cat) return std::optional<ps::PurrnestCat>{};
  // In the item commands this refuses a dead cat for whatever item is used, before a unit is
  // taken.
  if (cat->is_dead) return core::fail("猫咪已经去世了");
  return std::optional<ps::PurrnestCat>(*cat);
}

// An onset after feeding or play; the cat re-read when one started.
core::Result<ps::PurrnestCat> maybe_fall_ill(ps::Conn& c, ps::PurrnestCat cat, std::string_view action) {
  // The roll uses the cat as it is after the action. Without an onset that same cat is returned
  // and no further read is needed.
  auto onset = random_illness_for_onset(c.env, cat, action);
  if (!onset) return cat;
  ps::start_illness(c, cat, *onset, illness_text(*onset));
  return ps::load_cat(c, cat.id);
}

}  // namespace

// ---- cats ----------------------------------------------------------------------------------------

core::Result<ps::PurrnestCat> init_first_cat() {
  return with_game([](ps::Conn& c) -> core::Result<ps::PurrnestCat> {
    ZV_TRY(any, ps::count_cats(c));
    if (*any) return core::fail("已经拥有猫咪了");
    // One draw over the joined list gives each species the same chance, so the split between
    // common and uncommon follows how many species each has. The list must not be empty, or size()
    // - 1 wraps around.
    std::vector<SpeciesInfo> pool;
    for (const auto& s : species_of_rarity(Rarity::Common)) pool.push_back(s);
    for (const auto& s : species_of_rarity(Rarity::Uncommon)) pool.push_back(s);
    const auto& species = pool[c.env.rng().uniform(0, pool.size() - 1)];
    ps::PurrnestCat cat = ps::roll_species_and_gender(c.env, species_pick(species));
    // Set directly, without activate_cat and its limit, because the check above made sure there
    // are no other cats.
    cat.is_active = true;
    if (auto st = ps::insert_cat(c, cat); !st) return ps::db_fail("插入猫咪", st.error());
    (void)ps::append_diary_entry(c, cat.id, cat.name, "first_cat",
                                 fmt::format("获得了第一只猫咪: {} ({})", cat.name, cat.rarity));
    return cat;
  });
}

core::Status activate_cat(ps::Conn& c, std::string_view cat_id) {
  auto count = ps::query_int(c.db, "SELECT COUNT(*) FROM purrnest_cats WHERE is_active = 1");
  if (!count) return ps::db_fail("查询活跃猫咪数量", count.error());
  const std::uint32_t limit = c.env.game_config().max_active_cats;
  // At the limit, a cat that is already active may still pass, since setting it again adds none:
  // with a limit of 3 and three cats out, one of those three succeeds and a fourth is refused.
  if (*count >= static_cast<std::int64_t>(limit)) {
    auto active = ps::query_int(c.db, "SELECT is_active FROM purrnest_cats WHERE id = ?1", cat_id);
    if (!active || *active == 0) return core::fail(fmt::format("最多同时放出 {} 只猫咪", limit));
  }
  if (auto st = ps::run(c.db, "UPDATE purrnest_cats SET is_active = 1 WHERE id = ?1", cat_id); !st)
    return ps::db_fail("设置活跃猫咪", st.error());
  return core::ok();
}

core::Status set_active_cat(const SetActiveCatInput& input) {
  return with_game([&](ps::Conn& c) -> core::Status {
    ZV_TRY(cat, ps::load_cat(c, input.cat_id));
    if (cat->is_dead) return core::fail("猫咪已经去世了，无法放到桌面");
    ZV_CHECK(activate_cat(c, cat->id));
    // Read after the activation so that the new cat counts. Progress starts at three cats and
    // reports the number out, so a third cat reports 3 and a second reports nothing.
    ZV_TRY(active, ps::list_active_cats(c));
    const auto n = static_cast<std::int32_t>(active->size());
    if (n > 2) ps::advance_weekly_challenge(c, "desktop", n);
    return core::ok();
  });
}

core::Status deactivate_cat(const SetActiveCatInput& input) {
  return with_game([&](ps::Conn& c) -> core::Status {
    // The cat is not loaded first: an UPDATE whose id matches no row changes nothing, and SQL does
    // not treat that as an error.
    if (auto st = ps::run(c.db, "UPDATE purrnest_cats SET is_active = 0 WHERE id = ?1", input.cat_id); !st)
      return ps::db_fail("取消活跃猫咪", st.error());
    return core::ok();
  });
}

core::Status rename_cat(const RenameCatInput& input) {
  // Trimming comes first, so a name of blanks counts as empty, outer blanks do not use up the
  // length limit, and the trimmed text is what gets stored.
  const std::string_view name = core::trim(input.name);
  if (name.empty()) return core::fail("名字不能为空");
  // A prefix shorter than the name means there were more characters than allowed. This counts
  // characters and not bytes: twenty Chinese characters take 60 bytes in UTF-8 and still pass.
  if (core::utf8_prefix(name, kMaxCatNameChars).size() < name.size()) return core::fail("名字太长了（最多20个字符）");
  return with_game([&](ps::Conn& c) -> core::Status {
    if (auto st = ps::run(c.db, "UPDATE purrnest_cats SET name = ?1 WHERE id = ?2", name, input.cat_id); !st)
      return ps::db_fail("重命名", st.error());
    return core::ok();
  });
}

// ---- stat rules -----------------------------------------------------------------------------------

CareStats stats_of(const ps::PurrnestCat& cat) { return {cat.hunger, cat.happiness, cat.energy, cat.affection}; }

// The sums are returned without a cap, so hunger 95 with a gain of 30 leaves here as 125. An
// unknown item gives the stats back unchanged.
CareStats item_effect(const ps::PurrnestCat& cat, std::string_view item_id, std::size_t illnesses_left, bool cured) {
  CareStats s = stats_of(cat);
  const ItemInfo* item = find_item(item_id);
  if (!item) return s;
  const bool playful_boost = item->item_type == "toy" || item->effect_type == "happiness";
  // Curious cats gain 1.3 times from whatever item it is; playful ones gain double, but only from
  // toys and happiness items, and stay at 1.0 for food.
  const double t = cat.personality == "curious" ? 1.3 : cat.personality == "playful" && playful_boost ? 2.0 : 1.0;
  const double u = cat.personality == "gentle" ? 1.5 : 1.0;
  const double n = static_cast<double>(illnesses_left);
  // Each remaining illness takes a fifth off the gain, down to a floor: one leaves 0.8, two 0.6,
  // three 0.4, and four or more 0.3.
  const double f = illnesses_left == 0 ? 1.0 : std::max(1.0 - 0.2 * n, 0.3);
  // Only this gain feels the factors for personality and illness; the flat happiness, energy and
  // affection amounts below do not. A toy worth 20 on a playful cat with one illness gives 2.0 *
  // 20 * 0.8 = 32.
  const std::int32_t gain = ps::round_i32(t * item->effect_value * f);
  const std::string_view effect = item->effect_type;
  if (effect == "hunger") {
    s.hunger += gain;
    s.happiness += 5;
    s.affection += ps::round_i32(2 * u);
  } else if (effect == "energy") {
    s.happiness += 5;
    s.energy += gain;
    s.affection += ps::round_i32(u);
  } else if (effect == "happiness") {
    s.happiness += gain;
    s.energy += item_id == "feather_wand" ? 20 : item_id == "cat_tree" ? 30 : 0;
    s.affection += ps::round_i32(3 * u);
  } else if (effect == "all") {
    s.hunger += gain;
    s.happiness += gain;
    s.energy += gain;
    s.affection += ps::round_i32(3 * u);
  }
  // Comes on top of the branch taken above, and applies even if no effect type matched: 10
  // affection, or 15 for a gentle cat.
  if (cured) s.affection += ps::round_i32(10 * u);
  return s;
}

// Takes 10 energy without checking, so callers must make sure the cat has that much; play_with_cat
// refuses below 10, which keeps the result at 0 or more.
CareStats play_effect(const ps::PurrnestCat& cat) {
  CareStats s = stats_of(cat);
  s.hunger -= 5;
  s.happiness += cat.personality == "playful" ? 22 : 15;
  s.energy -= 10;
  s.affection += cat.personality == "gentle" ? 8 : 5;
  return s;
}

// ---- care commands ----------------------------------------------------------------------------------

core::Result<ps::PurrnestCat> use_item_on_cat(ps::Conn& c, std::string_view cat_id, std::string_view item_id) {
  // Decorations and gacha tickets are refused before the cat or the inventory is touched. Vaccines
  // and surgery have their own steps, and the remaining types go to stat_effect, which turns
  // revival items away itself.
  const ItemInfo* item = find_item(item_id);
  if (!item) return core::fail(fmt::format("未找到物品: {}", item_id));
  if (item->item_type == "decoration") return core::fail("装饰品请使用装备/卸下功能");
  if (item->item_type == "gacha_ticket") return core::fail("抽卡券请通过抽卡功能使用");
  if (item->item_type == "vaccine") return vaccinate(c, cat_id, *item);
  if (item->item_type == "surgery") return neuter(c, cat_id, *item);
  return stat_effect(c, cat_id, *item);
}

core::Result<ps::PurrnestCat> feed_cat(const FeedCatInput& input) {
  return with_game([&](ps::Conn& c) -> core::Result<ps::PurrnestCat> {
    // Must be read before the item changes the row, or the diary would have nothing to compare
    // with. It is empty for an unknown id, hence the double dereference below: the result first,
    // then the optional.
    ZV_TRY(before, living_cat_before(c, input.cat_id));
    ZV_TRY(after, use_item_on_cat(c, input.cat_id, input.item_id));
    if (*before) ps::cat_mood_diary_event(c, **before, *after);
    // Reached only after the item took effect, since a refusal has already returned, so failed
    // feedings earn no progress.
    ps::advance_weekly_challenge(c, "feed", 1);
    // Rolled after the diary comparison, so the mood entry reflects the feeding alone, while the
    // returned cat shows an illness that has just begun.
    return maybe_fall_ill(c, *after, "feed");
  });
}

core::Result<ps::PurrnestCat> use_item(const FeedCatInput& input) {
  return with_game([&](ps::Conn& c) -> core::Result<ps::PurrnestCat> {
    ZV_TRY(before, living_cat_before(c, input.cat_id));
    ZV_TRY(after, use_item_on_cat(c, input.cat_id, input.item_id));
    if (*before) {
      ps::cat_mood_diary_event(c, **before, *after);
      // A lower illness count is how a cure is noticed here. stat_effect cures at most one illness
      // per use, so the step is 1.
      if (ps::count_cat_illnesses(*after) < ps::count_cat_illnesses(**before))
        ps::advance_weekly_challenge(c, "cure_cat", 1);
    }
    ps::advance_weekly_challenge(c, "use_item", 1);
    return *after;
  });
}

core::Result<PlayWithCatResult> play_with_cat(const PlayWithCatInput& input) {
  return with_game([&](ps::Conn& c) -> core::Result<PlayWithCatResult> {
    ZV_TRY(cats, ps::list_all_cats(c));
    const ps::PurrnestCat* cat = find_cat(*cats, input.cat_id);
    if (!cat) return core::fail("未找到猫咪");
    if (cat->is_dead) return core::fail("猫咪已经去世了");
    if (cat->energy < 10) return core::fail("猫咪太累了，让它休息一下吧");
    std::int64_t bonus = 0;
    // The personality is tested first, so the generator is used only for curious cats. One play in
    // five then wins 3 to 8 points.
    if (cat->personality == "curious" && c.env.rng().unit() < 0.2) {
      bonus = static_cast<std::int64_t>(c.env.rng().uniform(3, 8));
      // A bonus that could not be booked (the balance at its cap) is not reported as won.
      if (!ps::add_points(c, bonus, "curious_play_bonus")) bonus = 0;
    }
    ZV_TRY(updated, write_stats(c, cat->id, play_effect(*cat)));
    // cat still points into the list read at the start, so this compares the state before play
    // with the stored one after it.
    ps::cat_mood_diary_event(c, *cat, *updated);
    ps::advance_weekly_challenge(c, "play", 1);
    // The result returns the cat from this step and not updated, so that an illness caught while
    // playing is visible to the caller.
    ZV_TRY(last, maybe_fall_ill(c, *updated, "play"));
    return PlayWithCatResult{*last, bonus};
  });
}

}  // namespace purrnest
