#pragma once
// Achievements measured afresh from the game on every call, paid once each, and the achievement
// cats unlocked by using the main application.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/record.hpp"
#include "purrnest/inputs.hpp"
#include "purrnest_store/cats.hpp"
#include "purrnest_store/ledger.hpp"

namespace purrnest {

// What an achievement is measured by.
enum class Measure { Cats, Species, Affection, Streak, Earned, Harvests, CropsPlanted, BuildingLevel };

struct AchievementDef {
  std::string_view id, name, description, category;
  Measure measure;
  std::int32_t target;
  std::int64_t reward;
};
extern const std::array<AchievementDef, 22> kAchievements;

struct Measures {
  std::int64_t cats = 0, species = 0, affection = 0, streak = 0, earned = 0, harvests = 0, crops = 0, building = 0;
  std::int64_t of(Measure m) const;
};

struct AchievementStatus {
  std::string id, name, description;
  std::int64_t reward_points = 0;
  std::int32_t progress = 0, target = 0;
  bool claimed = false, completed = false;
  std::string category;
  static const core::RecordDesc& record();
};
// The 22 rows in table order, progress capped at the target.
std::vector<AchievementStatus> achievement_statuses(const Measures& m, const std::vector<std::string>& claimed);

struct AchievementCatDef {
  int metric;  // 0 sessions, 1 memory entries, 2 days of use
  std::uint64_t target;
  std::string_view species_id, species_name, description;
  purrnest_store::Rarity rarity;
  std::string_view achievement_key, achievement_name, achievement_desc;
};
extern const std::array<AchievementCatDef, 6> kAchievementCats;

struct AchievementCatView {
  std::string species_id, species_name, rarity, description, achievement_key, achievement_name, achievement_desc;
  std::uint64_t progress = 0, target = 0;
  bool unlocked = false, owned = false;
  static const core::RecordDesc& record();
};

core::Result<std::vector<AchievementStatus>> purrnest_get_achievements();
core::Result<purrnest_store::PurrnestProfile> purrnest_claim_achievement(const ClaimAchievementInput& input);
core::Result<std::vector<AchievementCatView>> purrnest_get_achievement_cats();
core::Result<purrnest_store::PurrnestCat> purrnest_claim_achievement_cat(const ClaimAchievementCatInput& input);

}  // namespace purrnest
