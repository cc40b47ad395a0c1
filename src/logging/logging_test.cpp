/*
 * Checks logging from whole start-up down to single pieces. The start-up cases run init_logging()
 * in a child process, and the parent then reads the files the child left. The other cases call the
 * filter, the formatters, the queue and the file writer directly, or build a sink with
 * open_outputs() and pass records through emit(). File lines are written by another thread, so a
 * case that reads a file has to wait first, by flush(), by destroying the writer or by the child's
 * exit.
 */
#include "logging/logging.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/json.hpp"
#include "core/paths.hpp"
#include "testing/commands.hpp"
#include "testing/files.hpp"
#include "testing/scoped_env.hpp"
#include "testing/temp_home.hpp"

namespace {

namespace fs = std::filesystem;
using core::log::Level;
using logging::Filter;

// 2025-06-01T08:30:00.125000789Z: the nanoseconds show that only six digits are written.
std::chrono::system_clock::time_point fixed_time() {
  using namespace std::chrono;
  // The sum is counted in nanoseconds, so it has to be cast to the clock's own tick. A clock with
  // coarser ticks cuts the 789 off, and the expected text ends in .125000Z either way.
  return time_point_cast<system_clock::duration>(sys_days{year{2025} / June / 1} + hours{8} + minutes{30} +
                                                 milliseconds{125} + nanoseconds{789});
}

// getline takes the line feed off, so expected lines are written without one. A file that cannot
// be opened gives an empty vector, which is why callers check the size before they index.
std::vector<std::string> read_lines(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

using zv_testing::read_file;

// The temporary stream is closed at the end of the statement, so the text is in the file when the
// function returns. An empty text still creates the file.
void write_file(const fs::path& p, std::string_view text) { std::ofstream(p, std::ios::binary) << text; }

// The mask drops the file type and keeps the nine permission bits. The zeroed struct makes a
// failed stat give mode 0 instead of stray memory.
unsigned mode_of(const fs::path& p) {
  struct stat st{};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

// Sends a record the way the facade does: filter first, then write.
void emit(core::log::Sink& sink, Level level, std::string_view target, std::string_view message,
          const core::log::Fields& fields = {}) {
  // The fixed time lets a complete line be compared with a literal.
  if (sink.enabled(level, target)) sink.write({level, target, message, fields, fixed_time()});
}

// A writer is null when its file could not be opened. Without a deadline each call blocks until
// the lines accepted so far are handled, so records must be emitted before it and files read after
// it.
void flush(const logging::Outputs& out) {
  if (out.sink->main_file()) out.sink->main_file()->flush();
  if (out.sink->error_file()) out.sink->error_file()->flush();
}

// A bad line is reported together with its text, and the caller goes on with a default value.
// ASSERT_TRUE cannot be used here because it returns without a value.
core::Json parse_line(const std::string& line) {
  auto j = core::parse_json(line);
  EXPECT_TRUE(j.has_value()) << line;
  return j ? *j : core::Json();
}

// A missing fields object, a missing name and a value that is not a string all give "<missing>",
// so the caller's comparison fails with readable text. A number such as "code":7 also counts as
// missing here.
std::string field_text(const core::Json& line, std::string_view name) {
  const core::Json* fields = line.find("fields");
  const core::Json* v = fields ? fields->find(name) : nullptr;
  return v && v->is_string() ? v->as_string() : std::string("<missing>");
}


// ---------------------------------------------------------------------------------------------
// Whole start-up, each in a child process of its own: the facade is installed once per process.

using InitLoggingDeathTest = zv_testing::HomeTest;

// The child picks its own stamp, so the parent learns it from the name of the one log file and
// builds the other expected values from that.
TEST_F(InitLoggingDeathTest, WritesStartupRecordAndSplitsErrors) {
  // Set before the child starts so that the child inherits it. The blanks around the word also
  // show that the value is trimmed on the way through init_logging().
  zv_testing::ScopedEnvOverride verbose_env("ZELVIK_VERBOSE", " yes ");
  // Exit code 3 tells a wrong verbose flag apart from a crash.
  EXPECT_EXIT(
      {
        logging::init_logging();
        logging::init_logging();  // harmless: no second pair of files, no crash
        core::log::debug("zelvik_work_lib::test", "看不见");
        core::log::warn("zelvik_work_lib::test", "警告");
        core::log::error("zelvik_work_lib::test", "出错", {{"code", 7}});
        // No flush: a normal exit has to write what is still queued.
        std::exit(logging::verbose_logging_enabled() ? 0 : 3);
      },
      ::testing::ExitedWithCode(0), "");

  const fs::path logs = dir() / ".zelvik/work/logs";
  std::vector<fs::path> logs_files;
  // The walk is not recursive and the errors entry is a folder, so a count of one shows that the
  // second init_logging() opened no further log.
  for (const auto& e : fs::directory_iterator(logs))
    if (e.is_regular_file()) logs_files.push_back(e.path());
  ASSERT_EQ(logs_files.size(), 1u);
  const fs::path main_file = logs_files[0];
  // stem() removes only the last extension, so the dot inside the stamp survives:
  // "20250601-083000.125-ab12.log" gives "20250601-083000.125-ab12".
  const std::string stamp = main_file.stem().string();
  const fs::path error_file = logs / "errors" / (stamp + ".error.log");
  EXPECT_EQ(mode_of(logs), 0700u);
  EXPECT_EQ(mode_of(main_file), 0600u);
  EXPECT_EQ(mode_of(error_file), 0600u);

  const auto lines = read_lines(main_file);
  // The start-up record, the warning and the error make three. The debug record is absent although
  // verbose is on, so the verbose flag does not lower the filter's level.
  ASSERT_EQ(lines.size(), 3u) << read_file(main_file);
  const core::Json first = parse_line(lines[0]);
  EXPECT_EQ(field_text(first, "message"), "日志系统已初始化");
  EXPECT_EQ(field_text(first, "instance_id"), stamp);
  EXPECT_EQ(field_text(first, "log_file"), main_file.string());
  EXPECT_EQ(field_text(first, "error_log_file"), error_file.string());
  const core::Json* verbose = first.find("fields")->find("verbose");
  ASSERT_NE(verbose, nullptr);
  EXPECT_TRUE(verbose->is_bool() && verbose->as_bool());
  EXPECT_EQ(field_text(parse_line(lines[1]), "message"), "警告");
  EXPECT_EQ(field_text(parse_line(lines[2]), "message"), "出错");

  const auto errors = read_lines(error_file);
  ASSERT_EQ(errors.size(), 1u);
  // Both files must hold the same bytes for an error, not just the same message.
  EXPECT_EQ(errors[0], lines[2]);
}

// Whoever reads the files meanwhile flushes first: the lines queued before are in the files when
// it returns (the child ends with _Exit, past the exit's own drain).
TEST_F(InitLoggingDeathTest, FlushWritesWhatIsQueuedBeforeItReturns) {
  // The main file expects 2001 lines, the start-up record plus 2000 errors. The start-up record is
  // INFO and does not go to the error file, which leaves 2000 there. The count is far below
  // kQueueCapacity, so a full queue cannot explain a missing line.
  EXPECT_EXIT(
      {
        logging::init_logging();
        for (int i = 0; i < 2000; ++i) core::log::error("zelvik_work_lib::test", "排队", {{"i", i}});
        logging::flush_file_writers(std::chrono::steady_clock::now() + std::chrono::seconds(60));
        const auto main_lines = read_lines(logging::current_log_file_path());
        const auto error_lines = read_lines(logging::current_error_log_file_path());
        const bool whole = main_lines.size() == 2001 && error_lines.size() == 2000 &&
                           field_text(parse_line(main_lines.back()), "message") == "排队";
        std::_Exit(whole ? 0 : 3);
      },
      ::testing::ExitedWithCode(0), "");
}

// A plain file stands where the work folder belongs, so each path below it fails with "Not a
// directory".
TEST_F(InitLoggingDeathTest, UnwritableWorkRootFallsBackToStderr) {
  fs::create_directories(dir() / ".zelvik");
  write_file(dir() / ".zelvik/work", "not a folder");
  const fs::path captured = dir() / "stderr.txt";
  // Descriptor 2 has to point at the capture file before init_logging() runs, because the fallback
  // writes there. _Exit runs no exit handlers, so the five lines must already be written when
  // init_logging() returns. Code 2 means the redirection itself failed.
  EXPECT_EXIT(
      {
        const int fd = ::open(captured.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fd < 0 || ::dup2(fd, 2) < 0) std::_Exit(2);
        logging::init_logging();
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");

  const auto lines = read_lines(captured);
  // One start-up record and four problems: two folders and two files.
  ASSERT_EQ(lines.size(), 5u) << read_file(captured);
  const std::string root = (dir() / ".zelvik/work").string();
  // The child's own stamp; the paths below must agree with it.
  const std::size_t at = lines[0].find("instance_id=\"");
  ASSERT_NE(at, std::string::npos) << lines[0];
  // The text instance_id=" is 13 characters long, so at + 13 is the first character of the stamp.
  // The stamp has 24 characters: 8 for the date, 6 for the time, 3 for milliseconds, 4 hex digits
  // and 3 separators.
  const std::string stamp = lines[0].substr(at + 13, 24);
  const std::string log_file = root + "/logs/" + stamp + ".log";
  const std::string error_file = root + "/logs/errors/" + stamp + ".error.log";
  // Timestamps vary; everything after them is fixed.
  auto rest = [](const std::string& line) { return line.substr(line.find(' ') + 1); };
  // The cut is made after the first space, the one behind the timestamp. The space left in front
  // of INFO is the padding of the level to five characters.
  EXPECT_EQ(rest(lines[0]), " INFO zelvik_work_lib::logging: 日志系统已初始化 instance_id=\"" + stamp +
                                "\" log_file=\"" + log_file + "\" error_log_file=\"" + error_file +
                                "\" verbose=false");
  const std::string warn = " WARN zelvik_work_lib::logging: 日志系统已降级运行 detail=";
  // The problems come in the order of the steps: both folders first, then both files, the main one
  // before the error one each time.
  EXPECT_EQ(rest(lines[1]), warn + "\"创建日志目录失败: Not a directory\"");
  EXPECT_EQ(rest(lines[2]), warn + "\"创建错误日志目录失败: Not a directory\"");
  EXPECT_EQ(rest(lines[3]), warn + "\"无法打开日志文件 " + log_file + ": Not a directory\"");
  EXPECT_EQ(rest(lines[4]), warn + "\"无法打开错误日志文件 " + error_file + ": Not a directory\"");
}

// ---------------------------------------------------------------------------------------------

TEST(LoggingFilter, DecidesByMostSpecificDirective) {
  struct Case {
    const char* filter_text;
    Level level;
    const char* target;
    bool enabled;
  };
  // In "info,zelvik_work_lib::chat=trace" the target zelvik_work_lib::app does not match the chat
  // prefix, so the bare info decides: Debug is refused and Info passes. The rows with
  // "zelvik=warn" given last show that a longer prefix wins even when it comes first in the text.
  const Case cases[] = {
      {"info", Level::Info, "zelvik_work_lib::chat", true},
      {"info", Level::Debug, "zelvik_work_lib::chat", false},
      {"info", Level::Error, "zelvik_work_lib::chat", true},
      {"debug", Level::Debug, "any", true},
      {"debug", Level::Trace, "any", false},
      {"trace", Level::Trace, "any", true},
      {"warn", Level::Info, "any", false},
      {"warn", Level::Warn, "any", true},
      {"error", Level::Warn, "any", false},
      {"off", Level::Error, "any", false},
      {"DEBUG", Level::Debug, "any", true},
      {"info,debug", Level::Debug, "any", true},  // equally specific: the later one
      {"zelvik_work_lib::chat=debug", Level::Debug, "zelvik_work_lib::chat::engine", true},
      {"zelvik_work_lib::chat=debug", Level::Error, "zelvik_work_lib::app", false},  // no directive matches
      {"info,zelvik_work_lib::chat=trace", Level::Trace, "zelvik_work_lib::chat", true},
      {"info,zelvik_work_lib::chat=trace", Level::Debug, "zelvik_work_lib::app", false},
      {"info,zelvik_work_lib::chat=trace", Level::Info, "zelvik_work_lib::app", true},
      {"debug,zelvik_work_lib::net=off", Level::Error, "zelvik_work_lib::net::http", false},
      {"debug,zelvik_work_lib::net=off", Level::Debug, "zelvik_work_lib::app", true},
      {"zelvik_work_lib::chat=debug,zelvik=warn", Level::Debug, "zelvik_work_lib::chat", true},
      {"zelvik_work_lib::chat=debug,zelvik=warn", Level::Info, "zelvik_work_lib::settings", false},
      {" info , zelvik_work_lib::x = debug ,", Level::Debug, "zelvik_work_lib::x", true},
  };
  for (const auto& c : cases) {
    const auto f = Filter::parse(c.filter_text);
    ASSERT_TRUE(f.has_value()) << c.filter_text;
    // The message carries the filter text and the target, since the line number is the same for
    // every row.
    EXPECT_EQ(f->enabled(c.level, c.target), c.enabled) << c.filter_text << " / " << c.target;
  }
}

TEST(LoggingFilter, AnyBadDirectiveMeansInfo) {
  // One bad directive spoils the whole text: "debug,nonsense" falls back to info and does not keep
  // debug. The empty text and "," contain nothing but empty directives, and a text with no
  // directive left does not parse either.
  const char* bad[] = {"debug,nonsense", "zelvik=loud", "=debug", "verbose", "a=b=c", "zelvik[span]=debug",
                       "", ",", "\xff"};
  for (const char* filter_text : bad) {
    // The invalid UTF-8 entry is tried only through from_env_value(), whose contract covers such
    // input.
    if (core::is_valid_utf8(filter_text)) {
      EXPECT_FALSE(Filter::parse(filter_text).has_value()) << filter_text;
    }
    // Info passing and Debug failing together pin the level to info; a fallback to warn or debug
    // would break one of the two.
    const Filter f = Filter::from_env_value(filter_text);
    EXPECT_TRUE(f.enabled(Level::Info, "zelvik_work_lib::chat")) << filter_text;
    EXPECT_TRUE(f.enabled(Level::Warn, "zelvik_work_lib::chat")) << filter_text;
    EXPECT_FALSE(f.enabled(Level::Debug, "zelvik_work_lib::chat")) << filter_text;
  }
  // nullptr is tested outside the loop because the loop hands its text to functions that need a
  // real string.
  const Filter unset = Filter::from_env_value(nullptr);
  EXPECT_TRUE(unset.enabled(Level::Info, "x"));
  EXPECT_FALSE(unset.enabled(Level::Debug, "x"));
}

TEST(LoggingVerbose, AcceptsOnlyThreeLowerCaseWords) {
  struct Case {
    const char* value;
    bool verbose;
  };
  // U+3000 and U+00A0 are trimmed like ASCII blanks, but only at the ends, so "y es" is refused. A
  // trailing invalid byte is not trimmed, so "yes\xff" is refused too.
  const Case cases[] = {
      {nullptr, false},        {"true", true},     {"yes", true},   {"1", true},
      {" yes ", true},         {"\tyes\n", true},  {"\u3000yes\u00a0", true},
      {"YES", false},          {"True", false},    {"on", false},   {"2", false},
      {"", false},             {"y es", false},    {"yes\xff", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(logging::verbose_from_env_value(c.value), c.verbose) << (c.value ? c.value : "(unset)");
}

TEST(LoggingFormat, JsonLineKeepsKeyAndFieldOrder) {
  const core::log::Fields fields{{"path", "/tmp/数据 目录"}, {"count", 42},  {"delta", -7},
                                 {"ratio", 1.5},             {"ok", true},   {"note", "a\"b\\c\n\t\x01"}};
  const std::string line =
      logging::format_json_line({Level::Warn, "zelvik_work_lib::test", "读取配置失败", fields, fixed_time()});
  // The fields keep the order in which they were given, behind message. Numbers and booleans stay
  // unquoted, and the Chinese text is written as it is.
  EXPECT_EQ(line,
            "{\"timestamp\":\"2025-06-01T08:30:00.125000Z\",\"level\":\"WARN\",\"fields\":{\"message\":\"读取配置失败\","
            "\"path\":\"/tmp/数据 目录\",\"count\":42,\"delta\":-7,\"ratio\":1.5,\"ok\":true,"
            "\"note\":\"a\\\"b\\\\c\\n\\t\\u0001\"},\"target\":\"zelvik_work_lib::test\"}\n");
}

TEST(LoggingFormat, JsonLineStaysValidUtf8) {
  // 0xC3 opens a two-byte sequence that is cut off here, and 0xFF can never occur in UTF-8. Each
  // must become one U+FFFD with the text around it kept, or the line could not be read back as
  // JSON.
  const core::log::Fields fields{{"name", "ab\xc3"}};
  const std::string line = logging::format_json_line({Level::Error, "t", "坏\xff字节", fields, fixed_time()});
  ASSERT_TRUE(core::is_valid_utf8(line));
  const core::Json j = parse_line(line);
  EXPECT_EQ(field_text(j, "message"), "坏\uFFFD字节");
  EXPECT_EQ(field_text(j, "name"), "ab\uFFFD");
}

TEST(LoggingFormat, PlainLinePadsLevelAndKeepsOneLine) {
  // INFO and WARN get one leading space, so that the target starts in the same column for each
  // level.
  const std::pair<Level, const char*> levels[] = {
      {Level::Trace, "TRACE"}, {Level::Debug, "DEBUG"}, {Level::Info, " INFO"}, {Level::Warn, " WARN"},
      {Level::Error, "ERROR"}};
  const core::log::Fields none;
  for (const auto& [level, text] : levels) {
    EXPECT_EQ(logging::format_plain_line({level, "t", "m", none, fixed_time()}),
              std::string("2025-06-01T08:30:00.125000Z ") + text + " t: m\n");
  }
  // A raw line feed in a value or in the message would start what looks like a new record. Both
  // have to come out as a backslash and an n.
  const core::log::Fields fields{{"path", "/tmp/x y"}, {"count", 42}, {"ok", true}, {"evil", "a\nERROR fake"}};
  EXPECT_EQ(logging::format_plain_line({Level::Info, "zelvik_work_lib::test", "第一行\n第二行", fields, fixed_time()}),
            "2025-06-01T08:30:00.125000Z  INFO zelvik_work_lib::test: 第一行\\n第二行 path=\"/tmp/x y\" count=42 ok=true "
            "evil=\"a\\nERROR fake\"\n");
}

TEST(LoggingQueue, FullQueueDropsTheNewLine) {
  logging::LineQueue q(3);
  EXPECT_TRUE(q.try_push("a"));
  EXPECT_TRUE(q.try_push("b"));
  EXPECT_TRUE(q.try_push("c"));
  // The queue keeps the three older lines and counts the refused one.
  EXPECT_FALSE(q.try_push("d"));
  EXPECT_EQ(q.dropped(), 1u);
  EXPECT_EQ(q.size(), 3u);

  std::vector<std::string> batch;
  ASSERT_TRUE(q.pop_all(batch));
  EXPECT_EQ(batch, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_TRUE(q.try_push("e"));  // room again once the writer took the lines

  // Waiting for written lines: not done until the consumer marks them, whatever the deadline.
  EXPECT_FALSE(q.wait_written(std::chrono::steady_clock::now()));
  // Four lines were accepted, a, b, c and e, but only three are marked. The wait has 4 as its
  // target and sees 3, so it reports false. A deadline of now keeps the check from blocking.
  q.mark_written(3);
  EXPECT_FALSE(q.wait_written(std::chrono::steady_clock::now()));  // "e" is still pending
  // pop_all() appends to what the vector holds, so it is emptied between calls to see the new
  // lines alone.
  batch.clear();
  ASSERT_TRUE(q.pop_all(batch));
  q.mark_written(1);
  EXPECT_TRUE(q.wait_written(std::chrono::steady_clock::now()));

  // Closing: lines still queued come out first, then the consumer is told to stop.
  EXPECT_TRUE(q.try_push("f"));
  q.close();
  EXPECT_FALSE(q.try_push("g"));
  batch.clear();
  // close() does not discard "f": the first call still returns true with it, and only the next
  // one, on an empty queue, returns false. Without the close that second call would block.
  ASSERT_TRUE(q.pop_all(batch));
  EXPECT_EQ(batch, (std::vector<std::string>{"f"}));
  batch.clear();
  EXPECT_FALSE(q.pop_all(batch));
}

TEST(LoggingQueue, WriterDrainsQueueBeforeStopping) {
  zv_testing::TempDir tmp("logging");
  const fs::path file = tmp.path() / "w.log";
  {
    auto w = logging::FileWriter::open(file);
    ASSERT_TRUE(w.has_value());
    // No flush follows. The end of this block releases the only owner, and the destructor joins
    // the thread once the queue is drained, so the file is complete when it is read below.
    for (int i = 0; i < 1000; ++i) EXPECT_TRUE((*w)->submit(std::to_string(i) + "\n"));
  }
  const auto lines = read_lines(file);
  ASSERT_EQ(lines.size(), 1000u);
  EXPECT_EQ(lines.front(), "0");
  EXPECT_EQ(lines.back(), "999");
  // open() creates the file but not its parent folders, so the system's error text must come back.
  auto missing = logging::FileWriter::open(tmp.path() / "no/such/dir.log");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message, "No such file or directory");
}

// ---------------------------------------------------------------------------------------------

using LoggingOutputs = zv_testing::HomeTest;

TEST_F(LoggingOutputs, WarnGoesToMainFileOnlyErrorToBoth) {
  const fs::path logs = dir() / "logs";
  const logging::Outputs out = logging::open_outputs(Filter::info(), logs, logs / "errors", logs / "r.log",
                                                     logs / "errors/r.error.log");
  // Later steps rely on both writers being there, so a start with problems ends the test.
  ASSERT_TRUE(out.problems.empty());
  EXPECT_EQ(mode_of(logs / "errors"), 0700u);
  emit(*out.sink, Level::Debug, "zelvik_work_lib::test", "调试");
  emit(*out.sink, Level::Info, "zelvik_work_lib::test", "信息");
  emit(*out.sink, Level::Warn, "zelvik_work_lib::test", "警告");
  emit(*out.sink, Level::Error, "zelvik_work_lib::test", "错误", {{"code", 500}});
  flush(out);

  const auto main_lines = read_lines(logs / "r.log");
  // Debug is below the info filter, so of four records three are left.
  ASSERT_EQ(main_lines.size(), 3u);
  EXPECT_EQ(field_text(parse_line(main_lines[0]), "message"), "信息");
  EXPECT_EQ(field_text(parse_line(main_lines[1]), "message"), "警告");
  const auto error_lines = read_lines(logs / "errors/r.error.log");
  ASSERT_EQ(error_lines.size(), 1u);
  EXPECT_EQ(error_lines[0], main_lines[2]);
  EXPECT_EQ(error_lines[0],
            "{\"timestamp\":\"2025-06-01T08:30:00.125000Z\",\"level\":\"ERROR\",\"fields\":{\"message\":\"错误\","
            "\"code\":500},\"target\":\"zelvik_work_lib::test\"}");
}

TEST_F(LoggingOutputs, ConcurrentLoggersKeepLinesWhole) {
  const fs::path logs = dir() / "logs";
  const logging::Outputs out = logging::open_outputs(Filter::info(), logs, logs / "errors", logs / "r.log",
                                                     logs / "errors/r.error.log");
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      // Each thread sends an error for i = 0, 5, 10 and so on, 100 of its 500 records. That makes
      // 400 error lines out of 2000 in total. The long padding makes a torn or mixed line easier
      // to provoke.
      for (int i = 0; i < 500; ++i)
        emit(*out.sink, i % 5 == 0 ? Level::Error : Level::Info, "zelvik_work_lib::test", "并发",
             {{"thread", t}, {"i", i}, {"pad", std::string(200, 'x')}});
    });
  }
  // The threads must end before flush(), which waits only for lines accepted before it is called.
  for (auto& th : threads) th.join();
  flush(out);
  const auto lines = read_lines(logs / "r.log");
  ASSERT_EQ(lines.size(), 2000u);
  // next[t] is the number expected next from thread t. Lines of different threads may interleave
  // freely, but a lost, repeated or swapped line breaks the count of its own thread.
  std::vector<int> next(4, 0);
  for (const auto& line : lines) {
    const core::Json j = parse_line(line);
    const auto t = static_cast<std::size_t>(j.find("fields")->find("thread")->as_int());
    EXPECT_EQ(j.find("fields")->find("i")->as_int(), next[t]++);  // each thread's lines in its order
  }
  EXPECT_EQ(read_lines(logs / "errors/r.error.log").size(), 400u);
}

TEST_F(LoggingOutputs, DebugFilterLetsDebugIntoMainFile) {
  const fs::path logs = dir() / "logs";
  const logging::Outputs out = logging::open_outputs(Filter::from_env_value("debug"), logs, logs / "errors",
                                                     logs / "r.log", logs / "errors/r.error.log");
  emit(*out.sink, Level::Trace, "zelvik_work_lib::test", "跟踪");
  emit(*out.sink, Level::Debug, "zelvik_work_lib::test", "调试");
  flush(out);
  const auto lines = read_lines(logs / "r.log");
  // The trace record is still below debug, so one line remains.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(field_text(parse_line(lines[0]), "message"), "调试");
}

TEST_F(LoggingOutputs, StartupRecordFirstThenProblemsInOrder) {
  const fs::path logs = dir() / "logs";
  // A regular file used as a parent folder makes creation fail whatever the user's permissions
  // are.
  write_file(dir() / "blocker", "");
  // The error folder cannot be made: the main file takes everything, stderr stays silent.
  const int quiet = ::open((dir() / "stderr.txt").c_str(), O_WRONLY | O_CREAT, 0600);
  const logging::Outputs out = logging::open_outputs(Filter::info(), logs, dir() / "blocker/errors", logs / "r.log",
                                                     dir() / "blocker/errors/r.error.log", quiet);
  // The main folder and file succeed, so just the two error steps report something.
  ASSERT_EQ(out.problems.size(), 2u);
  EXPECT_EQ(out.problems[0], "创建错误日志目录失败: Not a directory");
  EXPECT_EQ(out.problems[1], "无法打开错误日志文件 " + (dir() / "blocker/errors/r.error.log").string() +
                                 ": Not a directory");
  // These values are only printed into the record, so the error path does not have to match the
  // one that failed.
  logging::emit_startup_records(*out.sink, {"20250601-083000.125-ab12", logs / "r.log", dir() / "e.log", false},
                                out.problems);
  emit(*out.sink, Level::Error, "zelvik_work_lib::test", "错误");
  flush(out);
  ::close(quiet);

  const auto lines = read_lines(logs / "r.log");
  ASSERT_EQ(lines.size(), 4u);
  const core::Json first = parse_line(lines[0]);
  EXPECT_EQ(first.find("level")->as_string(), "INFO");
  EXPECT_EQ(first.find("target")->as_string(), "zelvik_work_lib::logging");
  std::vector<std::string> names;
  for (const auto& [k, v] : first.find("fields")->members()) names.push_back(k);
  // The order is part of the check, with message first.
  EXPECT_EQ(names, (std::vector<std::string>{"message", "instance_id", "log_file", "error_log_file", "verbose"}));
  EXPECT_EQ(field_text(first, "instance_id"), "20250601-083000.125-ab12");
  for (int i = 1; i <= 2; ++i) {
    const core::Json warn = parse_line(lines[static_cast<std::size_t>(i)]);
    EXPECT_EQ(warn.find("level")->as_string(), "WARN");
    EXPECT_EQ(field_text(warn, "message"), "日志系统已降级运行");
    EXPECT_EQ(field_text(warn, "detail"), out.problems[static_cast<std::size_t>(i - 1)]);
  }
  EXPECT_EQ(field_text(parse_line(lines[3]), "message"), "错误");
  // The error had no error file to go to, yet stderr must stay empty: that output replaces the
  // main file, not the error file.
  EXPECT_EQ(read_file(dir() / "stderr.txt"), "");
}

TEST_F(LoggingOutputs, WarnFilterHidesStartupRecordButNotProblems) {
  write_file(dir() / "blocker", "");
  const fs::path captured = dir() / "stderr.txt";
  const int fd = ::open(captured.c_str(), O_WRONLY | O_CREAT, 0600);
  const logging::Outputs out = logging::open_outputs(Filter::from_env_value("warn"), dir() / "blocker/logs",
                                                     dir() / "blocker/logs/errors", dir() / "blocker/logs/r.log",
                                                     dir() / "blocker/logs/errors/r.error.log", fd);
  // The blocker is above both folders, so all four steps fail and no writer exists.
  ASSERT_EQ(out.problems.size(), 4u);
  EXPECT_EQ(out.sink->main_file(), nullptr);
  // The start-up record is INFO and is stopped by the warn filter, so four lines are left. No
  // flush is needed because stderr has no queue.
  logging::emit_startup_records(*out.sink, {"s", "a", "b", true}, out.problems);
  ::close(fd);
  const auto lines = read_lines(captured);
  ASSERT_EQ(lines.size(), 4u);
  for (std::size_t i = 0; i < 4; ++i)
    EXPECT_NE(lines[i].find(" WARN zelvik_work_lib::logging: 日志系统已降级运行 detail="), std::string::npos)
        << lines[i];
}

TEST_F(LoggingOutputs, RunStampFormAndFilePaths) {
  const std::string& stamp = logging::run_stamp();
  ASSERT_EQ(stamp.size(), 24u);
  // For "20250601-083000.125-ab12" the dashes are at 8 and 19 and the dot is at 15. Other
  // positions below 19 are decimal digits, and 20 to 23 are lower-case hex digits.
  for (std::size_t i = 0; i < stamp.size(); ++i) {
    const char c = stamp[i];
    if (i == 8 || i == 19) EXPECT_EQ(c, '-') << stamp;
    else if (i == 15) EXPECT_EQ(c, '.') << stamp;
    else if (i < 19) EXPECT_TRUE(c >= '0' && c <= '9') << stamp;
    else EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << stamp;
  }
  // The same address shows that one string is shared, so file names and instance_id cannot drift
  // apart during a run.
  EXPECT_EQ(&logging::run_stamp(), &stamp);
  EXPECT_EQ(logging::run_stamp(), stamp);

  const fs::path root = dir() / ".zelvik/work";
  EXPECT_EQ(logging::logs_dir(), root / "logs");
  EXPECT_EQ(logging::error_logs_dir(), root / "logs/errors");
  EXPECT_EQ(logging::current_log_file_path(), root / "logs" / (stamp + ".log"));
  EXPECT_EQ(logging::current_error_log_file_path(), root / "logs/errors" / (stamp + ".error.log"));
  EXPECT_FALSE(fs::exists(root));  // the path helpers create nothing
}

}  // namespace
