#pragma once
// Cat rows. A row is read by column name, so a database whose columns were added in another order
// reads the same; columns that older databases lack or hold badly take fallbacks.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/record.hpp"
#include "purrnest_store/db.hpp"

namespace purrnest_store {

struct PurrnestCat {
  std::string id;
  std::string species_id;
  std::string name;
  std::string rarity;
  std::string personality;
  std::int32_t hunger = 80;
  std::int32_t happiness = 80;
  std::int32_t energy = 100;
  std::int32_t affection = 0;
  bool is_active = false;
  std::string obtained_at;
  std::string last_interaction;
  std::string equipped_decorations = "[]";
  std::int32_t merge_count = 0;
  std::optional<std::string> illness;
  std::optional<std::string> illness_since;
  std::string gender = "unknown";
  std::int32_t generation = 1;
  std::optional<std::string> parent_a_id;
  std::optional<std::string> parent_b_id;
  std::string lineage = "[]";
  bool is_dead = false;
  std::optional<std::string> dead_at;
  std::optional<std::string> danger_since;
  std::optional<std::string> death_cause;
  bool is_neutered = false;
  static const core::RecordDesc& record();
};

// The 26 columns, in the record's order, named in every cat query.
inline constexpr std::string_view CAT_COLUMNS =
    "id, species_id, name, rarity, personality, hunger, happiness, energy, affection, is_active, obtained_at, "
    "last_interaction, equipped_decorations, merge_count, illness, illness_since, gender, generation, parent_a_id, "
    "parent_b_id, lineage, is_dead, dead_at, danger_since, death_cause, is_neutered";

// Where each of the 26 columns sits in a statement's result (-1: not selected).
struct CatColumnIndex {
  std::array<int, 26> at{};
  static CatColumnIndex of(const core::Stmt& st);
};

// Maps the current row of a statement that selected CAT_COLUMNS (in any order). The first twelve
// columns must read; the others fall back ("[]", 0, none, "unknown", 1).
core::Result<PurrnestCat> cat_from_row(const core::Stmt& st);
core::Result<PurrnestCat> cat_from_row(const core::Stmt& st, const CatColumnIndex& idx);

core::Status insert_cat(Conn& c, const PurrnestCat& cat);
inline core::Status insert_cat_on(Conn& c, const PurrnestCat& cat) { return insert_cat(c, cat); }
core::Result<PurrnestCat> load_cat(Conn& c, std::string_view id);
// The same read with the database layer's own message (kNoRows when there is no such cat).
core::Result<PurrnestCat> read_cat_row(Conn& c, std::string_view id);
core::Result<std::vector<PurrnestCat>> list_all_cats(Conn& c);  // newest first
// The cats that help on a farm plot, newest first (the farm needs no other).
core::Result<std::vector<PurrnestCat>> list_farm_helper_cats(Conn& c);
core::Result<std::vector<PurrnestCat>> list_active_cats(Conn& c);
core::Result<std::optional<PurrnestCat>> load_first_active_cat(Conn& c);
// Stores the stats clamped (0..100, affection 0..1000), stamps last_interaction, reads back.
core::Result<PurrnestCat> update_cat_stats(Conn& c, std::string_view id, std::int32_t hunger,
                                           std::int32_t happiness, std::int32_t energy, std::int32_t affection);
core::Result<bool> count_cats(Conn& c);
core::Result<std::vector<std::string>> list_owned_species(Conn& c);
inline core::Result<std::vector<std::string>> list_owned_species_on(Conn& c) { return list_owned_species(c); }
// The JSON text of a cat and of a list of cats, written straight to text (the record's form, without
// the value tree a long list would build first).
void append_cat_json(std::string& out, const PurrnestCat& cat);
std::string cat_list_json(const std::vector<PurrnestCat>& cats);

// ---- rarity and personality words, the species draw -------------------------------------------

enum class Rarity : int { Common = 0, Uncommon, Rare, Epic, Legendary, Mythic };
enum class Personality : int { Lazy = 0, Playful, Curious, Gentle, Wild };

std::string_view rarity_word(Rarity r);        // "common" ... "mythic"
std::string_view rarity_label(Rarity r);       // "普通" ... "神话"
std::optional<Rarity> rarity_from_word(std::string_view word);
std::string_view personality_word(Personality p);  // "lazy" ... "wild"

struct SpeciesPick {
  std::string id;
  std::string name;
  Rarity rarity = Rarity::Common;
};

// A fresh cat of the species: random personality and gender, starting stats, a pure lineage.
PurrnestCat roll_species_and_gender(const GameEnv& env, const SpeciesPick& species);
// The lineage text of one pure species.
std::string pure_lineage(std::string_view species_id, std::string_view species_name);

struct GachaReward {
  std::string reward_type;  // "cat", "item", "points"
  std::string rarity_label;
  std::optional<PurrnestCat> cat;
  std::optional<std::string> item_id;
  std::optional<std::string> item_name;
  std::int64_t points_amount = 0;
  std::int32_t item_quantity = 0;
  bool is_new_species = false;
};
core::Json gacha_reward_json(const GachaReward& r);

}  // namespace purrnest_store
