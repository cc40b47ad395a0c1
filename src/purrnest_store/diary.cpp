/*
 * Keeps the game diary and the notes about cats in SQLite tables, and works out the day's points
 * factor. The diary and note functions take the caller's Conn: its db runs the SQL and its env
 * stamps the rows written. Both lists sort by created_at and then by id, so rows with the same
 * stamp keep a fixed order. SQL failures come back through db_fail with a label for the step that
 * failed. The points factor touches no table and depends on the local date alone.
 */
#include "purrnest_store/diary.hpp"

#include <chrono>
#include <cstdio>

namespace purrnest_store {

ZV_RECORD(DiaryEntry,
          req("cat_id", &Self::cat_id),
          req("cat_name", &Self::cat_name),
          req("event_type", &Self::event_type),
          req("event_desc", &Self::event_desc),
          req("created_at", &Self::created_at))

ZV_RECORD(CatNote,
          req("id", &Self::id),
          opt("cat_id", &Self::cat_id),
          req("content", &Self::content),
          req("created_at", &Self::created_at))

ZV_RECORD(ItemGained,
          req("item_id", &Self::item_id),
          req("item_name", &Self::item_name),
          req("quantity", &Self::quantity))

core::Status append_diary_entry(Conn& c, const std::optional<std::string>& cat_id,
                                const std::optional<std::string>& cat_name, std::string_view event_type,
                                std::string_view event_desc) {
  // Inside a caller's transaction the statements join it; otherwise they get their own.
  std::optional<core::Transaction> tx;
  if (auto t = c.db.transaction_immediate(); t) tx.emplace(std::move(*t));
  if (auto st = run(c.db,
                    "INSERT INTO purrnest_diary (cat_id, cat_name, event_type, event_desc, created_at) "
                    "VALUES (?1, ?2, ?3, ?4, ?5)",
                    cat_id, cat_name, event_type, event_desc, c.env.now_text());
      !st) {
    return db_fail("添加日记", st.error());
  }
  // The new row is already in the table here, so it counts towards the kept rows: with 200 present
  // it makes 201 and the last in this order goes. created_at is compared as text, which follows
  // time because time_text writes UTC, and '+' sorts before '.' and digits, putting a shorter
  // fraction first.
  if (auto st = run(c.db,
                    "DELETE FROM purrnest_diary WHERE id NOT IN "
                    "(SELECT id FROM purrnest_diary ORDER BY created_at DESC, id DESC LIMIT ?1)",
                    kDiaryKept);
      !st) {
    return db_fail("添加日记", st.error());
  }
  // Without a transaction of its own the entry becomes durable with the caller's commit, and
  // disappears if the caller rolls back.
  if (tx) {
    if (auto st = tx->commit(); !st) return db_fail("添加日记", st.error());
  }
  return core::ok();
}

// Reads rows until step reports none left, and gives up the whole list at the first unreadable
// column. SQLite takes a negative LIMIT as no limit, so a negative limit returns every entry.
core::Result<std::vector<DiaryEntry>> list_diary(Conn& c, std::int32_t limit) {
  auto st = prepare_bound(
      c.db, "SELECT cat_id, cat_name, event_type, event_desc, created_at FROM purrnest_diary ORDER BY created_at DESC, id DESC LIMIT ?1",
      limit);
  if (!st) return db_fail("准备日记查询", st.error());
  std::vector<DiaryEntry> out;
  while (true) {
    auto row = st->step();
    if (!row) return db_fail("查询日记", row.error());
    if (!*row) break;
    ZV_TRY(cat_id, col_opt_text(*st, 0));
    ZV_TRY(cat_name, col_opt_text(*st, 1));
    auto type = col_text(*st, 2);
    auto desc = col_text(*st, 3);
    auto at = col_text(*st, 4);
    if (!type) return db_fail("读取日记条目", type.error());
    if (!desc) return db_fail("读取日记条目", desc.error());
    if (!at) return db_fail("读取日记条目", at.error());
    out.push_back({cat_id->value_or(""), cat_name->value_or(""), std::move(*type), std::move(*desc), std::move(*at)});
  }
  return out;
}

namespace {

// Reads columns by position, so each SELECT feeding it must list id, cat_id, content, created_at
// in that order. The statement must be standing on a row, meaning step has just returned true.
core::Result<CatNote> note_from_row(const core::Stmt& st) {
  ZV_TRY(id, col_i64(st, 0));
  ZV_TRY(cat_id, col_opt_text(st, 1));
  ZV_TRY(content, col_text(st, 2));
  ZV_TRY(at, col_text(st, 3));
  return CatNote{*id, std::move(*cat_id), std::move(*content), std::move(*at)};
}

}  // namespace

// The time is taken once, so the stored row and the note built by hand below carry the same stamp.
// The rowid must be read before anything else inserts on this connection, because SQLite keeps
// just the latest one.
core::Result<CatNote> insert_cat_note(Conn& c, const std::optional<std::string>& cat_id, std::string_view content) {
  const std::string now = c.env.now_text();
  if (auto st = run(c.db, "INSERT INTO purrnest_cat_notes (cat_id, content, created_at) VALUES (?1, ?2, ?3)", cat_id,
                    content, now);
      !st) {
    return db_fail("添加笔记", st.error());
  }
  // Read back by its own id: the newest note by time may be another with the same stamp.
  const std::int64_t id = c.db.last_insert_rowid();
  auto st = prepare_bound(c.db, "SELECT id, cat_id, content, created_at FROM purrnest_cat_notes WHERE id = ?1", id);
  if (!st) return db_fail("准备查询", st.error());
  auto row = st->step();
  if (!row) return db_fail("查询笔记", row.error());
  // The insert has succeeded by now, so a missing row is answered with the values just written
  // instead of an error.
  if (!*row) return CatNote{id, cat_id, std::string(content), now};
  auto note = note_from_row(*st);
  if (!note) return db_fail("读取笔记", note.error());
  return note;
}

// An absent cat_id drops the filter, while an empty string still filters and matches only notes
// stored with "".
core::Result<std::vector<CatNote>> list_cat_notes(Conn& c, const std::optional<std::string>& cat_id,
                                                  std::int32_t limit) {
  auto st = cat_id ? c.db.prepare("SELECT id, cat_id, content, created_at FROM purrnest_cat_notes WHERE cat_id = ?1 "
                                  "ORDER BY created_at DESC, id DESC LIMIT ?2")
                   : c.db.prepare("SELECT id, cat_id, content, created_at FROM purrnest_cat_notes "
                                  "ORDER BY created_at DESC, id DESC LIMIT ?1");
  if (!st) return db_fail("准备查询", st.error());
  core::Status bound = cat_id ? st->bind(1, *cat_id) : core::ok();
  // The limit is parameter 2 when the cat id takes parameter 1, and parameter 1 otherwise. It is
  // bound only if the first bind succeeded, so the earlier error is the one reported.
  if (bound) bound = st->bind(cat_id ? 2 : 1, limit);
  if (!bound) return db_fail("查询笔记", bound.error());
  std::vector<CatNote> out;
  while (true) {
    auto row = st->step();
    if (!row) return db_fail("查询笔记", row.error());
    if (!*row) break;
    auto note = note_from_row(*st);
    if (!note) return db_fail("读取笔记", note.error());
    out.push_back(std::move(*note));
  }
  return out;
}

core::Result<bool> delete_cat_note(Conn& c, std::int64_t note_id) {
  if (auto st = run(c.db, "DELETE FROM purrnest_cat_notes WHERE id = ?1", note_id); !st) {
    return db_fail("删除笔记", st.error());
  }
  // changes() reports on the latest finished write of the connection, so it has to follow the
  // DELETE directly. An unknown id gives false, not an error.
  return c.db.changes() > 0;
}

// Succeeds even if the cat has no notes. Notes stored without a cat have NULL here, which never
// equals the bound id, so they stay.
core::Status delete_cat_notes_of_cat(Conn& c, std::string_view cat_id) {
  if (auto st = run(c.db, "DELETE FROM purrnest_cat_notes WHERE cat_id = ?1", cat_id); !st) {
    return db_fail("删除猫咪笔记", st.error());
  }
  return core::ok();
}

// Takes the larger of the weekend factor and the holiday floor; the two are never multiplied.
// Friday 2025-02-14 has base 1.0 and floor 1.5, giving 1.5; Saturday 2025-10-25 has base 1.5 and
// floor 1.8, giving 1.8. Text that can't be read as a date gives the neutral 1.0.
double points_multiplier_for(std::string_view local_date) {
  int y = 0;
  unsigned m = 0, d = 0;
  // sscanf needs a terminated string, which a string_view does not promise, hence the copy.
  if (std::sscanf(std::string(local_date).c_str(), "%d-%u-%u", &y, &m, &d) != 3) return 1.0;
  const std::chrono::year_month_day ymd{std::chrono::year(y), std::chrono::month(m), std::chrono::day(d)};
  // Rejects days the calendar lacks, such as 2025-02-30, before the conversion to sys_days, which
  // would otherwise roll over into March.
  if (!ymd.ok()) return 1.0;
  const std::chrono::weekday wd{std::chrono::sys_days(ymd)};
  double base = (wd == std::chrono::Saturday || wd == std::chrono::Sunday) ? 1.5 : 1.0;
  // Zero stands for no holiday; base is at least 1.0, so it then wins the comparison.
  double floor = 0;
  if (m == 1 && d <= 15) floor = 2.0;
  else if (m == 2 && d == 14) floor = 1.5;
  else if (m == 5 && d == 1) floor = 2.0;
  else if (m == 6 && d == 1) floor = 2.0;
  else if (m == 10 && d >= 25) floor = 1.8;
  else if (m == 12 && d >= 20) floor = 2.0;
  return base > floor ? base : floor;
}

double current_points_multiplier(const GameEnv& env) { return points_multiplier_for(env.local_date()); }

}  // namespace purrnest_store
