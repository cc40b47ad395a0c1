/*
 * Exercises opening, migrating and sharing the statistics database against real SQLite files in a
 * temporary home. The migration tests write an old or altered file through a plain core::Db, close
 * it by leaving a block, and then let open_usage_db bring it up to date. The helpers read the
 * result back as text, and expect_current_schema compares the whole schema with the lists below.
 * The later tests go through with_usage_db instead, whose shared connection has to follow a moved
 * home, hand off its log copies and refuse a damaged file. TempHome must be declared before a path
 * is asked for, because the database path depends on it.
 */
#include "usage_db/usage_db.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "core/time.hpp"
#include "testing/files.hpp"
#include "testing/temp_home.hpp"
#include "usage_db/usage_db_test_support.hpp"

namespace {

using zv_testing::TempHome;

// Gives the first column of the first row as text, so numbers are compared as strings ("6", not
// 6). A query that cannot be prepared gives an empty string; a failed step and an empty result
// both give "<no row>", and only the failed step also fails the test here.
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
    // A step error ends the loop just as the last row does, so it shows up as a list that is too
    // short in the caller's comparison.
    if (!row || !*row) break;
    out.push_back(stmt->column_text(0));
  }
  return out;
}

// Reads the version through the shared connection, where the other tests mostly call
// open_usage_db. with_usage_db's own failure is reported here and turned into an empty string,
// which matches no version.
std::string version_via_access() {
  auto v = usage_db::with_usage_db([](core::Db& db) -> core::Result<std::string> {
    return scalar(db, "SELECT version FROM schema_version WHERE id = 1");
  });
  EXPECT_TRUE(v) << v.error().message;
  return v ? *v : std::string();
}

// The order here is free, since expect_current_schema sorts before comparing. An index added to
// the schema has to be added here as well, or the exact comparison fails.
const std::vector<std::string> kIndexes = {
    "idx_usage_events_created_at",       "idx_usage_events_session_created_at", "idx_usage_events_model_created_at",
    "idx_usage_events_status_created_at", "idx_memory_entries_updated",          "idx_memory_entries_enabled",
    "idx_app_events_created_at",          "idx_app_events_level_created_at",     "idx_app_events_category",
    "idx_remote_chat_logs_created_at",    "idx_remote_chat_logs_platform",       "idx_memory_entries_scope_workspace",
    "idx_memory_entries_active",          "idx_memory_entries_type_active",      "idx_memory_entries_character",
    "idx_favorites_character",            "idx_favorites_session",               "idx_usage_events_character_created_at",
};

const std::vector<std::string> kTables = {"app_events",       "favorites",     "memory_entries",
                                          "openrouter_model_prices", "pricing_rules", "remote_chat_logs",
                                          "schema_version",   "usage_events"};

// Every table, index, trigger and view of the file but SQLite's own (named "sqlite_…"), sorted.
std::vector<std::string> objects(core::Db& db) {
  // SQLite adds objects of its own, such as sqlite_sequence for AUTOINCREMENT and
  // sqlite_autoindex_… for UNIQUE. The seven-character prefix is compared with substr because in
  // LIKE the underscore would match any character.
  auto stmt = db.prepare("SELECT type || ' ' || name FROM sqlite_master WHERE substr(name, 1, 7) != 'sqlite_' ORDER BY name");
  EXPECT_TRUE(stmt);
  std::vector<std::string> out;
  while (true) {
    auto row = stmt->step();
    if (!row || !*row) break;
    out.push_back(stmt->column_text(0));
  }
  return out;
}

// Proves a file is fully migrated whichever version it started from. The comparison is exact, so a
// leftover object fails it as surely as a missing one.
void expect_current_schema(core::Db& db) {
  EXPECT_EQ(scalar(db, "SELECT version FROM schema_version WHERE id = 1"), "6");
  // What the schema defines and nothing else: no table, index or trigger of ours beside it.
  std::vector<std::string> want;
  for (const auto& t : kTables) want.push_back("table " + t);
  for (const auto& i : kIndexes) want.push_back("index " + i);
  // The query orders by name alone, while these strings begin with the type. Comparing what
  // follows the first space gives the same order: "index idx_app_events_category" sorts as
  // "idx_app_events_category", before "table app_events" if the i came before the a, which it does
  // not.
  std::sort(want.begin(), want.end(), [](const std::string& a, const std::string& b) {
    return a.substr(a.find(' ') + 1) < b.substr(b.find(' ') + 1);
  });
  EXPECT_EQ(objects(db), want);
  const auto usage = columns(db, "usage_events");
  // The 34 columns of the base table plus character_id. This has to be an ASSERT, since back() on
  // an empty list is undefined; it leaves this helper only, and the calling test goes on.
  ASSERT_EQ(usage.size(), 35u);
  EXPECT_EQ(usage.back(), "character_id");
  // Order matters here: the first 17 are the columns a version 3 file already has, and
  // character_id comes last because ALTER TABLE appends. A newly created table must list them in
  // the same order.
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
  // Opens the file with core::Db directly, since open_usage_db would migrate it at once. Only
  // schema_version and usage_events are made; a test that needs further tables of that version
  // creates them itself. The row e1 is there so that a test can check that data survives.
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
  // Ownership passes to the caller, who keeps the connection in an inner block so that it is
  // closed before the migrating open begins.
  return std::move(*db);
}

TEST(UsageDb, NewFileGetsEveryTableAndIndexAndIsIdempotent) {
  TempHome home;
  // The first access creates the file, so the open below already meets a finished schema.
  EXPECT_EQ(version_via_access(), "6");
  auto first = usage_db::open_usage_db();
  ASSERT_TRUE(first) << first.error().message;
  expect_current_schema(*first);
  // The journal mode is stored in the file, but synchronous and busy_timeout belong to a
  // connection and have to be set at each open. That is why they are read from the connection
  // under test.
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
    // At version 3 the memory, event and remote chat tables exist, while favorites and the
    // character_id columns do not. The remaining steps have to add those without touching what is
    // there.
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
    // The row is given a blank scope and a negative hit count, values that the migration is
    // expected to repair and not merely carry over.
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
  EXPECT_EQ(scalar(*db, "SELECT version FROM schema_version"), "6");
  // The three parts cover three cases: the blank scope became "global", -3 became 0, and
  // memory_type, which the old table lacked, got its default.
  EXPECT_EQ(scalar(*db, "SELECT scope || '/' || hit_count || '/' || memory_type FROM memory_entries"), "global/0/semantic");
  // SQLite compares column names without regard to case, so adding hit_count beside Hit_Count
  // would fail as a duplicate. Both spellings are counted, and a total of 1 shows that the
  // existing column was recognised. The full schema check is not used here, as this table's column
  // order differs.
  int hit_columns = 0;
  for (const auto& c : columns(*db, "memory_entries")) hit_columns += (c == "Hit_Count" || c == "hit_count");
  EXPECT_EQ(hit_columns, 1);
  EXPECT_EQ(scalar(*db, "SELECT count(*) FROM sqlite_master WHERE name = 'favorites'"), "1");
  EXPECT_EQ(scalar(*db, "SELECT count(*) FROM sqlite_master WHERE name = 'app_events'"), "1");
}

// An earlier build's version 7 kept a per-day roll-up in the file: a table with its index, a
// state row and three triggers on usage_events. They go, the version is 6 again, and every row of
// the schema's tables stays.
TEST(UsageDb, EarlierRollupIsRemovedAndItsDataKept) {
  TempHome home;
  // Makes a complete version 6 file and closes it again; the block below then adds the roll-up
  // objects on top.
  ASSERT_TRUE(usage_db::open_usage_db());
  {
    auto db = core::Db::open(usage_db::usage_db_path());
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->exec(R"SQL(
      CREATE TABLE usage_daily (day TEXT NOT NULL, utc_day TEXT, provider_name TEXT, protocol TEXT, model_id TEXT,
        currency TEXT, character_id TEXT, events INTEGER NOT NULL DEFAULT 0, prompt_tokens, completion_tokens,
        total_tokens, total_cost, cost_rows INTEGER NOT NULL DEFAULT 0);
      CREATE INDEX idx_usage_daily_key ON usage_daily(day, utc_day, provider_name, protocol, model_id, currency, character_id);
      CREATE TABLE usage_rollup_state (id INTEGER PRIMARY KEY CHECK (id = 1), covered_id INTEGER NOT NULL, stale INTEGER NOT NULL);
      INSERT INTO usage_rollup_state VALUES (1, 0, 1);
      CREATE TRIGGER usage_daily_after_insert AFTER INSERT ON usage_events BEGIN
        INSERT INTO usage_daily (day, events) VALUES (substr(NEW.created_at, 1, 10), 1);
        UPDATE usage_rollup_state SET covered_id = NEW.id WHERE id = 1;
      END;
      CREATE TRIGGER usage_daily_after_delete AFTER DELETE ON usage_events BEGIN
        UPDATE usage_rollup_state SET stale = 1 WHERE id = 1;
      END;
      CREATE TRIGGER usage_daily_after_update AFTER UPDATE OF created_at ON usage_events BEGIN
        UPDATE usage_rollup_state SET stale = 1 WHERE id = 1;
      END;
      INSERT INTO usage_events (event_id, created_at, source, status, total_tokens, character_id)
        VALUES ('e1', '2025-01-01T00:00:00.000000+00:00', 'chat', 'success', 12, 'alice'),
               ('e2', '2025-01-02T00:00:00.000000+00:00', 'chat', 'success', 30, NULL);
      INSERT INTO pricing_rules (model_id, prompt_price_per_million, completion_price_per_million, created_at, updated_at)
        VALUES ('m', 1, 2, 't', 't');
      INSERT INTO memory_entries (id, title, content, created_at, updated_at) VALUES ('m1', 't', 'c', 't', 't');
      INSERT INTO favorites (id, session_id, created_at) VALUES ('f1', 's', 't');
      UPDATE schema_version SET version = 7;
    )SQL"));
    // The two inserts above fired the insert trigger once each. This shows that the triggers
    // really work before the open that has to remove them.
    ASSERT_EQ(scalar(*db, "SELECT count(*) FROM usage_daily"), "2");
  }
  auto db = usage_db::open_usage_db();
  ASSERT_TRUE(db) << db.error().message;
  expect_current_schema(*db);
  // Each row is folded into id, tokens and character, so a lost row and a changed value both show.
  // The NULL character of e2 is written as "-".
  EXPECT_EQ(scalar(*db, "SELECT group_concat(event_id || ':' || total_tokens || ':' || COALESCE(character_id, '-')) FROM "
                        "usage_events"),
            "e1:12:alice,e2:30:-");
  // These are strings, so + joins them: one row in each of the three tables gives "111", not 3.
  EXPECT_EQ(scalar(*db, "SELECT count(*) FROM pricing_rules") + scalar(*db, "SELECT count(*) FROM memory_entries") +
                scalar(*db, "SELECT count(*) FROM favorites"),
            "111");
  // Rows go in without the old triggers.
  ASSERT_TRUE(db->exec("INSERT INTO usage_events (event_id, created_at, source, status) VALUES ('e3', 'x', 'chat', 'ok')"));
  // A file at version 6 that still holds such objects (the version put back by hand) loses them too.
  ASSERT_TRUE(db->exec("CREATE TABLE usage_rollup_state (id INTEGER PRIMARY KEY)"));
  auto again = usage_db::open_usage_db();
  ASSERT_TRUE(again) << again.error().message;
  expect_current_schema(*again);
}

TEST(UsageDb, NewerOrMissingVersionRow) {
  {
    // Each case has its own block and home, so the second starts without the version 9 file.
    TempHome home;
    {
      // A version above the known ones marks a file of a newer program. It must open, keep its
      // number and keep its objects, even one whose name matches the old roll-up.
      core::Db db = make_old_file(9);
      ASSERT_TRUE(db.exec("CREATE TABLE usage_daily (day TEXT)"));  // a newer program's, by that name
    }
    auto db = usage_db::open_usage_db();
    ASSERT_TRUE(db) << db.error().message;
    EXPECT_EQ(scalar(*db, "SELECT version FROM schema_version"), "9");
    // No step ran: the tables of the steps do not exist, and nothing of the file was removed.
    EXPECT_EQ(scalar(*db, "SELECT count(*) FROM sqlite_master WHERE name = 'favorites'"), "0");
    EXPECT_EQ(scalar(*db, "SELECT count(*) FROM sqlite_master WHERE name = 'usage_daily'"), "1");
  }
  {
    TempHome home;
    ASSERT_TRUE(usage_db::open_usage_db());
    {
      auto db = core::Db::open(usage_db::usage_db_path());
      // All tables stay and only the version row goes. The open must cope with objects that exist
      // already and write the version as 6 again.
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
    // Version 4 makes step 5 the first to run, so the view blocks the migration before a later
    // version can be recorded.
    core::Db db = make_old_file(4);
    // Something that is not a table under the name step 5 wants.
    ASSERT_TRUE(db.exec("CREATE VIEW favorites AS SELECT 1 AS x"));
  }
  auto failed = usage_db::open_usage_db();
  ASSERT_FALSE(failed);
  // Only the beginning is compared; what follows the colon is the underlying error's own text.
  EXPECT_TRUE(failed.error().message.starts_with("迁移 favorites 表失败: ")) << failed.error().message;
  {
    auto db = core::Db::open(usage_db::usage_db_path());
    // The file is read with a plain open, which does not migrate. The version still being 4 is
    // what makes the next open try the failed step again.
    EXPECT_EQ(scalar(*db, "SELECT version FROM schema_version"), "4");
    ASSERT_TRUE(db->exec("DROP VIEW favorites"));
  }
  // With the view gone, the same open runs the remaining steps to the end, so the failure left
  // nothing behind that blocks a repeat.
  auto db = usage_db::open_usage_db();
  ASSERT_TRUE(db) << db.error().message;
  EXPECT_EQ(scalar(*db, "SELECT version FROM schema_version"), "6");
}

TEST(UsageDb, AccessReopensWhenTheWorkRootMoves) {
  // The two homes are nested: while the second lives, the database path points into it, and its
  // end brings the first back. The shared connection has to notice both changes.
  TempHome first;
  ASSERT_TRUE(usage_db::with_usage_db([](core::Db& db) { return db.exec("INSERT INTO app_events (created_at, level, message) VALUES ('t', 'info', 'first')"); }));
  const auto first_path = usage_db::usage_db_path();
  {
    TempHome second;
    auto where = usage_db::with_usage_db([](core::Db& db) -> core::Result<std::string> {
      // Returns the file really open and its row count together. A connection still on the first
      // file would give the wrong path and a count of 1.
      return db.main_file_path().string() + "|" + scalar(db, "SELECT count(*) FROM app_events");
    });
    ASSERT_TRUE(where) << where.error().message;
    // The path is made canonical because a temporary folder may be reached through symbolic links.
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

// The commit that takes the statistics' log past its threshold (a turn's usage row, now and then)
// does not copy it back itself: the copy is handed off, and once it ran the pages are in the file
// and the files' record is kept as after a write of this program's.
int g_files_recorded = 0;

TEST(UsageDb, TheCommitPastTheLogsThresholdHandsItsCopyOff) {
  TempHome home;
  usage_db::testing::HeldLogCopies held;
  // A reference to the live list, so it fills as commits hand their copies over. The held object
  // also clears after_changes at its end, which is why this test does not reset the hook itself.
  auto& handed = held.copies();
  {
    auto& slot = usage_db::usage_db_connection();
    std::lock_guard lock(slot.mutex);
    slot.after_changes = [](core::Db&) { ++g_files_recorded; };
  }
  const std::string detail(16 * 1024, 'x');  // four pages and more a row
  auto add_row = [&] { return usage_db::testing::add_event_row(detail); };
  ASSERT_TRUE(add_row());
  const auto path = usage_db::usage_db_path();
  // Measured with the first row committed. In WAL mode a commit appends to the -wal file, so the
  // main file keeps this size until a copy runs.
  const auto before = std::filesystem::file_size(path);
  int rows = 1;
  // A row adds at least four pages, so about a quarter of kCheckpointPages rows should be enough.
  // The bound just keeps a hand-off that does not come from looping forever.
  while (handed.empty() && rows < 2 * usage_db::kCheckpointPages) {
    ASSERT_TRUE(add_row());
    ++rows;
  }
  ASSERT_FALSE(handed.empty()) << "no copy was handed off after " << rows << " rows";
  // A page is 4096 bytes, and the log stores a small header with each, so a log holding the
  // threshold's pages is at least this large.
  EXPECT_GE(std::filesystem::file_size(path.string() + "-wal"), static_cast<std::uintmax_t>(usage_db::kCheckpointPages) * 4096)
      << "handed off before the threshold";
  EXPECT_EQ(std::filesystem::file_size(path), before) << "a commit copied the log back itself";
  ASSERT_TRUE(add_row());
  ASSERT_EQ(handed.size(), 1u) << "a copy on its way takes the next commits' pages too";
  // Taken just before the copy, because the test is about the one call the copy adds and not the
  // total so far.
  const int recorded = g_files_recorded;
  // Taken out of the list before it runs. Otherwise the destructor of held would run it a second
  // time, and a copy handed off later could not be told from this one.
  auto copy = std::move(handed.front());
  handed.clear();
  copy();
  usage_db::await_log_copy();  // returns: none on its way
  // The lower bound counts the details alone: 100 rows would mean at least 1,638,400 bytes more.
  // The row added after the hand-off is not in rows, so the real growth is larger.
  EXPECT_GE(std::filesystem::file_size(path), before + static_cast<std::uintmax_t>(rows) * detail.size());
  EXPECT_EQ(g_files_recorded, recorded + 1) << "the files' record follows the copy";
  ASSERT_TRUE(add_row());
  EXPECT_TRUE(handed.empty()) << "the log began again after the copy";
}

// One page of a file with rows made damaged, at the header's page, the first pages, the middle
// and the end: the open refuses it before writing anything and says which file and what the
// check found, the file stays as it is, and once it is sound again it opens. Before, most such
// files opened and took rows.
TEST(UsageDb, ADamagedPageAnywhereRefusesTheFileAndLeavesItAsItIs) {
  TempHome home;
  const auto path = usage_db::usage_db_path();
  {
    auto db = usage_db::open_usage_db();
    ASSERT_TRUE(db) << db.error().message;
    auto insert = db->prepare("INSERT INTO usage_events (event_id, created_at, source, status, metadata_json) VALUES (?1, ?2, 'chat', 'success', ?3)");
    ASSERT_TRUE(insert);
    // Enough rows to spread the file over many pages, so that the middle and the end are different
    // pages from the first ones.
    for (int i = 0; i < 400; ++i) {
      ASSERT_TRUE(insert->bind(1, "e" + std::to_string(i)) && insert->bind(2, "2025-01-01T00:00:00.000000+00:00") &&
                  insert->bind(3, std::string(100, 'm')) && insert->step());
      // SQLite refuses to bind to a statement that has been stepped and not reset.
      insert->reset();
    }
  }
  ASSERT_FALSE(std::filesystem::exists(path.string() + "-wal"));  // the log was copied back at the close
  // With no log beside it, the main file holds the whole database, so its bytes are a complete
  // copy to restore from.
  const std::string sound = zv_testing::read_file(path);
  const std::size_t pages = zv_testing::sqlite_page_count(path);
  // Keeps the six page numbers below distinct: with 20 pages they are 1, 2, 3, 10, 19 and 20.
  ASSERT_GE(pages, 20u);
  const std::string said = "统计数据库文件已损坏 " + path.string() + ": ";
  for (const std::size_t page : {std::size_t{1}, std::size_t{2}, std::size_t{3}, pages / 2, pages - 1, pages}) {
    SCOPED_TRACE(page);
    // Starts each round from the sound bytes, so that one page at a time is damaged.
    zv_testing::write_file(path, sound);
    const std::string damaged = zv_testing::damage_sqlite_page(path, page);
    for (int access = 0; access < 2; ++access) {  // the second is refused as the first was
      auto r = usage_db::with_usage_db([](core::Db&) -> core::Status { return core::ok(); });
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().message.starts_with(said)) << r.error().message;
      // The message must go on after the colon, that is, it must say what the check found.
      EXPECT_GT(r.error().message.size(), said.size());
      EXPECT_EQ(r.error().code, core::ErrorKind::sqlite_damaged);
    }
    // Compared inside EXPECT_TRUE so that a mismatch does not print two whole binary files.
    EXPECT_TRUE(zv_testing::read_file(path) == damaged) << "the damaged file was written";
  }
  // The refusals must not stick: the same access has to succeed as soon as the content is sound.
  zv_testing::rewrite_file(path, sound);
  EXPECT_EQ(version_via_access(), "6");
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
  // The fraction is padded to six digits and the offset written as +00:00, so .125Z becomes
  // .125000+00:00 and a whole second gets .000000. With equal width and offset, comparing the
  // stored texts as strings also compares the times.
  const auto t = *core::parse_rfc3339("2025-06-01T08:30:00.125Z");
  EXPECT_EQ(usage_db::to_rfc3339_string(t), "2025-06-01T08:30:00.125000+00:00");
  EXPECT_EQ(usage_db::to_rfc3339_string(*core::parse_rfc3339("2025-06-01T08:30:00Z")), "2025-06-01T08:30:00.000000+00:00");
}

}  // namespace
