// The walk for repositories under the writable roots, on real folders (no sandbox).

#include "sandbox/git_dirs.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>

#include "testing/files.hpp"
#include "testing/temp_home.hpp"

namespace sandbox {
namespace {

namespace fs = std::filesystem;

class GitDirs : public ::testing::Test {
 protected:
  // A git directory as git makes it: HEAD, objects/, refs/, config, hooks/, info/.
  void git_dir(const fs::path& d, bool with_hooks = true) {
    zv_testing::write_file(d / "HEAD", "ref: refs/heads/main\n");
    fs::create_directories(d / "objects");
    fs::create_directories(d / "refs" / "heads");
    zv_testing::write_file(d / "config", "[core]\n\tbare = false\n");
    if (with_hooks) fs::create_directories(d / "hooks");
    fs::create_directories(d / "info");
  }
  std::vector<std::string> names(const RepositoryScan& s) {
    std::vector<std::string> out;
    for (const auto& g : s.git_dirs) out.push_back(g.git_dir.lexically_relative(root).string());
    return out;
  }
  zv_testing::TempDir tmp{"git-dirs"};
  fs::path root = tmp.path() / "root";
};

TEST_F(GitDirs, TheWalkFindsEveryRepositoryAtAnyDepth) {
  git_dir(root / ".git");                           // the root itself
  git_dir(root / "a" / ".git");                      // just below
  git_dir(root / "org" / "team" / "deep" / ".git");  // three levels below
  git_dir(root / "bare.git");                        // a bare repository
  zv_testing::write_file(root / "wt" / ".git", "gitdir: ../a/.git/worktrees/wt\n");
  git_dir(root / "a" / ".git" / "modules" / "lib" / "x");  // a submodule named "lib/x"
  git_dir(root / "a" / ".git" / "worktrees" / "wt");
  // Not walked: a git directory's own folders, a bare one's, and a link to a repository elsewhere.
  git_dir(root / "a" / ".git" / "objects" / "not-one");
  git_dir(root / "bare.git" / "refs" / "nested");
  git_dir(tmp.path() / "elsewhere" / ".git");
  fs::create_directory_symlink(tmp.path() / "elsewhere", root / "link");

  const RepositoryScan s = scan_repositories({root});
  EXPECT_TRUE(s.complete);
  std::vector<std::string> got = names(s);
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{".git", "a/.git", "a/.git/modules/lib/x", "a/.git/worktrees/wt", "bare.git",
                                           "org/team/deep/.git", "wt/.git"}));
  const auto kind_of = [&](const std::string& rel) {
    for (const auto& g : s.git_dirs)
      if (g.git_dir == root / rel) return g.kind;
    return GitDir::Kind::WorkTree;
  };
  EXPECT_EQ(kind_of("bare.git"), GitDir::Kind::Bare);
  EXPECT_EQ(kind_of("a/.git/modules/lib/x"), GitDir::Kind::Submodule);
  EXPECT_EQ(kind_of("a/.git/worktrees/wt"), GitDir::Kind::Worktree);
  std::vector<std::string> containers;
  for (const auto& c : s.containers) containers.push_back(c.lexically_relative(root).string());
  std::sort(containers.begin(), containers.end());
  EXPECT_EQ(containers, (std::vector<std::string>{"a/.git/modules", "a/.git/modules/lib", "a/.git/worktrees"}));
}

TEST_F(GitDirs, PastItsBoundsTheWalkSaysItIsIncomplete) {
  for (int i = 0; i < 6; ++i) git_dir(root / ("r" + std::to_string(i)) / ".git");
  EXPECT_TRUE(scan_repositories({root}).complete);
  EXPECT_FALSE(scan_repositories({root}, {.folders = 4, .git_dirs = 100}).complete);
  EXPECT_FALSE(scan_repositories({root}, {.folders = 1000, .git_dirs = 5}).complete);
  EXPECT_TRUE(scan_repositories({root}, {.folders = 7, .git_dirs = 6}).complete);
}

TEST_F(GitDirs, NewGitDirectoriesAreTheOnesTheWalkDidNotHaveBefore) {
  git_dir(root / "old" / ".git");
  const RepositoryScan before = scan_repositories({root});
  git_dir(root / "new" / ".git");
  git_dir(root / "old" / ".git" / "modules" / "added");
  zv_testing::write_file(root / "tree" / ".git", "gitdir: ../old/.git/worktrees/tree\n");
  std::vector<std::string> got;
  for (const auto& p : new_git_dirs(before, scan_repositories({root}))) got.push_back(p.lexically_relative(root).string());
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"new/.git", "old/.git/modules/added", "tree/.git"}));
}

// A walk is kept while nothing it looked at changed: every kind of change after it is seen by the
// next walk, however deep, whether the folder was listed before or not.
TEST_F(GitDirs, AKeptWalkSeesEveryChangeMadeAfterIt) {
  git_dir(root / "r" / ".git");
  fs::create_directories(root / "a" / "b" / "c" / "d");
  fs::create_directories(tmp.path() / "outside" / "x");
  git_dir(tmp.path() / "outside" / "x" / ".git");
  const std::vector<std::pair<std::string, std::function<void()>>> changes = {
      {"a/b/c/d/.git", [&] { git_dir(root / "a" / "b" / "c" / "d" / ".git"); }},
      {"r/.git/modules/m", [&] { git_dir(root / "r" / ".git" / "modules" / "m"); }},
      {"r/.git/worktrees/t", [&] { fs::create_directories(root / "r" / ".git" / "worktrees" / "t"); }},
      {"moved-in/x/.git", [&] { fs::rename(tmp.path() / "outside", root / "moved-in"); }},
      {"w/.git", [&] { zv_testing::write_file(root / "w" / ".git", "gitdir: ../r/.git/worktrees/t\n"); }},
      {"bare", [&] { git_dir(root / "a" / "bare"); }},
  };
  for (const auto& [want, change] : changes) {
    const RepositoryScan before = scan_repositories({root});
    EXPECT_EQ(scan_repositories({root}).git_dirs.size(), before.git_dirs.size()) << "nothing changed yet";
    change();
    std::vector<std::string> got;
    for (const auto& p : new_git_dirs(before, scan_repositories({root}))) got.push_back(p.lexically_relative(root).string());
    EXPECT_EQ(got, (std::vector<std::string>{want == "bare" ? "a/bare" : want})) << want;
  }
  // A project file made after the walk is found too.
  EXPECT_TRUE(scan_repositories({root}).project_files.empty());
  zv_testing::write_file(root / "a" / "b" / ".envrc", "");
  EXPECT_EQ(scan_repositories({root}).project_files, (std::vector<fs::path>{root / "a" / "b" / ".envrc"}));
}

// What a line made is told from the watch's events, not a walk that stops at its bound: a
// repository deep in more folders than the walk looks at, one made in a folder walked before, one
// in a folder moved in, each named; with the events lost (more than the kernel queues), the
// report says it may be incomplete.
TEST_F(GitDirs, TheRepositoriesALineMadeAreToldFromItsChanges) {
  const ScanBounds small{.folders = 8, .git_dirs = 100};
  git_dir(root / "old" / ".git");
  fs::create_directories(root / "plain");
  fs::create_directories(tmp.path() / "elsewhere" / "in");
  const RepositoryScan before = scan_repositories({root}, small);
  ASSERT_TRUE(before.complete);
  ASSERT_NE(before.walk_id, 0u);
  for (int i = 0; i < 40; ++i) fs::create_directories(root / "bulk" / ("d" + std::to_string(i)) / "x");
  git_dir(root / "bulk" / "d37" / "x" / "deep" / ".git");
  git_dir(root / "plain" / ".git");
  git_dir(tmp.path() / "elsewhere" / "in" / ".git");
  fs::rename(tmp.path() / "elsewhere", root / "moved");
  ASSERT_FALSE(scan_repositories({root}, small).complete) << "past the walk's bound now";
  const MadeRepositories made = repositories_made_since(before, {root}, small);
  EXPECT_TRUE(made.complete);
  std::vector<std::string> got;
  for (const auto& p : made.git_dirs) got.push_back(p.lexically_relative(root).string());
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"bulk/d37/x/deep/.git", "moved/in/.git", "plain/.git"}));

  const RepositoryScan again = scan_repositories({root / "plain"}, small);
  ASSERT_TRUE(again.complete);
  for (int i = 0; i < 20000; ++i) zv_testing::write_file(root / "plain" / ("f" + std::to_string(i)), "");
  for (int i = 0; i < 10; ++i) fs::create_directories(root / "plain" / ("d" + std::to_string(i)));
  git_dir(root / "plain" / "late" / ".git");
  const MadeRepositories lost = repositories_made_since(again, {root / "plain"}, small);
  EXPECT_FALSE(lost.complete) << "the events overflowed and the walk is past its bound";
}

}  // namespace
}  // namespace sandbox
