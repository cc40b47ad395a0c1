/*
 * Turns a cat into points or into affection for another cat of its species. Both commands work
 * from one snapshot of all cats: they look the ids up, refuse with a text when a rule is broken,
 * and compute the amount from the rarity table before anything is written. The deletes and updates
 * then run in one transaction whose WHERE clauses test the key conditions again. The diary entry
 * and the weekly challenge follow after the commit, so a failed diary entry does not undo the
 * exchange.
 */
#include "purrnest/economy_cats.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "purrnest/economy.hpp"
#include "purrnest_store/care.hpp"
#include "purrnest_store/diary.hpp"
#include "purrnest_store/farm.hpp"
#include "purrnest_store/tasks.hpp"

namespace purrnest {

ZV_RECORD(DecomposeResult, req("points_gained", &Self::points_gained), req("profile", &Self::profile))
ZV_RECORD(MergeResult, req("cat", &Self::cat), req("affection_gained", &Self::affection_gained))

namespace {

struct RarityValues {
  std::string_view rarity;
  std::int64_t decompose;
  std::int32_t merge;
};
constexpr std::array<RarityValues, 6> kRarityValues{{{"common", 5, 20},
                                                     {"uncommon", 10, 30},
                                                     {"rare", 20, 40},
                                                     {"epic", 40, 60},
                                                     {"legendary", 80, 80},
                                                     {"mythic", 150, 100}}};

// A rarity that is not in the table is valued as the first row, common, rather than refused.
const RarityValues& values_of(std::string_view rarity) {
  for (const auto& v : kRarityValues)
    if (v.rarity == rarity) return v;
  return kRarityValues[0];
}

}  // namespace

// The division drops the part below a whole hundred: common at 250 gives 5 + 2 × 2 = 9, and at 99
// just the 5.
std::int64_t decompose_points_for(std::string_view rarity, std::int32_t affection) {
  return values_of(rarity).decompose + 2 * static_cast<std::int64_t>(affection / 100);
}

// An odd affection loses its half: a rare target with a material at 75 gains 40 + 37 = 77. The
// result is not capped here; the UPDATE in the merge does that.
std::int32_t merge_gain_for(std::string_view target_rarity, std::int32_t material_affection) {
  return values_of(target_rarity).merge + material_affection / 2;
}

core::Result<DecomposeResult> purrnest_decompose_cat(const DecomposeCatInput& input) {
  return with_game([&](ps::Conn& c) -> core::Result<DecomposeResult> {
    ZV_TRY(cats, ps::list_all_cats(c));
    const ps::PurrnestCat* cat = find_cat(*cats, input.cat_id);
    if (!cat) return core::fail("未找到猫咪");
    if (cat->is_dead) return core::fail("不能分解已去世的猫咪");
    if (cat->is_active) return core::fail("不能分解正在桌面上的猫咪，请先收回");
    std::int64_t points = decompose_points_for(cat->rarity, cat->affection);
    // Applied to the sum of base and affection points, then rounded: 9 points at 1.5 are 13.5 and
    // become 14.
    const double m = ps::current_points_multiplier(c.env);
    if (m > 1.0) points = ps::round_i64(static_cast<double>(points) * m);
    ZV_TRY(profile, in_transaction(c, [&]() -> core::Result<ps::PurrnestProfile> {
      ZV_CHECK(ps::delete_cat_notes_of_cat(c, cat->id));
      if (auto st = ps::run(c.db, "DELETE FROM purrnest_cats WHERE id = ?1 AND is_active = 0", cat->id); !st)
        return ps::db_fail("删除猫咪", st.error());
      // changes() speaks of the last statement, so it is read straight after the DELETE. Zero rows
      // means the cat was activated or removed since the snapshot; failing here also brings its
      // notes back.
      if (c.db.changes() != 1) return core::fail("不能分解正在桌面上的猫咪，请先收回");
      return ps::add_points(c, points, fmt::format("decompose_{}", cat->rarity));
    }));
    (void)ps::append_diary_entry(c, std::nullopt, cat->name, "decompose",
                                 fmt::format("分解了 {} ({}), 获得 {} 积分", cat->name, cat->rarity, points));
    // The challenge counts in 32 bits, so a larger amount is cut to INT32_MAX before the cast.
    ps::advance_weekly_challenge(c, "earn_points", static_cast<std::int32_t>(std::min<std::int64_t>(points, INT32_MAX)));
    return DecomposeResult{points, std::move(*profile)};
  });
}

core::Result<MergeResult> purrnest_merge_cats(const MergeCatsInput& input) {
  return with_game([&](ps::Conn& c) -> core::Result<MergeResult> {
    ZV_TRY(cats, ps::list_all_cats(c));
    const ps::PurrnestCat* target = find_cat(*cats, input.target_cat_id);
    if (!target) return core::fail("未找到目标猫咪");
    const ps::PurrnestCat* material = find_cat(*cats, input.material_cat_id);
    if (!material) return core::fail("未找到素材猫咪");
    if (target->is_dead || material->is_dead) return core::fail("不能融合已去世的猫咪");
    // Both lookups may have found the same row; without this check the cat would be raised and
    // then deleted as its own material.
    if (target->id == material->id) return core::fail("不能融合自己");
    if (target->species_id != material->species_id) return core::fail("只能融合相同品种的猫咪");
    if (material->is_active) return core::fail("请先收回素材猫咪");
    if (target->merge_count >= kMaxMerges) return core::fail("该猫咪已达到最大融合次数 (5次)");
    const std::int32_t gain = merge_gain_for(target->rarity, material->affection);
    ZV_TRY(merged, in_transaction(c, [&]() -> core::Result<ps::PurrnestCat> {
      ZV_CHECK(ps::delete_cat_notes_of_cat(c, material->id));
      // The stored affection stops at 1000 while the reply still reports the full gain: 990 with a
      // gain of 77 is stored as 1000 and answered as 77. The merge_count condition holds the limit
      // even if the row changed after the snapshot.
      if (auto st = ps::run(c.db,
                            "UPDATE purrnest_cats SET affection = MIN(affection + ?2, 1000), merge_count = "
                            "merge_count + 1, last_interaction = ?3 WHERE id = ?1 AND merge_count < ?4",
                            target->id, gain, c.env.now_text(), kMaxMerges);
          !st) {
        return ps::db_fail("融合更新", st.error());
      }
      if (c.db.changes() != 1) return core::fail("该猫咪已达到最大融合次数 (5次)");
      if (auto st = ps::run(c.db, "DELETE FROM purrnest_cats WHERE id = ?1 AND is_active = 0", material->id); !st)
        return ps::db_fail("删除素材猫", st.error());
      if (c.db.changes() != 1) return core::fail("请先收回素材猫咪");
      // Read back inside the transaction, so the reply carries the capped affection and the new
      // merge count as stored.
      auto cat = ps::read_cat_row(c, target->id);
      if (!cat) return ps::db_fail("读取融合后的猫咪", cat.error());
      return cat;
    }));
    (void)ps::append_diary_entry(c, merged->id, merged->name, "merge",
                                 fmt::format("融合了同品种猫咪，{} 好感度+{}, 融合等级 {}", merged->name, gain,
                                             merged->merge_count));
    // target still points into the snapshot and holds the values from before the merge, which
    // gives the pair of old and new state.
    ps::cat_mood_diary_event(c, *target, *merged);
    ps::advance_weekly_challenge(c, "merge", 1);
    return MergeResult{std::move(*merged), gain};
  });
}

}  // namespace purrnest
