#pragma once
// The species compiled into the game: 24 regular species that draws and the first cat come from,
// and 12 seasonal ones that only the seasonal banners give.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/record.hpp"
#include "purrnest_store/cats.hpp"

namespace purrnest {

// Rarity codes with their words ("common" … "mythic") and labels ("普通" … "神话") live with the
// cat rows, which store the word.
using purrnest_store::Rarity;
using purrnest_store::rarity_from_word;
using purrnest_store::rarity_label;
using purrnest_store::rarity_word;

struct SpeciesInfo {
  std::string_view id;
  std::string_view name;
  std::string_view description;
  Rarity rarity = Rarity::Common;
};

struct SeasonalSpecies {
  std::string_view banner_name;
  std::string_view banner_desc;
  std::string_view species_id;
  std::string_view species_name;
  std::string_view description;
  Rarity rarity = Rarity::Common;
  std::uint32_t start_month = 1, end_month = 12;  // inclusive; start > end runs over the new year

  bool active_in(std::uint32_t month) const;
};

// The tables in their order (the order of every listing and of every draw by index).
std::span<const SpeciesInfo> regular_species();
std::span<const SeasonalSpecies> seasonal_species();

// The regular species of one rarity, in table order (empty for no match; never a seasonal one).
std::span<const SpeciesInfo> species_of_rarity(Rarity r);
// Lookups by id, exact bytes; null when the table has none.
const SpeciesInfo* find_species(std::string_view id);
const SeasonalSpecies* find_seasonal_species(std::string_view id);
// The seasonal rows active in month 1..12, in table order.
std::vector<const SeasonalSpecies*> seasonal_species_in_month(std::uint32_t month);

// What the store's draw takes of a species.
purrnest_store::SpeciesPick species_pick(const SpeciesInfo& s);
purrnest_store::SpeciesPick species_pick(const SeasonalSpecies& s);

struct SpeciesCatalogEntry {
  std::string id;
  std::string name;
  std::string rarity;
  std::string description;
  bool owned = false;
  static const core::RecordDesc& record();
};

// All 36 entries (regular, then seasonal in their display forms), flagged by the owned ids.
std::vector<SpeciesCatalogEntry> species_catalog(const std::vector<std::string>& owned_ids);
// The command: the catalogue flagged by the species of every cat row, living or dead.
core::Result<std::vector<SpeciesCatalogEntry>> get_species_catalog();

}  // namespace purrnest
