/*
 * Runs the read-only file tools through the same entry point a model call takes: arguments are
 * dumped to JSON text, handed to execute_tool by tool name, and the whole result or its exact
 * wording is compared. The fixture supplies the folders that stand for allowed, outside and
 * guarded places, and each test writes its own files there before calling. Some tests also rewrite
 * the root settings to show what stays closed when every folder is allowed. The last test calls
 * the text helpers directly, without files or a context.
 */
#include "agent/fs_read_tools.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "agent/home_test_support.hpp"
#include "core/paths.hpp"

namespace {

namespace fs = std::filesystem;
using agent::tool_result_failure;
using agent::tool_text_result;

// GoogleTest builds a new fixture object for each test, so a working_dir set on ctx in one test
// does not reach the next.
class ReadTools : public agent::testing::AgentHome {
 protected:
  agent::ToolResult call(std::string_view name, const core::Json& args) { return agent::execute_tool(name, args.dump(), ctx); }
  // `extra` is taken by value: the path is added to the copy, and a caller's case arguments still
  // print without it in failure messages.
  agent::ToolResult read(const fs::path& p, core::Json extra = core::Json::object()) {
    extra.set("path", p.string());
    return call("read_file", extra);
  }
  static void put(const fs::path& p, std::string_view text) { zv_testing::write_file(p, text); }
  agent::ToolExecutionContext ctx;
};

TEST_F(ReadTools, LineWindowsNumberingAndLineEnds) {
  std::string ten;
  for (int i = 1; i <= 10; ++i) ten += "l" + std::to_string(i) + "\n";
  put(allowed / "ten.txt", ten);
  struct Case {
    core::Json args;
    std::string out;
  } cases[] = {
      {core::Json::object({{"offset", 3}, {"limit", 4}}), "3|l3\n4|l4\n5|l5\n6|l6\n\n[显示 L3-L6，文件共 10 行]"},
      {core::Json::object({{"offset", 11}}), "[offset 11 超出文件总行数 10]"},
      {core::Json::object({{"limit", 0}}), "\n\n[显示 L1-L0，文件共 10 行]"},
      {core::Json::object({{"offset", 9}}), " 9|l9\n10|l10\n\n[显示 L9-L10，文件共 10 行]"},
      {core::Json::object({{"offset", 0}, {"limit", 100}}), " 1|l1\n 2|l2\n 3|l3\n 4|l4\n 5|l5\n 6|l6\n 7|l7\n 8|l8\n 9|l9\n10|l10"},
      // Negative numbers, fractions and texts count as absent: the whole file.
      {core::Json::object({{"offset", -2}, {"limit", 1.5}}), ""},
  };
  for (auto& c : cases) {
    const auto r = read(allowed / "ten.txt", c.args);
    ASSERT_TRUE(r.success) << c.args.dump() << ": " << r.error.value_or("");
    // An empty `out` marks the case whose text is checked only by its first line.
    if (!c.out.empty()) EXPECT_EQ(r.output, c.out) << c.args.dump();
    else EXPECT_TRUE(r.output.starts_with(" 1|l1\n")) << r.output;
  }
  put(allowed / "crlf.txt", "a\r\nb\n");
  // The "\r" goes only as part of a line end; the next case keeps one that ends the file without a
  // "\n".
  EXPECT_EQ(read(allowed / "crlf.txt"), tool_text_result("1|a\n2|b"));
  put(allowed / "cr.txt", "a\r");
  EXPECT_EQ(read(allowed / "cr.txt"), tool_text_result("1|a\r"));
  put(allowed / "empty.txt", "");
  EXPECT_EQ(read(allowed / "empty.txt"), tool_text_result("[文件为空（0 字节）]"));
  // The empty-file answer comes before the range check, so offset 2 is not reported as past the
  // end.
  EXPECT_EQ(read(allowed / "empty.txt", core::Json::object({{"offset", 2}})), tool_text_result("[文件为空（0 字节）]"));
  // Relative paths resolve against the working folder.
  ctx.working_dir = allowed;
  EXPECT_EQ(call("read_file", core::Json::object({{"path", "crlf.txt"}})), tool_text_result("1|a\n2|b"));
}

TEST_F(ReadTools, WholeFilesAreCutAtFiftyThousandBytesOnACharacterBoundary) {
  // One byte over the limit is enough to cut. The note gives the full size of the file, 50001.
  put(allowed / "big.txt", std::string(50001, 'a'));
  EXPECT_EQ(read(allowed / "big.txt").output,
            "1|" + std::string(50000, 'a') + "\n\n[内容已截断，文件共 50001 字节，仅显示前 50000 字节]");
  // Byte 50,000 falls inside the three-byte character: the cut moves before it, the note stays.
  put(allowed / "cjk.txt", std::string(49999, 'a') + "你好");
  // The file holds 49999 + 2 * 3 = 50005 bytes, and the note names the 50000 limit although 49999
  // bytes are shown.
  EXPECT_EQ(read(allowed / "cjk.txt").output,
            "1|" + std::string(49999, 'a') + "\n\n[内容已截断，文件共 50005 字节，仅显示前 50000 字节]");
  put(allowed / "exact.txt", std::string(50000, 'b'));
  EXPECT_EQ(read(allowed / "exact.txt").output, "1|" + std::string(50000, 'b'));
}

TEST_F(ReadTools, Refusals) {
  // 2097152 is 2 * 1024 * 1024, the largest size accepted. One byte more is refused, and its size
  // still prints as 2.0 MB after rounding.
  put(allowed / "limit.txt", std::string(2097152, 'x'));
  EXPECT_TRUE(read(allowed / "limit.txt", core::Json::object({{"limit", 1}})).success);
  put(allowed / "over.txt", std::string(2097153, 'x'));
  EXPECT_EQ(read(allowed / "over.txt"), tool_result_failure("文件过大 (2.0 MB)，超过 2MB 预览限制"));
  // The length 4 is passed explicitly. The two last bytes cannot occur in UTF-8, which is what
  // makes the file count as binary.
  put(allowed / "bin.dat", std::string("ok\xff\xfe", 4));
  EXPECT_EQ(read(allowed / "bin.dat"), tool_result_failure("该文件是二进制文件，无法作为文本预览"));
  EXPECT_EQ(read(allowed), tool_result_failure("不是文件"));
  EXPECT_EQ(read(allowed / "nope.txt"), tool_result_failure("文件不存在: " + (allowed / "nope.txt").string()));
  put(outside / "secret.txt", "secret");
  const std::string unauthorised = "未授权：" + (outside / "secret.txt").string() + " 不在默认授权目录内，请在执行时手动确认，或请前往 设置 > 文件权限";
  EXPECT_EQ(read(outside / "secret.txt"), tool_result_failure(unauthorised));
  // A link inside the allowed folder is judged where it leads.
  fs::create_symlink(outside / "secret.txt", allowed / "link.txt");
  // The refusal names the file the link leads to, not the link.
  EXPECT_EQ(read(allowed / "link.txt"), tool_result_failure(unauthorised));
  fs::create_directory_symlink(outside, allowed / "out");
  EXPECT_EQ(read(allowed / "out" / "secret.txt"), tool_result_failure(unauthorised));
  // ".." after a link climbs from where the link leads, as the kernel does.
  EXPECT_EQ(read(allowed / "out" / ".." / "outside" / "secret.txt"), tool_result_failure(unauthorised));
  put(guarded / "p.txt", "p");
  // A guarded folder answers with "已拒绝" where an outside one answers with "未授权", so the two kinds
  // of refusal stay distinct.
  EXPECT_TRUE(read(guarded / "p.txt").error->starts_with("已拒绝："));
  // The data folder's settings stay closed even when every folder is allowed.
  write_roots("allow_all_directories = true\n");
  EXPECT_TRUE(read(file_manager::file_roots_path()).error->starts_with("已拒绝："));
  EXPECT_TRUE(call("get_file_info", core::Json::object({{"path", file_manager::file_roots_path().string()}})).error->starts_with("已拒绝："));
  // Arguments that are no object, and a path that is no string, both read as a missing path.
  EXPECT_EQ(call("read_file", core::Json::array()), tool_result_failure("缺少参数: path"));
  EXPECT_EQ(call("read_file", core::Json::object({{"path", 5}})), tool_result_failure("缺少参数: path"));
}

TEST_F(ReadTools, MemoryFilesThePromptCarriesAreRefused) {
  const fs::path work = core::work_root_dir();
  const fs::path roles = core::characters_dir();
  // With every folder allowed, a refusal below can come only from the memory rule and not from the
  // root policy.
  write_roots("allow_all_directories = true\n");
  const std::string refusal =
      "禁止通过 read_file 读取记忆文件或 soul.md：这些内容会自动注入系统提示词。如需子记忆详情请使用 read_character_memory_detail 工具";
  for (const fs::path& p : {work / "soul.md", work / "memory" / "memory.md", work / "memory" / "entries.json",
                            roles / "r1" / "soul.md", roles / "r1" / "memory" / "index.md", roles / "r1" / "memory" / "a" / "b.md"}) {
    put(p, "x");
    EXPECT_TRUE(agent::is_protected_memory_path(p)) << p;
    EXPECT_EQ(read(p), tool_result_failure(refusal)) << p;
    EXPECT_EQ(call("get_file_info", core::Json::object({{"path", p.string()}})),
              tool_result_failure("禁止通过 get_file_info 读取记忆文件或 soul.md：这些内容会自动注入系统提示词"));
  }
  // Near misses that must stay readable: another file in the work root's memory folder, a role
  // file that is neither soul.md nor in its memory folder, and a characters folder under the work
  // root instead of the data folder.
  for (const fs::path& p : {work / "memory" / "other.md", roles / "r1" / "notes.md", work / "characters" / "r1" / "soul.md"}) {
    put(p, "x");
    EXPECT_FALSE(agent::is_protected_memory_path(p)) << p;
    EXPECT_TRUE(read(p).success) << p;
  }
  // Through a link the canonical path decides.
  fs::create_symlink(roles / "r1" / "soul.md", allowed / "soul-link.md");
  EXPECT_EQ(read(allowed / "soul-link.md"), tool_result_failure(refusal));
}

TEST_F(ReadTools, ListDirectory) {
  for (const char* d : {"B", "a"}) fs::create_directories(allowed / "list" / d);
  put(allowed / "list" / "Z.txt", std::string(1536, 'z'));
  put(allowed / "list" / "b.txt", "bb");
  // Folders come before files, and each group is ordered without regard to case; plain byte order
  // would put B before a and Z.txt before b.txt. 1536 bytes print as 1.5 KB.
  EXPECT_EQ(call("list_directory", core::Json::object({{"path", (allowed / "list").string()}})),
            tool_text_result("目录: " + (allowed / "list").string() + " (4 个条目)\n  a/\n  B/\n  b.txt  2 B\n  Z.txt  1.5 KB"));
  ctx.working_dir = allowed;
  EXPECT_EQ(call("list_directory", core::Json::object({{"path", "list/a"}})),
            tool_text_result("目录: " + (allowed / "list/a").string() + " (0 个条目)"));
  EXPECT_EQ(call("list_directory", core::Json::object({{"path", "list/b.txt"}})),
            tool_result_failure("不是目录: " + (allowed / "list/b.txt").string()));
  EXPECT_TRUE(call("list_directory", core::Json::object({{"path", outside.string()}})).error->starts_with("未授权："));
}

TEST_F(ReadTools, FileInfo) {
  put(allowed / "f.txt", std::string(2048, 'f'));
  auto r = call("get_file_info", core::Json::object({{"path", (allowed / "f.txt").string()}}));
  ASSERT_TRUE(r.success) << *r.error;
  // Only the century of the modification time is compared, since the rest depends on when the test
  // runs.
  EXPECT_TRUE(r.output.starts_with("路径: " + (allowed / "f.txt").string() + "\n类型: 文件\n大小: 2.0 KB\n修改时间: 20")) << r.output;
  EXPECT_TRUE(r.output.ends_with("\n只读: false")) << r.output;
  ::chmod((allowed / "f.txt").c_str(), 0444);
  EXPECT_TRUE(call("get_file_info", core::Json::object({{"path", (allowed / "f.txt").string()}})).output.ends_with("只读: true"));
  EXPECT_NE(call("get_file_info", core::Json::object({{"path", allowed.string()}})).output.find("\n类型: 目录\n"), std::string::npos);
  // A missing path is reported with the text the model sent, before any access check.
  EXPECT_EQ(call("get_file_info", core::Json::object({{"path", (outside / "none").string() + "  "}})),
            tool_result_failure("路径不存在: " + (outside / "none").string() + "  "));
  put(outside / "o.txt", "o");
  EXPECT_TRUE(call("get_file_info", core::Json::object({{"path", (outside / "o.txt").string()}})).error->starts_with("未授权："));
}

TEST(ReadHelpers, SizesAndLines) {
  // The unit changes exactly at 1024: 1023 is still bytes. 1610612736 is 1.5 * 1073741824, hence
  // 1.5 GB.
  const std::pair<std::uint64_t, const char*> sizes[] = {{0, "0 B"},           {1023, "1023 B"},         {1024, "1.0 KB"},
                                                         {1536, "1.5 KB"},      {1048576, "1.0 MB"},      {1073741824, "1.0 GB"},
                                                         {1610612736, "1.5 GB"}};
  for (auto [n, text] : sizes) EXPECT_EQ(agent::format_file_size(n), text) << n;
  EXPECT_EQ(agent::split_text_lines(""), std::vector<std::string_view>{});
  EXPECT_EQ(agent::split_text_lines("a\n\nb\r\n"), (std::vector<std::string_view>{"a", "", "b"}));
  // The last number is 9 + 3 - 1 = 11, so the column is two wide and 9 gets a leading space.
  EXPECT_EQ(agent::format_numbered_lines({"x", "y", "z"}, 9), " 9|x\n10|y\n11|z");
}

}  // namespace
