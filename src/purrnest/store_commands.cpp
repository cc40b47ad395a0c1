/*
 * Serves the simple store commands by running one or a few store calls inside with_game and
 * passing their result or error back. Arguments that can be judged without the database, such as
 * list limits and note text, are checked before with_game is entered. Checks that need rows happen
 * inside the same call as the work that relies on them.
 */
#include "purrnest/store_commands.hpp"

#include <fmt/format.h>

#include "core/strings.hpp"
#include "purrnest/care_common.hpp"
#include "purrnest_store/care.hpp"
#include "purrnest_store/farm.hpp"

namespace purrnest {

namespace ps = purrnest_store;

ZV_RECORD(FarmProductStockView,
          req("item_id", &Self::item_id),
          req("name", &Self::name),
          req("description", &Self::description),
          req("quantity", &Self::quantity),
          req("feed_hunger", &Self::feed_hunger),
          req("feed_happiness", &Self::feed_happiness),
          req("feed_energy", &Self::feed_energy))

namespace {

// SQLite reads a negative LIMIT as "no limit"; a listing asked for fewer than 0 rows is refused.
core::Result<std::int32_t> list_limit(std::optional<std::int32_t> limit) {
  // A missing limit becomes 50. Zero is let through and asks for no rows.
  const std::int32_t n = limit.value_or(kDefaultListLimit);
  if (n < 0) return core::fail(fmt::format("数量上限不能为负数: {}", n));
  return n;
}

}  // namespace

core::Result<ps::PurrnestProfile> purrnest_get_profile() {
  return with_game([](ps::Conn& c) { return ps::ensure_purrnest_profile(c); });
}

core::Result<bool> purrnest_has_cat() {
  return with_game([](ps::Conn& c) { return ps::count_cats(c); });
}

core::Result<core::WrittenReply> purrnest_list_cats() {
  return with_game([](ps::Conn& c) -> core::Result<core::WrittenReply> {
    ZV_TRY(cats, ps::list_all_cats(c));
    return core::WrittenReply{ps::cat_list_json(*cats)};
  });
}

core::Result<std::optional<ps::PurrnestCat>> purrnest_get_active_cat() {
  return with_game([](ps::Conn& c) { return ps::load_first_active_cat(c); });
}

core::Result<std::vector<ps::PurrnestCat>> purrnest_get_active_cats() {
  return with_game([](ps::Conn& c) { return ps::list_active_cats(c); });
}

core::Result<std::vector<ps::DiaryEntry>> purrnest_get_diary(std::optional<std::int32_t> limit) {
  // A negative limit is refused here, before the game is entered.
  ZV_TRY(n, list_limit(limit));
  return with_game([&](ps::Conn& c) { return ps::list_diary(c, *n); });
}

core::Result<ps::CatNote> purrnest_add_cat_note(const AddCatNoteInput& input) {
  // The trimmed view is what gets measured and stored, so outer whitespace neither counts towards
  // the limit nor reaches the row. It points into input.content, which must outlive the call.
  const std::string_view text = core::trim(input.content);
  if (text.empty()) return core::fail("笔记内容不能为空");
  // Counts characters, not bytes: the prefix holds at most 500 characters, and being shorter than
  // the text means something was cut off. 500 Chinese characters take 1500 bytes and pass; 501 do
  // not.
  if (core::utf8_prefix(text, kMaxNoteChars).size() < text.size()) return core::fail("笔记内容过长（最多500字）");
  // The return type is spelled out because the body returns both core::fail and a note result,
  // which a lambda can't deduce as one type.
  return with_game([&](ps::Conn& c) -> core::Result<ps::CatNote> {
    // A note without a cat id skips this check and is stored without one. The check looks at the
    // id alone, so any existing cat row will do, whatever the cat's state. It shares one with_game
    // call with the insert, so no other command holding the game mutex can remove the cat in
    // between.
    if (input.cat_id) {
      auto n = ps::query_int(c.db, "SELECT COUNT(*) FROM purrnest_cats WHERE id = ?1", *input.cat_id);
      if (!n) return ps::db_fail("添加笔记", n.error());
      if (*n == 0) return core::fail("未找到猫咪");
    }
    return ps::insert_cat_note(c, input.cat_id, text);
  });
}

core::Result<std::vector<ps::CatNote>> purrnest_get_cat_notes(const GetCatNotesInput& input) {
  ZV_TRY(n, list_limit(input.limit));
  return with_game([&](ps::Conn& c) { return ps::list_cat_notes(c, input.cat_id, *n); });
}

core::Status purrnest_delete_cat_note(const DeleteCatNoteInput& input) {
  return with_game([&](ps::Conn& c) -> core::Status {
    ZV_TRY(removed, ps::delete_cat_note(c, input.note_id));
    // Deleting nothing counts as a failure, so a second delete of the same note reports that it
    // doesn't exist.
    if (!*removed) return core::fail(fmt::format("笔记不存在: {}", input.note_id));
    return core::ok();
  });
}

core::Result<std::vector<FarmProductStockView>> purrnest_farm_get_inventory() {
  return with_game([](ps::Conn& c) -> core::Result<std::vector<FarmProductStockView>> {
    ZV_TRY(rows, ps::list_farm_inventory(c));
    std::vector<FarmProductStockView> out;
    for (const auto& r : *rows) {
      // The stock row supplies the id and quantity; the name, description and feeding values come
      // from the product catalogue. The pointer is null for an id the catalogue doesn't know, so
      // it must be tested before use.
      const auto* p = ps::farm_product_info(r.item_id);
      if (!p) continue;  // storage of a product no longer in the catalogue is not shown
      out.push_back({r.item_id, std::string(p->name), std::string(p->description), r.quantity, p->feed_hunger,
                     p->feed_happiness, p->feed_energy});
    }
    return out;
  });
}

}  // namespace purrnest
