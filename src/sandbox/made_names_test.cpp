// The sweep after a sandbox whose init was killed before its own (a time limit, a cancel): every
// watched name there is moved aside as the init moves it, nothing else is touched, and a link
// put in place of a watched folder leads it nowhere.

#include "sandbox/made_names.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "testing/files.hpp"
#include "testing/temp_home.hpp"

namespace sandbox {
namespace {

namespace fs = std::filesystem;

TEST(MadeNames, AKilledSandboxsWatchedNamesAreMovedAsideFromOutside) {
  zv_testing::TempHome home;
  const fs::path repo = home.dir() / "repo", git = repo / ".git", elsewhere = home.dir() / "elsewhere";
  fs::create_directories(git);
  fs::create_directories(elsewhere);
  zv_testing::write_file(repo / ".envrc", "touch planted\n");
  zv_testing::write_file(repo / ".envrc.moved-by-zelvik", "an earlier one\n");
  fs::create_directories(repo / ".vscode");
  zv_testing::write_file(repo / ".vscode" / "tasks.json", "{}");
  fs::create_symlink("/nonexistent", repo / ".gitmodules");  // a dangling link is a name made too
  fs::create_directories(git / "hooks");
  zv_testing::write_file(repo / "notes.txt", "not watched\n");
  // A watched folder that is now a link: nothing is moved where it leads.
  zv_testing::write_file(elsewhere / ".envrc", "the user's own\n");
  fs::create_symlink(elsewhere, home.dir() / "swapped");

  const std::vector<std::string> init_args = {
      "--hold", "7", "ro", repo.string(), (git / "config").string(),
      "--git-watch", repo.string(), ".gitmodules/.envrc/.vscode/.idea/.devcontainer",
      "--git-watch", git.string(), "commondir/hooks/info",
      "--git-watch", (home.dir() / "swapped").string(), ".envrc",
      "--git-watch", (home.dir() / "gone").string(), ".envrc",
  };
  const std::vector<MadeName> swept = sweep_made_names(init_args);
  EXPECT_EQ(swept, (std::vector<MadeName>{{repo / ".gitmodules", repo / ".gitmodules.moved-by-zelvik"},
                                          {repo / ".envrc", repo / ".envrc.moved-by-zelvik-1"},
                                          {repo / ".vscode", repo / ".vscode.moved-by-zelvik"},
                                          {git / "hooks", git / "hooks.moved-by-zelvik"}}));
  for (const char* gone : {".gitmodules", ".envrc", ".vscode"}) EXPECT_FALSE(fs::exists(fs::symlink_status(repo / gone))) << gone;
  EXPECT_EQ(zv_testing::read_file(repo / ".envrc.moved-by-zelvik"), "an earlier one\n");
  EXPECT_EQ(zv_testing::read_file(repo / ".envrc.moved-by-zelvik-1"), "touch planted\n");
  EXPECT_TRUE(fs::exists(repo / ".vscode.moved-by-zelvik" / "tasks.json"));
  EXPECT_TRUE(fs::exists(repo / "notes.txt"));
  EXPECT_TRUE(fs::exists(elsewhere / ".envrc")) << "a link in place of the folder led the sweep elsewhere";
  EXPECT_TRUE(sweep_made_names(init_args).empty()) << "swept once";
}

}  // namespace
}  // namespace sandbox
