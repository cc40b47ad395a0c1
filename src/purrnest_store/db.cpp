#include "purrnest_store/db.hpp"

#include <fmt/format.h>

#include <array>
#include <limits>
#include <vector>

#include "core/fs.hpp"
#include "core/log.hpp"
#include "core/paths.hpp"
#include "core/strings.hpp"
#include "purrnest_store/ledger.hpp"

namespace purrnest_store {

namespace {

constexpr const char* kTarget = "zelvik_work_lib::purrnest";

constexpr core::FixedSql kPragmas = "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;";

constexpr core::FixedSql kTables = R"SQL(
CREATE TABLE IF NOT EXISTS purrnest_profile (
  id INTEGER PRIMARY KEY DEFAULT 1,
  points INTEGER NOT NULL DEFAULT 0,
  total_points_earned INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL,
  last_daily_reward TEXT,
  consecutive_days INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS purrnest_cats (
  id TEXT PRIMARY KEY,
  species_id TEXT NOT NULL,
  name TEXT NOT NULL,
  rarity TEXT NOT NULL,
  personality TEXT NOT NULL,
  hunger INTEGER NOT NULL DEFAULT 80,
  happiness INTEGER NOT NULL DEFAULT 80,
  energy INTEGER NOT NULL DEFAULT 100,
  affection INTEGER NOT NULL DEFAULT 0,
  is_active INTEGER NOT NULL DEFAULT 0,
  obtained_at TEXT NOT NULL,
  last_interaction TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS purrnest_inventory (
  item_id TEXT PRIMARY KEY,
  item_type TEXT NOT NULL,
  quantity INTEGER NOT NULL DEFAULT 0,
  equipped INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS purrnest_points_log (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  amount INTEGER NOT NULL,
  reason TEXT NOT NULL,
  created_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS purrnest_redeemed_codes (
  code TEXT PRIMARY KEY,
  redeemed_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS purrnest_achievements (
  achievement_id TEXT PRIMARY KEY,
  claimed_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS purrnest_daily_tasks (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  task_date TEXT NOT NULL,
  task_id TEXT NOT NULL,
  task_name TEXT NOT NULL,
  task_desc TEXT NOT NULL,
  target INTEGER NOT NULL DEFAULT 1,
  progress INTEGER NOT NULL DEFAULT 0,
  reward_points INTEGER NOT NULL DEFAULT 0,
  claimed INTEGER NOT NULL DEFAULT 0,
  UNIQUE(task_date, task_id)
);
CREATE TABLE IF NOT EXISTS purrnest_diary (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  cat_id TEXT,
  cat_name TEXT,
  event_type TEXT NOT NULL,
  event_desc TEXT NOT NULL,
  created_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS purrnest_farm_plots (
  plot_id INTEGER PRIMARY KEY,
  crop_id TEXT,
  planted_at TEXT,
  watered_count INTEGER NOT NULL DEFAULT 0,
  last_watered TEXT,
  growth_stage INTEGER NOT NULL DEFAULT 0,
  cat_helper_id TEXT,
  unlocked INTEGER NOT NULL DEFAULT 1
);
CREATE TABLE IF NOT EXISTS purrnest_farm_inventory (
  item_id TEXT PRIMARY KEY,
  quantity INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS purrnest_farm_buildings (
  building_id TEXT PRIMARY KEY,
  level INTEGER NOT NULL DEFAULT 0,
  unlocked_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS purrnest_cat_notes (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  cat_id TEXT,
  content TEXT NOT NULL,
  created_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS purrnest_weekly_challenge (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  week_key TEXT NOT NULL UNIQUE,
  challenge_id TEXT NOT NULL,
  progress INTEGER NOT NULL DEFAULT 0,
  claimed INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS purrnest_growth_stage (
  cat_id TEXT PRIMARY KEY,
  last_stage INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS purrnest_cat_relationships (
  cat_id_a TEXT NOT NULL,
  cat_id_b TEXT NOT NULL,
  compatibility INTEGER NOT NULL DEFAULT 0,
  friendship INTEGER NOT NULL DEFAULT 0,
  grudge INTEGER NOT NULL DEFAULT 0,
  total_interactions INTEGER NOT NULL DEFAULT 0,
  last_interaction TEXT,
  PRIMARY KEY (cat_id_a, cat_id_b)
);
CREATE TABLE IF NOT EXISTS purrnest_cat_social_log (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  cat_id_a TEXT NOT NULL,
  cat_id_b TEXT NOT NULL,
  event_type TEXT NOT NULL,
  event_desc TEXT NOT NULL,
  stat_changes TEXT,
  created_at TEXT NOT NULL
);
)SQL";

// Each adds one column; on a database that has it already, the statement fails with
// "duplicate column name" and is passed over.
constexpr std::array<core::FixedSql, 20> kMigrations = {
    "ALTER TABLE purrnest_cats ADD COLUMN equipped_decorations TEXT NOT NULL DEFAULT '[]'",
    "ALTER TABLE purrnest_inventory ADD COLUMN equipped INTEGER NOT NULL DEFAULT 0",
    "ALTER TABLE purrnest_profile ADD COLUMN gacha_pity INTEGER NOT NULL DEFAULT 0",
    "ALTER TABLE purrnest_cats ADD COLUMN merge_count INTEGER NOT NULL DEFAULT 0",
    "ALTER TABLE purrnest_cats ADD COLUMN illness TEXT DEFAULT NULL",
    "ALTER TABLE purrnest_cats ADD COLUMN illness_since TEXT DEFAULT NULL",
    "ALTER TABLE purrnest_cats ADD COLUMN gender TEXT NOT NULL DEFAULT 'unknown'",
    "ALTER TABLE purrnest_cats ADD COLUMN generation INTEGER NOT NULL DEFAULT 1",
    "ALTER TABLE purrnest_cats ADD COLUMN parent_a_id TEXT DEFAULT NULL",
    "ALTER TABLE purrnest_cats ADD COLUMN parent_b_id TEXT DEFAULT NULL",
    "ALTER TABLE purrnest_cats ADD COLUMN lineage TEXT NOT NULL DEFAULT '[]'",
    "ALTER TABLE purrnest_cats ADD COLUMN is_dead INTEGER NOT NULL DEFAULT 0",
    "ALTER TABLE purrnest_cats ADD COLUMN dead_at TEXT DEFAULT NULL",
    "ALTER TABLE purrnest_cats ADD COLUMN danger_since TEXT DEFAULT NULL",
    "ALTER TABLE purrnest_cats ADD COLUMN death_cause TEXT DEFAULT NULL",
    "ALTER TABLE purrnest_cat_relationships ADD COLUMN romance INTEGER NOT NULL DEFAULT 0",
    "ALTER TABLE purrnest_cat_relationships ADD COLUMN attraction_a_to_b INTEGER NOT NULL DEFAULT -1",
    "ALTER TABLE purrnest_cat_relationships ADD COLUMN attraction_b_to_a INTEGER NOT NULL DEFAULT -1",
    "ALTER TABLE purrnest_cat_relationships ADD COLUMN offspring_count INTEGER NOT NULL DEFAULT 0",
    "ALTER TABLE purrnest_cats ADD COLUMN is_neutered INTEGER NOT NULL DEFAULT 0",
};

constexpr core::FixedSql kSecondBatch = R"SQL(
CREATE TABLE IF NOT EXISTS purrnest_farm_stats (
  stat_key TEXT PRIMARY KEY,
  stat_value INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS purrnest_farm_crops_planted (
  crop_id TEXT PRIMARY KEY,
  count INTEGER NOT NULL DEFAULT 0
);
)SQL";

// Whether the column a migration ("ALTER TABLE t ADD COLUMN c …") adds is there already. Names
// are compared as SQLite compares column names, without regard to ASCII letter case: a column
// that differed only in case used to end the set-up with "duplicate column name".
core::Result<bool> has_column(core::Db& db, core::FixedSql migration) {
  const auto words = core::split(migration.text, " ");
  ZV_TRY(n, query_int(db, "SELECT COUNT(*) FROM pragma_table_info(?1) WHERE name = ?2 COLLATE NOCASE", words.at(2),
                      words.at(5)));
  return *n > 0;
}

core::Error step_error(std::string_view action, const core::Error& e) {
  return core::with_context(e, "{}: {}", action).error();
}

// Gives every cat still 'unknown' a fair random gender. Its failures leave genders as they are.
void backfill_cat_genders(core::Db& db, core::Random& rng) {
  std::vector<std::string> ids;
  {
    auto st = db.prepare("SELECT id FROM purrnest_cats WHERE gender = 'unknown'");
    if (!st) return;
    while (true) {
      auto row = st->step();
      if (!row) return;
      if (!*row) break;
      auto id = col_text(*st, 0);
      if (!id) return;
      ids.push_back(std::move(*id));
    }
  }
  if (ids.empty()) return;
  // One commit for all of them; a failed update is still only passed over.
  auto tx = db.transaction_immediate();
  for (const auto& id : ids) {
    const char* gender = rng.uniform(0, 1) == 0 ? "male" : "female";
    (void)run(db, "UPDATE purrnest_cats SET gender = ?1 WHERE id = ?2", gender, id);
  }
  if (tx) (void)tx->commit();
}

core::Result<core::Db> open_and_migrate(const std::filesystem::path& path, core::Random& rng, int busy_timeout_ms) {
  if (auto st = core::ensure_dir(path.parent_path()); !st) return std::unexpected(step_error("创建目录失败", st.error()));
  auto damaged = [&](const core::Error& e) {
    return std::unexpected(step_error(fmt::format("数据库文件已损坏 {}", core::path_display_string(path)), e));
  };
  // The open sets the journal to WAL as its first access: that is the pragmas' first step, so a
  // file another program holds locked (or one that is no database) fails with their text.
  core::Db::OpenStep step = core::Db::OpenStep::File;
  auto db = core::Db::open(path, busy_timeout_ms, &step);
  if (!db && db.error().code == core::ErrorKind::sqlite_damaged) return damaged(db.error());
  constexpr const char* kPragmaFailed = "设置数据库PRAGMA失败";
  if (!db) return std::unexpected(step_error(step == core::Db::OpenStep::FirstAccess ? kPragmaFailed : "打开数据库失败", db.error()));
  if (auto st = db->exec(kPragmas); !st) return std::unexpected(step_error(kPragmaFailed, st.error()));
  // Then the whole file is checked before anything is written: opened unchecked, a damaged file
  // took the game's writes without a word (points added, a cat fed), and only a read that met the
  // damaged page failed. It is left as it is.
  if (auto st = db->quick_check(); !st) {
    if (st.error().code == core::ErrorKind::sqlite_damaged) return damaged(st.error());
    return std::unexpected(step_error("检查数据库失败", st.error()));
  }
  if (auto st = db->exec(kTables); !st) return std::unexpected(step_error("初始化表失败", st.error()));
  for (const auto& sql : kMigrations) {
    // A column a former start added is passed over; a locked, read-only or full file ends the
    // set-up rather than leaving a half-migrated schema that the game would then read.
    auto present = has_column(*db, sql);
    if (!present) return std::unexpected(step_error("迁移数据库失败", present.error()));
    if (*present) continue;
    if (auto st = db->exec(sql); !st) return std::unexpected(step_error("迁移数据库失败", st.error()));
  }
  // The farm's two counter tables: without them only the farm's statistics fail, so a failed batch
  // is passed over and the game still opens.
  (void)db->exec(kSecondBatch);
  backfill_cat_genders(*db, rng);
  return db;
}

}  // namespace

core::Result<GameDb::Held> GameDb::hold() {
  std::unique_lock lock(mu_);
  if (!db_) return core::fail(std::string(kNotInitialised));
  return Held(std::move(lock), *db_, env_);
}

void GameDb::install(core::Db db, GameEnv env) {
  std::lock_guard lock(mu_);
  db_.reset();  // the old connection closes before the new one is in
  db_.emplace(std::move(db));
  env_ = std::move(env);
}

GameEnv GameDb::env() {
  std::lock_guard lock(mu_);
  return env_;
}

void GameDb::set_env(GameEnv env) {
  std::lock_guard lock(mu_);
  env_ = std::move(env);
}

GameDb& purrnest_db() {
  static GameDb slot;
  return slot;
}

core::Status init_purrnest_database(GameDb& slot, const std::filesystem::path& path, GameEnv env,
                                    int busy_timeout_ms) {
  ZV_TRY(db, core::on_failure(open_and_migrate(path, env.rng(), busy_timeout_ms), [](const core::Error& e) {
    core::log::error(kTarget, fmt::format("PurrNest 数据库初始化失败: {}", e.message));
  }));
  slot.install(std::move(*db), std::move(env));
  ZV_TRY(held, slot.hold());
  ZV_CHECK(core::on_failure(ensure_purrnest_profile(held->conn()), [](const core::Error& e) {
    core::log::error(kTarget, fmt::format("PurrNest 档案初始化失败: {}", e.message));
  }));
  core::log::info(kTarget, "PurrNest 初始化完成");
  return core::ok();
}

void init_purrnest_database_at_startup() {
  GameEnv env = purrnest_db().env();
  (void)init_purrnest_database(purrnest_db(), env.root() / "purrnest.sqlite3", std::move(env));
}

// ---- helpers ---------------------------------------------------------------------------------

std::unexpected<core::Error> db_fail(std::string_view action, const core::Error& e) {
  return core::with_context(e, "{}失败: {}", action);
}

namespace {

constexpr int kInteger = 1, kText = 3, kNull = 5;

const char* type_name(int t) {
  switch (t) {
    case 1: return "Integer";
    case 2: return "Real";
    case 3: return "Text";
    case 4: return "Blob";
    default: return "Null";
  }
}

std::unexpected<core::Error> bad_column(const core::Stmt& st, int i, int type) {
  return core::fail(fmt::format("Invalid column type {} at index: {}, name: {}", type_name(type), i, st.column_name(i)));
}

}  // namespace

core::Result<std::string> col_text(const core::Stmt& st, int i) {
  const int t = st.column_type(i);
  if (t != kText) return bad_column(st, i, t);
  return st.column_text(i);
}

core::Result<std::optional<std::string>> col_opt_text(const core::Stmt& st, int i) {
  const int t = st.column_type(i);
  if (t == kNull) return std::optional<std::string>();
  if (t != kText) return bad_column(st, i, t);
  return std::optional<std::string>(st.column_text(i));
}

core::Result<std::int64_t> col_i64(const core::Stmt& st, int i) {
  const int t = st.column_type(i);
  if (t != kInteger) return bad_column(st, i, t);
  return st.column_int64(i);
}

core::Result<std::int32_t> col_i32(const core::Stmt& st, int i) {
  ZV_TRY(v, col_i64(st, i));
  if (*v < std::numeric_limits<std::int32_t>::min() || *v > std::numeric_limits<std::int32_t>::max()) {
    return core::fail(fmt::format("Integral value out of range at index {}: {}", i, *v));
  }
  return static_cast<std::int32_t>(*v);
}

}  // namespace purrnest_store
