/*
 * Checks the trace module end to end: what the recorder puts on disk, which ids it refuses, how
 * keys and previews are shortened, and what the page's commands answer. Each TraceTest registers
 * the debug trace commands in a table and fixes the clock before its body runs, so stamps and JSON
 * answers can be compared as whole strings. Modification times are set by hand where order
 * matters. The sort of log entries needs neither folders nor commands and is tested without the
 * fixture.
 */
#include "debug_trace/debug_trace.hpp"

#include <stdlib.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "core/clock.hpp"
#include "core/commands.hpp"
#include "core/time.hpp"
#include "debug_trace/commands.hpp"
#include "testing/commands.hpp"
#include "testing/files.hpp"
#include "testing/scoped_env.hpp"

namespace {

namespace fs = std::filesystem;

class TraceTest : public zv_testing::HomeTest {
 protected:
  void SetUp() override {
    debug_trace::register_commands(table_);
    fix_clock("2025-06-01T08:30:00.125Z");
  }

  // Only the nine permission bits are kept, so 0600 compares equal without the file type bits in
  // st_mode.
  static unsigned mode_of(const fs::path& p) {
    struct stat st{};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 0777;
  }
};

TEST_F(TraceTest, WritesPrivateFileWithSortedKeysAndAppends) {
  auto trace = debug_trace::new_debug_trace("sess-1", "req-1", true);
  // The keys go in unsorted at both depths, session_id before api_key and z before a; line1
  // expects both depths sorted.
  debug_trace::record_trace_event(
      trace, "setup",
      core::Json::object({{"session_id", core::Json("sess-1")},
                          {"api_key", core::Json(debug_trace::mask_api_key("sk-abcdefghijklmnopqrstuvwxyz"))},
                          {"nested", core::Json::object({{"z", core::Json(1)}, {"a", core::Json(2)}})}}));
  debug_trace::record_trace_event(trace, "finish", core::Json::object({{"status", core::Json("success")}, {"tool_rounds", core::Json(1)}}));
  debug_trace::write_debug_trace(trace);
  debug_trace::write_debug_trace(trace);  // a second turn with the same ids appends

  // The local dir hides the fixture's dir(), so the call needs this->.
  const fs::path dir = this->dir() / ".zelvik" / "work" / "traces" / "sess-1";
  const fs::path file = dir / "req-1.jsonl";
  // Only data is sorted: ts, kind and data keep this fixed order, which sorting would turn into
  // data, kind, ts.
  const std::string line1 =
      R"({"ts":"2025-06-01T08:30:00.125Z","kind":"setup","data":{"api_key":"sk-a****","nested":{"a":2,"z":1},"session_id":"sess-1"}})";
  const std::string line2 = R"({"ts":"2025-06-01T08:30:00.125Z","kind":"finish","data":{"status":"success","tool_rounds":1}})";
  EXPECT_EQ(zv_testing::read_file(file), line1 + "\n" + line2 + "\n" + line1 + "\n" + line2 + "\n");
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(mode_of(dir), 0700u);
  EXPECT_EQ(mode_of(dir.parent_path()), 0700u);
}

TEST_F(TraceTest, DisabledEmptyOrUnsafeIdsWriteNothing) {
  auto off = debug_trace::new_debug_trace("s", "r", false);
  debug_trace::record_trace_event(off, "setup", core::Json::object());
  EXPECT_TRUE(off.events.empty());
  debug_trace::write_debug_trace(off);
  debug_trace::write_debug_trace(debug_trace::new_debug_trace("s", "r", true));  // no events
  // Each bad id is tried once as session and once as request, since write_debug_trace checks the
  // two separately.
  for (const char* bad : {"..", "...", "a/b", "a\\b", "c:d", ""}) {
    auto t = debug_trace::new_debug_trace(bad, "r", true);
    debug_trace::record_trace_event(t, "setup", core::Json::object());
    debug_trace::write_debug_trace(t);
    auto u = debug_trace::new_debug_trace("s", bad, true);
    debug_trace::record_trace_event(u, "setup", core::Json::object());
    debug_trace::write_debug_trace(u);
  }
  // Looks at the outermost folder: a refused id has to return before ensure_dir, so not even an
  // empty folder may appear.
  EXPECT_FALSE(fs::exists(dir() / ".zelvik"));
}

// The limit and the cut are counted in bytes, but the cut moves back to the start of a character.
// In the last row a three-byte character fills bytes 2 to 4, so only "ab" can stay.
TEST_F(TraceTest, MaskShowsAtMostFourBytesOfLongKeys) {
  struct Case {
    const char* key;
    const char* masked;
  } cases[] = {
      {"", "****"},
      {"short-key", "****"},
      {"  0123456789abcdefghi  ", "****"},  // 19 bytes after trimming
      {"0123456789abcdefghij", "0123****"},
      {"é123456789abcdefghijkl", "é12****"},  // 2-byte first character: 4 bytes is a boundary
      {"ab密钥abcdefghijklmnopqrstu", "ab****"},  // byte 4 falls inside a character
  };
  for (const auto& c : cases) EXPECT_EQ(debug_trace::mask_api_key(c.key), c.masked) << c.key;
  EXPECT_EQ(debug_trace::preview_text(std::string(600, 'x')).size(), 500u);
  EXPECT_EQ(debug_trace::preview_text("你好", 1), "你");
}

// The steps build on each other: missing folder, listing, reading, totals, refused input, cleanup.
// Later ones count on the files and times set before.
TEST_F(TraceTest, CommandsListReadCountAndClean) {
  // No traces folder yet.
  EXPECT_EQ(call("list_debug_trace_sessions_cmd", "{}"), R"({"ok":true,"data":[],"error":null})");
  EXPECT_EQ(call("get_debug_trace_stats_cmd", "{}"),
            R"({"ok":true,"data":{"session_count":0,"total_size_bytes":0,"total_traces":0},"error":null})");
  EXPECT_EQ(call("cleanup_debug_traces_cmd", "{}"),
            R"({"ok":true,"data":{"message":"调试追踪数据已清理","status":"ok"},"error":null})");

  // Has to be set before the listings, because modified_time_text writes local time: midnight UTC
  // reads 08:00 here.
  zv_testing::ScopedEnvOverride tz("TZ", "Asia/Shanghai");
  const fs::path traces = debug_trace::debug_traces_dir();
  fs::create_directories(traces / "s1");
  fs::create_directories(traces / "s2");
  fs::create_directories(traces / "only-other");
  {
    // With their line ends the six lines take 36, 3, 66, 9, 47 and 43 bytes, which make the
    // size_bytes of 204 expected below.
    std::ofstream(traces / "s1" / "r1.jsonl")
        << R"({"ts":"t","kind":"setup","data":{}})" "\n"
        << "  \n"
        << R"({"ts":"t","kind":"finish","data":{"status":"success"},"extra":1})" "\r\n"
        << "not json\n"
        << R"({"ts":"t","kind":"dup","kind":"x","data":null})" "\n"
        << R"({"ts":"t","kind":"llm_request","data":[1]})" "\n";
    std::ofstream(traces / "s1" / "r2.jsonl") << "{}\n";
    std::ofstream(traces / "s1" / "notes.txt") << "12345";
    std::ofstream(traces / "s2" / "r3.jsonl") << "x";
    // The extension test is case-sensitive, so this folder holds no trace and is missing from the
    // session list and from session_count.
    std::ofstream(traces / "only-other" / "R.JSONL") << "x";
  }
  // from_sys converts to the file clock, whose epoch may differ from the system clock's. The times
  // run against the order of the names, so a listing sorted by name would fail. The 1500 ms of r1
  // also test the three-digit fraction, while whole hours print none.
  const auto base = fs::file_time_type::clock::from_sys(*core::parse_rfc3339("2025-06-01T00:00:00Z"));
  fs::last_write_time(traces / "s1" / "r1.jsonl", base + std::chrono::milliseconds(1500));
  fs::last_write_time(traces / "s1" / "r2.jsonl", base + std::chrono::hours(1));
  fs::last_write_time(traces / "s2" / "r3.jsonl", base + std::chrono::hours(2));

  // s1 shows 09:00, the later of its two files, and so comes after s2 with 10:00.
  EXPECT_EQ(call("list_debug_trace_sessions_cmd", "{}"),
            R"({"ok":true,"data":[{"session_id":"s2","trace_count":1,"latest_modified_at":"2025-06-01T10:00:00+08:00"},)"
            R"({"session_id":"s1","trace_count":2,"latest_modified_at":"2025-06-01T09:00:00+08:00"}],"error":null})");
  // The spaces around s1 are trimmed before the folder is looked up.
  EXPECT_EQ(call("list_debug_traces_cmd", R"({"sessionId":" s1 "})"),
            R"({"ok":true,"data":[{"request_id":"r2","size_bytes":3,"modified_at":"2025-06-01T09:00:00+08:00","event_count":1},)"
            R"({"request_id":"r1","size_bytes":204,"modified_at":"2025-06-01T08:00:01.500+08:00","event_count":5}],"error":null})");
  // Five non-blank lines; the bad JSON and the duplicate key are dropped; extra keys are ignored.
  EXPECT_EQ(call("get_debug_trace_detail_cmd", R"({"sessionId":"s1","requestId":"r1"})"),
            R"({"ok":true,"data":[{"ts":"t","kind":"setup","data":{}},{"ts":"t","kind":"finish","data":{"status":"success"}},)"
            R"({"ts":"t","kind":"llm_request","data":[1]}],"error":null})");
  // 204 + 3 + 5 + 1 + 1 = 214: notes.txt and R.JSONL count in the size, but not among the three
  // traces.
  EXPECT_EQ(call("get_debug_trace_stats_cmd", "{}"),
            R"({"ok":true,"data":{"session_count":2,"total_size_bytes":214,"total_traces":3},"error":null})");

  // Blank ids are errors, while ids that cannot name a folder or file, or that name a missing one,
  // give an empty list with ok true. In the last row the key itself is absent, and the answer is a
  // plain text instead of the JSON envelope.
  struct Case {
    const char* name;
    const char* args;
    const char* body;
  } cases[] = {
      {"list_debug_traces_cmd", R"({"sessionId":"   "})", R"({"ok":false,"data":null,"error":"session_id 不能为空"})"},
      {"list_debug_traces_cmd", R"({"sessionId":"..\\s1"})", R"({"ok":true,"data":[],"error":null})"},
      {"list_debug_traces_cmd", R"({"sessionId":".."})", R"({"ok":true,"data":[],"error":null})"},
      {"list_debug_traces_cmd", R"({"sessionId":"missing"})", R"({"ok":true,"data":[],"error":null})"},
      {"get_debug_trace_detail_cmd", R"({"sessionId":"s1","requestId":""})",
       R"({"ok":false,"data":null,"error":"session_id 和 request_id 不能为空"})"},
      {"get_debug_trace_detail_cmd", R"({"sessionId":"s1","requestId":"../s2/r3"})", R"({"ok":true,"data":[],"error":null})"},
      {"get_debug_trace_detail_cmd", R"({"sessionId":"s1","requestId":"nope"})", R"({"ok":true,"data":[],"error":null})"},
      {"list_debug_traces_cmd", R"({})", "command list_debug_traces_cmd missing required key sessionId"},
  };
  for (const auto& c : cases) EXPECT_EQ(call(c.name, c.args), c.body) << c.name << " " << c.args;

  EXPECT_EQ(call("cleanup_debug_traces_cmd", "{}"),
            R"({"ok":true,"data":{"message":"调试追踪数据已清理","status":"ok"},"error":null})");
  EXPECT_FALSE(fs::exists(traces));
}

// a and d share a time and must keep their order. b has no modified_at and the last entry is no
// object, so both get the empty key and follow in the order given.
TEST(TraceOrdering, LogEntriesNewestFirstStable) {
  std::vector<core::Json> entries = {
      core::Json::object({{"name", core::Json("a")}, {"modified_at", core::Json("2025-01-01T00:00:00+00:00")}}),
      core::Json::object({{"name", core::Json("b")}}),
      core::Json::object({{"name", core::Json("c")}, {"modified_at", core::Json("2025-01-02T00:00:00+00:00")}}),
      core::Json::object({{"name", core::Json("d")}, {"modified_at", core::Json("2025-01-01T00:00:00+00:00")}}),
      core::Json("not an object"),
  };
  debug_trace::sort_log_entries_by_modified_at(entries);
  std::string order;
  for (const auto& e : entries) order += e.is_object() ? e.find("name")->as_string() : "-";
  EXPECT_EQ(order, "cadb-");
}

}  // namespace
