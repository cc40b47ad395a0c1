#pragma once
// A thin RAII layer over SQLite. Values always travel as bound parameters: exec() accepts only
// SQL text fixed at compile time, and prepare() is for statements with "?" placeholders.
//
//   auto db = core::Db::open(path);
//   auto stmt = db->prepare("INSERT INTO notes(title, body) VALUES (?, ?)");
//   stmt->bind(1, title); stmt->bind(2, body); stmt->step();
//
// A statement a connection runs again and again is kept prepared by it (cached()): parsing
// SQL costs more than running a small statement. A Db, its statements and its cache are used by
// one thread at a time (the owner's lock, such as the statistics slot's, decides which).

#include <concepts>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/error.hpp"

struct sqlite3;
struct sqlite3_stmt;
struct sqlite3_vfs;

namespace core {

// SQL text that is a compile-time constant, so no outside value can have been spliced into it.
struct FixedSql {
  template <std::size_t N>
  consteval FixedSql(const char (&s)[N]) : text(s, N - 1) {}
  consteval FixedSql(std::string_view s) : text(s) {}
  std::string_view text;
};

class Stmt;
class CachedStmt;
class Transaction;

class Db {
 public:
  // Opens (creating when missing) the database file, its folders (0700) and the file (0600);
  // WAL journal, foreign keys on, busy_timeout_ms spent waiting for other connections' locks.
  // A database whose disk has no room left is not opened: the error (kind disk_full) is the
  // sentence "磁盘空间不足，无法打开 …" naming the file and its disk, which is also told on
  // standard error and in the log, once until the file opens again. No full disk, at the open or
  // later, ends the process (see the file layer in sqlite.cpp).
  //
  // `failed_at`, when given, says which step a failure came from: the file (its folder, its room,
  // opening it) or the first access, which sets the journal to WAL: the first pragma of a set-up,
  // and the first read of the file, so a lock another program holds or a file that is no
  // database is met there.
  enum class OpenStep { File, FirstAccess };
  static Result<Db> open(const std::filesystem::path& path, int busy_timeout_ms = 5000, OpenStep* failed_at = nullptr);

  Db(Db&& other) noexcept;
  Db& operator=(Db&& other) noexcept;
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;
  ~Db();

  // Runs fixed SQL (schema, pragmas); several statements separated by ";" are allowed.
  Status exec(FixedSql sql);
  Result<Stmt> prepare(std::string_view sql);
  // The same statement prepared once for this connection and kept (up to 64 texts; beyond that
  // each use prepares its own). The handle resets it and clears its values when it goes, so no
  // use sees another's values or keeps its read open; a use while another holds the same text
  // gets a statement of its own. sql is made of constant pieces only, as for prepare().
  Result<CachedStmt> cached(std::string_view sql);
  // BEGIN IMMEDIATE; the guard rolls back unless commit() succeeded.
  Result<Transaction> transaction_immediate();
  // The statements up to commit() kept or dropped together, whether or not a transaction is open:
  // BEGIN IMMEDIATE when none is, else a savepoint inside the open one (commit() releases it, the
  // guard rolls back to it). For a store function that must be whole whoever calls it.
  Result<Transaction> write_unit();
  bool in_transaction() const;

  std::int64_t last_insert_rowid() const;
  int changes() const;  // rows changed by the last INSERT, UPDATE or DELETE
  std::int64_t total_changes() const;  // rows changed by every INSERT, UPDATE or DELETE so far
  // Gives back the cached pages no statement holds (a connection that writes a growing file
  // keeps its cache from growing with it; the next read takes the pages from the file again).
  void release_memory();
  // Absolute path of the main database file (empty for an in-memory database).
  std::filesystem::path main_file_path() const;

  // The copy of the write-ahead log back into the file (a checkpoint) leaves the commits: SQLite's
  // own runs inside the commit that takes the log past 1000 pages, which then waits for the copy
  // and the file's sync. Here, after each commit that leaves `pages` or more in the log, `start`
  // is called on the committing thread, inside the commit (it must not use this connection there;
  // it hands checkpoint() to whoever takes the connection next, after the commit, under its
  // owner's lock). A log that grows on to kCheckpointBacklog times `pages` all the same (the copy
  // fell behind or failed) is copied back by the commit, as SQLite would.
  static constexpr int kCheckpointBacklog = 8;
  void hand_off_checkpoints(int pages, std::function<void()> start);
  // The log copied back into the file on this connection, as far as no other connection's read
  // holds it (PASSIVE: it waits for nobody).
  Status checkpoint();

  // PRAGMA quick_check over the whole file (its cost grows with the file): ok for a sound file,
  // else an error of kind sqlite_damaged whose message is the check's answer, its first ten
  // findings joined by "; " (or SQLite's own, when the damage stops the check), or the error that
  // kept the check from running. SQLite finds a damaged page only when a statement reads it, so
  // without the check a write elsewhere in a damaged file goes in.
  Status quick_check();

  // PRAGMA user_version, the schema version migrations keep.
  Result<std::int64_t> user_version();
  Status set_user_version(std::int64_t version);

 private:
  struct StmtCache;
  struct CheckpointHandoff;
  static int hand_off_checkpoint(void* handoff, sqlite3* db, const char* schema, int pages);
  explicit Db(sqlite3* db);
  void close();
  sqlite3* db_ = nullptr;
  std::unique_ptr<StmtCache> cache_;
  std::unique_ptr<CheckpointHandoff> handoff_;  // where the log hook points, while set
};

// The file layer every database file is opened through (registered at its first use; null where
// the system's layer is not the one it wraps, and SQLite's default serves). A test wraps its open
// to see which files a store opens.
sqlite3_vfs* sqlite_file_layer();

// Logs the full-disk refusals told before the log was installed (a database opened at start-up,
// ahead of logging); the start-up calls it once logging runs.
void log_disk_full_refusals_told_early();

// The room a database's disk must have for it to open, for a block (a test sets 0 to reach the
// file layer's own guard); the previous room is put back when the block ends.
class ScopedOpenRoom {
 public:
  explicit ScopedOpenRoom(std::uint64_t bytes);
  ~ScopedOpenRoom();
  ScopedOpenRoom(const ScopedOpenRoom&) = delete;
  ScopedOpenRoom& operator=(const ScopedOpenRoom&) = delete;

 private:
  std::uint64_t previous_;
};

// A prepared statement. It must not outlive the Db that prepared it.
class Stmt {
 public:
  Stmt(Stmt&& other) noexcept;
  Stmt& operator=(Stmt&& other) noexcept;
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  ~Stmt();

  // Parameter indexes start at 1.
  Status bind(int index, std::nullopt_t);
  Status bind(int index, std::nullptr_t);
  Status bind(int index, std::int64_t value);
  Status bind(int index, double value);
  Status bind(int index, std::string_view text);
  Status bind(int index, const std::string& text) { return bind(index, std::string_view(text)); }
  Status bind(int index, const char* text) { return bind(index, std::string_view(text)); }
  Status bind(int index, std::span<const std::uint8_t> blob);
  Status bind(int index, const std::vector<std::uint8_t>& blob) { return bind(index, std::span<const std::uint8_t>(blob)); }
  template <std::integral I>
    requires(!std::same_as<I, std::int64_t> && !std::same_as<I, char>)
  Status bind(int index, I value) {
    if constexpr (std::is_unsigned_v<I> && sizeof(I) >= sizeof(std::int64_t)) {
      if (value > static_cast<I>(std::numeric_limits<std::int64_t>::max())) return fail("integer too large for SQLite");
    }
    return bind(index, static_cast<std::int64_t>(value));
  }
  template <class T>
  Status bind(int index, const std::optional<T>& value) {
    if (!value) return bind(index, std::nullopt);
    return bind(index, *value);
  }

  // true: a row is ready to read; false: the statement has finished.
  Result<bool> step();
  // Ready to run again; bound values stay unless clear_bindings() is called.
  void reset();
  void clear_bindings();

  int column_count() const;
  std::string column_name(int i) const;
  bool column_is_null(int i) const;
  // The value's storage class: SQLITE_INTEGER (1), SQLITE_FLOAT (2), SQLITE_TEXT (3), SQLITE_BLOB (4), SQLITE_NULL (5).
  int column_type(int i) const;
  std::int64_t column_int64(int i) const;
  double column_double(int i) const;
  std::string column_text(int i) const;
  // The value's bytes as text (a blob's bytes too; empty for NULL), valid until the next step,
  // reset or read of this column as another type.
  std::string_view column_view(int i) const;
  std::vector<std::uint8_t> column_blob(int i) const;

 private:
  friend class Db;
  explicit Stmt(sqlite3_stmt* stmt) : stmt_(stmt) {}
  Status check_bind(int rc);
  sqlite3_stmt* stmt_ = nullptr;
};

// A kept statement of Db::cached() for one use.
class CachedStmt {
 public:
  CachedStmt(CachedStmt&& other) noexcept;
  CachedStmt& operator=(CachedStmt&&) = delete;
  CachedStmt(const CachedStmt&) = delete;
  CachedStmt& operator=(const CachedStmt&) = delete;
  ~CachedStmt();  // reset, values cleared, free for the next use
  Stmt& operator*() { return *stmt_; }
  Stmt* operator->() { return stmt_; }

 private:
  friend class Db;
  CachedStmt(Stmt* kept, bool* in_use) : stmt_(kept), in_use_(in_use) {}
  explicit CachedStmt(Stmt own);
  Stmt* stmt_ = nullptr;
  bool* in_use_ = nullptr;     // the kept statement's flag; null for a statement of its own
  std::optional<Stmt> own_;
};

class Transaction {
 public:
  Transaction(Transaction&& other) noexcept : db_(other.db_), savepoint_(other.savepoint_) { other.db_ = nullptr; }
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction();

  Status commit();

 private:
  friend class Db;
  explicit Transaction(sqlite3* db, bool savepoint = false) : db_(db), savepoint_(savepoint) {}
  sqlite3* db_;  // null once committed or rolled back
  bool savepoint_;
};

}  // namespace core
