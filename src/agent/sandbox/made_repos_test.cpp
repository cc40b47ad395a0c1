// Which lines the repositories contained lines made make dangerous: the folder a line runs in and
// the names it uses, as a table.

#include "agent/sandbox/made_repos.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "testing/temp_home.hpp"

namespace agent {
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

}  // namespace
}  // namespace agent
