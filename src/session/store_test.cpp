#include <fcntl.h>
#include <grp.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <fstream>
#include <memory>
#include <atomic>
#include <set>
#include <sstream>
#include <thread>
#include <unistd.h>

#include "core/clock.hpp"
#include "core/digest.hpp"
#include "core/events.hpp"
#include "core/fs.hpp"
#include "core/json.hpp"
#include "core/paths.hpp"
#include "core/unique_fd.hpp"
#include "session/env.hpp"
#include "session/line_scan_internal.hpp"
#include "session/messages_internal.hpp"
#include "session/session.hpp"
#include "testing/commands.hpp"
#include "testing/files.hpp"
#include "testing/log_capture.hpp"
#include "testing/require_tool.hpp"
#include "testing/scoped_install.hpp"
#include "testing/small_disk.hpp"
#include "testing/temp_home.hpp"
#include "testing/wait.hpp"

namespace {

namespace fs = std::filesystem;
using zv_testing::read_file;
using zv_testing::write_file;

// A fresh home at a fixed instant; the session and file-root caches, which outlive a home, are
// emptied with it.
struct TempHome : zv_testing::TempHome {
  TempHome() : zv_testing::TempHome({session::drop_all_session_caches}) {
    fix_clock("2026-01-02T03:04:05.123456789Z");
  }
};

TEST(SessionIds, Rules) {
  struct Case { std::string id; bool valid; } cases[] = {
      {"", false}, {std::string(129, 'a'), false}, {"a", true}, {std::string(128, 'z'), true},
      {"abc.def", false}, {"a b", false}, {"会话", false}, {"A-b_9", true}, {"../x", false},
  };
  for (const auto& c : cases) EXPECT_EQ(session::is_valid_session_id(c.id), c.valid) << c.id;

  EXPECT_EQ(*session::resolve_session_id(std::string("  abc \t")), "abc");
  for (const auto& blank : {std::optional<std::string>(), std::optional<std::string>("   ")}) {
    auto id = session::resolve_session_id(blank);
    ASSERT_TRUE(id);
    EXPECT_EQ(id->size(), 36u);
    EXPECT_EQ((*id)[14], '4');
    EXPECT_TRUE(session::is_valid_session_id(*id));
  }
  EXPECT_EQ(session::resolve_session_id(std::string("a/b")).error().message, "会话 ID 不合法");
}

TEST(SessionState, WritesByteExactFile) {
  TempHome home;
  session::SessionInfo info;
  info.id = "s1";
  info.state = session::SessionStatus::Paused;
  info.created_at = session::now_timestamp();
  info.title = "标题 \"q\"\n";
  info.message_count = 3;
  info.context_compression = session::ContextCompression{"sum", 2, "t", 10, std::nullopt};
  info.child_session_ids = std::vector<std::string>{};
  ASSERT_TRUE(session::write_session_state(info));
  const std::string expected = R"({
  "id": "s1",
  "state": "paused",
  "created_at": "2026-01-02T03:04:05.123456789+00:00",
  "updated_at": null,
  "project_path": null,
  "message_count": 3,
  "steps": 0,
  "title": "标题 \"q\"\n",
  "pid": null,
  "source": null,
  "source_label": null,
  "source_platform": null,
  "source_chat_id": null,
  "pinned": false,
  "character_id": null,
  "context_compression": {
    "summary": "sum",
    "compressed_up_to_message_index": 2,
    "compressed_at": "t",
    "total_compressed_prompt_tokens": 10,
    "total_compressed_completion_tokens": null
  },
  "parent_session_id": null,
  "fork_at_message_index": null,
  "child_session_ids": [],
  "folder_id": null,
  "read_only": false
})";
  EXPECT_EQ(read_file(session::session_dir("s1") / "state.json"), expected);

  info.child_session_ids.reset();
  const std::string text = session::serialize_session_info(info);
  EXPECT_EQ(text.find("child_session_ids"), std::string::npos);
  EXPECT_NE(text.find("\"folder_id\": null"), std::string::npos);
}

TEST(SessionState, TimestampFractionDigits) {
  TempHome home;
  struct Case { const char* at; const char* text; } cases[] = {
      {"2026-01-02T03:04:05Z", "2026-01-02T03:04:05+00:00"},
      {"2026-01-02T03:04:05.120Z", "2026-01-02T03:04:05.120+00:00"},
      {"2026-01-02T03:04:05.000001Z", "2026-01-02T03:04:05.000001+00:00"},
      {"2026-01-02T03:04:05.1234567Z", "2026-01-02T03:04:05.123456700+00:00"},
  };
  for (const auto& c : cases) {
    home.fix_clock(c.at);
    EXPECT_EQ(session::now_timestamp(), c.text);
  }
}

TEST(SessionState, LenientReader) {
  TempHome home;
  const fs::path path = home.dir() / "state.json";
  struct Case {
    const char* json;
    std::function<void(const session::SessionInfo&)> check;
  } cases[] = {
      {R"({"state":" Paused "})", [](auto& s) { EXPECT_EQ(s.state, session::SessionStatus::Active); }},
      {R"({"state":"PAUSED"})", [](auto& s) { EXPECT_EQ(s.state, session::SessionStatus::Paused); }},
      {R"({"state":3})", [](auto& s) { EXPECT_EQ(s.state, session::SessionStatus::Active); }},
      {R"({"pinned":"Yes "})", [](auto& s) { EXPECT_TRUE(s.pinned); }},
      {R"({"pinned":2})", [](auto& s) { EXPECT_TRUE(s.pinned); }},
      {R"({"pinned":-1})", [](auto& s) { EXPECT_FALSE(s.pinned); }},
      {R"({"pinned":1.5})", [](auto& s) { EXPECT_FALSE(s.pinned); }},
      {R"({"pinned":"no"})", [](auto& s) { EXPECT_FALSE(s.pinned); }},
      {R"({"message_count":" +12 "})", [](auto& s) { EXPECT_EQ(s.message_count, 12u); }},
      {R"({"message_count":4294967296,"steps":2.0})", [](auto& s) {
         EXPECT_EQ(s.message_count, 0u);
         EXPECT_EQ(s.steps, 0u);
       }},
      {R"({"title":"   ","child_session_ids":[]})", [](auto& s) {
         EXPECT_FALSE(s.title);
         EXPECT_FALSE(s.child_session_ids);
       }},
      {R"({"child_session_ids":["a",1]})", [](auto& s) { EXPECT_FALSE(s.child_session_ids); }},
      {R"({"title":" t ","context_compression":{"summary":"x","compressed_up_to_message_index":1}})",
       [](auto& s) {
         EXPECT_FALSE(s.context_compression);
         EXPECT_EQ(s.title, "t");
       }},
      {R"({"context_compression":["x",1,"at",null,5]})", [](auto& s) {
         ASSERT_TRUE(s.context_compression);
         EXPECT_EQ(s.context_compression->total_compressed_completion_tokens, 5u);
       }},
      {R"({"id":"other"})", [](auto& s) { EXPECT_EQ(s.id, "folder"); }},
      {"{not json", [](auto& s) {
         EXPECT_EQ(s.id, "folder");
         EXPECT_EQ(s.message_count, 0u);
       }},
  };
  for (const auto& c : cases) {
    write_file(path, c.json);
    SCOPED_TRACE(c.json);
    c.check(session::parse_session_info(path, "folder"));
  }
}

TEST(SessionState, BrokenStateFileIsKeptAsideBeforeWrite) {
  TempHome home;
  write_file(session::session_dir("s2") / "state.json", "{broken");
  session::SessionInfo info;
  info.id = "s2";
  ASSERT_TRUE(session::write_session_state(info));
  int broken = 0;
  for (const auto& e : fs::directory_iterator(session::session_dir("s2")))
    if (e.path().filename().string().starts_with("state.json.broken-")) {
      ++broken;
      EXPECT_EQ(read_file(e.path()), "{broken");
    }
  EXPECT_EQ(broken, 1);
}

TEST(SessionState, FindEntryAndDefaultSession) {
  TempHome home;
  write_file(session::messages_path("only"), "{}\n  \n{}\n{}");
  auto only = session::find_session_entry("only");
  ASSERT_TRUE(only);
  EXPECT_EQ(only->message_count, 3u);
  EXPECT_FALSE(session::find_session_entry("missing"));
  EXPECT_FALSE(session::find_session_entry("a/b"));

  auto d = session::ensure_default_session("zelvik");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->id, "default_zelvik");
  EXPECT_EQ(d->title, "默认会话 (zelvik)");
  EXPECT_TRUE(d->pinned);
  const std::string first = read_file(session::session_dir("default_zelvik") / "state.json");
  home.clock().advance(std::chrono::seconds(5));
  auto again = session::ensure_default_session("zelvik");
  ASSERT_TRUE(again);
  EXPECT_EQ(read_file(session::session_dir("default_zelvik") / "state.json"), first);
  EXPECT_EQ(session::ensure_default_session("a b").error().message, "无效的默认会话 ID: default_a b");
  EXPECT_EQ(session::ensure_default_session(std::string(121, 'x')).error().message,
            "无效的默认会话 ID: default_" + std::string(121, 'x'));
}

// ---- messages.jsonl ----------------------------------------------------------------------------

TEST(SessionMessages, LineIsCompactAndSorted) {
  TempHome home;
  const fs::path log = home.dir() / "messages.jsonl";
  std::map<std::string, core::Json> extra{
      {"model", "m1"},
      {"role", "system"},  // never replaces the line's own
      {"usage_prompt_tokens", 5u},
      {"usage_completion_tokens", 7u},
      {"segments", *core::parse_json(R"([{"type":"text","content":"c"}])")},
      // Nested objects sorted at every depth, the last of a repeated key kept, every kind of value.
      {"deep", *core::parse_json(R"({"y":[true,null,1.5,-3,"\u0001",{"q":1,"p":[]}],"b":{"d":1,"c":{}},"b":{"d":2}})")},
  };
  ASSERT_TRUE(session::append_message_line(log, "assistant", "答\n\"x\"\u0007", "T", extra));
  ASSERT_TRUE(session::append_message_line(log, "user", "q", "T"));
  EXPECT_EQ(read_file(log),
            "{\"content\":\"答\\n\\\"x\\\"\\u0007\",\"deep\":{\"b\":{\"d\":2},\"y\":[true,null,1.5,-3,\"\\u0001\",{\"p\":[],"
            "\"q\":1}]},\"model\":\"m1\",\"role\":\"assistant\",\"segments\":[{\"content\":\"c\","
            "\"type\":\"text\"}],\"timestamp\":\"T\",\"usage_completion_tokens\":7,\"usage_prompt_tokens\":5}\n"
            "{\"content\":\"q\",\"role\":\"user\",\"timestamp\":\"T\"}\n");
}

TEST(SessionMessages, ParseAndWriteBack) {
  auto m = session::parse_session_message(R"( {"role":"user","content":[{"type":"text","text":"x"}],"note":1} )");
  ASSERT_TRUE(m);
  EXPECT_EQ(session::to_json(*m).dump(), R"({"role":"user","content":[{"text":"x","type":"text"}],"timestamp":null,"note":1})");
  for (const char* bad : {"", "   ", "[1]", R"({"content":"x"})", R"({"role":1})", R"({"role":"u","timestamp":5})",
                          R"({"role":"u","role":"v"})", R"({"role":"u"} x)"})
    EXPECT_FALSE(session::parse_session_message(bad)) << bad;
}

// The byte walk that judges lines for paging, against the full parse it stands in for: the cases
// where the two readers' rules are easy to get apart, and many damaged copies of sound lines.
TEST(SessionMessages, LineCheckAgreesWithTheFullParse) {
  auto reference = [](std::string_view line) {
    if (!core::is_valid_utf8(line)) return session::detail::LineKind::bad_utf8;
    return session::parse_session_message(line) ? session::detail::LineKind::message : session::detail::LineKind::other;
  };
  const std::vector<std::string> cases = {
      R"({"role":"user","content":"x","timestamp":"t"})",
      R"({"role":"user"})",
      R"({"role":"user","content":null,"timestamp":null})",
      R"({"role":"user","timestamp":1})",
      R"({"role":"user","timestamp":true})",
      R"({"role":null})",
      R"({"role":"a","role":"b"})",
      R"({"role":"a","content":1,"content":2})",
      R"({"role":"a","timestamp":"t","timestamp":"t"})",
      R"({"role":"a","x":1,"x":2})",
      R"({"r\u006fle":"user"})",
      R"({"role":"user","r\u006fle":"again"})",
      R"({"role":"user","\u0063ontent":1,"content":2})",
      R"({"\u0072ole":5})",
      R"({"content":"no role"})",
      R"({})",
      R"([{"role":"user"}])",
      R"("role")",
      " \t{\"role\":\"user\"}\t ",
      "\xe3\x80\x80{\"role\":\"user\"}\xc2\xa0",  // wide white space on both sides
      "\xe3\x80{\"role\":\"user\"}",
      R"({"role":"user"} {})",
      R"({"role":"user",})",
      R"({"role":"user" "content":1})",
      R"({"role":"user","content":[1,2,]})",
      R"({"role":"user","content":{"a":[true,false,null,-0,0.5,1e5,1E-5,-12.5e+3]}})",
      R"({"role":"user","content":01})",
      R"({"role":"user","content":-})",
      R"({"role":"user","content":1.})",
      R"({"role":"user","content":1e})",
      R"({"role":"user","content":.5})",
      R"({"role":"user","content":123456789012345678901234567890})",
      R"({"role":"user","content":-9223372036854775809})",
      R"({"role":"user","content":18446744073709551615})",
      R"({"role":"user","content":1e400})",
      R"({"role":"user","content":-1e400})",
      R"({"role":"user","content":1e-400})",
      R"({"role":"user","content":tru})",
      R"({"role":"user","content":nul})",
      R"({"role":"user","content":"\ud83d\ude00 \u00e9 \/ \b\f\n\r\t \" \\"})",
      R"({"role":"user","content":"\ud83d"})",
      R"({"role":"user","content":"\ude00"})",
      R"({"role":"user","content":"\ud83d\u0041"})",
      R"({"role":"user","content":"\u12"})",
      R"({"role":"user","content":"\x"})",
      "{\"role\":\"user\",\"content\":\"tab\tinside\"}",
      "{\"role\":\"user\",\"content\":\"\x7f del is fine\"}",
      "{\"role\":\"user\",\"content\":\"中文 \xf0\x9f\x98\x80 é\"}",
      "{\"role\":\"user\",\"content\":\"\xed\xa0\x80 surrogate in UTF-8\"}",
      "{\"role\":\"user\",\"content\":\"\xc0\xaf overlong\"}",
      "{\"role\":\"user\",\"content\":\"\xf4\x90\x80\x80 past U+10FFFF\"}",
      "{\"role\":\"user\",\"content\":\"\xe4\xb8 cut\"}",
      "{\"role\":\"user\",\"content\":\"ok\"}\xff",
      "{\"role\":\"user\",\"content\":\"ok\"\xe4\xb8\xad}",
      "{\"role\":\"user\",\"content\":\"ok",
      std::string(R"({"role":"user","content":)") + std::string(255, '[') + std::string(255, ']') + "}",
      std::string(R"({"role":"user","content":)") + std::string(256, '[') + std::string(256, ']') + "}",
      std::string(R"({"role":"user","content":"long )") + std::string(100, 'a') + "中" + std::string(37, 'b') + "\"}",
      "",
      "   ",
  };
  for (const auto& c : cases) EXPECT_EQ(session::detail::classify_message_line(c), reference(c)) << c;

  // Damaged copies: a byte dropped, changed or put in, or the line cut, at random places.
  const std::string alphabet = std::string("{}[]\",:\\ \t0-+.eEutrfnl/") + "\x01\x7f\x80\xbf\xc2\xe4\xed\xf0\xf4\xff";
  core::SeededRandom rng(29);
  std::size_t messages = 0, others = 0, bad = 0;
  for (std::size_t i = 0; i < 30000; ++i) {
    std::string line = cases[rng.uniform(0, 9) == 0 ? rng.uniform(0, cases.size() - 1) : rng.uniform(0, 2)];
    if (line.empty()) continue;
    const std::size_t edits = rng.uniform(1, 3);
    for (std::size_t e = 0; e < edits && !line.empty(); ++e) {
      const std::size_t at = rng.uniform(0, line.size() - 1);
      const char c = alphabet[rng.uniform(0, alphabet.size() - 1)];
      switch (rng.uniform(0, 3)) {
        case 0: line.erase(at, 1); break;
        case 1: line[at] = c; break;
        case 2: line.insert(at, 1, c); break;
        default: line.resize(at); break;
      }
    }
    const auto want = reference(line);
    (want == session::detail::LineKind::message ? messages : want == session::detail::LineKind::other ? others : bad)++;
    ASSERT_EQ(session::detail::classify_message_line(line), want) << line;
  }
  // The copies reach every outcome, so the agreement above means something for each.
  EXPECT_GT(messages, 1000u);
  EXPECT_GT(others, 1000u);
  EXPECT_GT(bad, 1000u);

  // UTF-8 at every position of the sixteen-byte blocks: text of code points of every length, at
  // the edges of their ranges, then maybe one byte changed, dropped or cut.
  const std::vector<std::uint32_t> points = {0x41,   0x7F,   0x80,    0x7FF,   0x800,   0xFFF,    0x1000,  0xD7FF,
                                             0xE000, 0xFFFD, 0xFFFF,  0x10000, 0x3FFFF, 0x40000, 0x10FFFF, 0x4E2D};
  auto encode = [](std::uint32_t cp, std::string& out) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | cp >> 6);
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | cp >> 12);
      out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | cp >> 18);
      out += static_cast<char>(0x80 | (cp >> 12 & 0x3F));
      out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  };
  std::size_t valid = 0, invalid = 0;
  for (std::size_t i = 0; i < 40000; ++i) {
    std::string text;
    const std::size_t n = rng.uniform(0, 40);
    for (std::size_t k = 0; k < n; ++k) encode(points[rng.uniform(0, points.size() - 1)], text);
    if (!text.empty() && rng.uniform(0, 1)) {
      const std::size_t at = rng.uniform(0, text.size() - 1);
      switch (rng.uniform(0, 2)) {
        case 0: text[at] = static_cast<char>(rng.uniform(0x80, 0xFF)); break;
        case 1: text.erase(at, 1); break;
        default: text.resize(at); break;
      }
    }
    const std::string line = rng.uniform(0, 1) ? text : R"({"role":"user","content":")" + text + "\"}";
    (core::is_valid_utf8(line) ? valid : invalid)++;
    ASSERT_EQ(session::detail::classify_message_line(line), reference(line)) << line;
  }
  EXPECT_GT(valid, 10000u);
  EXPECT_GT(invalid, 10000u);
}

std::pair<std::uint64_t, std::uint64_t> count_beside(const fs::path& log);

class BackwardReader : public ::testing::Test {
 protected:
  TempHome home;
  fs::path log = session::messages_path("big");
  // Bytes read from message logs while the test runs; held by the observer too, which a read
  // still going on the task pool may call after the test.
  std::shared_ptr<std::atomic<std::uint64_t>> scanned_bytes_ = std::make_shared<std::atomic<std::uint64_t>>(0);
  // The environment the test changes; what was installed before comes back when the test ends.
  zv_testing::ScopedInstall<session::SessionEnv> env_{
      session::session_env, session::install_session_env, [bytes = scanned_bytes_](session::SessionEnv& e) {
        e.on_log_read = [bytes](std::uint64_t n) { *bytes += n; };
      }};
  std::uint64_t scanned() const { return *scanned_bytes_; }
  static void change_env(const std::function<void(session::SessionEnv&)>& change) {
    session::SessionEnv env = *session::session_env();
    change(env);
    session::install_session_env(std::move(env));
  }
  // From now on every log is read as a new process would find it, nothing known of it.
  static void forget_logs() {
    static std::atomic<std::uint64_t> generations{0};
    change_env([](session::SessionEnv& e) { e.log_generation = ++generations; });
  }
  // A log's message offsets read in parts of `bytes` side by side.
  static void read_offsets_in_parts_of(std::uint64_t bytes) {
    change_env([bytes](session::SessionEnv& e) { e.log_part_bytes = bytes; });
  }
  void write(const std::string& text) { write_file(log, text); }
  std::vector<std::string> contents(std::size_t limit) {
    std::vector<std::string> out;
    for (const auto& m : session::read_last_session_messages("big", limit)) out.push_back(m.content.as_string());
    return out;
  }
  static std::string line(const std::string& content) {
    return R"({"role":"user","content":")" + content + R"(","timestamp":"t"})";
  }
  // The count of non-blank lines, counted plainly.
  std::uint32_t reference_count() {
    const std::string text = read_file(log);
    std::uint32_t n = 0;
    std::size_t start = 0;
    while (start < text.size()) {
      std::size_t end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      if (text.substr(start, end - start).find_first_not_of(" \t\r\f") != std::string::npos) ++n;
      start = end + 1;
    }
    return n;
  }
  // Pages at offsets over the whole log, against the whole-log walk, and the count.
  void expect_pages_as_walk(const std::string& when) {
    std::vector<std::string> all;
    for (const auto& m : session::load_session_messages_or_empty("big")) all.push_back(session::to_json(m).dump());
    for (std::size_t offset : {0ul, 1ul, 2ul, all.size() / 3, all.size() / 2, all.size() - 3, all.size() - 1, all.size(),
                               all.size() + 5}) {
      for (std::size_t limit : {1ul, 3ul, 50ul, 100000ul}) {
        std::vector<std::string> page;
        for (const auto& m : session::read_messages_page(log, offset, limit)) page.push_back(session::to_json(m).dump());
        std::vector<std::string> want;
        for (std::size_t i = offset; i < all.size() && i < offset + limit; ++i) want.push_back(all[i]);
        EXPECT_EQ(page, want) << when << ": offset " << offset << " limit " << limit;
      }
    }
    EXPECT_EQ(session::count_nonblank_lines(log), reference_count()) << when;
  }
};

TEST_F(BackwardReader, LargeFileAcrossBlocks) {
  std::string text;
  for (int i = 0; i < 3000; ++i) text += line("m" + std::to_string(i)) + "\n";
  const std::string huge(20000, 'h');
  text += line(huge) + "\n\n   \n";
  text += line("last") + "\n";
  write(text);
  EXPECT_EQ(contents(3), (std::vector<std::string>{"m2999", huge, "last"}));
  auto all = contents(100000);
  ASSERT_EQ(all.size(), 3002u);
  EXPECT_EQ(all.front(), "m0");
  EXPECT_TRUE(contents(0).empty());
}

TEST_F(BackwardReader, TornAndDamagedLastLines) {
  write(line("a") + "\n" + line("b") + "\n" + line("c"));  // no final line feed
  EXPECT_EQ(contents(2), (std::vector<std::string>{"b", "c"}));
  write(line("a") + "\n" + line("b") + "\n" + R"({"role":"user","content":"c)");  // torn mid-write
  EXPECT_EQ(contents(2), (std::vector<std::string>{"b"}));
  write(line("only"));
  EXPECT_EQ(contents(5), (std::vector<std::string>{"only"}));
}

TEST_F(BackwardReader, PagesAndCounts) {
  write(line("1") + "\nnot json\n" + line("2") + "\n" + line("3") + "\n" + line("4") + "\n" + line("5") + "\n");
  std::vector<std::string> page;
  for (const auto& m : session::read_messages_page(log, 2, 3)) page.push_back(m.content.as_string());
  EXPECT_EQ(page, (std::vector<std::string>{"3", "4", "5"}));
  EXPECT_EQ(session::count_nonblank_lines(log), 6u);
  EXPECT_EQ(session::load_session_messages_or_empty("big").size(), 5u);
  EXPECT_EQ(session::count_nonblank_lines(home.dir() / "none"), 0u);
}

// The page and the count, read through what is known of the log, against the whole-log walk
// and a plain count, while the log grows, ends mid-line, meets bad UTF-8, and is replaced.
TEST_F(BackwardReader, PagesAndCountsFollowTheLogAsItChanges) {
  std::string text;
  for (int i = 0; i < 2000; ++i) text += line("m" + std::to_string(i)) + (i % 3 ? "\n" : "\r\n");
  text += "not json\n  \n" + line(std::string(300000, 'h')) + "\n" + R"({"role":"a","role":"b"})" + "\n\f\n";
  for (int i = 0; i < 500; ++i) text += line("n" + std::to_string(i)) + "\n";
  write(text);
  expect_pages_as_walk("first read");
  expect_pages_as_walk("read again");

  std::ofstream(log, std::ios::app) << line("more") << "\n" << R"({"role":"user","content":"torn)";
  expect_pages_as_walk("appended, ending mid-line");
  std::ofstream(log, std::ios::app) << R"( now whole"})" << "\n" << line("after") << "\n";
  expect_pages_as_walk("the torn line finished");
  std::ofstream(log, std::ios::app) << line("bad \xff" "byte") << "\n" << line("unseen") << "\n";
  expect_pages_as_walk("after a line of bad UTF-8");
  std::ofstream(log, std::ios::app) << line("still unseen") << "\n";
  expect_pages_as_walk("appended after the bad line");

  // Replaced by a shorter log, then by one of another inode that is longer.
  write(line("x") + "\n" + line("y") + "\n");
  expect_pages_as_walk("written over, shorter");
  const fs::path other = log.parent_path() / "other.jsonl";
  write_file(other, text + line("z") + "\n");
  fs::rename(other, log);
  expect_pages_as_walk("replaced by another file");
}

// A generated log that mixes every damaged form, over many read blocks: pages from its index match
// the walk as it is first read, when its last line has no line feed, when it is cut mid-line (the
// same file, shorter), and when a line of bad UTF-8 ends it part way.
TEST_F(BackwardReader, GeneratedLogWithBrokenLinesPagesAsTheWalk) {
  core::SeededRandom rng(2029);
  const std::vector<std::string> odd = {
      "not json", "", "   \t", "\f", R"({"content":"no role"})", R"({"role":"a","role":"b"})", R"({"role":5})",
      R"({"r\u006fle":"escaped name"})", R"({"role":"user","timestamp":7})", R"({"role":"user","content":"torn)",
      "\xe3\x80\x80" + line("wide white space"), R"([{"role":"user"}])", R"({"role":"user","content":1e400})",
  };
  std::string text;
  for (int i = 0; text.size() < (3u << 20); ++i) {
    const auto pick = rng.uniform(0, 19);
    if (pick == 0) text += odd[rng.uniform(0, odd.size() - 1)];
    else text += line("m" + std::to_string(i) + " 中文 " + std::string(rng.uniform(0, 900), 'x'));
    text += rng.uniform(0, 4) == 0 ? "\r\n" : "\n";
  }
  text += line("last, without a line feed");
  write(text);
  expect_pages_as_walk("generated");
  expect_pages_as_walk("generated, read again");
  // Read again in small parts side by side: lines cross the parts' edges, some span several.
  read_offsets_in_parts_of(1000);
  forget_logs();
  expect_pages_as_walk("generated, read in parts");

  const std::size_t cut = text.find('\n', text.size() / 2) - 10;
  ASSERT_EQ(::truncate(log.c_str(), static_cast<off_t>(cut)), 0);
  expect_pages_as_walk("cut mid-line");
  std::ofstream(log, std::ios::app) << "\n" << line("after the cut") << "\n";
  expect_pages_as_walk("grown again after the cut");

  const std::size_t mid = text.find('\n', text.size() / 3) + 1;
  write(text.substr(0, mid) + line("bad \xc0\xaf") + "\n" + text.substr(mid));
  expect_pages_as_walk("bad UTF-8 a third of the way in");
}

// Pages read while another thread appends: each is whole lines, the ones the finished log holds
// at those places. The log starts just short of two blocks of the index's offsets (65,536 each),
// so its first read fills one and a half, and the appends fill the second while earlier pages
// still hold it.
TEST_F(BackwardReader, PagesReadWhileTheLogGrowsAreWholeLines) {
  constexpr int kFirst = 130000;
  std::string text;
  for (int i = 0; i < kFirst; ++i) text += line("m" + std::to_string(i)) + "\n";
  write(text);
  constexpr int kAppends = 3000;
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int i = 0; i < kAppends; ++i)
      EXPECT_TRUE(session::append_message_line(log, "user", "n" + std::to_string(i) + std::string(i % 7 * 1500, 'y'), "t"));
    done = true;
  });
  std::vector<std::pair<std::size_t, std::vector<std::string>>> seen;
  while (!done) {
    const std::size_t total = session::count_nonblank_lines(log);
    const std::size_t offset = total > 20 ? total - 20 : 0;
    std::vector<std::string> page;
    for (const auto& m : session::read_messages_page(log, offset, 50)) page.push_back(session::to_json(m).dump());
    seen.emplace_back(offset, std::move(page));
  }
  writer.join();
  std::vector<std::string> all;
  for (const auto& m : session::load_session_messages_or_empty("big")) all.push_back(session::to_json(m).dump());
  ASSERT_EQ(all.size(), std::size_t{kFirst + kAppends});
  ASSERT_FALSE(seen.empty());
  for (const auto& [offset, page] : seen) {
    ASSERT_FALSE(page.empty()) << offset;
    for (std::size_t i = 0; i < page.size(); ++i) ASSERT_EQ(page[i], all.at(offset + i)) << offset << " + " << i;
  }
}

// A log cut (anywhere, mid-line too) and written back to the same bytes while pages are read:
// a page may come short, but every message in it is the one the log holds at that place.
TEST_F(BackwardReader, PagesOfALogCutWhileReadAreNeverWrong) {
  constexpr int kLines = 40000;
  std::string text;
  for (int i = 0; i < kLines; ++i) text += line("m" + std::to_string(i)) + "\n";
  write(text);
  read_offsets_in_parts_of(64 << 10);
  std::atomic<bool> done{false};
  std::thread cutter([&] {
    core::SeededRandom rng(7);
    for (int round = 0; round < 1000; ++round) {
      const std::size_t cut = rng.uniform(0, text.size() - 1);
      EXPECT_EQ(::truncate(log.c_str(), static_cast<off_t>(cut)), 0);
      std::ofstream(log, std::ios::app) << text.substr(cut);
    }
    done = true;
  });
  core::SeededRandom rng(8);
  std::size_t pages_while_cut = 0;
  auto check = [&] {
    const std::size_t offset = rng.uniform(0, kLines - 1);
    const auto page = session::read_messages_page(log, offset, 50);
    for (std::size_t j = 0; j < page.size(); ++j)
      ASSERT_EQ(page[j].content.as_string(), "m" + std::to_string(offset + j)) << offset << " + " << j;
  };
  while (!done) {
    check();
    ++pages_while_cut;
    if (rng.uniform(0, 3) == 0) forget_logs();  // read the log afresh
  }
  cutter.join();
  EXPECT_GT(pages_while_cut, 0u) << pages_while_cut;
  // Whole again: pages are whole.
  forget_logs();
  EXPECT_EQ(session::read_messages_page(log, 0, 200).size(), 200u);
  EXPECT_EQ(session::read_messages_page(log, kLines - 10, 50).size(), 10u);
  check();
}

// What is known of a log is not read again: a count or a page reads only what was appended.
TEST_F(BackwardReader, KnownPartOfALogIsNotReadAgain) {
  std::string text;
  for (int i = 0; i < 5000; ++i) text += line("m" + std::to_string(i)) + "\n";
  write(text);
  std::uint64_t before = scanned();
  EXPECT_EQ(session::count_nonblank_lines(log), 5000u);
  EXPECT_EQ(scanned() - before, text.size());
  before = scanned();
  EXPECT_EQ(session::count_nonblank_lines(log), 5000u);
  EXPECT_EQ(scanned() - before, 0u);

  const std::string more = line("new") + "\n";
  std::ofstream(log, std::ios::app) << more;
  before = scanned();
  EXPECT_EQ(session::count_nonblank_lines(log), 5001u);
  EXPECT_EQ(scanned() - before, more.size());
  // Under another generation the log is read whole again, as by a new process.
  forget_logs();
  before = scanned();
  EXPECT_EQ(session::count_nonblank_lines(log), 5001u);
  EXPECT_EQ(scanned() - before, text.size() + more.size());

  // Pages: the first reads the log once; later ones, near its end or not, read nothing more.
  before = scanned();
  ASSERT_EQ(session::read_messages_page(log, 4990, 5).size(), 5u);
  EXPECT_EQ(scanned() - before, text.size() + more.size());
  before = scanned();
  const auto page = session::read_messages_page(log, 4998, 50);
  ASSERT_EQ(page.size(), 3u);
  EXPECT_EQ(page.back().content.as_string(), "new");
  EXPECT_EQ(session::read_messages_page(log, 10, 1).at(0).content.as_string(), "m10");
  EXPECT_EQ(scanned() - before, 0u);

  // A session whose state.json holds no count: the detail counts its log once, not per call.
  session::SessionInfo info;
  info.id = "big";
  ASSERT_TRUE(session::write_session_state(info));
  session::drop_all_session_caches();
  auto detail = session::get_session_detail("big", 10);
  ASSERT_TRUE(detail);
  EXPECT_EQ(detail->find("omitted_message_count")->as_uint(), 4991u);
  before = scanned();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(session::get_session_detail("big", 10));
  EXPECT_EQ(scanned() - before, 0u);
}

// A big log not indexed yet: a page near its start (a fork at an early message) walks to it and
// stops there; a page far in reads the offsets once.
TEST_F(BackwardReader, EarlyPageOfABigLogDoesNotReadItWhole) {
  std::string text;
  for (int i = 0; text.size() < (9u << 20); ++i) text += line("m" + std::to_string(i) + std::string(200, 'x')) + "\n";
  write(text);
  const std::uint64_t before = scanned();
  const auto early = session::read_messages_page(log, 10, 3);
  ASSERT_EQ(early.size(), 3u);
  EXPECT_EQ(early[0].content.as_string(), "m10" + std::string(200, 'x'));
  EXPECT_EQ(scanned() - before, 0u);
  const auto deep = session::read_messages_page(log, 30000, 1);
  ASSERT_EQ(deep.size(), 1u);
  EXPECT_EQ(deep[0].content.as_string(), "m30000" + std::string(200, 'x'));
  EXPECT_EQ(scanned() - before, text.size());

  // The walk to an early page skips what the index would skip, and stops at bad UTF-8.
  const std::string head = line("a") + "\nnot json\n" + R"({"role":5})" + "\n\r\n" + line("b") + "\r\n" +
                           R"({"r\u006fle":"user","content":"c"})" + "\n" + line("d \xe4\xb8");
  write(head + "\n" + text);
  std::vector<std::string> page;
  for (const auto& m : session::read_messages_page(log, 1, 4)) page.push_back(m.content.as_string());
  EXPECT_EQ(page, (std::vector<std::string>{"b", "c"}));
}

// A long line costs the log's reads in proportion to its length, read forwards (in blocks of
// 256 KiB) or backwards (in blocks of 8 KiB): its bytes are searched for a line feed once, not
// again with every block that follows. Counted in bytes searched, at two lengths: searching the
// held bytes again at every block makes the count grow with the square of the length.
TEST_F(BackwardReader, ALongLineIsSearchedOnceWhicheverWayItIsRead) {
  const auto searched = [&](std::size_t line_bytes, bool backwards) {
    write(line("first") + "\n" + line(std::string(line_bytes, 'x')) + "\n" + line("last") + "\n");
    const core::UniqueFd fd(::open(log.c_str(), O_RDONLY | O_CLOEXEC));
    const auto size = static_cast<std::uint64_t>(fs::file_size(log));
    std::vector<std::uint64_t> sizes;
    const auto on_line = [&](const session::detail::ScannedLine& l) {
      if (!l.blank()) sizes.push_back(l.size);
      return true;
    };
    const std::uint64_t before = session::detail::searched_bytes;
    if (backwards) {
      EXPECT_TRUE(session::detail::for_each_line_backward(fd.get(), size, UINT64_MAX, log, on_line));
    } else {
      EXPECT_EQ(session::detail::scan_lines(fd.get(), 0, size, log, [](std::size_t) {}, on_line), size);
    }
    const std::uint64_t work = session::detail::searched_bytes - before;
    EXPECT_EQ(sizes.size(), 3u);
    EXPECT_TRUE(std::find(sizes.begin(), sizes.end(), line(std::string(line_bytes, 'x')).size()) != sizes.end());
    EXPECT_GE(work, size) << "every byte is searched";
    return static_cast<double>(work);
  };
  constexpr std::size_t kShort = 4u << 20, kLong = 16u << 20;
  for (const bool backwards : {false, true}) {
    const double grew = searched(kLong, backwards) / searched(kShort, backwards);
    EXPECT_LE(grew, 1.1 * kLong / kShort) << (backwards ? "backwards" : "forwards") << ": four times the line, "
                                          << grew << " times the bytes searched";
  }
}

// Pages near the end of a big log that this process has not indexed. Each page is counted in
// valid messages from the start of the log, whatever the session's stored count says (the
// non-blank lines as last known: one more for a damaged line, fewer after a failed state write).
TEST_F(BackwardReader, LatePagesOfABigLogAreCountedFromItsStartWhateverTheStoredCount) {
  std::string text;
  std::size_t n = 0;
  for (; text.size() < (9u << 20); ++n) text += line("m" + std::to_string(n) + std::string(200, 'x')) + "\n";
  auto contents = [](const std::vector<session::SessionMessage>& page) {
    std::vector<std::string> out;
    for (const auto& m : page) out.push_back(m.content.as_string().substr(0, m.content.as_string().find('x')));
    return out;
  };
  auto m = [](std::size_t i) { return "m" + std::to_string(i); };
  write("not json\n" + text);
  for (const std::size_t stored : {n + 1, n - 2, n + 7}) {
    session::SessionInfo info;
    info.id = "big";
    info.message_count = static_cast<std::uint32_t>(stored);
    ASSERT_TRUE(session::write_session_state(info));
    session::drop_all_session_caches();
    for (const std::size_t offset : {n - 100, n - 2}) {
      forget_logs();
      auto page = session::get_session_messages_page("big", static_cast<std::uint32_t>(offset), 3);
      ASSERT_TRUE(page);
      std::vector<std::string> got;
      for (const auto& e : page->find("messages")->items()) got.push_back(e.find("content")->as_string().substr(0, e.find("content")->as_string().find('x')));
      std::vector<std::string> want;
      for (std::size_t i = offset; i < n && i < offset + 3; ++i) want.push_back(m(i));
      EXPECT_EQ(got, want) << "stored count " << stored << ", offset " << offset;
    }
  }

  // Once a process has indexed the log, a new one reads a late page from the end: it counts only
  // what was appended after the count left beside the log.
  write(text);
  forget_logs();
  ASSERT_EQ(contents(session::read_messages_page(log, 5, 1)), std::vector<std::string>{m(5)});
  ASSERT_EQ(session::read_messages_page(log, n - 1, 1).size(), 1u);  // reads the index, which leaves its count
  struct Tail {
    std::string appended;
    std::vector<std::string> want;  // the page at n - 1 of up to 5
  } tails[] = {
      {"", {m(n - 1)}},
      {line("new") + "\n", {m(n - 1), "new"}},
      {"{\"role\":5}\n\n" + line("after") + "\n", {m(n - 1), "after"}},  // no message: not counted
      {"\xff\n" + line("gone") + "\n", {m(n - 1)}},                          // bad UTF-8 ends the log
      {line("partial"), {m(n - 1), "partial"}},                             // no line feed yet
  };
  for (const auto& t : tails) {
    write(text + t.appended);
    forget_logs();
    const std::uint64_t before = scanned();
    EXPECT_EQ(contents(session::read_messages_page(log, n - 1, 5)), t.want) << t.appended;
    EXPECT_EQ(contents(session::read_messages_page(log, n - 3, 1)), std::vector<std::string>{m(n - 3)}) << t.appended;
    EXPECT_LE(scanned() - before, 2 * t.appended.size()) << "the log before the count was read: " << t.appended;
    EXPECT_EQ(session::read_messages_page(log, n + 5, 5).size(), 0u);
  }

  // A log that is no longer the one counted is read from its start.
  write("not json\n" + text);
  forget_logs();
  const std::uint64_t before = scanned();
  EXPECT_EQ(contents(session::read_messages_page(log, n - 1, 5)), std::vector<std::string>{m(n - 1)});
  EXPECT_GE(scanned() - before, text.size());
}

// A line longer than a line may be (64 MiB) is passed over as a damaged line by every reader,
// where it stands first, among others, last, and last without its line feed: no page, walk or
// last-N read holds it, the counts of lines hold it, the log is left as it is, and each such line
// is told once in the log, with its session and offset. Read in parts of 1 MiB, each part
// inside it looks for its first line within its own bytes only.
TEST_F(BackwardReader, ALineTooLongToKeepIsSkippedAsADamagedLine) {
  const std::string long_line = R"({"role":"user","content":")" + std::string((64u << 20) + 10, 'L') + "\"}";
  struct Case {
    const char* where;
    std::string text;
    std::uint64_t at;  // the long line's offset
  };
  const std::string a = line("a") + "\n", b = line("b") + "\n";
  const Case cases[] = {
      {"first", long_line + "\n" + a + b, 0},
      {"among others", a + long_line + "\n" + b, a.size()},
      {"last", a + b + long_line + "\n", a.size() + b.size()},
      {"last without its line feed", "\n" + a + b + long_line, a.size() + b.size() + 1},  // told again: another offset
  };
  read_offsets_in_parts_of(1 << 20);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.where);
    zv_testing::LogCapture logs;
    write(c.text);
    const std::string before = core::sha256_hex(read_file(log));
    forget_logs();
    EXPECT_EQ(contents(3), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(contents(1), c.at > a.size() ? std::vector<std::string>{} : std::vector<std::string>{"b"});
    std::vector<std::string> walk;
    for (const auto& m : session::load_session_messages_or_empty("big")) walk.push_back(m.content.as_string());
    EXPECT_EQ(walk, (std::vector<std::string>{"a", "b"}));
    const std::uint64_t read_before = scanned();
    for (int pass = 0; pass < 2; ++pass) {  // from the walk, then from the index
      std::vector<std::string> page;
      for (const auto& m : session::read_messages_page(log, 0, 5)) page.push_back(m.content.as_string());
      EXPECT_EQ(page, walk) << pass;
      ASSERT_EQ(session::read_messages_page(log, 1, 5).size(), 1u);
      EXPECT_EQ(session::read_messages_page(log, 1, 5)[0].content.as_string(), "b");
      EXPECT_EQ(session::count_nonblank_lines(log), 3u);
      (void)session::read_messages_page(log, 2500, 1);  // far in: the index is read
    }
    // The count reads it once (and the unfinished last line again at each count), the index once
    // and its parts' search for their first line once more at most.
    EXPECT_LE(scanned() - read_before, 4 * c.text.size()) << "the log was read more than the readers need";
    EXPECT_EQ(core::sha256_hex(read_file(log)), before);
    std::vector<std::string> told;
    for (const auto& r : logs.records())
      if (r.message.find("超过 64 MiB") != std::string::npos) told.push_back(r.fields);
    ASSERT_EQ(told.size(), 1u);
    EXPECT_NE(told[0].find("\"session_id\":\"big\""), std::string::npos) << told[0];
    EXPECT_NE(told[0].find("\"offset\":" + std::to_string(c.at) + ","), std::string::npos) << told[0];
  }
}

// A long log written elsewhere (no count beside it) is counted once the page lists its session,
// before it is opened: the detail then reads nothing of the log to place its last messages.
TEST_F(BackwardReader, AListedLongLogIsCountedBeforeItIsOpened) {
  std::string text = "not json\n";
  std::size_t n = 0;
  for (; text.size() < (9u << 20); ++n) text += line("m" + std::to_string(n) + std::string(300, 'x')) + "\n";
  write(text);
  session::SessionInfo info;
  info.id = "big";
  info.message_count = static_cast<std::uint32_t>(n + 1);
  ASSERT_TRUE(session::write_session_state(info));
  session::drop_all_session_caches();
  forget_logs();
  ASSERT_EQ(session::list_sessions(std::nullopt, std::nullopt, std::nullopt).size(), 1u);
  ASSERT_TRUE(zv_testing::until([&] { return count_beside(log).first == text.size(); })) << "counted beside the log";
  const std::uint64_t before = scanned();
  auto detail = session::get_session_detail("big", 50);
  ASSERT_TRUE(detail);
  EXPECT_EQ(detail->find("omitted_message_count")->as_uint(), n - 50);
  EXPECT_EQ(scanned() - before, 0u);
}

// A session opened while another's long log is being counted is not held up by that count: a
// small log is counted as it is, not through the index, which is built for one log at a time.
TEST_F(BackwardReader, ASmallSessionOpensWhileALongLogIsCounted) {
  std::string text;
  for (int i = 0; text.size() < (9u << 20); ++i) text += line("m" + std::to_string(i) + std::string(300, 'x')) + "\n";
  write(text);
  const fs::path small = session::messages_path("small");
  fs::create_directories(small.parent_path());
  write_file(small, line("a") + "\n" + line("b") + "\n" + line("c") + "\n");
  session::SessionInfo info;
  info.id = "small";
  info.message_count = 3;
  ASSERT_TRUE(session::write_session_state(info));
  // The long log's reading stops at its first block until the test lets it go on.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  auto held = std::make_shared<std::atomic<bool>>(false);
  change_env([released, held](session::SessionEnv& e) {
    e.on_log_read = [released, held](std::uint64_t n) {
      if (n == (1u << 18) && !held->exchange(true)) released.wait();
    };
  });
  std::thread counting([&] { (void)session::read_messages_page(log, 20000, 1); });
  ASSERT_TRUE(zv_testing::until([&] { return held->load(); }));
  auto opened = std::async(std::launch::async, [] { return session::get_session_detail("small", 2); });
  const bool in_time = zv_testing::ready_within(opened);
  release.set_value();
  counting.join();
  ASSERT_TRUE(in_time) << "the small session waited for the long log's count";
  auto detail = opened.get();
  ASSERT_TRUE(detail);
  EXPECT_EQ(detail->find("omitted_message_count")->as_uint(), 1u);
}

// The sessions whose log counts the store told of (kMessagesCountedEvent), in order.
class CountedEvents : public core::EventSink {
 public:
  void emit(std::string_view name, const core::Json& payload) override {
    if (name != session::kMessagesCountedEvent) return;
    std::lock_guard lock(mu_);
    ids_.push_back(payload.find("session_id")->as_string());
  }
  std::vector<std::string> ids() const {
    std::lock_guard lock(mu_);
    return ids_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> ids_;
};

// A long log copied in from elsewhere (no count beside it, a damaged line so the stored count is
// off) opened with no list before: the detail's last messages come while its count, which the
// detail started, is held at its first block; the count pending is said, and told when done. Lines
// appended meanwhile (a turn's, through the writer, and another program's) are placed by the
// detail asked once told, and the pages back from it hold every message once, in order.
TEST_F(BackwardReader, ACopiedLongLogsDetailComesBeforeItsCountAndPagesStayExact) {
  std::string text = "not json\n";
  std::vector<std::string> want;
  for (std::size_t i = 0; text.size() < (9u << 20); ++i) {
    want.push_back("m" + std::to_string(i) + std::string(300, 'x'));
    text += line(want.back()) + "\n";
  }
  write(text);
  session::SessionInfo info;
  info.id = "big";
  info.message_count = static_cast<std::uint32_t>(want.size() + 1);
  ASSERT_TRUE(session::write_session_state(info));
  session::drop_all_session_caches();
  forget_logs();
  auto events = std::make_shared<CountedEvents>();
  core::add_event_sink(events);
  struct Detach {
    const core::EventSink* sink;
    ~Detach() { core::remove_event_sink(sink); }
  } detach{events.get()};
  // The count's reading stops at its first block until the test lets it go on.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  auto held = std::make_shared<std::atomic<bool>>(false);
  change_env([released, held, bytes = scanned_bytes_](session::SessionEnv& e) {
    e.on_log_read = [released, held, bytes](std::uint64_t n) {
      *bytes += n;
      if (n == (1u << 18) && !held->exchange(true)) released.wait();
    };
  });
  struct Release {
    std::promise<void>& p;
    bool done = false;
    void operator()() {
      if (!std::exchange(done, true)) p.set_value();
    }
    ~Release() { (*this)(); }
  } let_go{release};

  auto contents = [](const core::Json& messages) {
    std::vector<std::string> out;
    for (const auto& m : messages.items()) out.push_back(m.find("content")->as_string());
    return out;
  };
  auto opened = std::async(std::launch::async, [] { return session::get_session_detail("big", 50); });
  ASSERT_TRUE(zv_testing::ready_within(opened)) << "the detail waited for the log's count";
  auto first = opened.get();
  ASSERT_TRUE(first);
  EXPECT_EQ(contents(*first->find("messages")), std::vector<std::string>(want.end() - 50, want.end()));
  EXPECT_TRUE(first->find("omitted_count_pending")->as_bool());
  EXPECT_TRUE(first->find("messages_truncated")->as_bool());
  EXPECT_EQ(first->find("omitted_message_count")->as_uint(), 0u);
  ASSERT_TRUE(zv_testing::until([&] { return held->load(); })) << "no count was started";
  // Asked again meanwhile: the same count goes on, nothing is told before it is done.
  auto again = session::get_session_detail("big", 50);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->find("omitted_count_pending")->as_bool());
  EXPECT_EQ(events->ids(), std::vector<std::string>{});

  // A turn's two lines through the writer, then another program's damaged line and message.
  const session::MessageLine turn[] = {{"user", "turn q", "t"}, {"assistant", "turn a", "t"}};
  ASSERT_TRUE(session::append_message_lines(log, turn));
  std::ofstream(log, std::ios::app) << "{\"role\":5}\n" << line("other") << "\n";
  want.insert(want.end(), {"turn q", "turn a", "other"});
  let_go();
  ASSERT_TRUE(zv_testing::until([&] { return !events->ids().empty(); })) << "the count was never told";
  EXPECT_EQ(events->ids(), std::vector<std::string>{"big"});

  auto detail = session::get_session_detail("big", 50);
  ASSERT_TRUE(detail);
  EXPECT_FALSE(detail->find("omitted_count_pending")->as_bool());
  std::vector<std::string> all = contents(*detail->find("messages"));
  std::uint64_t omitted = detail->find("omitted_message_count")->as_uint();
  EXPECT_EQ(omitted, want.size() - all.size());  // the last 50 lines hold the damaged one
  while (omitted > 0) {
    const std::uint64_t offset = omitted > 50 ? omitted - 50 : 0;
    auto page = session::get_session_messages_page("big", static_cast<std::uint32_t>(offset),
                                                   static_cast<std::uint32_t>(omitted - offset));
    ASSERT_TRUE(page);
    const auto older = contents(*page->find("messages"));
    ASSERT_EQ(older.size(), omitted - offset) << "at " << offset;
    all.insert(all.begin(), older.begin(), older.end());
    omitted = offset;
  }
  EXPECT_EQ(all, want);
}

// The session detail's last messages and the pages before them, asked as the chat view asks
// (older pages back from `omitted_message_count`, 50 at a time), hold every message once, in
// order, whatever the stored count says (behind the log, ahead of it, none), for logs with
// damaged lines, a line of bad UTF-8 (which ends the log for the pages: what follows it is shown
// after them), a big log counted beside it, and one the pages must count.
TEST_F(BackwardReader, PagesBackFromTheDetailNeverOverlapOrSkip) {
  auto numbered = [](const std::string& tag, int from, int to) {
    std::string text;
    for (int i = from; i < to; ++i) text += line(tag + std::to_string(i)) + (i % 7 == 3 ? "\nnot json\n\n" : "\n");
    return text;
  };
  auto range = [](const std::string& tag, int from, int to) {
    std::vector<std::string> out;
    for (int i = from; i < to; ++i) out.push_back(tag + std::to_string(i));
    return out;
  };
  auto join = [](std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  // The session's state.json with this count, read afresh by a process that knows nothing of the log.
  auto store_count = [](std::uint32_t stored) {
    session::SessionInfo info;
    info.id = "big";
    info.message_count = stored;
    ASSERT_TRUE(session::write_session_state(info));
    session::drop_all_session_caches();
    forget_logs();
  };
  std::string big;
  for (int i = 0; big.size() < (9u << 20); ++i) big += line("b" + std::to_string(i) + std::string(300, 'x')) + "\n";
  struct Case {
    const char* what;
    std::string text;
    std::vector<std::string> shown;  // what the view holds: the pages, then the detail's messages
    std::size_t paged;               // messages the pages count
  };
  const std::vector<Case> cases = {
      {"damaged lines", numbered("m", 0, 330), range("m", 0, 330), 330},
      {"bad UTF-8, the detail reaching before it", numbered("m", 0, 300) + "\xff\n" + numbered("n", 0, 30),
       join(range("m", 0, 300), range("n", 0, 30)), 300},
      {"bad UTF-8, the detail after it", numbered("m", 0, 20) + "\xff\n" + numbered("n", 0, 300),
       join(range("m", 0, 20), range("n", 125, 300)), 20},  // the last 200 lines: 175 messages, 25 damaged
  };
  for (const auto& c : cases) {
    for (const std::uint32_t stored : {0u, 5u, 100000u}) {
      SCOPED_TRACE(std::string(c.what) + ", stored count " + std::to_string(stored));
      write(c.text);
      ASSERT_NO_FATAL_FAILURE(store_count(stored));
      auto detail = session::get_session_detail("big", 200);
      ASSERT_TRUE(detail);
      std::vector<std::string> all;
      for (const auto& m : detail->find("messages")->items()) all.push_back(m.find("content")->as_string());
      std::uint64_t omitted = detail->find("omitted_message_count")->as_uint();
      EXPECT_EQ(detail->find("messages_truncated")->as_bool(), omitted > 0);
      while (omitted > 0) {
        const std::uint64_t offset = omitted > 50 ? omitted - 50 : 0;
        auto page = session::get_session_messages_page("big", static_cast<std::uint32_t>(offset),
                                                       static_cast<std::uint32_t>(omitted - offset));
        ASSERT_TRUE(page);
        std::vector<std::string> older;
        for (const auto& m : page->find("messages")->items()) older.push_back(m.find("content")->as_string());
        ASSERT_EQ(older.size(), omitted - offset);
        EXPECT_EQ(page->find("has_more")->as_bool(), offset + older.size() < c.paged) << "at " << offset;
        all.insert(all.begin(), older.begin(), older.end());
        omitted = offset;
      }
      EXPECT_EQ(all, c.shown);
    }
  }
  // A big log, its count left beside it by a first reading: a new process places the detail and
  // the pages from that count.
  write(big);
  const auto whole = session::load_session_messages_or_empty("big");
  ASSERT_EQ(session::read_messages_page(log, whole.size() - 1, 1).size(), 1u);
  for (const std::uint32_t stored : {3u, static_cast<std::uint32_t>(whole.size() + 9)}) {
    ASSERT_NO_FATAL_FAILURE(store_count(stored));
    const std::uint64_t before = scanned();
    auto detail = session::get_session_detail("big", 10);
    ASSERT_TRUE(detail);
    EXPECT_EQ(detail->find("omitted_message_count")->as_uint(), whole.size() - 10) << stored;
    auto page = session::get_session_messages_page("big", static_cast<std::uint32_t>(whole.size() - 20), 10);
    ASSERT_TRUE(page);
    EXPECT_EQ(page->find("messages")->items().back().find("content")->as_string(), whole[whole.size() - 11].content.as_string());
    EXPECT_TRUE(page->find("has_more")->as_bool());
    EXPECT_EQ(scanned() - before, 0u) << "the log was read to place them";
    auto last = session::get_session_messages_page("big", static_cast<std::uint32_t>(whole.size() - 10), 10);
    ASSERT_TRUE(last);
    EXPECT_FALSE(last->find("has_more")->as_bool()) << stored;
  }
}

// A log written through the program's own writer, 100 lines to a call (a turn writes two) until
// it holds `bytes`, each line's content "{tag}{i} " and some padding; `between(call)` runs before
// each call, for lines another program puts in. The contents written, in order.
std::vector<std::string> write_through_writer(const fs::path& log, std::size_t bytes, const std::string& tag,
                                              const std::function<void(int)>& between = {}) {
  std::vector<std::string> written;
  std::error_code ec;
  for (int call = 0; fs::file_size(log, ec) < bytes || ec; ++call) {
    if (between) between(call);
    std::vector<std::string> texts;
    for (int k = 0; k < 100; ++k) {
      const std::size_t i = written.size() + texts.size();
      texts.push_back(tag + std::to_string(i) + " 中文" + std::string(i % 400, 'x'));
    }
    std::vector<session::MessageLine> lines;
    for (std::size_t k = 0; k < texts.size(); ++k) lines.push_back({k % 2 ? "assistant" : "user", texts[k], "t"});
    auto appended = session::append_message_lines(log, lines);
    EXPECT_TRUE(appended) << (appended ? "" : appended.error().message);
    if (!appended) break;
    written.insert(written.end(), texts.begin(), texts.end());
  }
  return written;
}

// What the count beside a log says: the bytes it covers and their messages.
std::pair<std::uint64_t, std::uint64_t> count_beside(const fs::path& log) {
  auto o = core::parse_json(read_file(log.parent_path() / ("." + log.filename().string() + ".count")));
  if (!o || !o->is_object() || !o->find("end") || !o->find("messages")) return {0, 0};
  return {o->find("end")->as_uint(), o->find("messages")->as_uint()};
}

// A log the program's own writer took past the big-log size: the count the writer keeps beside it
// places a new process's late pages, and nothing of the log before them is read. Damaged lines and
// messages another program put in (before the count began, and between appends), a stored count
// that is off, and a fork of the log change nothing. Keeping the count syncs nothing.
TEST_F(BackwardReader, TheWritersOwnCountPlacesLatePagesOfTheLogItWrote) {
  write("not json\n" + line("elsewhere first") + "\n{\"role\":5}\n");
  std::mutex mu;
  std::vector<std::string> synced;
  const zv_testing::ScopedInstall watch(core::sync_env, core::install_sync_env, {.on_sync = [&](const fs::path& p) {
    std::lock_guard lock(mu);
    synced.push_back(p.string());
  }});
  write_through_writer(log, 9u << 20, "w", [&](int call) {
    if (call % 7 == 3) std::ofstream(log, std::ios::app) << "not json\n\n" << line("elsewhere " + std::to_string(call)) << "\n";
  });
  ASSERT_TRUE(session::append_message_line(log, "user", "a turn's question", "t"));
  ASSERT_TRUE(session::append_message_line(log, "assistant", "its answer", "t"));
  EXPECT_EQ(synced, std::vector<std::string>{}) << "the count is a cache: nothing of it is synced";

  std::vector<std::string> all;
  for (const auto& m : session::load_session_messages_or_empty("big")) all.push_back(m.content.as_string());
  ASSERT_GT(all.size(), 20000u);
  EXPECT_EQ(count_beside(log), std::pair(static_cast<std::uint64_t>(fs::file_size(log)), std::uint64_t{all.size()}));

  auto expect_page = [&](const std::string& id, const std::vector<std::string>& want_all, std::size_t offset,
                         const std::string& when) {
    forget_logs();
    const std::uint64_t before = scanned();
    auto page = session::get_session_messages_page(id, static_cast<std::uint32_t>(offset), 50);
    ASSERT_TRUE(page) << when;
    std::vector<std::string> got, want;
    for (const auto& e : page->find("messages")->items()) got.push_back(e.find("content")->as_string());
    for (std::size_t i = offset; i < want_all.size() && i < offset + 50; ++i) want.push_back(want_all[i]);
    EXPECT_EQ(got, want) << when << ", offset " << offset;
    EXPECT_EQ(scanned() - before, 0u) << when << ", offset " << offset << ": the log was read to place the page";
  };
  // The stored count is the log's non-blank lines as last known: more than its messages here, or
  // behind after a failed state write.
  for (const std::size_t stored : {session::count_nonblank_lines(log) + 0ul, all.size() - 2}) {
    session::SessionInfo info;
    info.id = "big";
    info.message_count = static_cast<std::uint32_t>(stored);
    ASSERT_TRUE(session::write_session_state(info));
    session::drop_all_session_caches();
    for (const std::size_t offset : {all.size() - 100, all.size() - 1, all.size() + 5})
      expect_page("big", all, offset, "stored count " + std::to_string(stored));
  }

  // Another program appends more than the writer counts on an append: the count stays behind the
  // log until a page counts what lies after it, and from there the writer keeps it current again.
  std::string more;
  while (more.size() < (3u << 19)) more += line("from another program " + std::to_string(more.size())) + "\n";
  std::ofstream(log, std::ios::app) << more;
  ASSERT_TRUE(session::append_message_line(log, "user", "after it", "t"));
  const std::uint64_t behind = count_beside(log).first;
  EXPECT_LT(behind, fs::file_size(log) - more.size());
  all.clear();
  for (const auto& m : session::load_session_messages_or_empty("big")) all.push_back(m.content.as_string());
  forget_logs();
  const std::uint64_t before = scanned();
  EXPECT_EQ(session::read_messages_page(log, all.size() - 1, 5).at(0).content.as_string(), "after it");
  EXPECT_LE(scanned() - before, fs::file_size(log) - behind) << "only what lies after the count is read";
  ASSERT_TRUE(session::append_message_line(log, "assistant", "and its answer", "t"));
  all.push_back("and its answer");
  EXPECT_EQ(count_beside(log), std::pair(static_cast<std::uint64_t>(fs::file_size(log)), std::uint64_t{all.size()}));

  // A fork late in the log: its copy has the count of what it copied beside it.
  const std::size_t at = all.size() - 10;
  auto child = session::fork_session("big", static_cast<std::uint32_t>(at));
  ASSERT_TRUE(child);
  const fs::path child_log = session::messages_path(child->id);
  EXPECT_EQ(count_beside(child_log), std::pair(static_cast<std::uint64_t>(fs::file_size(child_log)), std::uint64_t{at}));
  all.resize(at);
  expect_page(child->id, all, at - 30, "the fork");
}

// A count beside the log that no longer describes it is taken neither by a page nor by the
// writer's next append: the page is the one counted from the start, and the full reading it
// takes leaves a count that is right again.
TEST_F(BackwardReader, ACountThatNoLongerDescribesTheLogIsNotTaken) {
  const fs::path count_file = log.parent_path() / ".messages.jsonl.count";
  const fs::path other_log = session::messages_path("other");
  fs::create_directories(other_log.parent_path());
  fs::create_directories(log.parent_path());
  write_through_writer(other_log, 2u << 20, "another session's ");  // longer lines: fewer in its first bytes
  auto forge = [&](std::uint64_t end, std::uint64_t messages) {  // a count of our form with right digests
    const std::string text = read_file(log);
    const struct stat st = [&] {
      struct stat s{};
      ::stat(log.c_str(), &s);
      return s;
    }();
    const std::size_t n = std::min<std::size_t>(end, 64);
    core::Json o = core::Json::object();
    o.set("dev", static_cast<std::uint64_t>(st.st_dev));
    o.set("ino", static_cast<std::uint64_t>(st.st_ino));
    o.set("end", end);
    o.set("messages", messages);
    const std::string head = core::sha256_hex(std::string_view(text).substr(0, n));
    const std::string tail = core::sha256_hex(std::string_view(text).substr(end - n, n));
    o.set("head_sha256", head);
    o.set("tail_sha256", tail);
    o.set("sum_sha256", core::sha256_hex(fmt::format("{} {} {} {} {} {}", st.st_dev, st.st_ino, end, messages, head, tail)));
    write_file(count_file, o.dump() + "\n");
  };
  struct Case {
    const char* what;
    std::function<void(const std::string& text, const std::string& count)> damage;
  } cases[] = {
      {"the log lost its last lines (a crash before they reached the disk), then the writer appended more",
       [&](const std::string& text, const std::string&) {
         std::size_t cut = text.size();
         for (int i = 0; i < 21; ++i) cut = text.rfind('\n', cut - 1);
         ASSERT_EQ(::truncate(log.c_str(), static_cast<off_t>(cut + 1)), 0);
       }},
      {"the log cut and written again in place, its first message damaged",
       [&](const std::string& text, const std::string&) {
         const std::size_t first = text.find('\n');
         write(std::string(first, '#') + text.substr(first));
       }},
      {"the log replaced by another file of the same size, a message in its middle damaged",
       [&](const std::string& text, const std::string&) {
         std::string changed = text;
         const std::size_t role = changed.find("\"role\"", changed.size() / 2);
         changed[role + 1] = 'R';
         const fs::path next = log.parent_path() / "next.jsonl";
         write_file(next, changed);
         fs::rename(next, log);
       }},
      {"the count of another session's log",
       [&](const std::string&, const std::string&) { fs::copy_file(other_log.parent_path() / ".messages.jsonl.count", count_file, fs::copy_options::overwrite_existing); }},
      {"a count cut short", [&](const std::string&, const std::string& count) { write_file(count_file, count.substr(0, count.size() / 2)); }},
      {"a count of two writes mixed: its own end and digests, another's number of messages",
       [&](const std::string&, const std::string& count) {
         const std::size_t at = count.find(',', count.find("\"messages\":")) - 1;  // its last digit
         std::string mixed = count;
         mixed[at] = mixed[at] == '9' ? '8' : static_cast<char>(mixed[at] + 1);
         write_file(count_file, mixed);
       }},
      {"a count that ends inside a line",
       [&](const std::string& text, const std::string&) {
         std::size_t messages = 0;
         for (const auto& m : session::load_session_messages_or_empty("big")) messages += !m.role.empty();
         forge(text.size() - 5, messages - 1);
       }},
      {"a foreign count", [&](const std::string&, const std::string&) { write_file(count_file, R"({"end":-1,"messages":"many"})"); }},
  };
  for (const auto& c : cases) {
    fs::remove(log);
    fs::remove(count_file);
    write_through_writer(log, 9u << 20, "w");
    const std::string text = read_file(log), count = read_file(count_file);
    ASSERT_EQ(count_beside(log).first, text.size()) << c.what;
    c.damage(text, count);
    write_through_writer(log, fs::file_size(log) + 8000, "n");  // the writer appends after the damage
    std::vector<std::string> all;
    for (const auto& m : session::load_session_messages_or_empty("big")) all.push_back(m.content.as_string());
    for (int round = 0; round < 2; ++round) {  // the first reads the log; the second finds the count it left
      for (const std::size_t offset : {all.size() - 60, all.size() - 1}) {
        forget_logs();
        const std::uint64_t before = scanned();
        std::vector<std::string> page, want;
        for (const auto& m : session::read_messages_page(log, offset, 50)) page.push_back(m.content.as_string());
        for (std::size_t i = offset; i < all.size() && i < offset + 50; ++i) want.push_back(all[i]);
        EXPECT_EQ(page, want) << c.what << ", round " << round << ", offset " << offset;
        if (round == 1) {
          EXPECT_EQ(scanned() - before, 0u) << c.what << ": no count left that holds";
        }
      }
    }
  }
}

// ---- list cache ---------------------------------------------------------------------------------

session::SessionInfo make(std::string id, std::optional<std::string> updated, std::optional<std::string> role = {}) {
  session::SessionInfo s;
  s.id = std::move(id);
  s.updated_at = std::move(updated);
  s.character_id = std::move(role);
  return s;
}

TEST(SessionList, OrderFilterAndCacheUpdates) {
  TempHome home;
  for (const auto& s : {make("a", "2026-01-01T00:00:00Z"), make("b", "2026-01-01T00:00:00Z"),
                        make("c", "2026-01-03T00:00:00+08:00", "r2"), make("pet_x", "2026-02-01T00:00:00Z"),
                        make("Pet_y", "2020-01-01T00:00:00Z"), make("d", std::nullopt)})
    ASSERT_TRUE(session::write_session_state(s));
  fs::create_directories(session::archive_dir());
  fs::create_directories(session::sessions_dir() / "bad.name");
  write_file(session::sessions_dir() / "bad.name" / "state.json", "{}");
  write_file(session::sessions_dir() / "file", "x");

  auto ids = [](const std::vector<session::SessionInfo>& v) {
    std::vector<std::string> out;
    for (const auto& s : v) out.push_back(s.id);
    return out;
  };
  EXPECT_EQ(ids(session::list_session_infos(0, 100, std::nullopt)), (std::vector<std::string>{"c", "b", "a", "Pet_y", "d"}));
  EXPECT_EQ(ids(session::list_session_infos(0, 100, std::string(" zelvik "))),
            (std::vector<std::string>{"b", "a", "Pet_y", "d"}));
  EXPECT_EQ(ids(session::list_session_infos(0, 100, std::string("  "))).size(), 5u);
  EXPECT_EQ(ids(session::list_session_infos(3, 5, std::nullopt)), (std::vector<std::string>{"Pet_y", "d"}));
  EXPECT_TRUE(session::list_session_infos(5, 5, std::nullopt).empty());

  // A write shows at once at its new place; a removal hides the session until the next scan.
  ASSERT_TRUE(session::write_session_state(make("d", "2027-01-01T00:00:00Z")));
  EXPECT_EQ(ids(session::list_session_infos(0, 1, std::nullopt)), (std::vector<std::string>{"d"}));
  session::invalidate_session_caches("d");
  EXPECT_EQ(ids(session::list_session_infos(0, 1, std::nullopt)), (std::vector<std::string>{"c"}));
}

// ---- tasks -----------------------------------------------------------------------------------------

using session::TaskStatus;
using session::TaskStep;

TEST(Tasks, ProgressRule) {
  const TaskStep d{"d", true, false}, p{"p", false, true}, o{"o", false, false};
  struct Case { TaskStatus s; std::uint8_t stored; std::vector<TaskStep> steps; int want; } cases[] = {
      {TaskStatus::Running, 0, {d, p, o}, 43},
      {TaskStatus::Running, 0, {d, d, d, d, d, d, d, d, d, p}, 95},
      {TaskStatus::Running, 0, {d, d}, 99},
      {TaskStatus::Running, 0, {d, o, o, o, o, o, o, o}, 13},
      {TaskStatus::Running, 0, {}, 1},
      {TaskStatus::Running, 60, {o}, 60},
      {TaskStatus::Queued, 60, {}, 40},
      {TaskStatus::Failed, 60, {}, 60},
      {TaskStatus::Completed, 60, {}, 100},
      {TaskStatus::Paused, 150, {}, 99},
      {TaskStatus::Queued, 150, {}, 40},
      {TaskStatus::Failed, 0, {}, 5},
      {TaskStatus::Failed, 3, {}, 5},
      {TaskStatus::Failed, 6, {}, 6},
  };
  for (const auto& c : cases)
    EXPECT_EQ(session::compute_task_progress(c.s, c.stored, c.steps), c.want) << static_cast<int>(c.s) << "/" << int(c.stored);
}

TEST(Tasks, Normalisation) {
  auto n = session::normalize_task_steps({{"   ", false, false}, {"open", false, false}}, TaskStatus::Running);
  EXPECT_EQ(n, (std::vector<TaskStep>{{"open", false, true}}));
  EXPECT_EQ(session::normalize_task_steps({}, TaskStatus::Completed),
            (std::vector<TaskStep>{{"会话推导：任务已完成", true, false}}));
  EXPECT_EQ(session::normalize_task_steps({}, TaskStatus::Failed),
            (std::vector<TaskStep>{{"会话推导：处理失败，请查看会话详情", false, false}}));
}

TEST(Tasks, PlanTextPasses) {
  struct Case { const char* text; std::vector<TaskStep> want; } cases[] = {
      {"- [x] 写代码", {{"写代码", true, false}}},
      {"[ ] 测试 <- 备注", {{"测试", false, false}}},
      {"1. [>] 部署", {{"部署", false, true}}},
      {"✅ 完成\n🔄 进行", {{"完成", true, false}, {"进行", false, true}}},
      {"[ ] ---word---", {{"word", false, false}}},
      {"1. a\n2) b\n3、c", {{"a", false, false}, {"b", false, false}, {"c", false, false}}},
      {"10.5 word", {{"5 word", false, false}}},
      {"2024年计划", {}},
      {"- only", {}},
      {"- one\r\n* two", {{"one", false, false}, {"two", false, false}}},
      {"+ a\n+ b", {}},
      {"- [note\n- plain", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(session::parse_task_steps(c.text), c.want) << c.text;
}

TEST(Tasks, TaskFileLoadRulesAndCache) {
  TempHome home;
  const fs::path f = session::task_runtime_path("t1");
  write_file(f, R"({"status":"running","progress":7,"title":"t","description":"d","extra":1})");
  auto t = session::load_task_runtime("t1");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->mode, "");
  EXPECT_TRUE(t->steps.empty());
  for (const char* bad : {R"({"status":"running","title":"t","description":"d"})",
                          R"({"status":"running","progress":300,"title":"t","description":"d"})",
                          R"({"status":"running","progress":1,"progress":2,"title":"t","description":"d"})"}) {
    write_file(f, bad);
    fs::last_write_time(f, fs::last_write_time(f) + std::chrono::seconds(1));
    EXPECT_FALSE(session::load_task_runtime("t1")) << bad;
  }
  fs::remove(f);
  EXPECT_FALSE(session::load_task_runtime("t1"));

  session::TaskRuntimeInfo info;
  info.title = "标题";
  info.steps = {{"a", true, false}};
  ASSERT_TRUE(session::save_task_runtime("new", info));
  EXPECT_EQ(read_file(session::task_runtime_path("new")), R"({
  "status": "running",
  "progress": 0,
  "title": "标题",
  "description": "",
  "created_at": null,
  "updated_at": null,
  "project_path": null,
  "mode": "",
  "steps": [
    {
      "label": "a",
      "done": true,
      "in_progress": false
    }
  ]
})");
}

// Only a missing task file means "no task"; any other failure to read it is reported, and the
// record is not taken for absent silently.
TEST(Tasks, AReadErrorOtherThanNotFoundIsReported) {
  TempHome home;
  zv_testing::LogCapture logs;
  // A folder where the file should be.
  fs::create_directories(session::task_runtime_path("dir"));
  EXPECT_FALSE(session::load_task_runtime("dir"));
  EXPECT_EQ(logs.count(core::log::Level::Warn, "读取任务状态失败"), 1u);
  // A file this user may not read. Root reads everything, so as root (as in CI) a child process
  // gives the home to the ordinary user 65534 and reads as that user.
  write_file(session::task_runtime_path("locked"), R"({"status":"running","progress":7,"title":"t","description":"d"})");
  fs::permissions(session::task_runtime_path("locked"), fs::perms::none);
  // And a session folder this user may not even look into.
  write_file(session::task_runtime_path("shut"), R"({"status":"running","progress":7,"title":"t","description":"d"})");
  fs::permissions(session::session_dir("shut"), fs::perms::none);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::geteuid() == 0) {
      const fs::path top = home.dir().parent_path();
      bool given = ::chown(top.c_str(), 65534, 65534) == 0;
      for (const auto& e : fs::recursive_directory_iterator(top))
        given = given && ::lchown(e.path().c_str(), 65534, 65534) == 0;
      if (!given || ::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    }
    std::error_code ec;
    const bool unreadable = !std::ifstream(session::task_runtime_path("locked")).is_open() &&
                            fs::exists(session::task_runtime_path("locked"), ec);
    const bool absent = !session::load_task_runtime("locked") && !session::load_task_runtime("shut");
    const bool reported = logs.count(core::log::Level::Warn, "读取任务状态失败") == 3u;
    ::_exit(!unreadable ? 3 : !absent ? 4 : !reported ? 5 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  // 2: could not become the ordinary user; 3: the file was readable after all; 4: a task was
  // returned; 5: a failure was not reported.
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // A session without the file is simply without a task: nothing is reported.
  const std::size_t before = logs.records().size();
  fs::create_directories(session::session_dir("plain"));
  EXPECT_FALSE(session::load_task_runtime("plain"));
  EXPECT_EQ(logs.records().size(), before);
}

// A task's state written where the disk has no room: the task's sentence with the system's words,
// and the kind disk_full for the turn to read.
TEST(Tasks, ATaskWrittenOnAFullDiskFailsAsDiskFull) {
  if (auto why = zv_testing::SmallDisk::why_not()) {
    if (zv_testing::running_in_ci()) FAIL() << *why << " under CI=true";
    GTEST_SKIP() << *why;
  }
  TempHome home;
  zv_testing::SmallDisk disk;
  const fs::path dir = session::session_dir("full");
  fs::create_directories(dir.parent_path());
  fs::create_directories(disk.root() / "full");
  fs::create_directory_symlink(disk.root() / "full", dir);
  ASSERT_TRUE(session::save_task_runtime("full", {}));
  disk.fill();

  session::TaskRuntimeInfo info;
  info.title = std::string(4096, 'x');
  auto saved = session::save_task_runtime("full", info);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().message, "写入任务状态失败 " + core::path_display_string(session::task_runtime_path("full")) +
                                       ": No space left on device");
  EXPECT_TRUE(saved.error().is_disk_full()) << saved.error().code;
  // The task written before is still whole.
  EXPECT_EQ(session::load_task_runtime("full")->title, "");
}

// A line a full disk takes only part of: the append fails with the system's words and leaves the
// log as it was, so the line appended once there is room again reads whole (the part left at the
// end would run on into it, and the two would be read as one damaged line).
TEST(Messages, ALineAFullDiskTookPartOfIsCutOffAgain) {
  if (auto why = zv_testing::SmallDisk::why_not()) {
    if (zv_testing::running_in_ci()) FAIL() << *why << " under CI=true";
    GTEST_SKIP() << *why;
  }
  TempHome home;
  zv_testing::SmallDisk disk;
  const fs::path log = disk.root() / "messages.jsonl";
  // It ends 200 bytes before a page's end, inside a block it has: a longer line's first 200 bytes
  // go there, the rest would need a block the full disk does not have.
  const std::size_t size = 2 * 4096 - 200;
  const std::string head = R"({"content":")", tail = R"(","role":"user","timestamp":"t"})" "\n";
  write_file(log, head + std::string(size - head.size() - tail.size(), 'a') + tail);
  disk.fill();
  auto r = session::append_message_line(log, "assistant", std::string(1000, 'b'), "t");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("No space left on device"), std::string::npos) << r.error().message;
  EXPECT_EQ(fs::file_size(log), size);
  disk.free_up();
  ASSERT_TRUE(session::append_message_line(log, "assistant", "空间回来了", "t"));
  std::vector<std::string> roles;
  for (const auto& m : session::read_messages_page(log, 0, 10)) {
    const std::string text = m.content.as_string();
    roles.push_back(m.role + ":" + (text.size() > 100 ? "the earlier line" : text));
  }
  EXPECT_EQ(roles, (std::vector<std::string>{"user:the earlier line", "assistant:空间回来了"}));
}

// Lines another writer appends while a turn takes its lines back stay: the take-back checks that
// the log still ends with its lines and cuts them off with no append in between. Read the size,
// then cut, and a line appended between the two was cut with them.
TEST(Messages, TakingLinesBackNeverCutsALineAnotherWriterAppended) {
  TempHome home;
  fs::create_directories(home.data());
  const fs::path log = home.data() / "messages.jsonl";
  constexpr int kWriterLines = 4000;
  std::atomic<int> written{0};
  std::thread writer([&] {
    for (int i = 0; i < kWriterLines; ++i) {
      EXPECT_TRUE(session::append_message_line(log, "user", fmt::format("w{}", i), "t"));
      ++written;
    }
  });
  ASSERT_TRUE(zv_testing::until([&] { return written.load() > 0; }));
  std::set<std::string> kept;  // the turn's lines whose take-back found the log moved on
  int taken = 0;
  for (int k = 0; written.load() < kWriterLines; ++k) {
    const std::string text = fmt::format("t{}", k);
    const session::MessageLine line{"assistant", text, "t"};
    auto appended = session::append_message_lines(log, std::span(&line, 1));
    ASSERT_TRUE(appended);
    if (appended->take_back()) ++taken;
    else kept.insert(text);
  }
  writer.join();
  int next = 0, lost = 0, damaged = 0;
  std::set<std::string> found;
  std::istringstream text(read_file(log));
  for (std::string raw; std::getline(text, raw);) {
    const auto m = session::parse_session_message(raw);
    if (!m) {
      ++damaged;
      continue;
    }
    const std::string l = m->content.as_string();
    if (l.starts_with("w")) {
      const int i = std::stoi(l.substr(1));
      lost += i - next;
      next = i + 1;
    } else {
      found.insert(l);
    }
  }
  lost += kWriterLines - next;
  EXPECT_EQ(lost, 0) << "writer lines cut by a take-back";
  EXPECT_EQ(damaged, 0) << "lines torn by a take-back";
  EXPECT_EQ(found, kept);
  EXPECT_GT(taken, 0);
}

// Writers killed mid-write leave their temporary files in session folders; the first listing of
// the sessions clears them (once the list is made, beside the next calls), whichever session they
// are in, and keeps those of running writers.
TEST(SessionList, FirstScanSweepsDeadWritersTemporaryFiles) {
  TempHome home;
  for (const char* id : {"s1", "s2"}) ASSERT_TRUE(session::write_session_state(make(id, "2026-01-01T00:00:00Z")));
  // pid 2^31-1 runs nowhere; this process's own files stay.
  const fs::path dead1 = session::session_dir("s1") / ".state.json.2147483647.1.tmp";
  const fs::path dead2 = session::session_dir("s2") / ".task.json.2147483647.2.tmp";
  const fs::path live = session::session_dir("s2") / (".task.json." + std::to_string(::getpid()) + ".3.tmp");
  for (const auto& p : {dead1, dead2, live}) write_file(p, "{");
  session::drop_all_session_caches();
  EXPECT_EQ(session::list_session_infos(0, 10, std::nullopt).size(), 2u);
  EXPECT_TRUE(zv_testing::until([&] { return !fs::exists(dead1) && !fs::exists(dead2); }));
  EXPECT_TRUE(fs::exists(live));
}

TEST(Tasks, UpdateSessionState) {
  TempHome home;
  auto a = session::update_session_state("u1", session::SessionStatus::Active, std::string("  "), std::string("first"));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->created_at, a->updated_at);
  home.clock().advance(std::chrono::seconds(1));
  auto b = session::update_session_state("u1", session::SessionStatus::Crashed, std::string(" /p "), std::string("second"));
  ASSERT_TRUE(b);
  EXPECT_EQ(b->title, "first");
  EXPECT_EQ(b->project_path, "/p");
  EXPECT_NE(b->created_at, b->updated_at);
  EXPECT_EQ(session::update_session_state("a/b", session::SessionStatus::Active, {}, {}).error().message, "会话 ID 不合法");
}

TEST(Tasks, TextHelpers) {
  EXPECT_EQ(session::truncate_with_ellipsis("一二三", 3), "一二三");
  EXPECT_EQ(session::truncate_with_ellipsis("一二三四", 3), "一二三...");
  EXPECT_EQ(session::collapse_whitespace("  a\u3000 b\n\tc  "), "a b c");
}

// ---- fork, archive, delete ---------------------------------------------------------------------------

void seed(const std::string& id, int messages, std::optional<std::string> title = {}) {
  session::SessionInfo s;
  s.id = id;
  s.title = std::move(title);
  s.message_count = static_cast<std::uint32_t>(messages);
  ASSERT_TRUE(session::write_session_state(s));
  for (int i = 0; i < messages; ++i) {
    std::map<std::string, core::Json> extra{{"model", "m"}};
    ASSERT_TRUE(session::append_message_line(session::messages_path(id), i % 2 ? "assistant" : "user",
                                             "m" + std::to_string(i), "t", extra));
  }
}

TEST(Shape, Fork) {
  TempHome home;
  seed("p", 5, std::string(41, 'x'));
  session::SessionInfo p = *session::find_session_entry("p");
  p.context_compression = session::ContextCompression{"s", 3, "at", {}, {}};
  ASSERT_TRUE(session::write_session_state(p));

  auto child = session::fork_session("p", 2);
  ASSERT_TRUE(child);
  EXPECT_EQ(child->message_count, 2u);
  EXPECT_EQ(child->fork_at_message_index, 2u);
  EXPECT_EQ(child->title, "分叉: " + std::string(36, 'x') + "...");
  EXPECT_FALSE(child->context_compression);
  EXPECT_EQ(read_file(session::messages_path(child->id)),
            "{\"role\":\"user\",\"content\":\"m0\",\"timestamp\":\"t\",\"model\":\"m\"}\n"
            "{\"role\":\"assistant\",\"content\":\"m1\",\"timestamp\":\"t\",\"model\":\"m\"}\n");
  auto wide = session::fork_session("p", 9);
  ASSERT_TRUE(wide);
  EXPECT_EQ(wide->message_count, 5u);
  EXPECT_TRUE(wide->context_compression);
  EXPECT_EQ(session::find_session_entry("p")->child_session_ids, (std::vector<std::string>{child->id, wide->id}));
  EXPECT_EQ(session::collect_session_tree("p"), (std::vector<std::string>{child->id, wide->id}));

  struct Case { std::string id; std::uint32_t at; const char* error; } errors[] = {
      {"a/b", 1, "父会话 ID 不合法"}, {"nope", 1, "父会话不存在: nope"}, {"p", 0, "分叉位置不能为 0"}};
  for (const auto& e : errors) EXPECT_EQ(session::fork_session(e.id, e.at).error().message, e.error);
  seed("nolog", 0);
  EXPECT_EQ(session::fork_session("nolog", 1).error().message, "父会话没有消息记录");
  write_file(session::messages_path("nolog"), "junk\n");
  EXPECT_EQ(session::fork_session("nolog", 1).error().message, "分叉位置超出消息范围");
}

TEST(Shape, ArchiveNamesAndDefaults) {
  TempHome home;
  home.fix_clock("2023-11-14T22:13:20Z");  // Unix 1700000000
  for (int round = 0; round < 3; ++round) {
    seed("abc", 1);
    ASSERT_TRUE(session::archive_session("abc"));
  }
  EXPECT_TRUE(fs::is_directory(session::archive_dir() / "abc"));
  EXPECT_TRUE(fs::is_directory(session::archive_dir() / "abc-archived-1700000000"));
  EXPECT_TRUE(fs::is_directory(session::archive_dir() / "abc-archived-1700000000-1"));
  EXPECT_FALSE(session::find_session_entry("abc"));
  EXPECT_EQ(session::archive_session("default_x").error().message, "默认会话不可归档");
  EXPECT_EQ(session::delete_session("default_x").error().message, "默认会话不可删除");
  EXPECT_EQ(session::archive_session("default").error().message, "会话不存在: default");
  EXPECT_EQ(session::delete_session("gone").error().message, "会话不存在: gone");
}

TEST(Shape, DeleteRemovesLinkNotTarget) {
  TempHome home;
  const fs::path outside = home.dir() / "outside";
  write_file(outside / "keep.txt", "k");
  fs::create_directories(session::sessions_dir());
  fs::create_directory_symlink(outside, session::session_dir("linked"));
  ASSERT_TRUE(session::delete_session("linked"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(session::session_dir("linked"))));
  EXPECT_EQ(read_file(outside / "keep.txt"), "k");
}

// Every folder the store makes is private to the user, whatever the process's umask lets through.
TEST(Shape, EveryFolderItMakesIsPrivate) {
  TempHome home;
  const mode_t old_mask = ::umask(022);
  seed("p", 3);
  ASSERT_TRUE(session::fork_session("p", 1));
  ASSERT_TRUE(session::ensure_default_session("zelvik"));
  session::TaskRuntimeInfo task;
  task.title = "t";
  ASSERT_TRUE(session::save_task_runtime("p", task));
  ASSERT_TRUE(session::ensure_session_workspace_dir("p"));
  ASSERT_TRUE(session::get_working_directory(std::nullopt));
  seed("old", 1);
  ASSERT_TRUE(session::archive_session("old"));
  ASSERT_TRUE(session::save_session_folders({}));
  ::umask(old_mask);

  std::vector<std::string> open_folders;
  int folders = 0;
  if ((fs::status(home.data()).permissions() & fs::perms::all) != fs::perms::owner_all) open_folders.push_back("data");
  for (auto it = fs::recursive_directory_iterator(home.data()); it != fs::recursive_directory_iterator(); ++it) {
    if (!it->is_directory()) continue;
    ++folders;
    const auto perms = fs::status(it->path()).permissions();
    if ((perms & fs::perms::all) != fs::perms::owner_all) open_folders.push_back(it->path().string());
  }
  EXPECT_GE(folders, 9);  // sessions, its five sessions, archive, workspace and p's, settings
  EXPECT_TRUE(open_folders.empty()) << ::testing::PrintToString(open_folders);
}

}  // namespace
