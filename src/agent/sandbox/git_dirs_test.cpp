// The walk for repositories under the writable roots, on real folders (no sandbox).

#include "agent/sandbox/git_dirs.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>

#include "testing/files.hpp"
#include "testing/temp_home.hpp"

namespace agent {
namespace {

namespace fs = std::filesystem;

// Builds repositories by hand in a temporary folder, without running git, and turns scan results
// into paths relative to the root. The walk reads only names and file types, so bare skeletons are
// enough. Tests create folders, scan, and compare the sorted names; what must lie outside the walk
// goes beside the root in the same temporary folder.
class GitDirs : public ::testing::Test {
 protected:
  // A git directory as git makes it: HEAD, objects/, refs/, config, hooks/, info/.
  void git_dir(const fs::path& d, bool with_hooks = true) {
    // HEAD as a regular file with real `objects` and `refs` folders is what looks_like_git_dir
    // asks for; leaving one out would turn a submodule into a plain container folder.
    zv_testing::write_file(d / "HEAD", "ref: refs/heads/main\n");
    fs::create_directories(d / "objects");
    fs::create_directories(d / "refs" / "heads");
    zv_testing::write_file(d / "config", "[core]\n\tbare = false\n");
    if (with_hooks) fs::create_directories(d / "hooks");
    fs::create_directories(d / "info");
  }
  std::vector<std::string> names(const RepositoryScan& s) {
    std::vector<std::string> out;
    // Works on the path text alone. For a work tree whose `.git` is a file, the result is the path
    // of that file. The order is the walk's, so callers sort before comparing.
    for (const auto& g : s.git_dirs) out.push_back(g.git_dir.lexically_relative(root).string());
    return out;
  }
  zv_testing::TempDir tmp{"git-dirs"};
  // Declared after the temporary folder because it is initialised from it. Nothing creates it
  // until a test writes below it.
  fs::path root = tmp.path() / "root";
};

TEST_F(GitDirs, TheWalkFindsEveryRepositoryAtAnyDepth) {
  git_dir(root / ".git");                           // the root itself
  git_dir(root / "a" / ".git");                      // just below
  git_dir(root / "org" / "team" / "deep" / ".git");  // three levels below
  git_dir(root / "bare.git");                        // a bare repository
  zv_testing::write_file(root / "wt" / ".git", "gitdir: ../a/.git/worktrees/wt\n");
  // `lib` has no HEAD, so the walk lists it as a container and goes on into it, where `x` is
  // recognised.
  git_dir(root / "a" / ".git" / "modules" / "lib" / "x");  // a submodule named "lib/x"
  git_dir(root / "a" / ".git" / "worktrees" / "wt");
  // Not walked: a git directory's own folders, a bare one's, and a link to a repository elsewhere.
  git_dir(root / "a" / ".git" / "objects" / "not-one");
  git_dir(root / "bare.git" / "refs" / "nested");
  git_dir(tmp.path() / "elsewhere" / ".git");
  // The walk takes a link for neither a folder nor a repository, so `elsewhere` must not turn up
  // under `link`.
  fs::create_directory_symlink(tmp.path() / "elsewhere", root / "link");

  const RepositoryScan s = scan_repositories({root});
  EXPECT_TRUE(s.complete);
  std::vector<std::string> got = names(s);
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{".git", "a/.git", "a/.git/modules/lib/x", "a/.git/worktrees/wt", "bare.git",
                                           "org/team/deep/.git", "wt/.git"}));
  // A path that was not found also gives WorkTree, so only the other three kinds can be tested
  // through this; for them a missing entry fails the comparison.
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
  // `lib` is here because it only leads to a submodule, while `x` is a git directory and so is
  // not.
  EXPECT_EQ(containers, (std::vector<std::string>{"a/.git/modules", "a/.git/modules/lib", "a/.git/worktrees"}));
}

TEST_F(GitDirs, PastItsBoundsTheWalkSaysItIsIncomplete) {
  // Makes seven folders to count, the root and r0 to r5; the `.git` folders are not counted. There
  // are six git directories.
  for (int i = 0; i < 6; ++i) git_dir(root / ("r" + std::to_string(i)) / ".git");
  EXPECT_TRUE(scan_repositories({root}).complete);
  // The fifth folder goes over the bound of 4 and ends the walk.
  EXPECT_FALSE(scan_repositories({root}, {.folders = 4, .git_dirs = 100}).complete);
  // The sixth git directory finds five already listed and is refused.
  EXPECT_FALSE(scan_repositories({root}, {.folders = 1000, .git_dirs = 5}).complete);
  // Exactly at both bounds, 7 and 6, the walk is still complete. Bounds are part of what a kept
  // walk is matched by, so no earlier result answers here.
  EXPECT_TRUE(scan_repositories({root}, {.folders = 7, .git_dirs = 6}).complete);
}

TEST_F(GitDirs, NewGitDirectoriesAreTheOnesTheWalkDidNotHaveBefore) {
  git_dir(root / "old" / ".git");
  const RepositoryScan before = scan_repositories({root});
  git_dir(root / "new" / ".git");
  // The outer `old/.git` was there before, so only the submodule inside it may be reported.
  git_dir(root / "old" / ".git" / "modules" / "added");
  // A `.git` file is compared by its work tree's top folder but reported by its own path, hence
  // "tree/.git" below.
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
  // Made before the first walk, so the `.git` put in `d` later appears in a folder that is already
  // watched.
  fs::create_directories(root / "a" / "b" / "c" / "d");
  // Beside the root but in the same temporary folder, so a single rename can move the whole tree
  // in.
  fs::create_directories(tmp.path() / "outside" / "x");
  git_dir(tmp.path() / "outside" / "x" / ".git");
  // The changes build on each other and are never undone. A worktree needs only a folder under
  // `worktrees/`, while a submodule must look like a git directory. The rename raises an event for
  // `outside` alone, and the repository deeper in it has to be found by walking again.
  const std::vector<std::pair<std::string, std::function<void()>>> changes = {
      {"a/b/c/d/.git", [&] { git_dir(root / "a" / "b" / "c" / "d" / ".git"); }},
      {"r/.git/modules/m", [&] { git_dir(root / "r" / ".git" / "modules" / "m"); }},
      {"r/.git/worktrees/t", [&] { fs::create_directories(root / "r" / ".git" / "worktrees" / "t"); }},
      {"moved-in/x/.git", [&] { fs::rename(tmp.path() / "outside", root / "moved-in"); }},
      {"w/.git", [&] { zv_testing::write_file(root / "w" / ".git", "gitdir: ../r/.git/worktrees/t\n"); }},
      {"bare", [&] { git_dir(root / "a" / "bare"); }},
  };
  for (const auto& [want, change] : changes) {
    // Taken anew each round, so the comparison holds just this round's change.
    const RepositoryScan before = scan_repositories({root});
    EXPECT_EQ(scan_repositories({root}).git_dirs.size(), before.git_dirs.size()) << "nothing changed yet";
    // Follows the walk without a pause. The inotify event discards the kept walk, and a folder
    // listing taken within 100 ms of its folder's last change is not cached, so a quick second
    // change cannot hide behind it.
    change();
    std::vector<std::string> got;
    for (const auto& p : new_git_dirs(before, scan_repositories({root}))) got.push_back(p.lexically_relative(root).string());
    // "bare" only labels its case; the repository lies at `a/bare`, and a bare one is reported by
    // its own folder.
    EXPECT_EQ(got, (std::vector<std::string>{want == "bare" ? "a/bare" : want})) << want;
  }
  // A project file made after the walk is found too.
  EXPECT_TRUE(scan_repositories({root}).project_files.empty());
  // An empty file will do, since project files are recognised by name.
  zv_testing::write_file(root / "a" / "b" / ".envrc", "");
  EXPECT_EQ(scan_repositories({root}).project_files, (std::vector<fs::path>{root / "a" / "b" / ".envrc"}));
}

}  // namespace
}  // namespace agent
