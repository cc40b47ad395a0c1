/*
 * Runs the event listing and the retention clean-up against a temporary home with real files and a
 * real database. The listing goes through the command table, so argument parsing and the JSON
 * reply are covered too. The retention tests plant files and rows on both sides of the 14-day
 * limit, run the clean-up once and check what is left.
 */
#include "stat/app_events.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "core/commands.hpp"
#include "debug_trace/debug_trace.hpp"
#include "logging/logging.hpp"
#include "stat/commands_test_support.hpp"
#include "testing/commands.hpp"
#include "testing/temp_home.hpp"
#include "usage_db/usage_db.hpp"

namespace {

namespace fs = std::filesystem;
using zv_testing::TempHome;

using zv_stat::call;

// ASSERT_TRUE returns from the function it stands in, so this helper has to be void, and a failure
// here does not end the calling test.
void exec(core::FixedSql sql) {
  ASSERT_TRUE(usage_db::with_usage_db([&](core::Db& db) { return db.exec(sql); }));
}

// Gives the first column of the first row as text. No row gives an empty string, and a database
// error marks the test as failed.
std::string scalar(std::string_view sql) {
  auto v = usage_db::with_usage_db([&](core::Db& db) -> core::Result<std::string> {
    ZV_TRY(stmt, db.prepare(sql));
    ZV_TRY(row, stmt->step());
    return *row ? stmt->column_text(0) : std::string();
  });
  EXPECT_TRUE(v) << v.error().message;
  return v ? *v : std::string();
}

TEST(AppEvents, ListFiltersLimitsAndFallbacks) {
  TempHome home;
  // Ids follow insertion order, 1 to 3, while the times rank them 2, 3, 1, so a listing sorted by
  // id would be noticed.
  exec(R"SQL(
    INSERT INTO app_events (created_at, level, category, source, message, detail, session_id) VALUES
      ('2025-01-01T00:00:01.000000+00:00', 'info', 'chat', 's', 'one', 'd', 'sess'),
      ('2025-01-01T00:00:03.000000+00:00', 'warn', 'chat', 's', 'three', NULL, NULL),
      ('2025-01-01T00:00:02.000000+00:00', '', 'net', '', 'two', NULL, NULL);
  )SQL");
  // Newest first by created_at text; NULL detail and session_id list as null.
  EXPECT_EQ(call("list_app_events_cmd", "{}").body,
            R"({"ok":true,"data":[)"
            R"({"id":2,"created_at":"2025-01-01T00:00:03.000000+00:00","level":"warn","category":"chat","source":"s","message":"three","detail":null,"session_id":null},)"
            R"({"id":3,"created_at":"2025-01-01T00:00:02.000000+00:00","level":"","category":"net","source":"","message":"two","detail":null,"session_id":null},)"
            R"({"id":1,"created_at":"2025-01-01T00:00:01.000000+00:00","level":"info","category":"chat","source":"s","message":"one","detail":"d","session_id":"sess"}],"error":null})");
  // An empty level is a real filter that matches the row stored with '', whereas a null level
  // means no filter. Limit 0 is raised to 1 and yields just the newest row, id 2.
  struct Case {
    const char* args;
    std::vector<std::int64_t> ids;
  } cases[] = {
      {R"({"level":""})", {3}},
      {R"({"category":"chat"})", {2, 1}},
      {R"({"level":"info","category":"chat"})", {1}},
      {R"({"level":"info","category":"net"})", {}},
      {R"({"limit":0})", {2}},
      {R"({"limit":5000,"level":null})", {2, 3, 1}},
  };
  for (const auto& c : cases) {
    auto doc = core::parse_json(call("list_app_events_cmd", c.args).body);
    std::vector<std::int64_t> ids;
    for (const auto& e : doc->find("data")->items()) ids.push_back(e.find("id")->as_int());
    EXPECT_EQ(ids, c.ids) << c.args;
  }
  // A negative limit is refused while the arguments are read, so it does not reach the clamp.
  EXPECT_EQ(call("list_app_events_cmd", R"({"limit":-1})").body,
            "invalid args `limit` for command `list_app_events_cmd`: invalid value: integer `-1`, expected u32");
}

// The time is set last because writing the content would renew it; the temporary stream is already
// closed by then.
void touch(const fs::path& p, fs::file_time_type when) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << "x";
  fs::last_write_time(p, when);
}

TEST(Retention, RemovesDiagnosticsOlderThanFourteenDays) {
  TempHome home;
  home.fix_clock("2025-03-20T00:00:00Z");
  // Ages are counted from the same pinned clock that the clean-up reads, which is what lets
  // edge.log land exactly on the cut-off.
  const auto now = fs::file_time_type::clock::from_sys(core::clock().now());
  const auto days = [](int n) { return std::chrono::hours(24 * n); };
  const fs::path logs = logging::logs_dir();
  const fs::path traces = debug_trace::debug_traces_dir();

  touch(logs / "old.log", now - days(15));
  touch(logs / "recent.log", now - days(13));
  touch(logs / "OLD.LOG", now - days(15));
  touch(logs / "old.txt", now - days(15));
  touch(logs / "sub" / "old.log", now - days(15));
  touch(logs / "errors" / "run.error.log", now - days(15));
  touch(logs / "edge.log", now - std::chrono::seconds(zv_stat::kDiagnosticsRetentionSeconds));  // exactly at the cut-off
  // s1 holds old files alone and should vanish, whatever their extensions. s2 keeps a recent file,
  // and s3 keeps a subfolder that is not descended into, so both folders remain.
  touch(traces / "s1" / "a.jsonl", now - days(15));
  touch(traces / "s1" / "b.txt", now - days(20));
  touch(traces / "s2" / "a.jsonl", now - days(15));
  touch(traces / "s2" / "b.jsonl", now - days(1));
  touch(traces / "s3" / "sub" / "x.jsonl", now - days(30));
  touch(traces / "s3" / "old.jsonl", now - days(30));
  touch(traces / "top.jsonl", now - days(100));
  touch(home.dir() / "elsewhere" / "keep.jsonl", now - days(100));
  fs::create_directory_symlink(home.dir() / "elsewhere", traces / "linked");

  // Fourteen days before the pinned time is 2025-03-06T00:00:00, so the second event misses the
  // limit by one microsecond. The relay rows lie a day to either side of it.
  exec(R"SQL(
    INSERT INTO app_events (created_at, level, message) VALUES
      ('2025-03-06T00:00:00.000000+00:00', 'info', 'at the cut-off'),
      ('2025-03-05T23:59:59.999999+00:00', 'info', 'just before'),
      ('2025-03-19T00:00:00.000000+00:00', 'info', 'recent');
    INSERT INTO remote_chat_logs (created_at, platform) VALUES
      ('2025-03-05T00:00:00.000000+00:00', 'feishu'),
      ('2025-03-07T00:00:00.000000+00:00', 'wechat');
  )SQL");

  zv_stat::cleanup_expired_diagnostics();

  EXPECT_FALSE(fs::exists(logs / "old.log"));
  EXPECT_FALSE(fs::exists(logs / "errors" / "run.error.log"));
  for (const char* kept : {"recent.log", "OLD.LOG", "old.txt", "sub/old.log", "edge.log"}) {
    EXPECT_TRUE(fs::exists(logs / kept)) << kept;
  }
  EXPECT_FALSE(fs::exists(traces / "s1"));
  EXPECT_FALSE(fs::exists(traces / "s2" / "a.jsonl"));
  EXPECT_TRUE(fs::exists(traces / "s2" / "b.jsonl"));
  EXPECT_FALSE(fs::exists(traces / "s3" / "old.jsonl"));
  EXPECT_TRUE(fs::exists(traces / "s3" / "sub" / "x.jsonl"));
  EXPECT_TRUE(fs::exists(traces / "top.jsonl"));
  EXPECT_TRUE(fs::exists(home.dir() / "elsewhere" / "keep.jsonl"));  // reached only through a link

  // The inner query sorts by id first, so the joined text has a predictable order.
  EXPECT_EQ(scalar("SELECT group_concat(message, ',') FROM (SELECT message FROM app_events ORDER BY id)"),
            "at the cut-off,recent");
  EXPECT_EQ(scalar("SELECT group_concat(platform, ',') FROM remote_chat_logs"), "wechat");
}

// Covers the path from the command name down to the deleted row, including the fixed reply.
TEST(Retention, CleanupCommandPrunesAndReplies) {
  TempHome home;
  home.fix_clock("2025-03-20T00:00:00Z");
  exec("INSERT INTO app_events (created_at, level, message) VALUES "
       "('2025-03-05T23:59:59.999999+00:00', 'info', 'old'), ('2025-03-19T00:00:00.000000+00:00', 'info', 'recent')");
  EXPECT_EQ(call("cleanup_logs_cmd", "{}").body, R"({"ok":true,"data":{"status":"ok","message":"日志清理完成"},"error":null})");
  EXPECT_EQ(scalar("SELECT group_concat(message, ',') FROM app_events"), "recent");
}

TEST(Retention, MissingFoldersAndUnopenableDatabaseAreHarmless) {
  TempHome home;
  // The stat folder is a file, so the database cannot open; the file steps still run.
  touch(debug_trace::debug_traces_dir() / "s" / "old.jsonl", fs::file_time_type::clock::now() - std::chrono::hours(24 * 20));
  std::ofstream(usage_db::stat_dir()) << "not a folder";
  zv_stat::cleanup_expired_diagnostics();
  // Trace pruning comes after both database steps, so the missing folder shows that their failure
  // did not end the clean-up.
  EXPECT_FALSE(fs::exists(debug_trace::debug_traces_dir() / "s"));
}

}  // namespace
