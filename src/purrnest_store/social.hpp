/*
 * Declares the records for cat pairs and their log, with the calls that load, default, save and
 * list them. Callers pass an open Conn to the storage calls, which report failure through their
 * result, while the scoring and label functions need no database. Directed values in a pair follow
 * the sorted ids, not the order in which a caller named the cats.
 */
#pragma once
// Relationships between two cats (one row per unordered pair, ids sorted), the social log, and the
// pure rules the social commands share: compatibility, attraction and the pair's label.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/record.hpp"
#include "purrnest_store/cats.hpp"
#include "purrnest_store/db.hpp"

namespace purrnest_store {

struct CatRelationship {
  std::string cat_id_a;  // the smaller id (bytewise)
  std::string cat_id_b;
  std::int32_t compatibility = 0;
  std::int32_t friendship = 0;
  std::int32_t grudge = 0;
  std::int32_t total_interactions = 0;
  // Empty when the column holds no text, as in a freshly built record.
  std::optional<std::string> last_interaction;
  std::int32_t romance = 0;
  // -1 means no score yet; computed scores are 0..100.
  std::int32_t attraction_a_to_b = -1;
  std::int32_t attraction_b_to_a = -1;
  std::int32_t offspring_count = 0;
};

struct CatSocialLogEntry {
  std::int64_t id = 0;
  std::string cat_id_a, cat_id_b, event_type, event_desc;
  std::optional<std::string> stat_changes;  // JSON text, passed on as a string
  std::string created_at;
  static const core::RecordDesc& record();
};

// Changes for one cat; stat_changes_text joins two of these, one per side.
struct StatChanges {
  std::int32_t happiness = 0, energy = 0, affection = 0;
  static const core::RecordDesc& record();
};
// {"a":{"affection":..,"energy":..,"happiness":..},"b":{...}}
std::string stat_changes_text(const StatChanges& a, const StatChanges& b);

// Ids may come in either order; an empty optional means the pair has no row.
core::Result<std::optional<CatRelationship>> load_cat_relationship(Conn& c, std::string_view x, std::string_view y);
CatRelationship new_cat_relationship(std::string_view x, std::string_view y, std::int32_t compatibility);
// Returns the stored record, or an unsaved new one scored from the two cats.
CatRelationship relationship_or_default(std::optional<CatRelationship> stored, const PurrnestCat& a,
                                        const PurrnestCat& b);
// Same choice for callers that hold only ids and a known compatibility.
CatRelationship relationship_or_default_for_pair(std::optional<CatRelationship> stored, std::string_view x,
                                                 std::string_view y, std::int32_t compatibility);
// Upsert; the compatibility of an existing row stays.
core::Status save_cat_relationship(Conn& c, const CatRelationship& r);
// Most interactions first; a cat without relationships gives an empty vector.
core::Result<std::vector<CatRelationship>> list_cat_relationships(Conn& c, std::string_view cat_id);
core::Result<CatRelationship> relationship_from_row(const core::Stmt& st);

core::Status insert_social_log(Conn& c, std::string_view a, std::string_view b, std::string_view event_type,
                               std::string_view event_desc, const std::optional<std::string>& stat_changes);
// Newest first, with the cat on either side of the entry.
core::Result<std::vector<CatSocialLogEntry>> list_social_logs(Conn& c, std::string_view cat_id, std::int32_t limit);

std::int32_t base_compatibility(const PurrnestCat& a, const PurrnestCat& b);  // -25..80, either order
std::int32_t compute_attraction(const PurrnestCat& from, const PurrnestCat& to);  // 0..100, directed
// The result views a string literal, so it stays valid for the whole run.
std::string_view relationship_label(std::int32_t compatibility, std::int32_t friendship, std::int32_t grudge,
                                    std::int32_t romance);
std::int32_t rarity_value(std::string_view rarity);

}  // namespace purrnest_store
