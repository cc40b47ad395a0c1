#pragma once
// The cat game's database purrnest.sqlite3: the one connection behind the one game mutex, the
// schema with its column migrations, and the small helpers every store operation uses.
//
// A command holds the mutex for its whole run and passes the held connection (`Conn`) to the
// store operations, which never lock on their own:
//
//   ZV_TRY(held, purrnest_store::purrnest_db().hold());  // "数据库未初始化" when the slot is empty
//   auto cat = purrnest_store::load_cat(held->conn(), id);
//
// Multi-step actions open one transaction on it (`conn.db.transaction_immediate()`).
//
// The game mutex and the free quota's (`GameEnv::quota_store()`) are never held together: an
// exchange of points for requests (purrnest/economy.cpp) spends under the first and lets it go
// before it takes the second.

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/sqlite.hpp"
#include "purrnest_store/env.hpp"

namespace purrnest_store {

inline constexpr std::string_view kNotInitialised = "数据库未初始化";

// A held game connection and the environment the game runs in.
struct Conn {
  core::Db& db;
  const GameEnv& env;
};

class GameDb {
 public:
  // The mutex and the connection, for as long as this lives.
  class Held {
   public:
    Conn& conn() { return conn_; }
    core::Db& db() { return conn_.db; }
    const GameEnv& env() const { return conn_.env; }

   private:
    friend class GameDb;
    Held(std::unique_lock<std::mutex> lock, core::Db& db, const GameEnv& env)
        : lock_(std::move(lock)), conn_{db, env} {}
    std::unique_lock<std::mutex> lock_;
    Conn conn_;
  };

  // Locks the game mutex; "数据库未初始化" while no connection was installed.
  core::Result<Held> hold();
  // Fills the slot (an earlier connection is closed).
  void install(core::Db db, GameEnv env);
  // The environment, also while the slot is empty.
  GameEnv env();
  void set_env(GameEnv env);

 private:
  std::mutex mu_;
  std::optional<core::Db> db_;
  GameEnv env_;
};

// The process-wide slot.
GameDb& purrnest_db();

// Opens path, checks the whole file (a damaged one is refused and left as it is), creates the
// schema and runs the migrations, fills the slot and makes sure the profile row exists. Every failure is logged ("PurrNest 数据库初始化失败: {}", "PurrNest 档案初始化
// 失败: {}") and also returned; a failed set-up leaves the slot as it was.
core::Status init_purrnest_database(GameDb& slot, const std::filesystem::path& path, GameEnv env,
                                    int busy_timeout_ms = 5000);
// Start-up's step: purrnest.sqlite3 in the work root, into purrnest_db(), with the process's env.
void init_purrnest_database_at_startup();

// ---- helpers for the store operations --------------------------------------------------------

// "<action>失败: <database message>".
std::unexpected<core::Error> db_fail(std::string_view action, const core::Error& e);
inline constexpr std::string_view kNoRows = "Query returned no rows";
// A read of one row that found none (kNoRows, kind no_rows).
inline core::Error no_rows_error() { return core::Error(std::string(kNoRows), core::ErrorKind::no_rows); }

// Binds the parameters in order (?1, ?2, ...), up to the first that fails.
template <class... A>
core::Status bind_in_order(core::Stmt& st, const A&... args) {
  int i = 0;
  core::Status bound = core::ok();
  ((bound = bound ? st.bind(++i, args) : bound), ...);
  return bound;
}

// A prepared statement with its parameters bound in order.
template <class... A>
core::Result<core::Stmt> prepare_bound(core::Db& db, std::string_view sql, const A&... args) {
  auto st = db.prepare(sql);
  if (!st) return st;
  ZV_CHECK(bind_in_order(*st, args...));
  return st;
}

// Runs a statement that returns no rows.
template <class... A>
core::Status run(core::Db& db, std::string_view sql, const A&... args) {
  ZV_TRY(st, prepare_bound(db, sql, args...));
  ZV_TRY(r, st->step());
  return core::ok();
}

// The first column of the first row as an integer; kNoRows when there is none.
template <class... A>
core::Result<std::int64_t> query_int(core::Db& db, std::string_view sql, const A&... args) {
  ZV_TRY(st, prepare_bound(db, sql, args...));
  ZV_TRY(r, st->step());
  if (!*r) return std::unexpected(no_rows_error());
  return st->column_int64(0);
}

// Strict column reads: the value must have the storage class (and, for i32, the range).
core::Result<std::string> col_text(const core::Stmt& st, int i);
core::Result<std::optional<std::string>> col_opt_text(const core::Stmt& st, int i);
core::Result<std::int32_t> col_i32(const core::Stmt& st, int i);
core::Result<std::int64_t> col_i64(const core::Stmt& st, int i);

}  // namespace purrnest_store
