/*
 * Ties the input structs of the game's commands to the string keys of their fields, covering cat
 * care, notes, relationships, points and rewards, and the farm. Each entry names a struct and then
 * lists its fields, pairing a key with a pointer to the member that holds the value. The entries
 * don't depend on one another, so a new command input needs just its own line.
 */
#include "purrnest/inputs.hpp"

namespace purrnest {

// In each pair the key is spelled exactly like the member. Renaming a member without its pointer
// stops the build, but a changed string still compiles and silently alters the key, so both have
// to be edited together. Fields go through req except cat_id in the two note inputs
// AddCatNoteInput and GetCatNotesInput, and limit in GetCatNotesInput and GetSocialLogsInput,
// which go through opt.
ZV_RECORD(SetActiveCatInput, req("cat_id", &Self::cat_id))
ZV_RECORD(RenameCatInput, req("cat_id", &Self::cat_id), req("name", &Self::name))
ZV_RECORD(FeedCatInput, req("cat_id", &Self::cat_id), req("item_id", &Self::item_id))
ZV_RECORD(PlayWithCatInput, req("cat_id", &Self::cat_id))
ZV_RECORD(EquipDecorationInput, req("cat_id", &Self::cat_id), req("item_id", &Self::item_id))
ZV_RECORD(CureCatInput, req("cat_id", &Self::cat_id), req("item_id", &Self::item_id))
ZV_RECORD(ReviveCatInput, req("cat_id", &Self::cat_id), req("item_id", &Self::item_id))
ZV_RECORD(AddCatNoteInput, opt("cat_id", &Self::cat_id), req("content", &Self::content))
ZV_RECORD(GetCatNotesInput, opt("cat_id", &Self::cat_id), opt("limit", &Self::limit))
ZV_RECORD(DeleteCatNoteInput, req("note_id", &Self::note_id))
ZV_RECORD(DecomposeCatInput, req("cat_id", &Self::cat_id))
ZV_RECORD(MergeCatsInput, req("target_cat_id", &Self::target_cat_id), req("material_cat_id", &Self::material_cat_id))
ZV_RECORD(PlayTogetherInput, req("cat_id_a", &Self::cat_id_a), req("cat_id_b", &Self::cat_id_b))
ZV_RECORD(GetRelationshipInput, req("cat_id_a", &Self::cat_id_a), req("cat_id_b", &Self::cat_id_b))
ZV_RECORD(GetCatRelationshipsInput, req("cat_id", &Self::cat_id))
ZV_RECORD(GetSocialLogsInput, req("cat_id", &Self::cat_id), opt("limit", &Self::limit))
ZV_RECORD(BreedCatsInput, req("cat_id_a", &Self::cat_id_a), req("cat_id_b", &Self::cat_id_b))

ZV_RECORD(AddPointsInput, req("amount", &Self::amount), req("reason", &Self::reason))
ZV_RECORD(BuyItemInput, req("item_id", &Self::item_id))
ZV_RECORD(ClaimCatalogRewardInput, req("rarity", &Self::rarity))
ZV_RECORD(RedeemCodeInput, req("code", &Self::code))
ZV_RECORD(UpdateDailyTaskInput, req("task_id", &Self::task_id), req("amount", &Self::amount))
ZV_RECORD(ClaimDailyTaskInput, req("task_id", &Self::task_id))
ZV_RECORD(UpdateWeeklyChallengeInput, req("amount", &Self::amount))
ZV_RECORD(ClaimAchievementInput, req("achievement_id", &Self::achievement_id))
ZV_RECORD(ClaimAchievementCatInput, req("achievement_key", &Self::achievement_key))
ZV_RECORD(SigninCalendarInput, req("year", &Self::year), req("month", &Self::month))
ZV_RECORD(ClaimMilestoneInput, req("days", &Self::days))

ZV_RECORD(FarmPlotIdInput, req("plot_id", &Self::plot_id))
ZV_RECORD(FarmPlantInput, req("plot_id", &Self::plot_id), req("crop_id", &Self::crop_id))
ZV_RECORD(FarmAssignCatInput, req("plot_id", &Self::plot_id), req("cat_id", &Self::cat_id))
ZV_RECORD(FarmBuildingInput, req("building_id", &Self::building_id))
ZV_RECORD(FarmUseProductInput, req("item_id", &Self::item_id), req("cat_id", &Self::cat_id))

}  // namespace purrnest
