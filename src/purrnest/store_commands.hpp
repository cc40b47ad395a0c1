#pragma once
// The commands that only read or write store rows: the profile, the cat lists, the diary and
// notes, and the farm storage. Each holds the game mutex for its whole run.

#include <cstdint>
#include <optional>
#include <vector>

#include "core/commands.hpp"
#include "purrnest/inputs.hpp"
#include "purrnest_store/cats.hpp"
#include "purrnest_store/diary.hpp"
#include "purrnest_store/ledger.hpp"

namespace purrnest {

inline constexpr std::int32_t kDefaultListLimit = 50;
inline constexpr std::size_t kMaxNoteChars = 500;

struct FarmProductStockView {
  std::string item_id, name, description;
  std::int32_t quantity = 0, feed_hunger = 0, feed_happiness = 0, feed_energy = 0;
  static const core::RecordDesc& record();
};

core::Result<purrnest_store::PurrnestProfile> purrnest_get_profile();
core::Result<bool> purrnest_has_cat();
// Written straight to text: the list may hold a thousand cats.
core::Result<core::WrittenReply> purrnest_list_cats();
core::Result<std::optional<purrnest_store::PurrnestCat>> purrnest_get_active_cat();
core::Result<std::vector<purrnest_store::PurrnestCat>> purrnest_get_active_cats();
core::Result<std::vector<purrnest_store::DiaryEntry>> purrnest_get_diary(std::optional<std::int32_t> limit);
core::Result<purrnest_store::CatNote> purrnest_add_cat_note(const AddCatNoteInput& input);
core::Result<std::vector<purrnest_store::CatNote>> purrnest_get_cat_notes(const GetCatNotesInput& input);
core::Status purrnest_delete_cat_note(const DeleteCatNoteInput& input);
core::Result<std::vector<FarmProductStockView>> purrnest_farm_get_inventory();

}  // namespace purrnest
