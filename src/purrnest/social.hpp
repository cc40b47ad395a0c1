#pragma once
// Two cats meeting: a random peaceful or conflict event that moves their stats, friendship, grudge
// and romance, pays at friendship milestones and may pass illnesses; and the relationship views.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.hpp"
#include "core/error.hpp"
#include "core/record.hpp"
#include "purrnest/inputs.hpp"
#include "purrnest_store/cats.hpp"
#include "purrnest_store/social.hpp"

namespace purrnest {

inline constexpr std::int32_t kDefaultSocialLogLimit = 20;

enum class SocialEvent { Quarrel, Fight, Bully, PlayChase, PlayGroom, PlayNap, PlayExplore };
std::string_view social_event_word(SocialEvent e);

// min(base by compatibility + round(grudge × 0.3), 80), in percent.
std::int32_t conflict_chance(std::int32_t compatibility, std::int32_t grudge);

struct EventPick {
  SocialEvent event = SocialEvent::PlayChase;
  bool a_bullies = true;  // for Bully: whether A is the bully
};
EventPick choose_social_event(const purrnest_store::CatRelationship& rel, core::Random& rng);

struct EventEffect {
  purrnest_store::StatChanges a, b;
  std::int32_t friendship = 0, grudge = 0;
};
// The deltas of the event table; bonus = round(compatibility × 0.1) lifts the peaceful events.
EventEffect social_event_effect(const EventPick& pick, std::int32_t compatibility);
std::int32_t romance_change(SocialEvent e, bool can_court);
// Opposite known genders, neither neutered.
bool pair_can_court(const purrnest_store::PurrnestCat& a, const purrnest_store::PurrnestCat& b);
// The milestones 20, 40, 60, 80 that a change from old to new friendship reaches from below.
std::vector<std::int32_t> crossed_friendship_milestones(std::int32_t old_friendship, std::int32_t new_friendship);

struct PlayTogetherResult {
  purrnest_store::PurrnestCat cat_a, cat_b;
  std::string event_type, event_desc;
  std::int32_t compatibility = 0, friendship = 0, grudge = 0;
  std::string relationship_label;
  purrnest_store::StatChanges stat_changes_a, stat_changes_b;
  static const core::RecordDesc& record();
};

struct RelationshipDetail {
  std::string cat_id_a, cat_id_b;
  std::int32_t compatibility = 0, friendship = 0, grudge = 0, total_interactions = 0;
  std::string relationship_label;
  std::optional<std::string> last_interaction;
  std::int32_t romance = 0, attraction_a_to_b = 0, attraction_b_to_a = 0, offspring_count = 0;
  static const core::RecordDesc& record();
};

struct CatRelationshipSummary {
  std::string other_cat_id, other_cat_name, other_gender;
  std::int32_t compatibility = 0, friendship = 0, grudge = 0, total_interactions = 0;
  std::string relationship_label;
  std::int32_t romance = 0, attraction_from_me = 0, attraction_to_me = 0;
  static const core::RecordDesc& record();
};

struct AttractionEntry {
  std::string cat_id, cat_name, gender, rarity;
  std::int32_t attraction_from_me = 0, attraction_to_me = 0;
  std::optional<std::string> relationship_label;
  std::int32_t romance = 0, friendship = 0;
  static const core::RecordDesc& record();
};

core::Result<PlayTogetherResult> play_together(const PlayTogetherInput& input);
core::Result<RelationshipDetail> get_relationship(const GetRelationshipInput& input);
core::Result<std::vector<CatRelationshipSummary>> get_cat_relationships(const GetCatRelationshipsInput& input);
core::Result<std::vector<purrnest_store::CatSocialLogEntry>> get_social_logs(const GetSocialLogsInput& input);
core::Result<std::vector<AttractionEntry>> get_all_attractions(const GetCatRelationshipsInput& input);

}  // namespace purrnest
