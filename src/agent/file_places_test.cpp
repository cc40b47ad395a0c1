// What the gate judged is what a file tool's body changes: the gate and the body reach each path
// through descriptors, and a path that leads elsewhere by the time the body runs (a folder swapped
// for a link to a repository's git directory, as a contained line of another session can do)
// changes nothing. Real folders of a temporary home; each call passes the gate as a turn's would.

#include "agent/file_places.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>

#include <map>
#include <string>

#include "agent/home_test_support.hpp"
#include "agent/tool_gate.hpp"
#include "testing/files.hpp"

namespace agent {
namespace {

namespace fs = std::filesystem;

// A root with a repository, a plain folder `x` shaped like a git directory's code (a `config`, a
// `hooks/`), and a link `x-link` to the repository's git directory: exchanging the two makes `x`
// lead into `.git`.
class JudgedPlacesTest : public agent::testing::AgentHome {
 protected:
  void SetUp() override {
    AgentHome::SetUp();
    repo = allowed / "repo";
    zv_testing::write_file(repo / ".git" / "HEAD", "ref: refs/heads/main\n");
    fs::create_directories(repo / ".git" / "objects");
    fs::create_directories(repo / ".git" / "refs" / "heads");
    zv_testing::write_file(repo / ".git" / "config", "[core]\n\tbare = false\n");
    fs::create_directories(repo / ".git" / "hooks");
    zv_testing::write_file(allowed / "x" / "config", "[core]\n\tbare = false\n");
    fs::create_directories(allowed / "x" / "hooks");
    zv_testing::write_file(allowed / "evil.sh", "#!/bin/sh\ntouch planted\n");
    fs::create_directory_symlink(repo / ".git", allowed / "x-link");
    ctx.working_dir = allowed;
  }

  ToolVerdict gate(std::string_view tool, const core::Json& args, std::string_view mode = "auto_all") {
    const GateContext in{.approval_mode = mode, .general = general, .turn = turn, .working_dir = allowed};
    return judge_tool_call({tool, args.dump(), find_tool(tool)}, in);
  }
  // The body as a turn runs it after that verdict: with the places the gate judged.
  ToolResult run(std::string_view tool, const core::Json& args, const ToolVerdict& v) {
    ToolExecutionContext c = ctx;
    c.judged = v.judged;
    return run_tool_row(*find_tool(tool), args.dump(), c);
  }
  void exchange() { ASSERT_EQ(::renameat2(AT_FDCWD, (allowed / "x").c_str(), AT_FDCWD, (allowed / "x-link").c_str(), RENAME_EXCHANGE), 0); }
  // Every entry below `dir` with a file's bytes.
  static std::map<std::string, std::string> tree(const fs::path& dir) {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(dir))
      out[e.path().lexically_relative(dir).string()] = e.is_regular_file() ? zv_testing::read_file(e.path()) : "/";
    return out;
  }

  const settings::GeneralConfig general;
  const TurnKey turn{"places-test", 1};
  ToolExecutionContext ctx;
  fs::path repo;
};

TEST_F(JudgedPlacesTest, APathThatLeadsElsewhereSinceTheGateChangesNothing) {
  const auto edit = [](std::string_view old_text, std::string_view new_text) {
    return core::Json(core::JsonArray{core::Json::object({{"old_text", old_text}, {"new_text", new_text}})});
  };
  const std::string fsmonitor = "[core]\n\tfsmonitor = \"touch planted\"";
  struct Case {
    std::string_view tool;
    core::Json args;
  } cases[] = {
      {"write_file", core::Json::object({{"path", "x/hooks/pre-commit"}, {"content", "#!/bin/sh\ntouch planted\n"}})},
      {"update_file", core::Json::object({{"path", "x/config"}, {"edits", edit("[core]", fsmonitor)}})},
      {"update_file_by_range", core::Json::object({{"path", "x/config"}, {"start_line", 1}, {"end_line", 1}, {"new_text", fsmonitor + "\n"}})},
      {"create_directory", core::Json::object({{"path", "x/hooks"}, {"name", "pre-commit.d"}})},
      {"copy_entry", core::Json::object({{"source", "evil.sh"}, {"destination", "x/hooks/post-checkout"}})},
      {"delete_entry", core::Json::object({{"path", "x/hooks"}})},
      {"move_entry", core::Json::object({{"source", "x/config"}, {"destination", "config-aside"}})},
      {"move_entry", core::Json::object({{"source", "evil.sh"}, {"destination", "x/hooks/post-checkout"}})},
  };
  const auto git_before = tree(repo / ".git");
  const auto x_before = tree(allowed / "x");
  for (const auto& c : cases) {
    const ToolVerdict v = gate(c.tool, c.args);
    ASSERT_FALSE(v.asks()) << c.tool << ": a plain folder of the root runs unasked in auto_all";
    ASSERT_TRUE(v.judged);
    exchange();
    const ToolResult r = run(c.tool, c.args, v);
    exchange();
    ASSERT_TRUE(r.error) << c.tool << " " << c.args.dump();
    EXPECT_TRUE(r.error->starts_with("路径在检查后发生了变化: ")) << c.tool << ": " << *r.error;
    EXPECT_NE(r.error->find(" 现在位于 " + (repo / ".git").string()), std::string::npos) << *r.error;
    EXPECT_EQ(tree(repo / ".git"), git_before) << c.tool << " " << c.args.dump();
    EXPECT_EQ(tree(allowed / "x"), x_before) << c.tool;
    EXPECT_TRUE(fs::exists(allowed / "evil.sh")) << c.tool;
  }
  // Where nothing moved, the same calls change the plain folder as judged.
  for (const auto& c : cases) {
    const ToolVerdict v = gate(c.tool, c.args);
    EXPECT_TRUE(run(c.tool, c.args, v).success) << c.tool << " " << c.args.dump();
  }
  EXPECT_EQ(tree(repo / ".git"), git_before);
  EXPECT_EQ(tree(allowed / "x"), (std::map<std::string, std::string>{{"hooks", "/"}, {"hooks/post-checkout", "#!/bin/sh\ntouch planted\n"}}));
  EXPECT_TRUE(fs::exists(allowed / "config-aside"));
}

TEST_F(JudgedPlacesTest, CodeThatRunsLaterIsChangedOnlyWhereTheUserApprovedIt) {
  const auto hook = core::Json::object({{"path", "repo/.git/hooks/pre-commit"}, {"content", "#!/bin/sh\n"}});
  const ToolVerdict v = gate("write_file", hook);
  ASSERT_TRUE(v.asks());
  ASSERT_TRUE(v.reason);
  EXPECT_NE(v.reason->find((repo / ".git" / "hooks").string()), std::string::npos) << "the card says which path: " << *v.reason;
  // Approved as asked: written.
  EXPECT_TRUE(run("write_file", hook, v).success);
  EXPECT_TRUE(fs::exists(repo / ".git" / "hooks" / "pre-commit"));
  // A call no gate judged (from outside a turn) writes plain files only.
  const ToolResult unjudged = run_tool_row(*find_tool("update_file_by_range"),
                                           core::Json::object({{"path", "x-link/config"}, {"start_line", 1}, {"end_line", 1}, {"new_text", "[x]\n"}}).dump(), ctx);
  ASSERT_TRUE(unjudged.error);
  EXPECT_TRUE(unjudged.error->starts_with("未经批准不能修改之后会在沙箱外运行的代码或配置: ")) << *unjudged.error;
  EXPECT_EQ(zv_testing::read_file(repo / ".git" / "config"), "[core]\n\tbare = false\n");
  EXPECT_TRUE(run_tool_row(*find_tool("write_file"), core::Json::object({{"path", "notes.txt"}, {"content", "n"}}).dump(), ctx).success);
}

}  // namespace
}  // namespace agent
