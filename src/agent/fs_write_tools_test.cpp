/*
 * Checks the file-changing tools on a real folder tree, comparing the exact result text or its
 * prefix and then what is left on disk. The TextEdits cases call apply_text_edits directly, since
 * matching needs no file, while the WriteTools cases go by tool name and JSON text through
 * execute_tool. The fixture inherits the folders that stand for permitted, protected and outside
 * places, and its ctx carries the working folder and cancel flag a test sets before calling.
 * Several tests rewrite the roots or change process-wide state such as the umask and the file-size
 * limit, so the order of steps within a test matters.
 */
#include "agent/fs_write_tools.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cstdio>
#include <set>

#include "agent/home_test_support.hpp"
#include "core/paths.hpp"

namespace {

namespace fs = std::filesystem;
using agent::tool_result_failure;
using agent::tool_text_result;
using agent::UpdateFileEditInput;

// gtest builds a new fixture object for each test, so a working_dir or cancel_flag set on ctx in
// one test does not reach the next. The folders, read and write_roots come from the base class.
class WriteTools : public agent::testing::AgentHome {
 protected:
  // Arguments are dumped to text on purpose: the call then passes through lookup by name and JSON
  // parsing, so missing fields and wrong types can be tested as well as the file work.
  agent::ToolResult call(std::string_view name, const core::Json& args) { return agent::execute_tool(name, args.dump(), ctx); }
  static void put(const fs::path& p, std::string_view text) { zv_testing::write_file(p, text); }
  static unsigned mode_of(const fs::path& p) {
    struct stat st{};
    ::stat(p.c_str(), &st);
    // The mask drops the file-type bits and keeps the permissions plus setuid, setgid and sticky.
    // stat follows links, so for a link this is the mode of its target.
    return st.st_mode & 07777;
  }
  // Counts direct children, hidden ones included, which is how a forgotten temporary file beside a
  // target shows up. The iterator throws if dir does not exist.
  static std::size_t entries_in(const fs::path& dir) {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
  }
  agent::ToolExecutionContext ctx;
};

// Folds both outcomes into one string so that a table can hold either. The "ok: " prefix keeps
// edited text from being mistaken for an error message.
std::string edit_error(std::string_view text, std::vector<UpdateFileEditInput> edits) {
  auto r = agent::apply_text_edits(text, edits);
  return r ? "ok: " + r->text : r.error().message;
}

// Hits are counted without overlap, from the left: "aaa" holds "aa" once, at offset 0, and becomes
// "ba", while "aaaa" holds it twice and is refused unless replace_all is set. Edit numbers in
// messages start at 1, so an empty old_text in the second edit is reported as edits[2]. Line
// endings and a byte order mark outside the hit pass through unchanged.
TEST(TextEdits, ExactHitsCountsAndFailures) {
  struct Case {
    std::string text;
    std::vector<UpdateFileEditInput> edits;
    std::string result;  // "ok: <text>" or the error
  } cases[] = {
      {"aaa", {{"aa", "b"}}, "ok: ba"},
      {"aaaa", {{"aa", "b"}}, "edits[1] 命中 2 处。默认只允许替换 1 处，请提供更多上下文使 old_text 唯一，或设置 replace_all=true"},
      {"aaaa", {{"aa", "b", true}}, "ok: bb"},
      // The second edit sees the first one's result; a failing edit discards every earlier one.
      {"one two", {{"one", "three"}, {"three two", "done"}}, "ok: done"},
      {"x", {{"x", "y"}, {"", "z"}}, "edits[2].old_text 不能为空"},
      {"x", {}, "参数 edits 不能为空"},
      {"keep \r\n\xEF\xBB\xBF", {{"keep", "kept"}}, "ok: kept \r\n\xEF\xBB\xBF"},
  };
  for (const auto& c : cases) EXPECT_EQ(edit_error(c.text, c.edits), c.result) << c.text;
  // The list sits exactly at kMaxEdits. Replacing "a" with "a" leaves one hit for the next edit,
  // so nothing but the length of the list can make it fail; the 65th edit added below does.
  std::vector<UpdateFileEditInput> many(64, {"a", "a"});
  EXPECT_TRUE(agent::apply_text_edits("a", many));
  many.push_back({"a", "a"});
  EXPECT_EQ(edit_error("a", many), "单次 update_file 最多支持 64 条 edits");
  // The first edit replaces two hits and gives "c-c-b", then the second finds its one "b", so the
  // counts come back as 2 and 1 in edit order.
  auto counts = agent::apply_text_edits("a-a-b", {{"a", "c", true}, {"b", "d"}});
  ASSERT_TRUE(counts);
  EXPECT_EQ(counts->counts, (std::vector<std::size_t>{2, 1}));
}

// A curly quote takes three UTF-8 bytes and a straight one takes one, so an offset found in the
// normalised text is not an offset in the file. In the case with Chinese text the hit starts at
// byte 6 and is 3 bytes long when normalised, but covers 7 bytes of the file. In the replace_all
// case old_text opens with U+2018 where the file has U+2019, so the exact search misses and the
// normalised one decides.
TEST(TextEdits, CurlyQuotesAreReadAsStraightOnes) {
  // The file spells the quotes curly; the model wrote them straight.
  EXPECT_EQ(edit_error("say \u2019hello\u2019 now", {{"'hello'", "\"hi\""}}), "ok: say \"hi\" now");
  EXPECT_EQ(edit_error("\u201Cquoted\u201D", {{"\"quoted\"", "q"}}), "ok: q");
  // Only the file's own spelling of the first hit is replaced; the straight 'x' stays.
  EXPECT_EQ(edit_error("\u2019x\u2019 and 'x' and \u2019x\u2019", {{"\u2018x\u2019", "y", true}}), "ok: y and 'x' and y");
  // The uniqueness rule holds for normalised hits too, with a message of its own that tells the
  // caller the match came through quote normalisation.
  EXPECT_EQ(edit_error("\u2019x\u2019 \u2019x\u2019", {{"'x'", "y"}}),
            "edits[1] 通过引号规范化后命中 2 处。默认只允许替换 1 处，请提供更精确的 old_text 或设置 replace_all=true");
  // The offsets map back through characters of other lengths before the hit.
  EXPECT_EQ(edit_error("你好\u2018a\u2019尾", {{"'a'", "b"}}), "ok: 你好b尾");
  const std::string not_found =
      "。请先 read_file 确认文件当前内容，注意:\n- old_text 不包含行号前缀，只包含实际文件内容\n- 必须保留原始缩进（空格/tab）\n- 确保 "
      "old_text 与文件中的文本完全一致";
  // The message quotes at most 60 bytes of old_text, cut between characters. Seventy three-byte
  // characters are shortened to 20, which is exactly 60 bytes.
  std::string seventy;
  for (int i = 0; i < 70; ++i) seventy += "字";
  std::string twenty;
  for (int i = 0; i < 20; ++i) twenty += "字";
  EXPECT_EQ(edit_error("abc", {{seventy, "x"}}), "edits[1] 未命中任何内容（old_text: \"" + twenty + "...\"）" + not_found);
  // With a one-byte "a" in front, 19 characters fit: 1 + 57 = 58 bytes, and a twentieth would
  // reach 61. The cut therefore falls before the limit and never splits a character.
  EXPECT_EQ(edit_error("abc", {{"a" + seventy, "x"}}),
            "edits[1] 未命中任何内容（old_text: \"a" + twenty.substr(0, 57) + "...\"）" + not_found);
  EXPECT_EQ(edit_error("abc", {{"zz", "x"}}), "edits[1] 未命中任何内容（old_text: \"zz\"）" + not_found);
}

// The first write has to make two missing folders. The second replaces an existing file, and since
// replacement goes through a new file, its 0640 mode survives only if it is carried over.
TEST_F(WriteTools, WriteFileCreatesFoldersAndKeepsTheMode) {
  const fs::path f = allowed / "new" / "deep" / "f.txt";
  // The size is counted in bytes, not characters: two Chinese characters make 6.
  EXPECT_EQ(call("write_file", core::Json::object({{"path", f.string()}, {"content", "你好"}})),
            tool_text_result("已写入文件: " + f.string() + "\n大小: 6 字节"));
  EXPECT_EQ(read(f), "你好");
  ::chmod(f.c_str(), 0640);
  // From here a relative path resolves against the working folder, yet the result still names the
  // absolute path.
  ctx.working_dir = allowed;
  EXPECT_EQ(call("write_file", core::Json::object({{"path", "new/deep/f.txt"}, {"content", ""}})),
            tool_text_result("已写入文件: " + f.string() + "\n大小: 0 字节"));
  EXPECT_EQ(read(f), "");
  EXPECT_EQ(mode_of(f), 0640u);
  if (::geteuid() == 0) {
    // The owner stays too where we may keep it (root writing a user's file).
    ASSERT_EQ(::chown(f.c_str(), 12345, 12345), 0);
    // The renamed temporary file is created by root, so the old owner and group remain only
    // because the write sets them again.
    ASSERT_TRUE(call("write_file", core::Json::object({{"path", f.string()}, {"content", "x"}})).success);
    struct stat st{};
    ::stat(f.c_str(), &st);
    EXPECT_EQ(st.st_uid, 12345u);
    EXPECT_EQ(st.st_gid, 12345u);
  }
  EXPECT_EQ(entries_in(f.parent_path()), 1u) << "no temporary file is left behind";
  EXPECT_EQ(call("write_file", core::Json::object({{"path", "x"}})), tool_result_failure("缺少参数: content"));
  // The root path has no file name to write and no parent folder to put a temporary file in, so it
  // gets its own error.
  EXPECT_EQ(call("write_file", core::Json::object({{"path", "/"}, {"content", "x"}})), tool_result_failure("无法获取父目录"));
  EXPECT_TRUE(call("write_file", core::Json::object({{"path", (outside / "o.txt").string()}, {"content", "x"}})).error->starts_with("未授权："));
  EXPECT_FALSE(fs::exists(outside / "o.txt"));
  // A link in the allowed folder is written where it leads only when that place is allowed too.
  put(outside / "target.txt", "old");
  fs::create_symlink(outside / "target.txt", allowed / "link.txt");
  // The path is judged by where the link leads, not by where it stands, so a link inside the
  // allowed folder opens no way out.
  EXPECT_TRUE(call("write_file", core::Json::object({{"path", "link.txt"}, {"content", "new"}})).error->starts_with("未授权："));
  EXPECT_EQ(read(outside / "target.txt"), "old");
  put(allowed / "real.txt", "r");
  fs::create_symlink(allowed / "real.txt", allowed / "inner-link.txt");
  EXPECT_TRUE(call("write_file", core::Json::object({{"path", "inner-link.txt"}, {"content", "via link"}})).success);
  EXPECT_EQ(read(allowed / "real.txt"), "via link");
  EXPECT_TRUE(fs::is_symlink(allowed / "inner-link.txt")) << "the link stays a link";
}

// A new file is 0600 inside the data folder (the workspace is there), as every file of the
// program's own; in the user's own folders the umask decides.
TEST_F(WriteTools, ANewFileIsPrivateOnlyInsideTheDataFolder) {
  // The umask belongs to the whole process, so it is put back before the modes are checked. With
  // 022 an ordinary new file comes out as 0666 less 022, which is 0644; a result of 0600 must
  // therefore come from the tool itself.
  const mode_t was = ::umask(022);
  const fs::path inside = core::work_root_dir() / "workspace" / "s1" / "notes.md";
  const fs::path mine = allowed / "notes.md";
  for (const auto& f : {inside, mine})
    EXPECT_TRUE(call("write_file", core::Json::object({{"path", f.string()}, {"content", "x"}})).success) << f;
  ::umask(was);
  EXPECT_EQ(mode_of(inside), 0600u);
  EXPECT_EQ(mode_of(mine), 0644u);
}

// A folder swapped for a link to the outside while a turn writes: the check and the write see
// the same folder, so nothing lands outside whatever the timing.
TEST_F(WriteTools, AFolderSwappedForALinkMidWriteKeepsEveryFileInside) {
  fs::create_directories(allowed / "sub");
  // This is the one entry that belongs outside. A count other than 1 at the end means a call went
  // through the link.
  put(outside / "keep.txt", "k");
  fs::create_symlink(outside, allowed / "swap");
  ctx.working_dir = allowed;
  agent::testing::EntrySwapper swapper(allowed / "sub", allowed / "swap");
  // What each call that succeeded must have left in the real folder. Most calls meet a swap
  // between their look-ups and fail; the loop goes on until a few writes and folders went through
  // (a move needs more look-ups still and is rarer).
  std::set<std::string> expected;
  std::size_t written = 0, moved = 0, removed = 0, made = 0;
  // Runs at least 200 rounds, then goes on until 5 writes and 5 folders have succeeded, giving up
  // at 20000 rounds so that a tool that always fails ends in a failed check instead of an endless
  // loop.
  for (int i = 0; i < 200 || ((written < 5 || made < 5) && i < 20000); ++i) {
    // The round number keeps names unique, so what one round leaves behind cannot make a later one
    // fail as already existing.
    const std::string f = fmt::format("f{}.txt", i), g = fmt::format("g{}.txt", i), d = fmt::format("d{}", i);
    const bool w = call("write_file", core::Json::object({{"path", "sub/" + f}, {"content", "x"}})).success;
    // The && chain skips a move when there was no write, and a delete when there was no move.
    // Exactly one stage is thus the last to succeed, and it decides which name should remain.
    const bool m = w && call("move_entry", core::Json::object({{"source", "sub/" + f}, {"destination", "sub/" + g}})).success;
    const bool r = m && call("delete_entry", core::Json::object({{"path", "sub/" + g}})).success;
    const bool c = call("create_directory", core::Json::object({{"path", "sub"}, {"name", d}})).success;
    // A call that reports failure must have changed nothing. If the write succeeds and the move
    // fails, f stays; if the move succeeds and the delete fails, g stays; if all three succeed,
    // the round leaves no file.
    if (w && !m) expected.insert(f);
    if (m && !r) expected.insert(g);
    if (c) expected.insert(d);
    written += w;
    moved += m;
    removed += r;
    made += c;
  }
  // The swapping has to end before the folders are inspected, or they would change under the
  // iterator. A count of zero would mean that no call was ever put to the test.
  EXPECT_GT(swapper.stop(), 0u);
  std::string landed;
  for (const auto& e : fs::directory_iterator(outside)) landed += e.path().filename().string() + " ";
  EXPECT_EQ(entries_in(outside), 1u) << "written inside: " << written << "; outside: " << landed;
  EXPECT_EQ(read(outside / "keep.txt"), "k");
  // The calls that met the real folder went through, and what they did is there.
  EXPECT_GE(written, 5u);
  EXPECT_GE(made, 5u);
  // The swapping may stop with the names either way round, so the real folder is whichever of the
  // two is not a link.
  const fs::path real = fs::is_symlink(allowed / "sub") ? allowed / "swap" : allowed / "sub";
  ASSERT_FALSE(fs::is_symlink(real));
  std::set<std::string> found;
  for (const auto& e : fs::directory_iterator(real)) found.insert(e.path().filename().string());
  // Comparing whole sets catches both directions: a reported success whose entry is missing, and a
  // stray entry such as a leftover temporary file or the trace of a call that reported failure.
  EXPECT_EQ(found, expected) << "written " << written << ", moved " << moved << ", removed " << removed << ", made "
                             << made;
  for (const auto& name : expected) {
    // Names starting with d are folders and have no content to read.
    if (name.starts_with('f') || name.starts_with('g')) {
      EXPECT_EQ(read(real / name), "x") << name;
    }
  }
}

// A call the turn gave up on (the abort flag is set) changes nothing, whichever tool it is.
TEST_F(WriteTools, AnAbortedCallWritesNothing) {
  put(allowed / "f.txt", "line one\nline two\n");
  fs::create_directory(allowed / "d");
  ctx.working_dir = allowed;
  ctx.cancel_flag = agent::new_cancel_flag();
  ctx.cancel_flag->store(true);
  const std::size_t before = entries_in(allowed);
  // Covers making a new file and overwriting an old one, and copying a file as well as a folder,
  // since these can take different paths to their first change on disk.
  const std::vector<std::pair<std::string, core::Json>> calls = {
      {"write_file", core::Json::object({{"path", "new.txt"}, {"content", "x"}})},
      {"write_file", core::Json::object({{"path", "f.txt"}, {"content", "x"}})},
      {"update_file", *core::parse_json(R"({"path":"f.txt","edits":[{"old_text":"one","new_text":"1"}]})")},
      {"update_file_by_range", *core::parse_json(R"({"path":"f.txt","start_line":1,"end_line":1,"new_text":"x\n"})")},
      {"create_directory", core::Json::object({{"path", allowed.string()}, {"name", "made"}})},
      {"delete_entry", core::Json::object({{"path", "f.txt"}})},
      {"move_entry", core::Json::object({{"source", "f.txt"}, {"destination", "moved.txt"}})},
      {"copy_entry", core::Json::object({{"source", "f.txt"}, {"destination", "copy.txt"}})},
      {"copy_entry", core::Json::object({{"source", "d"}, {"destination", "d2"}})},
  };
  for (const auto& [name, args] : calls)
    EXPECT_EQ(call(name, args), tool_result_failure("工具已取消，未做任何修改")) << name << " " << args.dump();
  // The entry count alone would miss an overwrite or an edit in place, so the content is compared
  // too.
  EXPECT_EQ(read(allowed / "f.txt"), "line one\nline two\n");
  EXPECT_EQ(entries_in(allowed), before) << "nothing was made, moved or copied";
  // With the flag cleared, the same context works again, which ties the refusals above to the flag
  // and not to the paths or arguments.
  ctx.cancel_flag->store(false);
  EXPECT_TRUE(call("write_file", core::Json::object({{"path", "new.txt"}, {"content", "x"}})).success);
}

TEST_F(WriteTools, AFailedWriteLeavesTheOldContent) {
  const fs::path f = allowed / "keep.txt";
  put(f, "old content");
  // The file-size limit makes the write of the temporary file fail part way, even for root.
  ::signal(SIGXFSZ, SIG_IGN);
  // SIGXFSZ is ignored first because its default action ends the process; once ignored, the
  // oversized write returns an error instead.
  rlimit saved{};
  ::getrlimit(RLIMIT_FSIZE, &saved);
  rlimit small = saved;
  // Lowers just the soft limit, which may be raised again up to the unchanged hard limit without
  // privileges. The 100000 bytes written below pass 4096, so the temporary file fails after it has
  // been created.
  small.rlim_cur = 4096;
  ::setrlimit(RLIMIT_FSIZE, &small);
  // Both results are kept and checked only after the limit is restored, since test output sent to
  // a file would be subject to it as well.
  const auto w = call("write_file", core::Json::object({{"path", f.string()}, {"content", std::string(100000, 'n')}}));
  const auto u = call("update_file", core::Json::object({{"path", f.string()}, {"edits", core::Json(core::JsonArray{core::Json::object(
                                                                                  {{"old_text", "old"}, {"new_text", std::string(100000, 'u')}})})}}));
  ::setrlimit(RLIMIT_FSIZE, &saved);
  EXPECT_EQ(w, tool_result_failure("写入文件失败: File too large"));
  EXPECT_EQ(u, tool_result_failure("写入文件失败: File too large"));
  EXPECT_EQ(read(f), "old content");
  EXPECT_EQ(entries_in(allowed), 2u) << "only keep.txt and the protected folder";
}

TEST_F(WriteTools, UpdateFile) {
  const fs::path f = allowed / "u.txt";
  put(f, "alpha beta\nbeta\n");
  ::chmod(f.c_str(), 0604);
  // The one flag applies to every edit in the list, so a test cannot mix single and repeated
  // replacement through this helper.
  auto edits = [](std::initializer_list<std::pair<const char*, const char*>> list, bool all = false) {
    core::JsonArray a;
    for (auto [o, n] : list) a.push_back(core::Json::object({{"old_text", o}, {"new_text", n}, {"replace_all", all}}));
    return core::Json(std::move(a));
  };
  // "alpha beta\nbeta\n" is 16 bytes and "A B\nB\n" is 6. The first edit replaces one hit and the
  // second two, which gives the total of 3.
  EXPECT_EQ(call("update_file", core::Json::object({{"path", f.string()}, {"edits", edits({{"alpha", "A"}, {"beta", "B"}}, true)}})),
            tool_text_result("已增量更新文件: " + f.string() + "\n执行 edits: 2\n替换总次数: 3\n文件大小: 16 -> 6 字节\nedits[1]: 替换 1 处\nedits[2]: 替换 2 处"));
  EXPECT_EQ(read(f), "A B\nB\n");
  EXPECT_EQ(mode_of(f), 0604u);
  // The edit does find its "A", but the result equals the old text, so the tool reports success
  // without writing.
  EXPECT_EQ(call("update_file", core::Json::object({{"path", f.string()}, {"edits", edits({{"A", "A"}})}})),
            tool_text_result("未写入文件（内容无变化）: " + f.string() + "\n执行 edits: 1"));
  EXPECT_EQ(call("update_file", core::Json::object({{"path", f.string()}})), tool_result_failure("缺少参数: edits"));
  EXPECT_EQ(call("update_file", core::Json::object({{"path", f.string()}, {"edits", "x"}})),
            tool_result_failure("参数 edits 格式错误: invalid type: string \"x\", expected a sequence"));
  EXPECT_EQ(call("update_file", core::Json::object({{"path", f.string()}, {"edits", core::Json(core::JsonArray{core::Json::object({{"old_text", "A"}})})}})),
            tool_result_failure("参数 edits 格式错误: missing field `new_text`"));
  EXPECT_TRUE(call("update_file", core::Json::object({{"path", f.string()}, {"edits", edits({{"Z", "z"}})}})).error->starts_with(
      "edits[1] 未命中任何内容（old_text: \"Z\"）"));
  EXPECT_EQ(call("update_file", core::Json::object({{"path", (allowed / "none").string()}, {"edits", edits({{"a", "b"}})}})),
            tool_result_failure("文件不存在: " + (allowed / "none").string()));
  EXPECT_EQ(call("update_file", core::Json::object({{"path", allowed.string()}, {"edits", edits({{"a", "b"}})}})),
            tool_result_failure("目标不是文件: " + allowed.string()));
  // The byte E9 opens a three-byte UTF-8 sequence and nothing follows it, so the file is not valid
  // UTF-8. The edit is refused even though "caf" would match, and the bytes stay as they were.
  put(allowed / "latin1.txt", "caf\xe9");
  EXPECT_TRUE(call("update_file", core::Json::object({{"path", (allowed / "latin1.txt").string()}, {"edits", edits({{"caf", "x"}})}}))
                  .error->starts_with("读取文件失败（仅支持 UTF-8 文本）: "));
  EXPECT_EQ(read(allowed / "latin1.txt"), "caf\xe9");
  put(outside / "o.txt", "a");
  EXPECT_TRUE(call("update_file", core::Json::object({{"path", (outside / "o.txt").string()}, {"edits", edits({{"a", "b"}})}}))
                  .error->starts_with("未授权："));
  EXPECT_EQ(read(outside / "o.txt"), "a");
}

TEST_F(WriteTools, UpdateByRange) {
  const fs::path f = allowed / "r.txt";
  // The line numbers are passed as Json instead of int so that the same helper can send 2.0 and
  // -1.
  auto range = [&](core::Json start, core::Json end, const char* text) {
    return call("update_file_by_range",
                core::Json::object({{"path", f.string()}, {"start_line", start}, {"end_line", end}, {"new_text", text}}));
  };
  struct Case {
    std::string before;
    int start, end;
    const char* text;
    std::string after;
  } cases[] = {
      {"a\nb\nc\n", 2, 2, "X\n", "a\nX\nc\n"},
      {"a\nb\nc\n", 2, 2, "X", "a\nXc\n"},
      {"a\r\nb\r\nc", 3, 3, "Z", "a\r\nb\r\nZ"},
      {"a\nb", 1, 2, "", ""},
  };
  for (const auto& c : cases) {
    put(f, c.before);
    EXPECT_TRUE(range(c.start, c.end, c.text).success) << c.before;
    EXPECT_EQ(read(f), c.after) << c.before;
  }
  put(f, "a\nb\nc\n");
  EXPECT_EQ(range(1, 2, "1\n2\n"),
            tool_text_result("已按行号范围更新文件: " + f.string() + "\n替换范围: L1-L2\n替换行数: 2\n文件总行数: 3\n文件大小: 6 -> 6 字节"));
  EXPECT_EQ(range(1, 1, "1\n"), tool_text_result("未写入文件（内容无变化）: " + f.string() + "\n替换范围: L1-L1"));
  EXPECT_EQ(range(0, 1, ""), tool_result_failure("start_line 和 end_line 必须从 1 开始"));
  EXPECT_EQ(range(3, 2, ""), tool_result_failure("start_line 不能大于 end_line"));
  EXPECT_EQ(range(2, 5, ""), tool_result_failure("行号范围超出文件总行数 3: L2-L5"));
  // A whole number in floating-point form is refused, not rounded, and the negative one below
  // cannot fit the unsigned field.
  EXPECT_TRUE(range(2.0, 2, "").error->starts_with("参数格式错误: invalid type: floating point"));
  EXPECT_TRUE(range(-1, 2, "").error->starts_with("参数格式错误: invalid "));
  EXPECT_EQ(call("update_file_by_range", core::Json::object({{"path", f.string()}, {"start_line", 1}, {"end_line", 1}})),
            tool_result_failure("参数格式错误: missing field `new_text`"));
  put(f, "");
  EXPECT_EQ(range(1, 1, "x"), tool_result_failure("目标文件为空，无法按行号范围编辑"));
}

TEST_F(WriteTools, CreateAndDelete) {
  ctx.working_dir = allowed;
  EXPECT_EQ(call("create_directory", core::Json::object({{"path", "."}, {"name", "d"}})), tool_text_result("已创建目录: ./d"));
  EXPECT_TRUE(fs::is_directory(allowed / "d"));
  // The name must be a single component. ".." holds no separator but would lead out of the parent,
  // and it is refused with the same message.
  for (const char* bad : {"..", "a/b"})
    EXPECT_EQ(call("create_directory", core::Json::object({{"path", "."}, {"name", bad}})), tool_result_failure("名称不能包含路径分隔符"));
  EXPECT_EQ(call("create_directory", core::Json::object({{"path", "."}, {"name", "d"}})),
            tool_result_failure("目录已存在: " + (allowed / "d").string()));
  put(allowed / "d" / "in" / "f.txt", "f");
  EXPECT_EQ(call("delete_entry", core::Json::object({{"path", "d"}})), tool_text_result("已删除: d"));
  EXPECT_FALSE(fs::exists(allowed / "d"));
  // A link is removed as a link; what it points to stays.
  put(outside / "keep" / "k.txt", "k");
  fs::create_directory_symlink(outside / "keep", allowed / "to-outside");
  const auto link = call("delete_entry", core::Json::object({{"path", "to-outside"}}));
  EXPECT_TRUE(link.error && link.error->starts_with("未授权：")) << "a link out of the roots is not touched";
  // With the link's target now under an allowed root, the same delete goes through. The new roots
  // take effect on the next call.
  write_roots("default_allowed_roots = [" + core::json_quote(allowed.string()) + ", " + core::json_quote((outside / "keep").string()) +
              "]\nprotected_roots = [" + core::json_quote(guarded.string()) + "]\n");
  EXPECT_EQ(call("delete_entry", core::Json::object({{"path", "to-outside"}})), tool_text_result("已删除: to-outside"));
  // symlink_status looks at the link itself. A plain exists would follow it and could not tell a
  // missing link from one whose target is gone.
  EXPECT_FALSE(fs::exists(fs::symlink_status(allowed / "to-outside")));
  EXPECT_EQ(read(outside / "keep" / "k.txt"), "k");
  // Roots themselves, and folders that hold a protected root, the data folder or the home, stay.
  write_roots("allow_all_directories = true\nprotected_roots = [" + core::json_quote(guarded.string()) + "]\ndefault_allowed_roots = [" +
              core::json_quote((outside / "keep").string()) + "]\n");
  fs::create_directories(core::data_dir());
  // All directories are allowed at this point, so these refusals cannot come from missing
  // permission. The folders are created first so that they cannot come from a missing path either.
  for (const fs::path& p : {outside / "keep", allowed, home, core::data_dir(), core::work_root_dir() / "workspace"}) {
    fs::create_directories(p);
    const auto r = call("delete_entry", core::Json::object({{"path", p.string()}}));
    EXPECT_FALSE(r.success) << p;
    EXPECT_TRUE(fs::exists(p)) << p;
  }
  EXPECT_TRUE(call("delete_entry", core::Json::object({{"path", guarded.string()}})).error->starts_with("已拒绝："));
  EXPECT_EQ(call("delete_entry", core::Json::object({{"path", "gone"}})), tool_result_failure("路径不存在: " + (allowed / "gone").string()));
}

TEST_F(WriteTools, MoveAndCopy) {
  ctx.working_dir = allowed;
  put(allowed / "a.txt", "A");
  put(allowed / "b.txt", "B");
  // A move never replaces an existing destination, whereas copying onto an existing file, further
  // down, overwrites it.
  EXPECT_EQ(call("move_entry", core::Json::object({{"source", "a.txt"}, {"destination", "b.txt"}})),
            tool_result_failure("目标路径已存在: b.txt"));
  EXPECT_EQ(call("move_entry", core::Json::object({{"source", "a.txt"}, {"destination", "x/y/a.txt"}})),
            tool_text_result("已移动: a.txt -> x/y/a.txt"));
  EXPECT_EQ(read(allowed / "x/y/a.txt"), "A");
  EXPECT_EQ(call("move_entry", core::Json::object({{"source", "none"}, {"destination", "z"}})), tool_result_failure("源路径不存在: none"));
  EXPECT_TRUE(call("move_entry", core::Json::object({{"source", "b.txt"}, {"destination", (outside / "b.txt").string()}}))
                  .error->starts_with("目标路径未授权："));
  // The protected folder lies inside the allowed one, and protection wins. The wording also
  // differs: a refusal for protection is not the one for a path outside the roots.
  EXPECT_TRUE(call("move_entry", core::Json::object({{"source", "b.txt"}, {"destination", "protected/b.txt"}}))
                  .error->starts_with("目标路径已拒绝："));
  put(outside / "o.txt", "o");
  EXPECT_TRUE(call("move_entry", core::Json::object({{"source", (outside / "o.txt").string()}, {"destination", "o.txt"}}))
                  .error->starts_with("源路径未授权："));
  // A link standing outside the roots is not moved, wherever it points.
  fs::create_symlink(allowed / "b.txt", outside / "in-link");
  EXPECT_TRUE(call("move_entry", core::Json::object({{"source", (outside / "in-link").string()}, {"destination", "in-link"}}))
                  .error->starts_with("源路径未授权："));
  fs::create_symlink(allowed / "b.txt", allowed / "b-link");
  EXPECT_TRUE(call("move_entry", core::Json::object({{"source", "b-link"}, {"destination", "x/b-link"}})).success);
  EXPECT_TRUE(fs::is_symlink(allowed / "x/b-link")) << "the link moved, not its target";
  EXPECT_EQ(read(allowed / "b.txt"), "B");

  EXPECT_EQ(call("copy_entry", core::Json::object({{"source", "b.txt"}, {"destination", "x/y/a.txt"}})),
            tool_text_result("已复制文件: b.txt -> x/y/a.txt (1 字节)"));
  EXPECT_EQ(read(allowed / "x/y/a.txt"), "B");
  // Copying a folder into itself would keep meeting its own output, so it is refused before
  // anything is made.
  EXPECT_EQ(call("copy_entry", core::Json::object({{"source", "x"}, {"destination", "x/inner"}})),
            tool_result_failure("复制路径无效: 目标路径位于源目录内部: " + (allowed / "x/inner").string() + " 在 " + (allowed / "x").string() + " 内"));
  EXPECT_EQ(call("copy_entry", core::Json::object({{"source", "b.txt"}, {"destination", "b.txt"}})),
            tool_result_failure("复制路径无效: 源路径与目标路径相同: " + (allowed / "b.txt").string()));
  EXPECT_EQ(call("copy_entry", core::Json::object({{"source", "x/b-link"}, {"destination", "c"}})),
            tool_result_failure("不支持复制符号链接（x/b-link），请改为复制其实际文件/目录"));
  // A folder with a link inside copies what comes before it and stops there.
  fs::create_directories(allowed / "src");
  put(allowed / "src" / "a.txt", "a");
  fs::create_symlink(outside / "o.txt", allowed / "src" / "zz-link");
  const auto partial = call("copy_entry", core::Json::object({{"source", "src"}, {"destination", "dst/copy"}}));
  EXPECT_TRUE(partial.error->starts_with("复制目录失败: 检测到符号链接，出于安全考虑已拒绝复制: ")) << *partial.error;
  // Without the link, src can be copied again, so the failure that follows must come from the link
  // waiting in dst2.
  fs::remove(allowed / "src" / "zz-link");
  // A link waiting inside the destination is never written through.
  fs::create_directories(allowed / "src" / "sub");
  put(allowed / "src" / "sub" / "s.txt", "s");
  fs::create_directories(outside / "trap");
  fs::create_directories(allowed / "dst2");
  fs::create_directory_symlink(outside / "trap", allowed / "dst2" / "sub");
  EXPECT_TRUE(call("copy_entry", core::Json::object({{"source", "src"}, {"destination", "dst2"}})).error->starts_with("复制目录失败: 检测到符号链接"));
  EXPECT_FALSE(fs::exists(outside / "trap" / "s.txt"));
  // The same source succeeds with a fresh destination, which confirms that the link in dst2 was
  // what stopped the copy before.
  EXPECT_EQ(call("copy_entry", core::Json::object({{"source", "src"}, {"destination", "dst3"}})), tool_text_result("已复制目录: src -> dst3"));
  // A folder that holds a protected one is not copied: the copy would read it.
  put(allowed / "box" / "p" / "g.txt", "g");
  // This replaces the former protected root with one nested two levels below the allowed folder,
  // so box itself is permitted and only what it contains stands in the way.
  write_roots("default_allowed_roots = [" + core::json_quote(allowed.string()) + "]\nprotected_roots = [" +
              core::json_quote((allowed / "box" / "p").string()) + "]\n");
  EXPECT_EQ(call("copy_entry", core::Json::object({{"source", "box"}, {"destination", "box-copy"}})),
            tool_result_failure("源路径已拒绝：" + (allowed / "box").string() + " 内含受保护目录 " + (allowed / "box" / "p").string() +
                                "，无法复制"));
  // The refusal comes before the copy starts, so not even an empty destination folder is left.
  EXPECT_FALSE(fs::exists(allowed / "box-copy"));
  EXPECT_EQ(read(allowed / "dst3" / "sub" / "s.txt"), "s");
  // A pipe inside is refused instead of holding the copy up forever.
  fs::create_directories(allowed / "piped");
  ASSERT_EQ(::mkfifo((allowed / "piped" / "p").c_str(), 0600), 0);
  const auto piped = call("copy_entry", core::Json::object({{"source", "piped"}, {"destination", "piped-copy"}}));
  EXPECT_EQ(piped, tool_result_failure("复制目录失败: 复制文件失败 " + (allowed / "piped" / "p").string() + " -> " +
                                       (allowed / "piped-copy" / "p").string() + ": 不是普通文件"));
}

// What the tools make: private inside the data folder as the program's own files are, and the
// ordinary modes under the user's umask in the user's own folders (a copied script keeps its
// executable bit there, as a single copied file does).
TEST_F(WriteTools, FoldersAndCopiesArePrivateOnlyInsideTheDataFolder) {
  // The initialiser sets the umask and stores the old one in a single step, and the destructor
  // puts it back even when an ASSERT leaves the test early.
  struct UmaskFor {
    mode_t before = ::umask(022);
    ~UmaskFor() { ::umask(before); }
  } umask_022;
  const fs::path project = root / "project";
  put(project / "bin" / "run.sh", "#!/bin/sh\n");
  put(project / "notes.txt", "n");
  ::chmod((project / "bin" / "run.sh").c_str(), 0755);
  ::chmod((project / "notes.txt").c_str(), 0640);
  const fs::path workspace = core::work_root_dir() / "workspace";  // a built-in root in the data folder
  fs::create_directories(workspace);
  write_roots("default_allowed_roots = [" + core::json_quote(allowed.string()) + ", " + core::json_quote(project.string()) + "]\n");
  // Expected modes per base. In the user's folder, 0777 less 022 gives 0755 for folders, and the
  // copies keep 0755 and 0640, since 022 takes nothing from either. In the workspace folders are
  // 0700 and files 0600, so the script loses its executable bit there.
  struct Case {
    fs::path base;
    unsigned folder, script, notes;
  } cases[] = {{allowed, 0755, 0755, 0640}, {workspace, 0700, 0600, 0600}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base.string());
    const fs::path b = c.base;
    ASSERT_TRUE(call("write_file", core::Json::object({{"path", (b / "w" / "deep" / "f.txt").string()}, {"content", "x"}})).success);
    put(b / "m.txt", "m");
    ASSERT_TRUE(call("move_entry", core::Json::object({{"source", (b / "m.txt").string()}, {"destination", (b / "mv" / "m.txt").string()}})).success);
    ASSERT_TRUE(call("create_directory", core::Json::object({{"path", b.string()}, {"name", "made"}})).success);
    (void)call("take_screenshot", core::Json::object({{"path", (b / "shots" / "s.png").string()}}));
    ASSERT_TRUE(call("copy_entry", core::Json::object({{"source", project.string()}, {"destination", (b / "copy").string()}})).success);
    ASSERT_TRUE(call("copy_entry", core::Json::object({{"source", (project / "notes.txt").string()}, {"destination", (b / "one" / "n.txt").string()}})).success);
    // The screenshot's own result is ignored above, because it may fail where there is no screen;
    // its folder must exist with the right mode all the same.
    for (const fs::path& folder : {b / "w", b / "w" / "deep", b / "mv", b / "made", b / "shots", b / "copy", b / "copy" / "bin", b / "one"})
      EXPECT_EQ(mode_of(folder), c.folder) << folder;
    EXPECT_EQ(mode_of(b / "copy" / "bin" / "run.sh"), c.script);
    EXPECT_EQ(mode_of(b / "copy" / "notes.txt"), c.notes);
    EXPECT_EQ(mode_of(b / "one" / "n.txt"), c.notes);
  }
}

}  // namespace
