#pragma once
// Breeding: two grown cats of opposite gender that like each other have a kitten (now and then
// twins) for 50 points; its lineage is the even blend of its parents'.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/record.hpp"
#include "purrnest/inputs.hpp"
#include "purrnest_store/cats.hpp"
#include "purrnest_store/db.hpp"

namespace purrnest {

inline constexpr std::int64_t kBreedCost = 50;
inline constexpr std::int32_t kBreedRomance = 30;
inline constexpr std::int32_t kBreedFriendship = 20;
inline constexpr std::int32_t kMaxOffspring = 3;

struct LineageEntry {
  std::string species_id;
  std::string species_name;
  double fraction = 0;
  static const core::RecordDesc& record();
};

// None when the text is not one JSON array of complete entries (each member once, right types).
std::optional<std::vector<LineageEntry>> read_lineage_json(std::string_view text);
std::string lineage_to_json(const std::vector<LineageEntry>& entries);

struct BlendedLineage {
  std::string dominant_species;  // "orange_tabby" for an empty blend
  std::string lineage;           // JSON text
};
// Half of each parent's shares, rounded to thousandths, shares of 0.001 or less dropped, largest
// first; equal shares keep the order in which their species first appeared (A's list, then B's).
BlendedLineage blend_offspring_lineage(std::string_view lineage_a, std::string_view lineage_b);

// The rarity word of a kitten whose rolled value is d (before mutations).
std::string_view offspring_rarity(std::int32_t d);
// One step up common → … → mythic; none for mythic or an unknown word.
std::optional<std::string_view> next_rarity(std::string_view rarity);

struct BreedResult {
  purrnest_store::PurrnestCat offspring;
  std::optional<purrnest_store::PurrnestCat> twin;
  std::string parent_a_name, parent_b_name;
  std::vector<std::string> mutations;
  static const core::RecordDesc& record();
};

// The kitten (and twin) of two parents, built in memory from the env's clock and generator.
BreedResult build_offspring(const purrnest_store::GameEnv& env, const purrnest_store::PurrnestCat& a,
                            const purrnest_store::PurrnestCat& b);

// The kitten inserts, the cost and the pair's update run in one transaction; nothing of a refused
// or failed breeding stays.
core::Result<BreedResult> breed_cats(const BreedCatsInput& input);

}  // namespace purrnest
