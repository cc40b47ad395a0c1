#include "usage_db/usage_db.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <ctime>
#include <limits>
#include <memory>
#include <optional>
#include <system_error>

#include "core/clock.hpp"
#include "core/executor.hpp"
#include "core/fs.hpp"
#include "core/log.hpp"
#include "core/paths.hpp"
#include "core/strings.hpp"
#include "core/unique_fd.hpp"

namespace usage_db {

namespace {

// No memory map: the file grows with every turn, and the pages read through a map stay in the
// program's memory (those of its cache are given back after each write: with_usage_db).
constexpr core::FixedSql kPragmas =
    "PRAGMA journal_mode = WAL;"
    "PRAGMA synchronous = NORMAL;"
    "PRAGMA temp_store = MEMORY;"
    "PRAGMA cache_size = -8000;"
    "PRAGMA mmap_size = 0;";

constexpr core::FixedSql kBaseSchema = R"SQL(
CREATE TABLE IF NOT EXISTS schema_version (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  version INTEGER NOT NULL
);
INSERT OR IGNORE INTO schema_version (id, version) VALUES (1, 0);
CREATE TABLE IF NOT EXISTS pricing_rules (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  provider_name TEXT NOT NULL DEFAULT '',
  protocol TEXT NOT NULL DEFAULT '',
  model_id TEXT NOT NULL,
  prompt_price_per_million REAL NOT NULL,
  completion_price_per_million REAL NOT NULL,
  currency TEXT NOT NULL DEFAULT 'USD',
  note TEXT,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  UNIQUE(provider_name, protocol, model_id)
);
CREATE TABLE IF NOT EXISTS usage_events (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  event_id TEXT NOT NULL UNIQUE,
  created_at TEXT NOT NULL,
  source TEXT NOT NULL,
  status TEXT NOT NULL,
  session_id TEXT,
  request_id TEXT,
  mode TEXT,
  requested_role TEXT,
  effective_role TEXT,
  provider_name TEXT,
  protocol TEXT,
  model_id TEXT,
  base_url TEXT,
  prompt_tokens INTEGER,
  completion_tokens INTEGER,
  total_tokens INTEGER,
  prompt_price_per_million REAL,
  completion_price_per_million REAL,
  currency TEXT,
  prompt_cost REAL,
  completion_cost REAL,
  total_cost REAL,
  source_name TEXT,
  source_label TEXT,
  source_platform TEXT,
  source_chat_id TEXT,
  source_message_id TEXT,
  source_event_id TEXT,
  user_chars INTEGER,
  assistant_chars INTEGER,
  attachments_count INTEGER,
  error_message TEXT,
  metadata_json TEXT
);
CREATE TABLE IF NOT EXISTS openrouter_model_prices (
  model_id TEXT PRIMARY KEY,
  prompt_per_token_usd REAL NOT NULL,
  completion_per_token_usd REAL NOT NULL,
  fetched_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_usage_events_created_at ON usage_events(created_at DESC);
CREATE INDEX IF NOT EXISTS idx_usage_events_session_created_at ON usage_events(session_id, created_at DESC);
CREATE INDEX IF NOT EXISTS idx_usage_events_model_created_at ON usage_events(provider_name, model_id, created_at DESC);
CREATE INDEX IF NOT EXISTS idx_usage_events_status_created_at ON usage_events(status, created_at DESC);
)SQL";

constexpr core::FixedSql kStep1 = R"SQL(
CREATE TABLE IF NOT EXISTS memory_entries (
  id TEXT PRIMARY KEY,
  title TEXT NOT NULL,
  content TEXT NOT NULL,
  tags TEXT NOT NULL DEFAULT '[]',
  enabled INTEGER NOT NULL DEFAULT 1,
  source TEXT NOT NULL DEFAULT 'manual',
  source_session_id TEXT,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_memory_entries_updated ON memory_entries(updated_at DESC);
CREATE INDEX IF NOT EXISTS idx_memory_entries_enabled ON memory_entries(enabled, updated_at DESC);
)SQL";

constexpr core::FixedSql kStep2 = R"SQL(
CREATE TABLE IF NOT EXISTS app_events (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  created_at TEXT NOT NULL,
  level TEXT NOT NULL,
  category TEXT NOT NULL DEFAULT '',
  source TEXT NOT NULL DEFAULT '',
  message TEXT NOT NULL,
  detail TEXT,
  session_id TEXT
);
CREATE INDEX IF NOT EXISTS idx_app_events_created_at ON app_events(created_at DESC);
CREATE INDEX IF NOT EXISTS idx_app_events_level_created_at ON app_events(level, created_at DESC);
CREATE INDEX IF NOT EXISTS idx_app_events_category ON app_events(category, created_at DESC);
CREATE TABLE IF NOT EXISTS remote_chat_logs (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  created_at TEXT NOT NULL,
  platform TEXT NOT NULL,
  direction TEXT NOT NULL DEFAULT '',
  chat_id TEXT,
  message_id TEXT,
  event_id TEXT,
  user_name TEXT,
  content_preview TEXT,
  status TEXT NOT NULL DEFAULT 'ok',
  error_message TEXT,
  session_id TEXT,
  metadata_json TEXT
);
CREATE INDEX IF NOT EXISTS idx_remote_chat_logs_created_at ON remote_chat_logs(created_at DESC);
CREATE INDEX IF NOT EXISTS idx_remote_chat_logs_platform ON remote_chat_logs(platform, created_at DESC);
)SQL";

struct ColumnDef {
  core::FixedSql name;
  core::FixedSql definition;
};

constexpr ColumnDef kStep3Columns[] = {
    {"memory_type", "memory_type TEXT NOT NULL DEFAULT 'semantic'"},
    {"scope", "scope TEXT NOT NULL DEFAULT 'global'"},
    {"workspace_id", "workspace_id TEXT"},
    {"salience", "salience REAL NOT NULL DEFAULT 0.6"},
    {"confidence", "confidence REAL NOT NULL DEFAULT 0.7"},
    {"hit_count", "hit_count INTEGER NOT NULL DEFAULT 0"},
    {"last_used_at", "last_used_at TEXT"},
    {"invalidated_at", "invalidated_at TEXT"},
};

constexpr core::FixedSql kStep3Indexes = R"SQL(
CREATE INDEX IF NOT EXISTS idx_memory_entries_scope_workspace ON memory_entries(scope, workspace_id, updated_at DESC);
CREATE INDEX IF NOT EXISTS idx_memory_entries_active ON memory_entries(enabled, invalidated_at, updated_at DESC);
CREATE INDEX IF NOT EXISTS idx_memory_entries_type_active ON memory_entries(memory_type, enabled, invalidated_at, updated_at DESC);
)SQL";

struct Repair {
  core::FixedSql sql;
  const char* error;
};

constexpr Repair kStep3Repairs[] = {
    {"UPDATE memory_entries SET memory_type = 'semantic' WHERE memory_type IS NULL OR TRIM(memory_type) = ''",
     "修正 memory_type 默认值失败: {}"},
    {"UPDATE memory_entries SET scope = 'global' WHERE scope IS NULL OR TRIM(scope) = ''", "修正 scope 默认值失败: {}"},
    {"UPDATE memory_entries SET salience = 0.6 WHERE salience IS NULL", "修正 salience 默认值失败: {}"},
    {"UPDATE memory_entries SET confidence = 0.7 WHERE confidence IS NULL", "修正 confidence 默认值失败: {}"},
    {"UPDATE memory_entries SET hit_count = 0 WHERE hit_count IS NULL OR hit_count < 0", "修正 hit_count 默认值失败: {}"},
};

constexpr core::FixedSql kStep4Index =
    "CREATE INDEX IF NOT EXISTS idx_memory_entries_character ON memory_entries(character_id, enabled, updated_at DESC)";

constexpr core::FixedSql kStep5 = R"SQL(
CREATE TABLE IF NOT EXISTS favorites (
  id TEXT PRIMARY KEY,
  session_id TEXT NOT NULL,
  character_id TEXT NOT NULL DEFAULT '',
  message_role TEXT NOT NULL DEFAULT '',
  message_content TEXT NOT NULL DEFAULT '',
  message_timestamp TEXT NOT NULL DEFAULT '',
  note TEXT NOT NULL DEFAULT '',
  created_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_favorites_character ON favorites(character_id, created_at DESC);
CREATE INDEX IF NOT EXISTS idx_favorites_session ON favorites(session_id, created_at DESC);
)SQL";

constexpr core::FixedSql kStep6Index =
    "CREATE INDEX IF NOT EXISTS idx_usage_events_character_created_at ON usage_events(character_id, created_at DESC)";

// An earlier build kept a per-day roll-up of usage_events inside this file (schema version 7):
// a table, its index, its state row and three triggers on usage_events. The statistics' sums now
// live beside the file; these objects go, and the file is what version 6 defines.
constexpr core::FixedSql kEarlierRollupObjects =
    "SELECT count(*) FROM sqlite_master WHERE name IN ('usage_daily_after_insert', 'usage_daily_after_delete', "
    "'usage_daily_after_update', 'usage_daily', 'idx_usage_daily_key', 'usage_rollup_state')";
constexpr core::FixedSql kDropEarlierRollup = R"SQL(
DROP TRIGGER IF EXISTS usage_daily_after_insert;
DROP TRIGGER IF EXISTS usage_daily_after_delete;
DROP TRIGGER IF EXISTS usage_daily_after_update;
DROP INDEX IF EXISTS idx_usage_daily_key;
DROP TABLE IF EXISTS usage_daily;
DROP TABLE IF EXISTS usage_rollup_state;
)SQL";
constexpr std::int64_t kEarlierRollupVersion = 7;

// The pattern is one of this file's constants (some come from a table, so not checked at compile
// time); the inner error's kind and cause go on with it.
std::unexpected<core::Error> failf(const char* pattern, const core::Error& e) {
  return core::with_context(e, fmt::runtime(pattern));
}

core::Status drop_earlier_rollup(core::Db& db) {
  {
    // Finished before the drops, which a statement still reading the schema would block.
    auto count = db.prepare(kEarlierRollupObjects.text);
    if (!count) return failf("移除旧用量日汇总失败: {}", count.error());
    auto row = count->step();
    if (!row) return failf("移除旧用量日汇总失败: {}", row.error());
    if (!*row || count->column_int64(0) == 0) return core::ok();
  }
  auto tx = db.transaction_immediate();
  if (!tx) return failf("移除旧用量日汇总失败: {}", tx.error());
  core::Status st = db.exec(kDropEarlierRollup);
  if (st) st = tx->commit();
  if (!st) return failf("移除旧用量日汇总失败: {}", st.error());
  return core::ok();
}

// Version 0 whenever the row is missing or does not hold an unsigned 32-bit integer.
std::int64_t stored_version(core::Db& db) {
  auto stmt = db.prepare("SELECT version FROM schema_version WHERE id = 1");
  if (!stmt) return 0;
  auto row = stmt->step();
  if (!row || !*row || stmt->column_is_null(0)) return 0;
  // A text or real version reads back differently as text than as an integer.
  const std::string text = stmt->column_text(0);
  const std::int64_t v = stmt->column_int64(0);
  if (text != std::to_string(v) || v < 0 || v > std::numeric_limits<std::uint32_t>::max()) return 0;
  return v;
}

core::Status run_migrations(core::Db& db, std::int64_t from) {
  if (from < 1) {
    if (auto st = db.exec(kStep1); !st) return failf("迁移 memory_entries 表失败: {}", st.error());
  }
  if (from < 2) {
    if (auto st = db.exec(kStep2); !st) return failf("迁移 app_events / remote_chat_logs 表失败: {}", st.error());
  }
  if (from < 3) {
    for (const auto& c : kStep3Columns) {
      if (auto st = ensure_table_column(db, "memory_entries", c.name, c.definition); !st) return st;
    }
    if (auto st = db.exec(kStep3Indexes); !st) return failf("创建 memory_entries v3 索引失败: {}", st.error());
    for (const auto& r : kStep3Repairs) {
      if (auto st = db.exec(r.sql); !st) return failf(r.error, st.error());
    }
  }
  if (from < 4) {
    if (auto st = ensure_table_column(db, "memory_entries", "character_id", "character_id TEXT"); !st) return st;
    if (auto st = db.exec(kStep4Index); !st) return failf("创建 memory_entries v4 索引失败: {}", st.error());
  }
  if (from < 5) {
    if (auto st = db.exec(kStep5); !st) return failf("迁移 favorites 表失败: {}", st.error());
  }
  if (from < 6) {
    if (auto st = ensure_table_column(db, "usage_events", "character_id", "character_id TEXT"); !st) return st;
    if (auto st = db.exec(kStep6Index); !st) return failf("创建 usage_events v6 索引失败: {}", st.error());
  }
  return core::ok();
}

// The commit that takes the log past its threshold no longer copies it back itself (a turn's end
// waited some 10 ms for that copy and its sync once in every hundred or so turns): the copy runs on
// the task pool, one at a time, on the slot's one connection with its mutex held, between the
// writes. At kCheckpointPages each copy is a short step, and a turn's write that meets one waits
// for that step alone. The copy moves the files as this program's own writes do, so once it ended
// their record is kept as after a write.
using LogCopy = UsageDbConnection::LogCopy;

struct TakenCopy {
  std::uint64_t connection;
  std::filesystem::path log_file;
};

// The copy on its way, taken by this thread unless another took it first.
std::optional<TakenCopy> take_log_copy(LogCopy& copy) {
  std::lock_guard lock(copy.mu);
  if (!copy.queued) return std::nullopt;
  copy.queued = false;
  copy.running = true;
  return TakenCopy{copy.connection, copy.log_file};
}

// A copy begins with the log's own sync (SQLite's, under synchronous NORMAL), which is made here
// first, on the file alone and without the slot's lock: the copy then finds the log synced and
// holds the connection for the pages and the database file's sync only, about half as long (on a
// loaded machine a median of 1.0 ms against 2.5 ms). It is SQLite's sync made early, not a store's
// write, so the store writers' watcher (core::SyncEnv) is not told, as of SQLite's own. No lock
// of SQLite's is on the -wal file (its locks are on the database and the -shm file), so this
// descriptor's close drops none.
void sync_log_ahead(const std::filesystem::path& log_file) {
  core::UniqueFd fd{::open(log_file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW)};
  if (fd) (void)::fdatasync(fd.get());
}

void end_log_copy(LogCopy& copy) {
  std::lock_guard lock(copy.mu);
  copy.running = false;
  copy.ended.notify_all();
}

void run_log_copy(UsageDbConnection& slot, LogCopy& copy) {
  const auto taken = take_log_copy(copy);
  if (!taken) return;
  sync_log_ahead(taken->log_file);
  {
    std::lock_guard lock(slot.mutex);
    // A connection closed since (a reset, a work root that moved) copied its log back as it closed.
    if (slot.db && slot.opened == taken->connection) {
      if (auto st = slot.db->checkpoint(); !st) {
        core::log::debug("zelvik_work_lib::usage_db", fmt::format("统计数据库检查点未完成: {}", st.error().message));
      }
      if (slot.after_changes) slot.after_changes(*slot.db);
    }
  }
  end_log_copy(copy);
}

void hand_off_checkpoints(UsageDbConnection& slot, core::Db& db) {
  std::filesystem::path log_file = db.main_file_path();
  log_file += "-wal";
  db.hand_off_checkpoints(kCheckpointPages, [&slot, state = slot.log_copy, connection = slot.opened, log_file] {
    {
      std::lock_guard lock(state->mu);
      if (state->queued || state->running) return;  // the copy on its way takes this commit's pages too
      state->queued = true;
      state->connection = connection;
      state->log_file = log_file;
    }
    auto copy = [&slot, state] { run_log_copy(slot, *state); };
    if (slot.run_checkpoint) {
      slot.run_checkpoint(std::move(copy));
    } else if (!core::task_pool().post(copy)) {  // stopping: the last close copies it
      std::lock_guard lock(state->mu);
      state->queued = false;
      state->ended.notify_all();
    }
  });
}

}  // namespace

std::filesystem::path stat_dir() { return core::work_root_dir() / "stat"; }

void await_log_copy() {
  auto& slot = usage_db_connection();
  std::shared_ptr<LogCopy> state;
  {
    std::lock_guard lock(slot.mutex);
    state = slot.log_copy;
  }
  run_log_copy(slot, *state);  // begun by nobody yet: run here
  std::unique_lock lock(state->mu);
  state->ended.wait(lock, [&] { return !state->running; });
}

std::filesystem::path usage_db_path() { return stat_dir() / "usage.sqlite3"; }

UsageDbConnection& usage_db_connection() {
  // Never destroyed: threads may still record usage while the process exits.
  static auto* slot = new UsageDbConnection();
  return *slot;
}

core::Status ensure_table_column(core::Db& db, core::FixedSql table, core::FixedSql column,
                                 core::FixedSql definition) {
  const std::string pragma = fmt::format("PRAGMA table_info({})", table.text);
  auto stmt = db.prepare(pragma);
  if (!stmt) return core::with_context(stmt.error(), "读取表结构失败({}): {}", table.text);
  for (;;) {
    auto row = stmt->step();
    if (!row) return core::with_context(row.error(), "读取表结构失败({}): {}", table.text);
    if (!*row) break;
    if (core::ascii_iequals(stmt->column_text(1), column.text)) return core::ok();
  }
  const std::string alter = fmt::format("ALTER TABLE {} ADD COLUMN {}", table.text, definition.text);
  auto add = db.prepare(alter);
  if (!add) return core::with_context(add.error(), "迁移 {}.{} 字段失败: {}", table.text, column.text);
  if (auto st = step_done(*add); !st) return core::with_context(st.error(), "迁移 {}.{} 字段失败: {}", table.text, column.text);
  return core::ok();
}

namespace {

// The file the check last found damaged, as it was then: while it stays so it is refused at once,
// since a check reads the whole file and each access of the statistics' users would run it again.
struct KnownDamage {
  std::mutex mu;
  std::filesystem::path path;
  struct stat st {};
  std::optional<core::Error> error;
};
KnownDamage& known_damage() {
  static auto* d = new KnownDamage();  // never destroyed, as the connection slot
  return *d;
}

bool same_file_state(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

std::optional<core::Error> damage_known_for(const std::filesystem::path& path) {
  KnownDamage& d = known_damage();
  struct stat now {};
  if (::stat(path.c_str(), &now) != 0) return std::nullopt;
  std::lock_guard lock(d.mu);
  if (!d.error || d.path != path || !same_file_state(d.st, now)) return std::nullopt;
  return d.error;
}

std::unexpected<core::Error> refuse_damaged(const std::filesystem::path& path, const core::Error& found) {
  core::Error e(fmt::format("统计数据库文件已损坏 {}: {}", core::path_display_string(path), found.message),
                core::ErrorKind::sqlite_damaged);
  KnownDamage& d = known_damage();
  struct stat now {};
  std::lock_guard lock(d.mu);
  if (::stat(path.c_str(), &now) == 0) {
    d.path = path;
    d.st = now;
    d.error = e;
  }
  return std::unexpected(std::move(e));
}

}  // namespace

core::Result<core::Db> open_usage_db(bool check_whole) {
  const auto dir = stat_dir();
  if (auto st = core::ensure_dir(dir); !st) {
    return core::with_context(core::underlying(st.error()), "创建统计目录失败 {}: {}", core::path_display_string(dir));
  }
  const auto path = usage_db_path();
  if (auto known = damage_known_for(path)) return std::unexpected(std::move(*known));
  auto db = core::Db::open(path, 5000);  // also sets the 5000 ms busy timeout
  if (!db && db.error().code == core::ErrorKind::sqlite_damaged) return refuse_damaged(path, db.error());
  if (!db) {
    return core::with_context(core::underlying(db.error()), "打开统计数据库失败 {}: {}", core::path_display_string(path));
  }
  // Before anything is written: SQLite meets a damaged page only when a statement reads it, so a
  // damaged file took usage rows, memories and favourites without a word.
  if (check_whole) {
    if (auto st = db->quick_check(); !st) {
      if (st.error().code == core::ErrorKind::sqlite_damaged) return refuse_damaged(path, st.error());
      return core::with_context(st.error(), "检查统计数据库失败 {}: {}", core::path_display_string(path));
    }
  }
  if (auto st = db->exec(kPragmas); !st) return failf("初始化统计数据库 PRAGMA 失败: {}", st.error());
  if (auto st = db->exec(kBaseSchema); !st) return failf("初始化统计数据库结构失败: {}", st.error());
  const std::int64_t version = stored_version(*db);
  // A version above the earlier build's is another program's file: nothing of it is touched. A
  // roll-up that cannot go now (a full disk) only costs its triggers' work; the next open tries
  // again, whatever version the file is at by then.
  if (version <= kEarlierRollupVersion) {
    if (auto st = drop_earlier_rollup(*db); !st) core::log::warn("zelvik_work_lib::usage_db", st.error().message);
  }
  if (version < kUsageSchemaVersion || version == kEarlierRollupVersion) {
    ZV_CHECK(run_migrations(*db, version));
    auto update = db->prepare("UPDATE schema_version SET version = ?1 WHERE id = 1");
    if (!update) return failf("更新 schema_version 失败: {}", update.error());
    core::Status st = update->bind(1, kUsageSchemaVersion);
    if (st) st = step_done(*update);
    if (!st) return failf("更新 schema_version 失败: {}", st.error());
  }
  return std::move(*db);
}

core::Result<bool> usage_db_is_at_path(core::Db& db, const std::filesystem::path& path) {
  auto stmt = db.cached("PRAGMA database_list");  // every access asks it
  if (!stmt) return core::with_context(stmt.error(), "读取数据库列表失败: {}");
  for (;;) {
    auto row = (*stmt)->step();
    if (!row) return core::with_context(row.error(), "读取数据库列表失败: {}");
    if (!*row) return false;
    if ((*stmt)->column_text(1) != "main") continue;
    const std::string file = (*stmt)->column_text(2);
    if (file.empty()) return false;
    // SQLite reports the absolute name it opened, with links resolved; a relative or linked
    // HOME still names the same file.
    const std::filesystem::path got = std::filesystem::path(file).lexically_normal();
    std::error_code ec;
    const auto wanted = std::filesystem::absolute(path, ec).lexically_normal();
    if (got == (ec ? path : wanted)) return true;
    const auto resolved = std::filesystem::weakly_canonical(path, ec);
    return !ec && got == resolved;
  }
}

core::Result<core::Db*> usage_db_locked(UsageDbConnection& slot) {
  const auto path = usage_db_path();
  if (slot.db) {
    ZV_TRY(here, usage_db_is_at_path(*slot.db, path));
    if (*here) return &*slot.db;
  }
  ZV_TRY(fresh, open_usage_db(!(slot.files_as_left && slot.files_as_left(path))));
  slot.db = std::move(*fresh);  // closes the connection on the old file
  ++slot.opened;
  if (!slot.db) return core::fail("数据库连接未就绪");
  hand_off_checkpoints(slot, *slot.db);
  if (slot.after_open) slot.after_open(*slot.db);
  return &*slot.db;
}

std::string to_rfc3339_string(std::chrono::system_clock::time_point t) {
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
  std::int64_t secs = us / 1'000'000;
  std::int64_t frac = us % 1'000'000;
  if (frac < 0) {
    frac += 1'000'000;
    secs -= 1;
  }
  const std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}+00:00", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, frac);
}

std::string now_rfc3339() { return to_rfc3339_string(core::clock().now()); }

core::Status step_done(core::Stmt& stmt) {
  ZV_TRY(r, stmt.step());
  return core::ok();
}

}  // namespace usage_db
