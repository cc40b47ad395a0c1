// What the session subsystem keeps in the statistics database: favourites, and the figures and
// clearing steps of the data section.

#include "session/data.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <ctime>
#include <system_error>

#include "core/clock.hpp"
#include "core/log.hpp"
#include "core/paths.hpp"
#include "core/sqlite.hpp"
#include "session/db_internal.hpp"
#include "session/hooks_internal.hpp"
#include "session/session.hpp"
#include "usage_db/usage_db.hpp"

namespace session {

namespace fs = std::filesystem;

namespace {

// The text has a fixed width and is in UTC, so sorting it as text sorts by time, which the
// favourites query relies on. Two entries made within the same second can get the same text. The
// 19 characters and the terminator fit the buffer.
std::string utc_seconds_text(std::chrono::system_clock::time_point t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  // gmtime_r fills the caller's struct, whereas gmtime shares one between threads.
  gmtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

// Taking the four dashes out of the 36-character form leaves 32 hex digits.
std::string uuid_hex() {
  std::string u = core::uuid_v4();
  std::erase(u, '-');
  return u;
}

// Both ids are checked before the database is used, so a bad request never reaches it. The entry
// returned is the one that was inserted, with its generated id and creation time.
core::Result<FavoriteEntry> add_favorite(const AddFavoriteRequest& req) {
  if (!is_valid_session_id(req.session_id)) return core::fail("会话 ID 不合法");
  ZV_CHECK(detail::check_character_id(req.character_id));
  return usage_db::with_usage_db([&](core::Db& db) -> core::Result<FavoriteEntry> {
    // The values follow the field order of FavoriteEntry. An absent note is stored as empty text
    // rather than NULL, so reading it back needs no special case.
    FavoriteEntry e{fmt::format("fav_{}", uuid_hex()), req.session_id, req.character_id, req.message_role,
                    req.message_content, req.message_timestamp, req.note.value_or(""),
                    utc_seconds_text(core::clock().now())};
    auto stmt = db.prepare(
        "INSERT INTO favorites (id, session_id, character_id, message_role, message_content, message_timestamp, note, "
        "created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)");
    if (!stmt) return core::with_context(stmt.error(), "添加收藏失败: {}");
    // The order must match the column list of the INSERT. SQLite numbers its parameters from 1,
    // hence i + 1 below.
    const std::string* values[] = {&e.id, &e.session_id, &e.character_id, &e.message_role,
                                   &e.message_content, &e.message_timestamp, &e.note, &e.created_at};
    for (int i = 0; i < 8; ++i)
      if (auto b = stmt->bind(i + 1, *values[i]); !b) return core::with_context(b.error(), "添加收藏失败: {}");
    if (auto r = usage_db::step_done(*stmt); !r) return core::with_context(r.error(), "添加收藏失败: {}");
    return e;
  });
}

core::Status remove_favorite(std::string_view id) {
  return usage_db::with_usage_db([&](core::Db& db) -> core::Status {
    auto stmt = db.prepare("DELETE FROM favorites WHERE id = ?1");
    if (!stmt) return core::with_context(stmt.error(), "删除收藏失败: {}");
    if (auto b = stmt->bind(1, id); !b) return core::with_context(b.error(), "删除收藏失败: {}");
    if (auto r = usage_db::step_done(*stmt); !r) return core::with_context(r.error(), "删除收藏失败: {}");
    // A DELETE that matches no row still succeeds in SQL, so the number of changed rows is what
    // shows an unknown id. Removing the same favourite twice therefore fails the second time.
    if (db.changes() == 0) return core::fail(fmt::format("收藏不存在: {}", id));
    return {};
  });
}

core::Result<std::vector<FavoriteEntry>> list_favorites(const std::optional<std::string>& character_id,
                                                        std::optional<std::uint32_t> limit_arg,
                                                        std::optional<std::uint32_t> offset_arg) {
  // The limit is held in range instead of being refused: 0 becomes 1, 5000 becomes 1000 and an
  // absent one becomes 200. The offset has no upper bound; one past the end gives an empty list.
  const std::int64_t limit = limit_arg ? std::clamp<std::uint32_t>(*limit_arg, 1, 1000) : 200;
  const std::int64_t offset = offset_arg.value_or(0);
  return usage_db::with_usage_db([&](core::Db& db) -> core::Result<std::vector<FavoriteEntry>> {
    // The id breaks ties between favourites created in the same second, which keeps the order
    // fixed from one page to the next.
    auto stmt = character_id
                    ? db.prepare("SELECT id, session_id, character_id, message_role, message_content, message_timestamp, "
                                 "note, created_at FROM favorites WHERE character_id = ?1 ORDER BY created_at DESC, id DESC "
                                 "LIMIT ?2 OFFSET ?3")
                    : db.prepare("SELECT id, session_id, character_id, message_role, message_content, message_timestamp, "
                                 "note, created_at FROM favorites ORDER BY created_at DESC, id DESC LIMIT ?1 OFFSET ?2");
    if (!stmt) return core::with_context(stmt.error(), "查询收藏列表失败: {}");
    // The limit is parameter 2 with a character filter and 1 without it, so the index is counted
    // up as values are bound.
    int i = 1;
    // A default Status means success, so the chain starts good. The first bind that fails makes
    // the later ones be skipped, and its error is reported once below.
    core::Status b;
    if (character_id) b = stmt->bind(i++, *character_id);
    if (b) b = stmt->bind(i++, limit);
    if (b) b = stmt->bind(i++, offset);
    if (!b) return core::with_context(b.error(), "查询收藏列表失败: {}");
    std::vector<FavoriteEntry> out;
    for (;;) {
      // A step has three outcomes: an error, a row, or the end of the rows. An error part way
      // drops the rows read so far instead of returning a short list.
      auto row = stmt->step();
      if (!row) return core::with_context(row.error(), "读取收藏记录失败: {}");
      if (!*row) break;
      // The column numbers depend on the SELECT list, which is the same in both statements and
      // follows the fields of FavoriteEntry. Changing one means changing all of them.
      out.push_back({stmt->column_text(0), stmt->column_text(1), stmt->column_text(2), stmt->column_text(3),
                     stmt->column_text(4), stmt->column_text(5), stmt->column_text(6), stmt->column_text(7)});
    }
    return out;
  });
}

// Any failure, such as a missing table, reads as 0, so one bad figure doesn't spoil the others.
// Callers can't tell it from a real zero.
std::int64_t scalar_or_zero(core::Db& db, std::string_view sql) {
  auto stmt = db.prepare(sql);
  if (!stmt) return 0;
  auto row = stmt->step();
  if (!row || !*row) return 0;
  return stmt->column_int64(0);
}


// Clears in steps with no rollback: the shared memory folder and soul.md, then the table, then
// each role's folder. An error in the shared files or the table returns at once and leaves the
// later steps undone.
core::Status clear_memory_data() {
  const fs::path work = core::work_root_dir();
  std::error_code ec;
  fs::remove_all(work / "memory", ec);
  if (ec && ec != std::errc::no_such_file_or_directory)
    return core::fail(fmt::format("删除目录失败 {}: {}", core::path_display_string(work / "memory"), ec.message()));
  fs::remove(work / "soul.md", ec);
  if (ec && ec != std::errc::no_such_file_or_directory)
    return core::fail(fmt::format("删除文件失败 {}: {}", core::path_display_string(work / "soul.md"), ec.message()));
  auto cleared = usage_db::with_usage_db([](core::Db& db) -> core::Status {
    if (auto r = db.exec("DELETE FROM memory_entries"); !r)
      return core::with_context(r.error(), "清空结构化记忆失败: {}");
    return {};
  });
  if (!cleared) return cleared;
  // A missing or unreadable characters folder simply ends the loop, and the clearing still
  // succeeds.
  for (fs::directory_iterator it(core::characters_dir(), ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code e2;
    // is_directory follows links, so the second test is needed: without it, a link to a folder
    // elsewhere would have that folder's memory and soul.md deleted.
    if (!it->is_directory(e2) || it->is_symlink(e2)) continue;
    fs::remove_all(it->path() / "memory", e2);
    fs::remove(it->path() / "soul.md", e2);
    // Runs once per role, after the old files are removed, so the new ones are not deleted again.
    // With no rebuilder set, the role is only cleared.
    if (auto rebuild = detail::character_memory_rebuilder()) {
      const std::string name = it->path().filename().string();
      rebuild(core::is_valid_utf8(name) ? name : std::string());
    }
  }
  notify_memory_data_cleared();
  return {};
}

}  // namespace

core::Result<core::Json> collect_database_stats() {
  return usage_db::with_usage_db([](core::Db& db) -> core::Result<core::Json> {
    const std::int64_t page_size = scalar_or_zero(db, "PRAGMA page_size");
    const std::int64_t page_count = scalar_or_zero(db, "PRAGMA page_count");
    // The counts are independent queries, each falling back to 0. schema_version is the constant
    // this program was built with, not a value read from the database.
    return core::Json::object({
        {"usage_events", static_cast<long long>(scalar_or_zero(db, "SELECT COUNT(*) FROM usage_events"))},
        {"pricing_rules", static_cast<long long>(scalar_or_zero(db, "SELECT COUNT(*) FROM pricing_rules"))},
        {"memory_entries", static_cast<long long>(scalar_or_zero(db, "SELECT COUNT(*) FROM memory_entries"))},
        {"app_events", static_cast<long long>(scalar_or_zero(db, "SELECT COUNT(*) FROM app_events"))},
        {"remote_chat_logs", static_cast<long long>(scalar_or_zero(db, "SELECT COUNT(*) FROM remote_chat_logs"))},
        {"db_size_bytes", static_cast<long long>(page_size * page_count)},
        {"schema_version", static_cast<long long>(usage_db::kUsageSchemaVersion)},
    });
  });
}

// The note is the one optional member of the request. In FavoriteEntry it is required, because
// add_favorite fills it with empty text when none was given.
ZV_RECORD(AddFavoriteRequest,
          req("session_id", &Self::session_id),
          req("character_id", &Self::character_id),
          req("message_role", &Self::message_role),
          req("message_content", &Self::message_content),
          req("message_timestamp", &Self::message_timestamp),
          opt("note", &Self::note))

ZV_RECORD(FavoriteEntry,
          req("id", &Self::id),
          req("session_id", &Self::session_id),
          req("character_id", &Self::character_id),
          req("message_role", &Self::message_role),
          req("message_content", &Self::message_content),
          req("message_timestamp", &Self::message_timestamp),
          req("note", &Self::note),
          req("created_at", &Self::created_at))

namespace detail {

// A failure becomes an empty object, whose missing memory_entries makes get_zelvik_info turn to
// count_all_memory_entries.
core::Json database_stats_or_empty() {
  auto s = collect_database_stats();
  return s ? *s : core::Json::object();
}

// Errors are passed out of the lambda by ZV_TRY and turned into 0 only at the end, so a database
// that can't be used shows as no entries.
std::int64_t count_all_memory_entries() {
  auto n = usage_db::with_usage_db([](core::Db& db) -> core::Result<std::int64_t> {
    ZV_TRY(stmt, db.prepare("SELECT COUNT(*) FROM memory_entries"));
    ZV_TRY(row, stmt->step());
    return *row ? stmt->column_int64(0) : 0;
  });
  return n ? *n : 0;
}

}  // namespace detail

// Errors from the id checks carry no word of what was being attempted, so the context is added
// here.
core::Result<FavoriteEntry> add_favorite_cmd(const AddFavoriteRequest& req) {
  auto e = add_favorite(req);
  if (!e) return core::with_context(e.error(), "添加收藏失败: {}");
  return e;
}

// An unknown id is reported as an error too, with the deletion named in front of the inner
// message.
core::Status remove_favorite_cmd(std::string_view id) {
  if (auto r = remove_favorite(id); !r) return core::with_context(r.error(), "删除收藏失败: {}");
  return {};
}

core::Result<std::vector<FavoriteEntry>> list_favorites_cmd(const std::optional<std::string>& character_id,
                                                            std::optional<std::uint32_t> limit,
                                                            std::optional<std::uint32_t> offset) {
  auto list = list_favorites(character_id, limit, offset);
  if (!list) return core::with_context(list.error(), "查询收藏列表失败: {}");
  return list;
}

// The default files are made again only after the clearing succeeded, since clearing deletes
// soul.md and would take new files with it. If this last step fails, the old memory is already
// gone.
core::Status clear_memory_data_cmd() {
  if (auto r = clear_memory_data(); !r) return core::with_context(r.error(), "清空记忆失败: {}");
  if (auto rebuild = detail::persona_rebuilder()) {
    if (auto r = rebuild(); !r) return core::with_context(r.error(), "重建默认记忆文件失败: {}");
  }
  return {};
}

}  // namespace session
