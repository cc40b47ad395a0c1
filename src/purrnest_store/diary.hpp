#pragma once
// The shared game diary (its newest 200 rows kept), the user's notes about cats, and today's
// points multiplier.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/record.hpp"
#include "purrnest_store/db.hpp"

namespace purrnest_store {

inline constexpr int kDiaryKept = 200;

// Appends one entry and prunes to the newest 200, in one transaction: the append and its prune
// land together or not at all.
core::Status append_diary_entry(Conn& c, const std::optional<std::string>& cat_id,
                                const std::optional<std::string>& cat_name, std::string_view event_type,
                                std::string_view event_desc);

// One diary line as the page shows it (a missing cat id or name reads as "").
struct DiaryEntry {
  std::string cat_id;
  std::string cat_name;
  std::string event_type;
  std::string event_desc;
  std::string created_at;
  static const core::RecordDesc& record();
};
core::Result<std::vector<DiaryEntry>> list_diary(Conn& c, std::int32_t limit);  // newest first

struct CatNote {
  std::int64_t id = 0;
  std::optional<std::string> cat_id;
  std::string content;
  std::string created_at;
  static const core::RecordDesc& record();
};

// Stores a note as given (the command trims and checks it) and returns it as stored.
core::Result<CatNote> insert_cat_note(Conn& c, const std::optional<std::string>& cat_id, std::string_view content);
// With a cat id: its notes; without: every note. Newest first, at most limit.
core::Result<std::vector<CatNote>> list_cat_notes(Conn& c, const std::optional<std::string>& cat_id,
                                                  std::int32_t limit);
// Whether a row was removed.
core::Result<bool> delete_cat_note(Conn& c, std::int64_t note_id);
core::Status delete_cat_notes_of_cat(Conn& c, std::string_view cat_id);

// Today's factor from the local date: 1.5 at weekends, raised to the holiday floors.
double points_multiplier_for(std::string_view local_date);
double current_points_multiplier(const GameEnv& env);

struct ItemGained {
  std::string item_id;
  std::string item_name;
  std::int32_t quantity = 0;
  static const core::RecordDesc& record();
};

}  // namespace purrnest_store
