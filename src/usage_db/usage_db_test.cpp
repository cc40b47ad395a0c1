#include "usage_db/usage_db.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/time.hpp"
#include "testing/temp_home.hpp"

namespace {

using zv_testing::TempHome;

std::string scalar(core::Db& db, std::string_view sql) {
  auto stmt = db.prepare(sql);
  EXPECT_TRUE(stmt) << sql << ": " << stmt.error().message;
  if (!stmt) return {};
  auto row = stmt->step();
  EXPECT_TRUE(row) << sql;
  if (!row || !*row) return "<no row>";
  return stmt->column_text(0);
}

std::vector<std::string> columns(core::Db& db, std::string_view table) {
  auto stmt = db.prepare(std::string("SELECT name FROM pragma_table_info(?1)"));
  EXPECT_TRUE(stmt);
  EXPECT_TRUE(stmt->bind(1, table));
  std::vector<std::string> out;
  while (true) {
    auto row = stmt->step();
    if (!row || !*row) break;
    out.push_back(stmt->column_text(0));
  }
  return out;
}

std::string version_via_access() {
  auto v = usage_db::with_usage_db([](core::Db& db) -> core::Result<std::string> {
    return scalar(db, "SELECT version FROM schema_version WHERE id = 1");
  });
  EXPECT_TRUE(v) << v.error().message;
  return v ? *v : std::string();
}

const std::vector<std::string> kIndexes = {
    "idx_usage_events_created_at",       "idx_usage_events_session_created_at", "idx_usage_events_model_created_at",
    "idx_usage_events_status_created_at", "idx_memory_entries_updated",          "idx_memory_entries_enabled",
    "idx_app_events_created_at",          "idx_app_events_level_created_at",     "idx_app_events_category",
    "idx_remote_chat_logs_created_at",    "idx_remote_chat_logs_platform",       "idx_memory_entries_scope_workspace",
    "idx_memory_entries_active",          "idx_memory_entries_type_active",      "idx_memory_entries_character",
    "idx_favorites_character",            "idx_favorites_session",               "idx_usage_events_character_created_at",
    "idx_usage_daily_key",
};

void expect_current_schema(core::Db& db) {
  EXPECT_EQ(scalar(db, "SELECT version FROM schema_version WHERE id = 1"), "7");
  for (const auto& idx : kIndexes) {
    auto stmt = db.prepare("SELECT count(*) FROM sqlite_master WHERE type = 'index' AND name = ?1");
    ASSERT_TRUE(stmt);
    ASSERT_TRUE(stmt->bind(1, idx));
    ASSERT_TRUE(stmt->step());
    EXPECT_EQ(stmt->column_int64(0), 1) << idx;
  }
  const auto usage = columns(db, "usage_events");
  ASSERT_EQ(usage.size(), 35u);
  EXPECT_EQ(usage.back(), "character_id");
  const std::vector<std::string> memory = {"id",           "title",      "content",    "tags",      "enabled",
                                           "source",       "source_session_id", "created_at", "updated_at",
                                           "memory_type",  "scope",      "workspace_id", "salience", "confidence",
                                           "hit_count",    "last_used_at", "invalidated_at", "character_id"};
  EXPECT_EQ(columns(db, "memory_entries"), memory);
  EXPECT_EQ(columns(db, "favorites").size(), 8u);
  EXPECT_EQ(columns(db, "app_events").size(), 8u);
  EXPECT_EQ(columns(db, "remote_chat_logs").size(), 13u);
  EXPECT_EQ(columns(db, "openrouter_model_prices").size(), 4u);
  EXPECT_EQ(columns(db, "pricing_rules").size(), 10u);
}

// A file as an older build left it: the base tables plus what steps 1..N made, at version N.
core::Db make_old_file(std::int64_t version) {
  auto db = core::Db::open(usage_db::usage_db_path());
  EXPECT_TRUE(db) << db.error().message;
  EXPECT_TRUE(db->exec(R"SQL(
    CREATE TABLE schema_version (id INTEGER PRIMARY KEY CHECK (id = 1), version INTEGER NOT NULL);
    CREATE TABLE usage_events (id INTEGER PRIMARY KEY AUTOINCREMENT, event_id TEXT NOT NULL UNIQUE,
      created_at TEXT NOT NULL, source TEXT NOT NULL, status TEXT NOT NULL, session_id TEXT, request_id TEXT,
      mode TEXT, requested_role TEXT, effective_role TEXT, provider_name TEXT, protocol TEXT, model_id TEXT,
      base_url TEXT, prompt_tokens INTEGER, completion_tokens INTEGER, total_tokens INTEGER,
      prompt_price_per_million REAL, completion_price_per_million REAL, currency TEXT, prompt_cost REAL,
      completion_cost REAL, total_cost REAL, source_name TEXT, source_label TEXT, source_platform TEXT,
      source_chat_id TEXT, source_message_id TEXT, source_event_id TEXT, user_chars INTEGER,
      assistant_chars INTEGER, attachments_count INTEGER, error_message TEXT, metadata_json TEXT);
    INSERT INTO usage_events (event_id, created_at, source, status) VALUES ('e1', '2025-01-01T00:00:00.000000+00:00', 'chat', 'success');
  )SQL"));
  auto ins = db->prepare("INSERT INTO schema_version (id, version) VALUES (1, ?1)");
  EXPECT_TRUE(ins && ins->bind(1, version) && ins->step());
  return std::move(*db);
}

TEST(UsageDb, NewFileGetsEveryTableAndIndexAndIsIdempotent) {
  TempHome home;
  EXPECT_EQ(version_via_access(), "7");
  auto first = usage_db::open_usage_db();
  ASSERT_TRUE(first) << first.error().message;
  expect_current_schema(*first);
  EXPECT_EQ(scalar(*first, "PRAGMA journal_mode"), "wal");
  EXPECT_EQ(scalar(*first, "PRAGMA synchronous"), "1");  // NORMAL
  EXPECT_EQ(scalar(*first, "PRAGMA busy_timeout"), "5000");
  // A second open runs the base batch again and changes nothing.
  auto second = usage_db::open_usage_db();
  ASSERT_TRUE(second) << second.error().message;
  expect_current_schema(*second);
  EXPECT_EQ(scalar(*second, "SELECT count(*) FROM schema_version"), "1");
}

TEST(UsageDb, MigratesVersion3File) {
  TempHome home;
  {
    core::Db db = make_old_file(3);
    ASSERT_TRUE(db.exec(R"SQL(
      CREATE TABLE memory_entries (id TEXT PRIMARY KEY, title TEXT NOT NULL, content TEXT NOT NULL,
        tags TEXT NOT NULL DEFAULT '[]', enabled INTEGER NOT NULL DEFAULT 1, source TEXT NOT NULL DEFAULT 'manual',
        source_session_id TEXT, created_at TEXT NOT NULL, updated_at TEXT NOT NULL,
        memory_type TEXT NOT NULL DEFAULT 'semantic', scope TEXT NOT NULL DEFAULT 'global', workspace_id TEXT,
        salience REAL NOT NULL DEFAULT 0.6, confidence REAL NOT NULL DEFAULT 0.7, hit_count INTEGER NOT NULL DEFAULT 0,
        last_used_at TEXT, invalidated_at TEXT);
      CREATE TABLE app_events (id INTEGER PRIMARY KEY AUTOINCREMENT, created_at TEXT NOT NULL, level TEXT NOT NULL,
        category TEXT NOT NULL DEFAULT '', source TEXT NOT NULL DEFAULT '', message TEXT NOT NULL, detail TEXT,
        session_id TEXT);
      CREATE TABLE remote_chat_logs (id INTEGER PRIMARY KEY AUTOINCREMENT, created_at TEXT NOT NULL,
        platform TEXT NOT NULL, direction TEXT NOT NULL DEFAULT '', chat_id TEXT, message_id TEXT, event_id TEXT,
        user_name TEXT, content_preview TEXT, status TEXT NOT NULL DEFAULT 'ok', error_message TEXT,
        session_id TEXT, metadata_json TEXT);
      CREATE INDEX idx_memory_entries_updated ON memory_entries(updated_at DESC);
      CREATE INDEX idx_memory_entries_enabled ON memory_entries(enabled, updated_at DESC);
      CREATE INDEX idx_app_events_created_at ON app_events(created_at DESC);
      CREATE INDEX idx_app_events_level_created_at ON app_events(level, created_at DESC);
      CREATE INDEX idx_app_events_category ON app_events(category, created_at DESC);
      CREATE INDEX idx_remote_chat_logs_created_at ON remote_chat_logs(created_at DESC);
      CREATE INDEX idx_remote_chat_logs_platform ON remote_chat_logs(platform, created_at DESC);
      CREATE INDEX idx_memory_entries_scope_workspace ON memory_entries(scope, workspace_id, updated_at DESC);
      CREATE INDEX idx_memory_entries_active ON memory_entries(enabled, invalidated_at, updated_at DESC);
      CREATE INDEX idx_memory_entries_type_active ON memory_entries(memory_type, enabled, invalidated_at, updated_at DESC);
    )SQL"));
  }
  auto db = usage_db::open_usage_db();
  ASSERT_TRUE(db) << db.error().message;
  expect_current_schema(*db);
  // The old row survives and gains the new column as NULL.
  EXPECT_EQ(scalar(*db, "SELECT event_id || ':' || COALESCE(character_id, 'null') FROM usage_events"), "e1:null");
}

TEST(UsageDb, MigratesVersion1FileAndRepairsDefaults) {
  TempHome home;
  {
    core::Db db = make_old_file(1);
    // Partly migrated by hand: scope exists already, and a hit-count column in other letter case.
    ASSERT_TRUE(db.exec(R"SQL(
      CREATE TABLE memory_entries (id TEXT PRIMARY KEY, title TEXT NOT NULL, content TEXT NOT NULL,
        tags TEXT NOT NULL DEFAULT '[]', enabled INTEGER NOT NULL DEFAULT 1, source TEXT NOT NULL DEFAULT 'manual',
        source_session_id TEXT, created_at TEXT NOT NULL, updated_at TEXT NOT NULL, scope TEXT, Hit_Count INTEGER);
      INSERT INTO memory_entries (id, title, content, created_at, updated_at, scope, Hit_Count)
        VALUES ('m1', 't', 'c', 'x', 'x', '  ', -3);
    )SQL"));
  }
  auto db = usage_db::open_usage_db();
  ASSERT_TRUE(db) << db.error().message;
  EXPECT_EQ(scalar(*db, "SELECT version FROM schema_version"), "7");
  EXPECT_EQ(scalar(*db, "SELECT scope || '/' || hit_count || '/' || memory_type FROM memory_entries"), "global/0/semantic");
  int hit_columns = 0;
  for (const auto& c : columns(*db, "memory_entries")) hit_columns += (c == "Hit_Count" || c == "hit_count");
  EXPECT_EQ(hit_columns, 1);
  EXPECT_EQ(scalar(*db, "SELECT count(*) FROM sqlite_master WHERE name = 'favorites'"), "1");
  EXPECT_EQ(scalar(*db, "SELECT count(*) FROM sqlite_master WHERE name = 'app_events'"), "1");
}

TEST(UsageDb, NewerOrMissingVersionRow) {
  {
    TempHome home;
    { core::Db db = make_old_file(9); }
    auto db = usage_db::open_usage_db();
    ASSERT_TRUE(db) << db.error().message;
    EXPECT_EQ(scalar(*db, "SELECT version FROM schema_version"), "9");
    // No step ran: the tables of the steps do not exist.
    EXPECT_EQ(scalar(*db, "SELECT count(*) FROM sqlite_master WHERE name = 'favorites'"), "0");
  }
  {
    TempHome home;
    ASSERT_TRUE(usage_db::open_usage_db());
    {
      auto db = core::Db::open(usage_db::usage_db_path());
      ASSERT_TRUE(db->exec("DELETE FROM schema_version"));
    }
    auto db = usage_db::open_usage_db();
    ASSERT_TRUE(db) << db.error().message;
    expect_current_schema(*db);
  }
}

TEST(UsageDb, FailedStepKeepsOldVersionAndNextOpenRepeats) {
  TempHome home;
  {
    core::Db db = make_old_file(4);
    // Something that is not a table under the name step 5 wants.
    ASSERT_TRUE(db.exec("CREATE VIEW favorites AS SELECT 1 AS x"));
  }
  auto failed = usage_db::open_usage_db();
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().message.starts_with("迁移 favorites 表失败: ")) << failed.error().message;
  {
    auto db = core::Db::open(usage_db::usage_db_path());
    EXPECT_EQ(scalar(*db, "SELECT version FROM schema_version"), "4");
    ASSERT_TRUE(db->exec("DROP VIEW favorites"));
  }
  auto db = usage_db::open_usage_db();
  ASSERT_TRUE(db) << db.error().message;
  EXPECT_EQ(scalar(*db, "SELECT version FROM schema_version"), "7");
}

TEST(UsageDb, AccessReopensWhenTheWorkRootMoves) {
  TempHome first;
  ASSERT_TRUE(usage_db::with_usage_db([](core::Db& db) { return db.exec("INSERT INTO app_events (created_at, level, message) VALUES ('t', 'info', 'first')"); }));
  const auto first_path = usage_db::usage_db_path();
  {
    TempHome second;
    auto where = usage_db::with_usage_db([](core::Db& db) -> core::Result<std::string> {
      return db.main_file_path().string() + "|" + scalar(db, "SELECT count(*) FROM app_events");
    });
    ASSERT_TRUE(where) << where.error().message;
    EXPECT_EQ(*where, std::filesystem::canonical(usage_db::usage_db_path()).string() + "|0");
  }
  // Back on the first root: its row is still there.
  auto count = usage_db::with_usage_db([](core::Db& db) -> core::Result<std::string> {
    return scalar(db, "SELECT count(*) FROM app_events");
  });
  ASSERT_TRUE(count);
  EXPECT_EQ(*count, "1");
  EXPECT_EQ(usage_db::usage_db_path(), first_path);
}

TEST(UsageDb, UnopenableFileReportsTheAccessText) {
  TempHome home;
  // The stat folder is a file: the directory cannot be made.
  std::filesystem::create_directories(home.dir() / ".zelvik" / "work");
  { std::FILE* f = std::fopen((home.dir() / ".zelvik" / "work" / "stat").c_str(), "w"); std::fclose(f); }
  auto r = usage_db::with_usage_db([](core::Db&) -> core::Status { return core::ok(); });
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message.starts_with("创建统计目录失败 ")) << r.error().message;
}

TEST(UsageDb, StoredTimeFormIsFixedWidth) {
  const auto t = *core::parse_rfc3339("2025-06-01T08:30:00.125Z");
  EXPECT_EQ(usage_db::to_rfc3339_string(t), "2025-06-01T08:30:00.125000+00:00");
  EXPECT_EQ(usage_db::to_rfc3339_string(*core::parse_rfc3339("2025-06-01T08:30:00Z")), "2025-06-01T08:30:00.000000+00:00");
}

}  // namespace
