#pragma once
// The player's cats (the first cat, the desktop flag, renaming) and direct care: feeding, items
// and play. Each command holds the game mutex for its whole body.

#include <cstdint>
#include <string_view>

#include "core/error.hpp"
#include "core/record.hpp"
#include "purrnest/inputs.hpp"
#include "purrnest_store/cats.hpp"
#include "purrnest_store/db.hpp"

namespace purrnest {

inline constexpr std::size_t kMaxCatNameChars = 20;

core::Result<purrnest_store::PurrnestCat> init_first_cat();
core::Status set_active_cat(const SetActiveCatInput& input);
core::Status deactivate_cat(const SetActiveCatInput& input);
core::Status rename_cat(const RenameCatInput& input);

// Puts a cat on the desktop within max_active_cats (a cat already there always passes).
core::Status activate_cat(purrnest_store::Conn& c, std::string_view cat_id);

struct PlayWithCatResult {
  purrnest_store::PurrnestCat cat;
  std::int64_t bonus_points = 0;
  static const core::RecordDesc& record();
};

// ---- the stat rules, pure -----------------------------------------------------------------------

struct CareStats {
  std::int32_t hunger = 0, happiness = 0, energy = 0, affection = 0;
  bool operator==(const CareStats&) const = default;
};
CareStats stats_of(const purrnest_store::PurrnestCat& cat);
// Stats after using a food, medicine, toy or revival item; illnesses_left counts the cat's
// illnesses after any cure, cured says whether this item cured one. Not clamped.
CareStats item_effect(const purrnest_store::PurrnestCat& cat, std::string_view item_id, std::size_t illnesses_left,
                      bool cured);
// Stats after play (without the curious bonus, which pays points). Not clamped.
CareStats play_effect(const purrnest_store::PurrnestCat& cat);

// ---- commands -----------------------------------------------------------------------------------

// The shared effect of one item on one cat (no mood diary, no challenge, no onset).
core::Result<purrnest_store::PurrnestCat> use_item_on_cat(purrnest_store::Conn& c, std::string_view cat_id,
                                                          std::string_view item_id);
core::Result<purrnest_store::PurrnestCat> feed_cat(const FeedCatInput& input);
core::Result<purrnest_store::PurrnestCat> use_item(const FeedCatInput& input);
core::Result<PlayWithCatResult> play_with_cat(const PlayWithCatInput& input);

}  // namespace purrnest
