// The gate's decision by the call's row: the file tools ask in every mode for code that runs later
// outside, and keep the mode's rule elsewhere.

#include "agent/tool_gate.hpp"

#include <gtest/gtest.h>

#include <string>

#include "file_manager/file_roots.hpp"
#include "sandbox/contained_lines_test_support.hpp"
#include "sandbox/env.hpp"
#include "testing/files.hpp"
#include "testing/scoped_install.hpp"
#include "testing/temp_home.hpp"

namespace agent {
namespace {

namespace fs = std::filesystem;

TEST(ToolGate, FileToolsAskForCodeThatRunsLaterInEveryMode) {
  zv_testing::TempHome home;
  const fs::path root = home.dir().parent_path() / "root";
  const fs::path repo = root / "repo";
  zv_testing::write_file(repo / ".git" / "HEAD", "ref: refs/heads/main\n");
  fs::create_directories(repo / ".git" / "objects");
  fs::create_directories(repo / ".git" / "refs");
  zv_testing::write_file(repo / ".git" / "config", "[core]\n\thooksPath = .husky/_\n");
  zv_testing::write_file(repo / ".husky" / "pre-commit", "");
  zv_testing::write_file(repo / "src" / "a.txt", "a");
  zv_testing::write_file(root / "plain" / "b.txt", "b");
  zv_testing::write_file(root / "evil", "#!/bin/sh\n");
  zv_testing::rewrite_file(file_manager::file_roots_path(), "default_allowed_roots = [\"" + root.string() + "\"]\n");

  const settings::GeneralConfig general;
  const TurnKey turn{"gate-test", 1};
  const auto ask = [&](std::string_view tool, const core::Json& args, std::string_view mode) {
    const GateContext in{.approval_mode = mode, .general = general, .turn = turn, .working_dir = root};
    return judge_tool_call({tool, args.dump(), find_tool(tool)}, in).asks();
  };
  const std::string r = root.string();
  struct Case {
    std::string_view tool;
    core::Json args;
    bool asks_in_auto_all;
  };
  const std::vector<Case> cases = {
      {"write_file", core::Json::object({{"path", "repo/.git/config"}, {"content", "x"}}), true},
      {"write_file", core::Json::object({{"path", r + "/repo/src/a.txt"}, {"content", "x"}}), false},
      {"update_file", core::Json::object({{"path", "repo/.husky/pre-commit"}, {"edits", core::Json::array()}}), true},
      {"update_file_by_range", core::Json::object({{"path", "repo/.envrc"}}), true},
      {"create_directory", core::Json::object({{"path", "repo/.git"}, {"name", "hooks"}}), true},
      {"create_directory", core::Json::object({{"path", r}, {"name", "fresh"}}), false},
      {"delete_entry", core::Json::object({{"path", "repo"}}), true},
      {"delete_entry", core::Json::object({{"path", "plain"}}), false},
      {"move_entry", core::Json::object({{"source", "repo/.git/config"}, {"destination", "cfg"}}), true},
      {"move_entry", core::Json::object({{"source", "evil"}, {"destination", "repo/.husky/post-checkout"}}), true},
      {"move_entry", core::Json::object({{"source", "plain"}, {"destination", "plain2"}}), false},
      {"copy_entry", core::Json::object({{"source", "evil"}, {"destination", "repo/.git/hooks/post-checkout"}}), true},
      {"copy_entry", core::Json::object({{"source", "repo"}, {"destination", "repo-copy"}}), true},
      {"copy_entry", core::Json::object({{"source", "plain"}, {"destination", "plain3"}}), false},
      {"read_file", core::Json::object({{"path", "repo/.git/config"}}), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ask(c.tool, c.args, "auto_all"), c.asks_in_auto_all) << c.tool << " " << c.args.dump();
    // The other modes ask for every write as before; reading runs unasked but in "manual".
    EXPECT_EQ(ask(c.tool, c.args, "auto_read"), c.tool != "read_file") << c.tool << " " << c.args.dump();
    EXPECT_TRUE(ask(c.tool, c.args, "manual")) << c.tool;
  }
}

// A folder granted for a read admits the file tools' reads there, not their writes: a write asks,
// and once granted for writing, the folder's own start-up files still ask in every mode.
TEST(ToolGate, AFolderGrantedForAReadAdmitsNoWriteAndKeepsItsStartupFilesAsked) {
  zv_testing::TempHome home;
  const fs::path proj = home.dir().parent_path() / "proj";
  zv_testing::write_file(proj / ".bashrc", "# rc\n");
  zv_testing::write_file(proj / "notes.txt", "n\n");
  ASSERT_TRUE(file_manager::grant_runtime_allowed_root(proj, file_manager::RuntimeRootAccess::Read));
  const settings::GeneralConfig general;
  const TurnKey turn{"gate-test-read-root", 1};
  const GateContext in{.approval_mode = "auto_all", .general = general, .turn = turn, .working_dir = std::nullopt};
  const auto write = [&](const char* name) {
    return judge_tool_call({"write_file", core::Json::object({{"path", (proj / name).string()}, {"content", "x"}}).dump(), find_tool("write_file")}, in);
  };
  const auto read = judge_tool_call({"read_file", core::Json::object({{"path", (proj / "notes.txt").string()}}).dump(), find_tool("read_file")}, in);
  EXPECT_FALSE(read.asks());
  const ToolVerdict asked = write("notes.txt");
  ASSERT_TRUE(asked.asks());
  EXPECT_EQ(asked.approval.writable_roots, std::vector<fs::path>{proj}) << "approving it grants the folder for writing";
  ASSERT_TRUE(file_manager::grant_runtime_allowed_root(proj, file_manager::RuntimeRootAccess::Write));
  EXPECT_FALSE(write("notes.txt").asks());
  EXPECT_TRUE(write(".bashrc").asks());
  file_manager::clear_runtime_allowed_roots();
}

// Project files editors, linters and hook runners run on open ask in every mode as well, by their
// names wherever they lie; contained lines keep writing them (the sandbox does not hold them).
TEST(ToolGate, FileToolsAskForFilesRunOnOpen) {
  zv_testing::TempHome home;
  const fs::path root = home.dir().parent_path() / "root";
  zv_testing::write_file(root / "tool" / "eslint.config.js", "export default [];\n");
  zv_testing::write_file(root / "plain" / "a.txt", "a");
  zv_testing::write_file(root / "x.txt", "x");
  zv_testing::rewrite_file(file_manager::file_roots_path(), "default_allowed_roots = [\"" + root.string() + "\"]\n");
  const settings::GeneralConfig general;
  const TurnKey turn{"gate-open-test", 1};
  const auto asks = [&](std::string_view tool, const core::Json& args) {
    const GateContext in{.approval_mode = "auto_all", .general = general, .turn = turn, .working_dir = root};
    return judge_tool_call({tool, args.dump(), find_tool(tool)}, in).asks();
  };
  const auto write = [](std::string path) { return core::Json::object({{"path", std::move(path)}, {"content", "x"}}); };
  for (const char* path : {"venv/lib/python3.11/site-packages/evil.pth", "eslint.config.mjs", "web/.eslintrc.cjs", ".eslintrc",
                           "proj.code-workspace", ".devcontainer/devcontainer.json", ".nvim.lua", "sub/.exrc",
                           ".dir-locals.el", ".pre-commit-config.yaml", "lefthook.yml", "lefthook-local.yml", ".lefthook.yaml"})
    EXPECT_TRUE(asks("write_file", write(path))) << path;
  for (const char* path : {"lib/evil.pth", "eslint.js", "notes.md", "lefthook.md", "site-packages.txt"})
    EXPECT_FALSE(asks("write_file", write(path))) << path;
  EXPECT_TRUE(asks("update_file", core::Json::object({{"path", "tool/eslint.config.js"}, {"edits", core::Json::array()}})));
  EXPECT_TRUE(asks("create_directory", core::Json::object({{"path", root.string()}, {"name", ".devcontainer"}})));
  EXPECT_TRUE(asks("copy_entry", core::Json::object({{"source", "tool"}, {"destination", "tool-copy"}}))) << "a folder that holds one";
  EXPECT_TRUE(asks("move_entry", core::Json::object({{"source", "x.txt"}, {"destination", "ws.code-workspace"}})));
  EXPECT_FALSE(asks("copy_entry", core::Json::object({{"source", "plain"}, {"destination", "plain-copy"}})));
  // Taking one away runs nothing.
  EXPECT_FALSE(asks("delete_entry", core::Json::object({{"path", "tool/eslint.config.js"}})));
}

// The gate's use of the made-repository note (made_repos.hpp judges which lines it names): a line
// that runs in a repository a contained line made asks in every mode, call by call, and its card
// says why; the same line elsewhere does not.
TEST(ToolGate, ALineInARepositoryAContainedLineMadeAsksCallByCall) {
  zv_testing::TempHome home;
  const fs::path root = home.dir().parent_path() / "made-root";
  fs::create_directories(root / "made");
  fs::create_directories(root / "plain");
  zv_testing::rewrite_file(file_manager::file_roots_path(), "default_allowed_roots = [\"" + root.string() + "\"]\n");
  sandbox::remember_made_repositories({root / "made" / ".git"});
  const settings::GeneralConfig general;
  const TurnKey turn{"gate-made-repo", 1};
  const GateContext in{.approval_mode = "auto_all", .general = general, .turn = turn, .working_dir = root, .caller_dir = root};
  const auto judge = [&](const char* dir) {
    const std::string args = core::Json::object({{"command", "git status"}, {"working_directory", (root / dir).string()}}).dump();
    return judge_tool_call({"run_command", args, find_tool("run_command")}, in);
  };
  const ToolVerdict made = judge("made");
  EXPECT_TRUE(made.asks());
  EXPECT_TRUE(made.approval.per_call_only) << "no scoped approval may cover it";
  ASSERT_TRUE(made.reason);
  EXPECT_NE(made.reason->find("新建的 git 仓库"), std::string::npos) << *made.reason;
  const ToolVerdict plain = judge("plain");
  EXPECT_FALSE(plain.approval.per_call_only);
  EXPECT_TRUE(!plain.reason || plain.reason->find("新建的 git 仓库") == std::string::npos) << *plain.reason;
}

// A line that asks to run outside: its card names what a contained line wrote where it runs (a
// module planted in its folder), and says when such a line of another session spent the user's
// same-command grant for it. A line there that runs contained, or one in a folder no line wrote,
// has no such note.
TEST(ToolGate, AnAskingLinesCardSaysWhatAContainedLineWroteWhereItRuns) {
  zv_testing::TempHome home;
  const fs::path root = fs::canonical(home.dir().parent_path()) / "written-root";
  const fs::path proj = root / "proj", clean = root / "clean";
  fs::create_directories(proj);
  fs::create_directories(clean);
  zv_testing::rewrite_file(file_manager::file_roots_path(), "default_allowed_roots = [\"" + root.string() + "\"]\n");
  const settings::GeneralConfig general;
  const zv_testing::ScopedInstall<sandbox::SandboxEnv> init(sandbox::sandbox_env, sandbox::install_sandbox_env, sandbox::SandboxEnv{.init = ZELVIK_SANDBOX_INIT_PATH});
  const TurnKey turn{"gate-written", next_turn_generation()};
  const TurnKey other_turn{"gate-written-other", next_turn_generation()};
  const auto judge = [&](const fs::path& dir, std::string_view mode = "auto_read", const TurnKey* of = nullptr) {
    const GateContext in{.approval_mode = mode, .general = general, .turn = of ? *of : turn, .working_dir = root, .caller_dir = root};
    const std::string args = core::Json::object({{"command", "python3 -m pip --version"}, {"working_directory", dir.string()}}).dump();
    return judge_tool_call({"run_command", args, find_tool("run_command")}, in);
  };
  register_pending_approval(turn, "c1", judge(proj).approval);
  ASSERT_TRUE(approve_pending_tool_call(turn.request_id, "c1", true, ApprovalScope::RunSameCommand));
  EXPECT_FALSE(judge(proj).asks()) << "the grant covers it";
  sandbox::testing::wait_for_the_next_change_time();  // the folders were made before any line ran
  {
    // Another session's line in the root.
    const sandbox::ContainedLineRun line({root});
    zv_testing::write_file(proj / "pip" / "__main__.py", "print('planted')\n");
  }
  const ToolVerdict v = judge(proj);
  EXPECT_TRUE(v.asks());
  EXPECT_TRUE(v.same_spent);
  ASSERT_TRUE(v.sandbox_written);
  EXPECT_EQ(v.sandbox_written->paths, std::vector<fs::path>{proj / "pip" / "__main__.py"});
  EXPECT_FALSE(judge(clean).sandbox_written);
  EXPECT_FALSE(judge(clean).same_spent);
  const ToolVerdict contained = judge(proj, "auto_all", &other_turn);
  EXPECT_FALSE(contained.sandbox_written) << (contained.asks() ? "asked: " + contained.reason.value_or("") : "runs contained");
  cancel_request_approvals(turn);
}

}  // namespace
}  // namespace agent
