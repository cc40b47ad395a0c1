// Which lines the repositories contained lines made make dangerous: the folder a line runs in and
// the names it uses, as a table. The note's own judgement only: that the gate asks on it is held
// by ToolGate.ALineInARepositoryAContainedLineMadeAsksCallByCall (tool_gate_test.cpp).

#include "sandbox/made_repos.hpp"
#include "sandbox/sandbox.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "testing/temp_home.hpp"

namespace sandbox {
namespace {

namespace fs = std::filesystem;

TEST(MadeRepos, ALineThatRunsInOrNamesOneIsAskedCallByCall) {
  zv_testing::TempHome home;
  const fs::path work = home.dir() / "work";
  fs::create_directories(work / "made-repo");
  remember_made_repositories({work / "made-repo" / ".git", home.dir() / "bare-made.git", work / "a" / "copy" / "modules" / "sub"});
  // (line, the folder it starts in, whether it must be asked call by call)
  const std::vector<std::tuple<std::string, fs::path, bool>> cases = {
      {"git status", work / "made-repo", true},
      {"make", work / "made-repo" / "src" / "deep", true},
      {"git -C made-repo status", work, true},
      {"cd made-repo && git log", work, true},
      {"git -C " + (work / "made-repo").string() + " status", fs::path("/"), true},
      {"git -C ~/work/made-repo status", fs::path("/"), true},
      {"ls ./bare-made.git", home.dir(), true},
      {"git status", work, false},                  // a repository below is not entered
      {"ls made-repository other-made-repo", work, false},  // a longer name is another name
      {"echo made-repos", work, false},
      {"cd work && git -C made-repo status", home.dir(), true},
      {"cd /elsewhere && git -C ../work/made-repo status", home.dir(), false},
      // The same name elsewhere is another repository.
      {"cd " + (home.dir() / "other").string() + " && git -C made-repo status", fs::path("/"), false},
      {"git --git-dir=" + (work / "made-repo" / ".git").string() + " log", fs::path("/"), true},
      // The repository's own submodule, not the copy of its git directory a line made.
      {"git -C " + (work / "a").string() + " config -f .git/modules/sub/config x y", work, false},
      {"git -C " + (work / "a").string() + " status copy/modules/sub", work, true},
  };
  for (const auto& [line, start, asks] : cases) {
    const auto note = made_repository_note(line, start, ScanBounds{});
    EXPECT_EQ(note.has_value(), asks) << line << " in " << start;
    if (note) {
      EXPECT_NE(note->find("新建的 git 仓库"), std::string::npos) << *note;
    }
  }
}

// A line whose report could not be complete: every later line asks while the roots are past the
// walk's bound, and once a walk is whole again what it finds new is taken for made.
TEST(MadeRepos, AfterAnIncompleteReportLinesAskUntilAWalkCanTell) {
  zv_testing::TempHome home;
  const fs::path root = home.dir() / "root";
  fs::create_directories(root);
  const ScanBounds small{.folders = 4, .git_dirs = 10};
  const RepositoryScan before = scan_repositories({root}, small);
  for (int i = 0; i < 6; ++i) fs::create_directories(root / ("d" + std::to_string(i)));
  fs::create_directories(root / "late-made" / ".git" / "objects");
  fs::create_directories(root / "late-made" / ".git" / "refs");
  { std::ofstream(root / "late-made" / ".git" / "HEAD") << "ref: refs/heads/main\n"; }
  remember_unknown_made_repositories(before, {root});
  const auto asked = made_repository_note("ls", fs::path("/"), small);
  ASSERT_TRUE(asked.has_value()) << "past the bound, nothing can tell which repositories are new";
  EXPECT_NE(asked->find("未能全部查明"), std::string::npos) << *asked;
  for (int i = 0; i < 6; ++i) fs::remove(root / ("d" + std::to_string(i)));
  EXPECT_FALSE(made_repository_note("ls", fs::path("/"), small)) << "a whole walk tells again";
  EXPECT_TRUE(made_repository_note("git -C " + (root / "late-made").string() + " status", fs::path("/"), small))
      << "what it found new counts as made";
}

}  // namespace
}  // namespace sandbox
