#include "core/sqlite.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cctype>
#include <unordered_map>

#include "core/fs.hpp"
#include "core/paths.hpp"
#include "core/unique_fd.hpp"

namespace core {

namespace {

ErrorKind code_of(int rc) {
  switch (rc & 0xFF) {
    case SQLITE_BUSY: return ErrorKind::sqlite_busy;
    case SQLITE_LOCKED: return ErrorKind::sqlite_locked;
    case SQLITE_CONSTRAINT: return ErrorKind::sqlite_constraint;
    default: return ErrorKind::sqlite;
  }
}

std::unexpected<Error> db_error(sqlite3* db, int rc) {
  const char* msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  return std::unexpected(Error(msg ? msg : sqlite3_errstr(rc), code_of(rc)));
}

Status exec_text(sqlite3* db, const char* sql) {
  const int rc = sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return db_error(db, rc);
  return ok();
}

bool only_space_or_comments(const char* p) {
  // What sqlite3_prepare leaves behind after the first statement; anything but blanks,
  // semicolons and comments is a second statement, which prepare() refuses.
  while (*p) {
    if (std::isspace(static_cast<unsigned char>(*p)) || *p == ';') {
      ++p;
    } else if (p[0] == '-' && p[1] == '-') {
      while (*p && *p != '\n') ++p;
    } else if (p[0] == '/' && p[1] == '*') {
      p += 2;
      while (*p && !(p[0] == '*' && p[1] == '/')) ++p;
      if (*p) p += 2;
    } else {
      return false;
    }
  }
  return true;
}

}  // namespace

// ---- Db ------------------------------------------------------------------------------------

Result<Db> Db::open(const std::filesystem::path& path, int busy_timeout_ms) {
  const bool in_memory = path == ":memory:";
  if (!in_memory) {
    ZV_CHECK(ensure_dir(path.parent_path()));
    // Create the file ourselves so it is 0600; SQLite gives its -wal and -shm files the same mode.
    if (!UniqueFd(::open(path.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600))) {
      return fail_with_cause(fmt::format("打开数据库失败: {}", path_display_string(path)), errno_text(errno));
    }
  }

  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  Db db(raw);  // closes the handle on every failure below
  if (rc != SQLITE_OK) return db_error(raw, rc);
  sqlite3_extended_result_codes(raw, 1);
  sqlite3_busy_timeout(raw, busy_timeout_ms);
  ZV_CHECK(exec_text(raw, "PRAGMA foreign_keys = ON"));

  {
    ZV_TRY(mode, db.prepare("PRAGMA journal_mode = WAL"));
    ZV_TRY(row, mode->step());
    const std::string got = *row ? mode->column_text(0) : std::string();
    if (got != "wal" && !(in_memory && got == "memory")) {
      return fail(fmt::format("SQLite journal mode is \"{}\", expected \"wal\"", got));
    }
  }
  return db;
}

struct Db::StmtCache {
  static constexpr std::size_t kMaxKept = 64;
  struct Kept {
    Stmt stmt;
    bool in_use = false;
  };
  std::unordered_map<std::string, Kept> kept;
};

Db::Db(sqlite3* db) : db_(db) {}

Db::Db(Db&& other) noexcept : db_(other.db_), cache_(std::move(other.cache_)) { other.db_ = nullptr; }

Db& Db::operator=(Db&& other) noexcept {
  if (this != &other) {
    close();
    db_ = other.db_;
    cache_ = std::move(other.cache_);
    other.db_ = nullptr;
  }
  return *this;
}

Db::~Db() { close(); }

void Db::close() {
  cache_.reset();  // its statements are finalised before the connection goes
  if (db_) sqlite3_close_v2(db_);
  db_ = nullptr;
}

Result<CachedStmt> Db::cached(std::string_view sql) {
  if (!cache_) cache_ = std::make_unique<StmtCache>();
  auto& kept = cache_->kept;
  if (auto it = kept.find(std::string(sql)); it != kept.end()) {
    if (!it->second.in_use) {
      it->second.in_use = true;
      return CachedStmt(&it->second.stmt, &it->second.in_use);
    }
    ZV_TRY(own, prepare(sql));
    return CachedStmt(std::move(*own));
  }
  ZV_TRY(stmt, prepare(sql));
  if (kept.size() >= StmtCache::kMaxKept) return CachedStmt(std::move(*stmt));
  auto [it, added] = kept.emplace(std::string(sql), StmtCache::Kept{std::move(*stmt)});
  it->second.in_use = true;
  return CachedStmt(&it->second.stmt, &it->second.in_use);
}

Status Db::exec(FixedSql sql) {
  // sqlite3_exec needs a terminated text; a FixedSql view may not be one.
  const std::string text(sql.text);
  return exec_text(db_, text.c_str());
}

Result<Stmt> Db::prepare(std::string_view sql) {
  const std::string text(sql);
  sqlite3_stmt* raw = nullptr;
  const char* tail = nullptr;
  const int rc = sqlite3_prepare_v2(db_, text.c_str(), static_cast<int>(text.size() + 1), &raw, &tail);
  if (rc != SQLITE_OK) return db_error(db_, rc);
  Stmt stmt(raw);
  if (!raw) return fail("SQL text holds no statement");
  if (tail && !only_space_or_comments(tail)) return fail("SQL text holds more than one statement");
  return stmt;
}

Result<Transaction> Db::transaction_immediate() {
  ZV_CHECK(exec_text(db_, "BEGIN IMMEDIATE"));
  return Transaction(db_);
}

bool Db::in_transaction() const { return sqlite3_get_autocommit(db_) == 0; }

Result<Transaction> Db::write_unit() {
  if (!in_transaction()) return transaction_immediate();
  ZV_CHECK(exec_text(db_, "SAVEPOINT zv_write_unit"));
  return Transaction(db_, true);
}

std::int64_t Db::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }

int Db::changes() const { return sqlite3_changes(db_); }

std::int64_t Db::total_changes() const { return sqlite3_total_changes64(db_); }

void Db::release_memory() { (void)sqlite3_db_release_memory(db_); }

std::filesystem::path Db::main_file_path() const {
  const char* name = sqlite3_db_filename(db_, "main");
  return name ? std::filesystem::path(name) : std::filesystem::path();
}

Result<std::int64_t> Db::user_version() {
  ZV_TRY(stmt, prepare("PRAGMA user_version"));
  ZV_TRY(row, stmt->step());
  return *row ? stmt->column_int64(0) : 0;
}

Status Db::set_user_version(std::int64_t version) {
  // PRAGMA takes no bound values; the text is made from a checked integer only.
  if (version < INT32_MIN || version > INT32_MAX) return fail("user_version out of range");
  const std::string sql = fmt::format("PRAGMA user_version = {}", version);
  return exec_text(db_, sql.c_str());
}

// ---- Stmt ----------------------------------------------------------------------------------

Stmt::Stmt(Stmt&& other) noexcept : stmt_(other.stmt_) { other.stmt_ = nullptr; }

Stmt& Stmt::operator=(Stmt&& other) noexcept {
  if (this != &other) {
    if (stmt_) sqlite3_finalize(stmt_);
    stmt_ = other.stmt_;
    other.stmt_ = nullptr;
  }
  return *this;
}

Stmt::~Stmt() {
  if (stmt_) sqlite3_finalize(stmt_);
}

Status Stmt::check_bind(int rc) {
  if (rc == SQLITE_OK) return ok();
  // Bind failures do not always reach the connection's message; the code's text is exact.
  return std::unexpected(Error(sqlite3_errstr(rc), code_of(rc)));
}

Status Stmt::bind(int index, std::nullopt_t) { return check_bind(sqlite3_bind_null(stmt_, index)); }

Status Stmt::bind(int index, std::nullptr_t) { return check_bind(sqlite3_bind_null(stmt_, index)); }

Status Stmt::bind(int index, std::int64_t value) { return check_bind(sqlite3_bind_int64(stmt_, index, value)); }

Status Stmt::bind(int index, double value) { return check_bind(sqlite3_bind_double(stmt_, index, value)); }

Status Stmt::bind(int index, std::string_view text) {
  // A null data pointer would bind SQL NULL; empty text must stay text.
  const char* data = text.data() ? text.data() : "";
  return check_bind(sqlite3_bind_text64(stmt_, index, data, text.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}

Status Stmt::bind(int index, std::span<const std::uint8_t> blob) {
  if (blob.empty()) return check_bind(sqlite3_bind_zeroblob(stmt_, index, 0));
  return check_bind(sqlite3_bind_blob64(stmt_, index, blob.data(), blob.size(), SQLITE_TRANSIENT));
}

Result<bool> Stmt::step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return db_error(sqlite3_db_handle(stmt_), rc);
}

void Stmt::reset() { sqlite3_reset(stmt_); }

void Stmt::clear_bindings() { sqlite3_clear_bindings(stmt_); }

int Stmt::column_count() const { return sqlite3_column_count(stmt_); }

std::string Stmt::column_name(int i) const {
  const char* name = sqlite3_column_name(stmt_, i);
  return name ? name : "";
}

bool Stmt::column_is_null(int i) const { return sqlite3_column_type(stmt_, i) == SQLITE_NULL; }

int Stmt::column_type(int i) const { return sqlite3_column_type(stmt_, i); }

std::int64_t Stmt::column_int64(int i) const { return sqlite3_column_int64(stmt_, i); }

double Stmt::column_double(int i) const { return sqlite3_column_double(stmt_, i); }

std::string Stmt::column_text(int i) const {
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, i));
  const int size = sqlite3_column_bytes(stmt_, i);
  return text ? std::string(text, static_cast<std::size_t>(size)) : std::string();
}

std::string_view Stmt::column_view(int i) const {
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, i));
  const int size = sqlite3_column_bytes(stmt_, i);
  return text ? std::string_view(text, static_cast<std::size_t>(size)) : std::string_view();
}

std::vector<std::uint8_t> Stmt::column_blob(int i) const {
  const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, i));
  const int size = sqlite3_column_bytes(stmt_, i);
  return data ? std::vector<std::uint8_t>(data, data + size) : std::vector<std::uint8_t>();
}

// ---- CachedStmt ----------------------------------------------------------------------------

CachedStmt::CachedStmt(Stmt own) : own_(std::move(own)) { stmt_ = &*own_; }

CachedStmt::CachedStmt(CachedStmt&& other) noexcept
    : stmt_(other.stmt_), in_use_(other.in_use_), own_(std::move(other.own_)) {
  if (own_) stmt_ = &*own_;
  other.stmt_ = nullptr;
  other.in_use_ = nullptr;
}

CachedStmt::~CachedStmt() {
  if (!stmt_) return;
  stmt_->reset();
  stmt_->clear_bindings();
  if (in_use_) *in_use_ = false;
}

// ---- Transaction ---------------------------------------------------------------------------

Transaction::~Transaction() {
  // A failed statement may already have ended the transaction; only roll back a live one.
  if (!db_ || sqlite3_get_autocommit(db_) != 0) return;
  if (savepoint_) sqlite3_exec(db_, "ROLLBACK TO zv_write_unit; RELEASE zv_write_unit", nullptr, nullptr, nullptr);
  else sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
}

Status Transaction::commit() {
  if (!db_) return fail("transaction already finished");
  if (auto st = exec_text(db_, savepoint_ ? "RELEASE zv_write_unit" : "COMMIT"); !st) return st;  // still live: the guard rolls back
  db_ = nullptr;
  return ok();
}

}  // namespace core
