#pragma once
// The statistics database usage.sqlite3: one process-wide connection behind one mutex, opened on
// first use, migrated to the current schema, and reopened when the work root has moved. Every
// user of the file (usage rows, prices, app events, relay logs, memory entries, favourites) goes
// through with_usage_db().
//
//   auto n = usage_db::with_usage_db([&](core::Db& db) -> core::Result<int> { ... });

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>

#include "core/error.hpp"
#include "core/sqlite.hpp"

namespace usage_db {

inline constexpr std::int64_t kUsageSchemaVersion = 6;

std::filesystem::path stat_dir();       // <work root>/stat
std::filesystem::path usage_db_path();  // <work root>/stat/usage.sqlite3

// The slot of the process-wide connection. Lock `mutex` before touching `db`; with_usage_db does
// both and is the way to use it.
struct UsageDbConnection {
  std::mutex mutex;
  std::optional<core::Db> db;
  // Connections opened so far: what is built on one (the statistics' sums) knows when it went.
  std::uint64_t opened = 0;
  // Called, the mutex held, after a with_usage_db op that changed rows: what keeps a record of
  // the files as this program left them (the statistics' sums) keeps it current.
  void (*after_changes)(core::Db&) = nullptr;
  // Called, the mutex held, on each connection just opened.
  void (*after_open)(core::Db&) = nullptr;
  // Called, the mutex held, before a connection is opened: whether the database's files are as
  // this program left them (the statistics' record of them says so). Any other file is checked
  // whole before it is used (null: every file is).
  bool (*files_as_left)(const std::filesystem::path& db_file) = nullptr;
  // Where the copy of the log back into the file runs, handed off by the commit that took the
  // log past kCheckpointPages (a turn's usage row, now and then): the task pool, one copy at a
  // time, on this slot's connection with the mutex held, between the writes; a test takes the
  // copies in its own hands (never running one on the committing thread, which holds the mutex).
  std::function<void(std::function<void()>)> run_checkpoint;
  // The handed-off copy on its way (see await_log_copy).
  struct LogCopy {
    std::mutex mu;
    std::condition_variable ended;
    bool queued = false;           // handed off and begun by nobody yet: a waiter may run it
    bool running = false;
    std::uint64_t connection = 0;  // the `opened` count of the connection whose log it copies
    std::filesystem::path log_file;  // that log, the -wal file beside the database
  };
  std::shared_ptr<LogCopy> log_copy = std::make_shared<LogCopy>();
};

// Waits until the copy of the log a commit handed off, if one is on its way, has ended and the
// files' record (after_changes) follows it; a copy no worker began yet is run here, at once. Not
// with the slot's mutex held.
void await_log_copy();

// The log's pages after which a commit hands its copy back off: a tenth of SQLite's own, so that
// each copy is a short step, which is all a turn's write that meets it waits for (a copy of 1000
// pages and its sync took 5-10 ms).
inline constexpr int kCheckpointPages = 100;
UsageDbConnection& usage_db_connection();

// Creates the folder, opens the file, checks it whole (unless check_whole is false), sets the
// pragmas and brings the schema to version 6 (a file an earlier build left at version 7 loses that
// build's roll-up and is version 6 again). A damaged file is refused before anything is written,
// with "统计数据库文件已损坏 {file}: {what the check found}" (kind sqlite_damaged), and left as it
// is; while it stays as it was, it is refused again at once, without another check.
core::Result<core::Db> open_usage_db(bool check_whole = true);
// True when the connection's main file is `path`.
core::Result<bool> usage_db_is_at_path(core::Db& db, const std::filesystem::path& path);
// Adds a column unless the table has one of that name (ASCII case ignored). The names and the
// definition are constants of the schema, never outside text.
core::Status ensure_table_column(core::Db& db, core::FixedSql table, core::FixedSql column,
                                 core::FixedSql definition);

// With the slot locked: makes sure it holds a connection on usage_db_path() and returns it.
core::Result<core::Db*> usage_db_locked(UsageDbConnection& slot);

// Runs op with the open connection while the slot's mutex is held. op must not call
// with_usage_db again (the mutex is not re-entrant). op returns core::Result<T> or core::Status;
// its errors pass through unchanged, and the access's own errors come back in the same type.
template <class F>
auto with_usage_db(F&& op) -> std::invoke_result_t<F, core::Db&> {
  UsageDbConnection& slot = usage_db_connection();
  std::lock_guard<std::mutex> lock(slot.mutex);
  ZV_TRY(db, usage_db_locked(slot));
  const std::int64_t changes = (*db)->total_changes();
  auto out = op(**db);
  if (slot.db && (*db)->total_changes() != changes) {
    // Every turn adds rows: the pages they dirtied are not kept, so the cache stays flat.
    (*db)->release_memory();
    if (slot.after_changes) slot.after_changes(**db);
  }
  return out;
}

// The one form of every time stored in this database: UTC, six fraction digits and "+00:00"
// ("2025-06-01T08:30:00.125000+00:00"), so text order is time order.
std::string to_rfc3339_string(std::chrono::system_clock::time_point t);
// The same form of the process clock's now.
std::string now_rfc3339();

// Steps a statement that yields no rows, as a Status.
core::Status step_done(core::Stmt& stmt);

}  // namespace usage_db
