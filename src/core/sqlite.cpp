#include "core/sqlite.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <set>
#include <unordered_map>

#include "core/fs.hpp"
#include "core/log.hpp"
#include "core/paths.hpp"
#include "core/unique_fd.hpp"

namespace core {

namespace {

ErrorKind code_of(int rc) {
  switch (rc & 0xFF) {
    case SQLITE_BUSY: return ErrorKind::sqlite_busy;
    case SQLITE_LOCKED: return ErrorKind::sqlite_locked;
    case SQLITE_CONSTRAINT: return ErrorKind::sqlite_constraint;
    case SQLITE_CORRUPT: return ErrorKind::sqlite_damaged;
    case SQLITE_FULL: return ErrorKind::disk_full;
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


// ---- the file layer ------------------------------------------------------------------------
//
// A WAL database keeps its index in the -shm file, which SQLite writes through a shared map. A
// page of that map that has no block yet gets one at its first write, and where the disk has none
// left the kernel kills the process with SIGBUS instead of failing a call. SQLite grows the file
// by writing one byte per page, which on a file system with blocks smaller than a page leaves most
// of each page a hole; and after a crash the first connection truncates the index and builds it
// again from the log, through the map. So a start after a crash on a full disk died at once.
//
// The layer SQLite is given is the system's own ("unix") but for that map: every region SQLite
// maps gets its blocks at once (MADV_POPULATE_WRITE), where a full disk is SQLITE_FULL for that
// call. Copy-on-write file systems (btrfs) give a block at every write, which no layer can make
// sure of ahead.

constexpr const char* kGuardedVfsName = "zelvik-unix";

sqlite3_vfs* g_base_vfs = nullptr;
sqlite3_vfs g_guarded_vfs{};
sqlite3_io_methods g_guarded_methods[3]{};

struct GuardedFile {
  sqlite3_file base;
  sqlite3_file* real;  // the system layer's file, in the same allocation right after this one
};

sqlite3_file* real_file(sqlite3_file* f) { return reinterpret_cast<GuardedFile*>(f)->real; }
const sqlite3_io_methods& real_methods(sqlite3_file* f) { return *real_file(f)->pMethods; }

// The pages of a region SQLite has just mapped, each given its block now: false when the disk has
// none for one of them.
bool give_region_blocks(volatile void* region, int bytes) {
  static const std::uintptr_t page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto at = reinterpret_cast<std::uintptr_t>(const_cast<void*>(region));
  const std::uintptr_t begin = at & ~(page - 1);
  const std::uintptr_t end = at + static_cast<std::uintptr_t>(bytes);
  for (;;) {
    if (::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_POPULATE_WRITE) == 0) return true;
    if (errno == EINTR) continue;
    // EINVAL: a read-only map (nothing is written through it) or a kernel before 5.14.
    return errno == EINVAL;
  }
}

int guarded_close(sqlite3_file* f) { return real_methods(f).xClose(real_file(f)); }
int guarded_read(sqlite3_file* f, void* out, int n, sqlite3_int64 at) { return real_methods(f).xRead(real_file(f), out, n, at); }
int guarded_write(sqlite3_file* f, const void* in, int n, sqlite3_int64 at) {
  return real_methods(f).xWrite(real_file(f), in, n, at);
}
int guarded_truncate(sqlite3_file* f, sqlite3_int64 size) { return real_methods(f).xTruncate(real_file(f), size); }
int guarded_sync(sqlite3_file* f, int flags) { return real_methods(f).xSync(real_file(f), flags); }
int guarded_file_size(sqlite3_file* f, sqlite3_int64* size) { return real_methods(f).xFileSize(real_file(f), size); }
int guarded_lock(sqlite3_file* f, int level) { return real_methods(f).xLock(real_file(f), level); }
int guarded_unlock(sqlite3_file* f, int level) { return real_methods(f).xUnlock(real_file(f), level); }
int guarded_check_reserved(sqlite3_file* f, int* out) { return real_methods(f).xCheckReservedLock(real_file(f), out); }
int guarded_file_control(sqlite3_file* f, int op, void* arg) { return real_methods(f).xFileControl(real_file(f), op, arg); }
int guarded_sector_size(sqlite3_file* f) { return real_methods(f).xSectorSize(real_file(f)); }
int guarded_device(sqlite3_file* f) { return real_methods(f).xDeviceCharacteristics(real_file(f)); }

int guarded_shm_map(sqlite3_file* f, int region, int size, int extend, void volatile** out) {
  const int rc = real_methods(f).xShmMap(real_file(f), region, size, extend, out);
  if (rc != SQLITE_OK || !*out) return rc;
  if (give_region_blocks(*out, size)) return SQLITE_OK;
  *out = nullptr;
  return SQLITE_FULL;
}
int guarded_shm_lock(sqlite3_file* f, int at, int n, int flags) { return real_methods(f).xShmLock(real_file(f), at, n, flags); }
void guarded_shm_barrier(sqlite3_file* f) { real_methods(f).xShmBarrier(real_file(f)); }
int guarded_shm_unmap(sqlite3_file* f, int drop) { return real_methods(f).xShmUnmap(real_file(f), drop); }
int guarded_fetch(sqlite3_file* f, sqlite3_int64 at, int n, void** out) { return real_methods(f).xFetch(real_file(f), at, n, out); }
int guarded_unfetch(sqlite3_file* f, sqlite3_int64 at, void* p) { return real_methods(f).xUnfetch(real_file(f), at, p); }

int guarded_open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* f, int flags, int* out_flags) {
  auto* g = reinterpret_cast<GuardedFile*>(f);
  g->real = reinterpret_cast<sqlite3_file*>(g + 1);
  g->real->pMethods = nullptr;
  const int rc = g_base_vfs->xOpen(g_base_vfs, name, g->real, flags, out_flags);
  // A file whose methods are set is closed through them, even when the open failed.
  const sqlite3_io_methods* real = g->real->pMethods;
  g->base.pMethods = real ? &g_guarded_methods[std::clamp(real->iVersion, 1, 3) - 1] : nullptr;
  return rc;
}

// The rest of the layer is the system's, called with its own object.
int guarded_delete(sqlite3_vfs*, const char* name, int sync_dir) { return g_base_vfs->xDelete(g_base_vfs, name, sync_dir); }
int guarded_access(sqlite3_vfs*, const char* name, int flags, int* out) { return g_base_vfs->xAccess(g_base_vfs, name, flags, out); }
int guarded_full_pathname(sqlite3_vfs*, const char* name, int n, char* out) {
  return g_base_vfs->xFullPathname(g_base_vfs, name, n, out);
}
void* guarded_dl_open(sqlite3_vfs*, const char* name) { return g_base_vfs->xDlOpen(g_base_vfs, name); }
void guarded_dl_error(sqlite3_vfs*, int n, char* out) { g_base_vfs->xDlError(g_base_vfs, n, out); }
void (*guarded_dl_sym(sqlite3_vfs*, void* lib, const char* symbol))(void) { return g_base_vfs->xDlSym(g_base_vfs, lib, symbol); }
void guarded_dl_close(sqlite3_vfs*, void* lib) { g_base_vfs->xDlClose(g_base_vfs, lib); }
int guarded_randomness(sqlite3_vfs*, int n, char* out) { return g_base_vfs->xRandomness(g_base_vfs, n, out); }
int guarded_sleep(sqlite3_vfs*, int us) { return g_base_vfs->xSleep(g_base_vfs, us); }
int guarded_current_time(sqlite3_vfs*, double* out) { return g_base_vfs->xCurrentTime(g_base_vfs, out); }
int guarded_last_error(sqlite3_vfs*, int n, char* out) { return g_base_vfs->xGetLastError(g_base_vfs, n, out); }
int guarded_current_time64(sqlite3_vfs*, sqlite3_int64* out) { return g_base_vfs->xCurrentTimeInt64(g_base_vfs, out); }
int guarded_set_system_call(sqlite3_vfs*, const char* name, sqlite3_syscall_ptr p) {
  return g_base_vfs->xSetSystemCall(g_base_vfs, name, p);
}
sqlite3_syscall_ptr guarded_get_system_call(sqlite3_vfs*, const char* name) { return g_base_vfs->xGetSystemCall(g_base_vfs, name); }
const char* guarded_next_system_call(sqlite3_vfs*, const char* name) { return g_base_vfs->xNextSystemCall(g_base_vfs, name); }

// The layer's name for sqlite3_open_v2, registered at the first open; null when the system's
// layer is not the one this wraps (then SQLite's default is used as it is).
const char* guarded_vfs_name() {
  static const char* name = [] () -> const char* {
    sqlite3_vfs* base = sqlite3_vfs_find("unix");
    if (!base || base->iVersion < 3) return nullptr;
    g_base_vfs = base;
    g_guarded_vfs = *base;
    g_guarded_vfs.pNext = nullptr;
    g_guarded_vfs.zName = kGuardedVfsName;
    g_guarded_vfs.szOsFile = static_cast<int>(sizeof(GuardedFile)) + base->szOsFile;
    g_guarded_vfs.xOpen = guarded_open;
    g_guarded_vfs.xDelete = guarded_delete;
    g_guarded_vfs.xAccess = guarded_access;
    g_guarded_vfs.xFullPathname = guarded_full_pathname;
    g_guarded_vfs.xDlOpen = guarded_dl_open;
    g_guarded_vfs.xDlError = guarded_dl_error;
    g_guarded_vfs.xDlSym = guarded_dl_sym;
    g_guarded_vfs.xDlClose = guarded_dl_close;
    g_guarded_vfs.xRandomness = guarded_randomness;
    g_guarded_vfs.xSleep = guarded_sleep;
    g_guarded_vfs.xCurrentTime = guarded_current_time;
    g_guarded_vfs.xGetLastError = guarded_last_error;
    g_guarded_vfs.xCurrentTimeInt64 = guarded_current_time64;
    g_guarded_vfs.xSetSystemCall = guarded_set_system_call;
    g_guarded_vfs.xGetSystemCall = guarded_get_system_call;
    g_guarded_vfs.xNextSystemCall = guarded_next_system_call;
    for (int v = 1; v <= 3; ++v) {
      sqlite3_io_methods& m = g_guarded_methods[v - 1];
      m.iVersion = v;
      m.xClose = guarded_close;
      m.xRead = guarded_read;
      m.xWrite = guarded_write;
      m.xTruncate = guarded_truncate;
      m.xSync = guarded_sync;
      m.xFileSize = guarded_file_size;
      m.xLock = guarded_lock;
      m.xUnlock = guarded_unlock;
      m.xCheckReservedLock = guarded_check_reserved;
      m.xFileControl = guarded_file_control;
      m.xSectorSize = guarded_sector_size;
      m.xDeviceCharacteristics = guarded_device;
      if (v >= 2) {
        m.xShmMap = guarded_shm_map;
        m.xShmLock = guarded_shm_lock;
        m.xShmBarrier = guarded_shm_barrier;
        m.xShmUnmap = guarded_shm_unmap;
      }
      if (v >= 3) {
        m.xFetch = guarded_fetch;
        m.xUnfetch = guarded_unfetch;
      }
    }
    if (sqlite3_vfs_register(&g_guarded_vfs, 0) != SQLITE_OK) return nullptr;
    return kGuardedVfsName;
  }();
  return name;
}

// ---- room on the disk ----------------------------------------------------------------------

// What the disk of a database must still have for the database to open: room for the index of a
// log of some 30,000 pages. Short of it the database is not opened at all, with a sentence that
// says why, rather than half-opened to fail at its first write or its index.
constexpr std::uint64_t kOpenRoomBytes = 256 * 1024;
std::atomic<std::uint64_t> g_open_room{kOpenRoomBytes};

// The folder a file system is mounted at, for the folder given: the highest of its parents on the
// same device.
std::filesystem::path mount_point_of(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::path p = std::filesystem::absolute(dir, ec);
  if (ec) return dir;
  struct stat st{};
  if (::stat(p.c_str(), &st) != 0) return p;
  const dev_t dev = st.st_dev;
  while (p.has_parent_path() && p.parent_path() != p) {
    const std::filesystem::path up = p.parent_path();
    if (::stat(up.c_str(), &st) != 0 || st.st_dev != dev) break;
    p = up;
  }
  return p;
}

struct Refusals {
  std::mutex mu;
  std::set<std::string> told;         // refused and told, until the file opens again
  std::vector<std::string> untold_log;  // told before the log was there
};
Refusals& refusals() {
  static auto* r = new Refusals();  // never destroyed: a store may open as the process exits
  return *r;
}

constexpr const char* kSqliteTarget = "zelvik_work_lib::sqlite";

// The sentence of a database refused for its full disk, told once (on standard error, the start-up
// notice, and in the log) until the file opens again.
Error disk_full_refusal(const std::filesystem::path& path, std::uint64_t free_bytes) {
  const std::filesystem::path folder = path.parent_path();
  std::string text = fmt::format("磁盘空间不足，无法打开 {}：所在磁盘（{}）只剩 {} KB，释放空间后重新启动即可恢复",
                                 path_display_string(path), path_display_string(mount_point_of(folder)),
                                 free_bytes / 1024);
  Refusals& r = refusals();
  bool tell = false;
  {
    std::lock_guard lock(r.mu);
    tell = r.told.insert(path.string()).second;
    if (tell && !log::enabled(log::Level::Error, kSqliteTarget)) r.untold_log.push_back(text);
  }
  if (tell) {
    std::fprintf(stderr, "%s\n", text.c_str());
    log::error(kSqliteTarget, text, {{"path", Json(path_display_string(path))}});
  }
  return Error(std::move(text), ErrorKind::disk_full);
}

void forget_refusal(const std::filesystem::path& path) {
  Refusals& r = refusals();
  std::lock_guard lock(r.mu);
  r.told.erase(path.string());
}

// Room on the database's disk, as an unprivileged writer may use it.
Status check_room(const std::filesystem::path& path) {
  struct statvfs vfs{};
  if (::statvfs(path.parent_path().c_str(), &vfs) != 0) return ok();  // the open says what is wrong
  const std::uint64_t free_bytes = static_cast<std::uint64_t>(vfs.f_bavail) * vfs.f_frsize;
  if (free_bytes >= g_open_room.load()) return ok();
  return std::unexpected(disk_full_refusal(path, free_bytes));
}

}  // namespace

sqlite3_vfs* sqlite_file_layer() { return guarded_vfs_name() ? &g_guarded_vfs : nullptr; }

void log_disk_full_refusals_told_early() {
  std::vector<std::string> untold;
  {
    Refusals& r = refusals();
    std::lock_guard lock(r.mu);
    untold.swap(r.untold_log);
  }
  for (const auto& text : untold) log::error(kSqliteTarget, text);
}

ScopedOpenRoom::ScopedOpenRoom(std::uint64_t bytes) : previous_(g_open_room.exchange(bytes)) {}
ScopedOpenRoom::~ScopedOpenRoom() { g_open_room.store(previous_); }

// ---- Db ------------------------------------------------------------------------------------

Result<Db> Db::open(const std::filesystem::path& path, int busy_timeout_ms, OpenStep* failed_at) {
  if (failed_at) *failed_at = OpenStep::File;
  const bool in_memory = path == ":memory:";
  if (!in_memory) {
    ZV_CHECK(ensure_dir(path.parent_path()));
    // Before the first access: a database whose disk is full would have no room for its index.
    ZV_CHECK(check_room(path));
    // Create the file ourselves so it is 0600; SQLite gives its -wal and -shm files the same mode.
    if (!UniqueFd(::open(path.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600))) {
      return fail_with_cause(fmt::format("打开数据库失败: {}", path_display_string(path)), errno_text(errno));
    }
  }

  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                                 in_memory ? nullptr : guarded_vfs_name());
  Db db(raw);  // closes the handle on every failure below
  if (rc != SQLITE_OK) return db_error(raw, rc);
  sqlite3_extended_result_codes(raw, 1);
  sqlite3_busy_timeout(raw, busy_timeout_ms);
  ZV_CHECK(exec_text(raw, "PRAGMA foreign_keys = ON"));

  {
    // The first access: after a crash, the log is recovered here.
    if (failed_at) *failed_at = OpenStep::FirstAccess;
    ZV_TRY(mode, db.prepare("PRAGMA journal_mode = WAL"));
    auto row = mode->step();
    if (!row && row.error().is_disk_full() && !in_memory) {
      struct statvfs vfs{};
      const std::uint64_t free_bytes =
          ::statvfs(path.parent_path().c_str(), &vfs) == 0 ? static_cast<std::uint64_t>(vfs.f_bavail) * vfs.f_frsize : 0;
      return std::unexpected(disk_full_refusal(path, free_bytes));
    }
    ZV_CHECK(row);
    const std::string got = *row ? mode->column_text(0) : std::string();
    if (got != "wal" && !(in_memory && got == "memory")) {
      return fail(fmt::format("SQLite journal mode is \"{}\", expected \"wal\"", got));
    }
  }
  if (!in_memory) forget_refusal(path);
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

struct Db::CheckpointHandoff {
  int pages;
  std::function<void()> start;
};

Db::Db(sqlite3* db) : db_(db) {}

Db::Db(Db&& other) noexcept : db_(other.db_), cache_(std::move(other.cache_)), handoff_(std::move(other.handoff_)) {
  other.db_ = nullptr;
}

Db& Db::operator=(Db&& other) noexcept {
  if (this != &other) {
    close();
    db_ = other.db_;
    cache_ = std::move(other.cache_);
    handoff_ = std::move(other.handoff_);
    other.db_ = nullptr;
  }
  return *this;
}

Db::~Db() { close(); }

void Db::close() {
  cache_.reset();  // its statements are finalised before the connection goes
  if (db_) sqlite3_close_v2(db_);  // the last connection's close copies the log back itself
  db_ = nullptr;
  handoff_.reset();
}

int Db::hand_off_checkpoint(void* handoff, sqlite3* db, const char* schema, int pages) {
  const auto& h = *static_cast<const CheckpointHandoff*>(handoff);
  if (pages >= h.pages * kCheckpointBacklog) {
    (void)sqlite3_wal_checkpoint_v2(db, schema, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
  } else if (pages >= h.pages) {
    h.start();
  }
  return SQLITE_OK;  // the commit stands whatever became of the copy
}

void Db::hand_off_checkpoints(int pages, std::function<void()> start) {
  handoff_ = std::make_unique<CheckpointHandoff>(CheckpointHandoff{std::max(pages, 1), std::move(start)});
  // Replaces SQLite's own hook, the automatic checkpoint.
  sqlite3_wal_hook(db_, &Db::hand_off_checkpoint, handoff_.get());
}

Status Db::checkpoint() {
  const int rc = sqlite3_wal_checkpoint_v2(db_, "main", SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
  if (rc != SQLITE_OK) return db_error(db_, rc);
  return ok();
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

Status Db::quick_check() {
  ZV_TRY(stmt, prepare("PRAGMA quick_check(10)"));
  std::string findings;
  for (;;) {
    ZV_TRY(row, stmt->step());
    if (!*row) break;
    if (!findings.empty()) findings += "; ";
    // The first finding starts with "*** in database main ***" on a line of its own: one line.
    std::string finding = stmt->column_text(0);
    std::replace(finding.begin(), finding.end(), '\n', ' ');
    findings += finding;
  }
  if (findings == "ok") return ok();
  return fail(findings.empty() ? std::string("quick_check gave no answer") : findings, ErrorKind::sqlite_damaged);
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
