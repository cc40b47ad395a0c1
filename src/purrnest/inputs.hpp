/*
 * Generates plain argument structs through one macro that gives each a static record() returning
 * its field description. The commands take these structs by const reference: buy_item reads a
 * BuyItemInput, play_together a PlayTogetherInput. Field order is part of the calling convention,
 * because arguments may arrive as an array, so moving or inserting a field changes what such
 * callers pass. Range and existence checks belong to the commands, not to the structs.
 */
#pragma once
// The argument records of the cat game's commands, each read from the argument `input` as an
// object (snake_case keys, unknown keys skipped) or as an array of the fields in this order.

#include <cstdint>
#include <optional>
#include <string>

#include "core/record.hpp"

namespace purrnest {

// The fields come in through __VA_ARGS__ so that a comma inside a declaration does not end the
// macro argument. Each field carries its own semicolon, and the one after the macro call closes
// the struct.
#define ZV_PURRNEST_INPUT(Name, ...) \
  struct Name {                      \
    __VA_ARGS__                      \
    static const core::RecordDesc& record(); \
  }

using Text = std::string;
using OptText = std::optional<std::string>;
using OptI32 = std::optional<std::int32_t>;

// Cats, care, breeding and social life.
ZV_PURRNEST_INPUT(SetActiveCatInput, Text cat_id;);
ZV_PURRNEST_INPUT(RenameCatInput, Text cat_id; Text name;);
ZV_PURRNEST_INPUT(FeedCatInput, Text cat_id; Text item_id;);
ZV_PURRNEST_INPUT(PlayWithCatInput, Text cat_id;);
ZV_PURRNEST_INPUT(EquipDecorationInput, Text cat_id; Text item_id;);
ZV_PURRNEST_INPUT(CureCatInput, Text cat_id; Text item_id;);
ZV_PURRNEST_INPUT(ReviveCatInput, Text cat_id; Text item_id;);
ZV_PURRNEST_INPUT(AddCatNoteInput, OptText cat_id; Text content;);
ZV_PURRNEST_INPUT(GetCatNotesInput, OptText cat_id; OptI32 limit;);
ZV_PURRNEST_INPUT(DeleteCatNoteInput, std::int64_t note_id = 0;);
ZV_PURRNEST_INPUT(DecomposeCatInput, Text cat_id;);
ZV_PURRNEST_INPUT(MergeCatsInput, Text target_cat_id; Text material_cat_id;);
ZV_PURRNEST_INPUT(PlayTogetherInput, Text cat_id_a; Text cat_id_b;);
// The order of the ids sets the direction of the answer: attraction_a_to_b starts from cat_id_a,
// however the pair is stored.
ZV_PURRNEST_INPUT(GetRelationshipInput, Text cat_id_a; Text cat_id_b;);
// Shared by get_cat_relationships, which accepts an id with no cat, and get_all_attractions, which
// refuses it.
ZV_PURRNEST_INPUT(GetCatRelationshipsInput, Text cat_id;);
// An absent limit selects kDefaultSocialLogLimit; an explicit 0 stays 0.
ZV_PURRNEST_INPUT(GetSocialLogsInput, Text cat_id; OptI32 limit;);
ZV_PURRNEST_INPUT(BreedCatsInput, Text cat_id_a; Text cat_id_b;);

// Economy, tasks and calendar.
ZV_PURRNEST_INPUT(AddPointsInput, std::int64_t amount = 0; Text reason;);
ZV_PURRNEST_INPUT(BuyItemInput, Text item_id;);
ZV_PURRNEST_INPUT(ClaimCatalogRewardInput, Text rarity;);
ZV_PURRNEST_INPUT(RedeemCodeInput, Text code;);
ZV_PURRNEST_INPUT(UpdateDailyTaskInput, Text task_id; std::int32_t amount = 0;);
ZV_PURRNEST_INPUT(ClaimDailyTaskInput, Text task_id;);
ZV_PURRNEST_INPUT(UpdateWeeklyChallengeInput, std::int32_t amount = 0;);
ZV_PURRNEST_INPUT(ClaimAchievementInput, Text achievement_id;);
ZV_PURRNEST_INPUT(ClaimAchievementCatInput, Text achievement_key;);
ZV_PURRNEST_INPUT(SigninCalendarInput, std::int32_t year = 0; std::int32_t month = 0;);
ZV_PURRNEST_INPUT(ClaimMilestoneInput, std::int32_t days = 0;);

// Farm.
ZV_PURRNEST_INPUT(FarmPlotIdInput, std::int32_t plot_id = 0;);
ZV_PURRNEST_INPUT(FarmPlantInput, std::int32_t plot_id = 0; Text crop_id;);
ZV_PURRNEST_INPUT(FarmAssignCatInput, std::int32_t plot_id = 0; Text cat_id;);
ZV_PURRNEST_INPUT(FarmBuildingInput, Text building_id;);
ZV_PURRNEST_INPUT(FarmUseProductInput, Text item_id; Text cat_id;);

#undef ZV_PURRNEST_INPUT

}  // namespace purrnest
