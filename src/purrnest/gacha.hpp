#pragma once
// The gacha: single and ten-draw rolls with the pity counter, the seasonal banners and their roll,
// and the catalogue rewards for a complete rarity. Every paid roll, ticket included, runs in one
// transaction with its price, so a failed draw leaves points, tickets, pity and cats as they were.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/record.hpp"
#include "purrnest/inputs.hpp"
#include "purrnest_store/cats.hpp"
#include "purrnest_store/ledger.hpp"

namespace purrnest {

inline constexpr std::int64_t kSingleRollCost = 30, kMultiRollCost = 270, kSeasonalRollCost = 50;

struct GachaItemPoolEntry {
  std::string_view item_id, item_name;
  purrnest_store::Rarity rarity;
  std::int32_t min_quantity, max_quantity, weight;
};
extern const std::array<GachaItemPoolEntry, 16> kGachaItemPool;

enum class RewardKind { Cat, Item, Points };
// The kind of a draw at pity p for the uniform draw u in [0, 1).
RewardKind reward_kind_for(std::int32_t pity, double u);
// The rarity of a gacha cat at pity p for the uniform draw u.
purrnest_store::Rarity rarity_for_roll(std::int32_t pity, double u);
// The pool row that the index r (0 … 230) falls on.
const GachaItemPoolEntry& pool_row_for(std::uint64_t r);
// 30 + 15·z of the Box–Muller draw, clamped to [5, 150].
double gacha_points_for(double u1, double u2);
// The display label of a points reward.
std::string_view points_label(std::int64_t amount);

struct MultiGachaResult {
  std::vector<core::Json> results;
  std::int64_t total_cost = kMultiRollCost;
  static const core::RecordDesc& record();
};

core::Result<core::Json> purrnest_gacha_roll();
core::Result<MultiGachaResult> purrnest_gacha_roll_multi();

struct SeasonalBanner {
  std::string species_id, species_name, rarity, description, banner_name, banner_desc;
  bool owned = false;
  static const core::RecordDesc& record();
};
struct CatalogRewardStatus {
  std::string rarity, rarity_label;
  std::int32_t total = 0, owned = 0;
  std::int64_t reward_points = 0;
  bool claimed = false;
  static const core::RecordDesc& record();
};

core::Result<std::vector<SeasonalBanner>> purrnest_get_seasonal_banners();
core::Result<core::Json> purrnest_seasonal_gacha_roll();
core::Result<std::vector<CatalogRewardStatus>> purrnest_get_catalog_rewards();
core::Result<purrnest_store::PurrnestProfile> purrnest_claim_catalog_reward(const ClaimCatalogRewardInput& input);

}  // namespace purrnest
