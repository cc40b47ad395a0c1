#pragma once
// Structured memory entries, kept in the table memory_entries of the statistics database
// (usage.sqlite3, whose connection and schema steps live in usage_db). Every entry handed out or
// written passes through normalize_memory_entry.
//
// A caller that changes entries: ensure_memory_store_migrated(), then lock
// structured_memory_lock(), read and check, save_memory_entry, enforce_entry_limit when it added
// one, unlock. The lock is taken before the database connection, never the other way round.

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/error.hpp"
#include "core/record.hpp"
#include "core/unique_fd.hpp"

namespace core {
class Db;
}

namespace memory {

struct MemoryEntry {
  std::string id;
  std::string title;
  std::string content;
  std::vector<std::string> tags;
  bool enabled = true;
  std::string source = "manual";
  std::optional<std::string> source_session_id;
  std::string memory_type = "semantic";
  std::string scope = "global";
  std::optional<std::string> workspace_id;
  double salience = 0.6;
  double confidence = 0.7;
  std::uint64_t hit_count = 0;
  std::optional<std::string> last_used_at;
  std::optional<std::string> invalidated_at;
  std::string created_at;
  std::string updated_at;
  std::optional<std::string> character_id;
  static const core::RecordDesc& record();
};

inline constexpr std::int64_t kMaxMemoryEntries = 2000;
inline constexpr std::int64_t kMaxMemoryPage = 5000;

// ---- normalisation -------------------------------------------------------------------------

// Trimmed and ASCII lower-cased; one of episodic/semantic/procedural, else the fallback.
std::string normalize_memory_kind(const std::optional<std::string>& kind, std::string_view fallback);
// The same with global/session/workspace.
std::string normalize_memory_scope(const std::optional<std::string>& scope, std::string_view fallback);
MemoryEntry normalize_memory_entry(MemoryEntry entry);
bool is_memory_entry_active(const MemoryEntry& entry);
bool memory_entry_matches_scope(const MemoryEntry& entry, std::string_view scope,
                                const std::optional<std::string>& workspace_id,
                                const std::optional<std::string>& session_id);
// Local time "%Y-%m-%d %H:%M:%S" of the process clock.
std::string memory_now_text();
// <work root>/memory
std::filesystem::path memory_dir();

// The memory folder opened without following a link in its place, for reading what lies in it
// by descriptor (an unasked command could once plant links there). -1 with errno when it fails.
class MemoryFolder {
 public:
  MemoryFolder();
  int fd() const { return fd_.get(); }
  // A regular file in the folder itself, opened with O_NOFOLLOW: none when it does not exist;
  // "记忆文件不是普通文件: {}" for a link or anything else.
  core::Result<std::optional<std::string>> read(std::string_view name) const;
  // The regular files of the folder (links and other kinds left out), with size and change time.
  struct File {
    std::string name;
    std::uint64_t size = 0;
    std::int64_t mtime_secs = 0;
  };
  core::Result<std::vector<File>> files() const;

 private:
  core::UniqueFd fd_;
  int open_errno_ = 0;
};

// ---- store ---------------------------------------------------------------------------------

// Serialises the one-time import and every read-check-write sequence on entries.
std::mutex& structured_memory_lock();

// Imports <memory_dir>/entries.json (then renamed entries.json.bak) when the table is empty, on
// the first call of the process for that folder only: start-up makes that call before any turn,
// so a file that appears later (a command may write one) is never imported. Takes
// structured_memory_lock itself.
core::Status ensure_memory_store_migrated();
// Inserts, or replaces an existing id keeping its created_at and (when the new one is absent)
// its source_session_id.
core::Status save_memory_entry(const MemoryEntry& entry);
core::Result<std::vector<MemoryEntry>> query_memory_entries_by_scope(std::string_view scope,
                                                                     const std::optional<std::string>& workspace_id,
                                                                     const std::optional<std::string>& session_id);
// Newest updated_at first. A limit is capped at kMaxMemoryPage; 0 gives an empty list.
core::Result<std::vector<MemoryEntry>> list_memory_entries(bool include_disabled, std::optional<std::int64_t> limit,
                                                           std::optional<std::int64_t> offset,
                                                           const std::optional<std::string>& character_id);
core::Result<std::int64_t> count_memory_entries(bool include_disabled, const std::optional<std::string>& character_id);
core::Result<std::optional<MemoryEntry>> find_memory_entry(std::string_view id);
// True when a row was removed.
core::Result<bool> delete_memory_entry(std::string_view id);
// Keeps at most kMaxMemoryEntries rows (all roles together), deleting the oldest updated_at.
core::Status enforce_entry_limit();
// The newest entry of that scope with the same content key and kind. Only entries of the same
// role are candidates (no role only with no role).
core::Result<std::optional<MemoryEntry>> find_duplicate_memory_entry(std::string_view content_key,
                                                                     std::string_view memory_type,
                                                                     std::string_view scope,
                                                                     const std::optional<std::string>& workspace_id,
                                                                     const std::optional<std::string>& session_id,
                                                                     const std::optional<std::string>& character_id);

// The entries of one scope and role (as find_duplicate_memory_entry) that capture can merge into
// or invalidate, newest first: enabled ones whose source starts with "auto" and whose kind may be
// memory_type, and enabled ones whose content holds one of conflict_words. Callers still apply
// their own checks to each row; this only leaves out rows that cannot pass them.
core::Result<std::vector<MemoryEntry>> query_capture_candidates(std::string_view scope,
                                                                const std::optional<std::string>& workspace_id,
                                                                const std::optional<std::string>& session_id,
                                                                const std::optional<std::string>& character_id,
                                                                std::string_view memory_type,
                                                                const std::vector<std::string_view>& conflict_words);

// Rows of a SELECT of kMemoryEntryColumns, each normalised. Parameters are bound in order.
// `expected_rows` is the most the SELECT can give (its LIMIT): room for a few of them is made at
// once and the rest as rows come, so a query that finds little takes little. `kept`: the
// connection keeps the statement prepared, for a query of a few fixed shapes run every turn
// (parsing it cost more than running it); the others, of many shapes, are prepared each time so
// they do not crowd the connection's kept statements.
using SqlParam = std::variant<std::nullopt_t, std::int64_t, std::string>;
enum class Prepared { each_time, kept };
core::Result<std::vector<MemoryEntry>> query_memory_rows(core::Db& db, std::string_view sql,
                                                         const std::vector<SqlParam>& params,
                                                         std::string_view query_error, std::string_view parse_error,
                                                         std::size_t expected_rows = 0,
                                                         Prepared prepared = Prepared::each_time);
inline constexpr std::string_view kMemoryEntryColumns =
    "id, title, content, tags, enabled, source, source_session_id, created_at, updated_at, memory_type, scope, "
    "workspace_id, salience, confidence, hit_count, last_used_at, invalidated_at, character_id";

}  // namespace memory
