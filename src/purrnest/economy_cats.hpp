#pragma once
// Giving a cat up: decomposing it for points, or merging it into a cat of its species. Each is
// one transaction, so a failure leaves both cats, their notes and the points as they were.

#include <cstdint>

#include "core/record.hpp"
#include "purrnest/inputs.hpp"
#include "purrnest_store/cats.hpp"
#include "purrnest_store/ledger.hpp"

namespace purrnest {

inline constexpr std::int32_t kMaxMerges = 5;

// Base points + 2 per whole hundred of affection, before the day's multiplier.
std::int64_t decompose_points_for(std::string_view rarity, std::int32_t affection);
// Base affection of the target's rarity + half the material's affection.
std::int32_t merge_gain_for(std::string_view target_rarity, std::int32_t material_affection);

struct DecomposeResult {
  std::int64_t points_gained = 0;
  purrnest_store::PurrnestProfile profile;
  static const core::RecordDesc& record();
};
struct MergeResult {
  purrnest_store::PurrnestCat cat;
  std::int32_t affection_gained = 0;
  static const core::RecordDesc& record();
};

core::Result<DecomposeResult> purrnest_decompose_cat(const DecomposeCatInput& input);
core::Result<MergeResult> purrnest_merge_cats(const MergeCatsInput& input);

}  // namespace purrnest
