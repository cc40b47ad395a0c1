// The walk for repositories under the writable roots and the mounts and watches that hold them,
// on real folders (no sandbox).

#include "agent/sandbox/git_dirs.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include "testing/files.hpp"
#include "testing/temp_home.hpp"

namespace agent {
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

TEST_F(GitDirs, TheMountsHoldEachRepositoryAndItsCode) {
  const fs::path top = root / "org" / "repo";
  git_dir(top / ".git", /*with_hooks=*/false);
  zv_testing::write_file(top / ".git" / "config", "[core]\n\thooksPath = .husky\n[include]\n\tpath = ../local.gitconfig\n");
  fs::create_directories(top / ".husky");
  zv_testing::write_file(top / ".gitmodules", "");
  git_dir(top / ".git" / "modules" / "sub");
  const RepositoryScan s = scan_repositories({root});
  const GitProtection g = protect_repositories(s, {root});

  std::vector<std::pair<std::string, bool>> mounts;
  for (const auto& m : g.mounts) mounts.emplace_back(m.path.lexically_relative(root).string(), m.read_only);
  const auto at = [&](const std::string& rel) {
    return std::find_if(mounts.begin(), mounts.end(), [&](const auto& m) { return m.first == rel; });
  };
  for (const auto& [rel, ro] : std::vector<std::pair<std::string, bool>>{
           {"org", false}, {"org/repo", false}, {"org/repo/.git", false}, {"org/repo/.git/config", true},
           {"org/repo/.git/info", true}, {"org/repo/.git/modules", false}, {"org/repo/.git/modules/sub", false},
           {"org/repo/.git/modules/sub/config", true}, {"org/repo/.git/modules/sub/hooks", true},
           {"org/repo/.gitmodules", true}, {"org/repo/.husky", true}}) {
    const auto it = at(rel);
    ASSERT_NE(it, mounts.end()) << rel;
    EXPECT_EQ(it->second, ro) << rel;
  }
  EXPECT_EQ(at("."), mounts.end()) << "the root is a mount already";
  // A folder comes before everything inside it.
  for (std::size_t i = 0; i < g.mounts.size(); ++i)
    for (std::size_t j = i + 1; j < g.mounts.size(); ++j)
      EXPECT_FALSE(g.mounts[i].path != g.mounts[j].path && g.mounts[i].path.native().starts_with(g.mounts[j].path.native() + "/"))
          << g.mounts[j].path << " after " << g.mounts[i].path;
  // What does not exist yet is watched for: the absent hooks/, commondir and config.worktree, and
  // the included file the configuration names.
  const auto watched = [&](const fs::path& dir, const std::string& name) {
    return std::any_of(g.watches.begin(), g.watches.end(), [&](const NameWatch& w) {
      return w.dir == dir && std::find(w.names.begin(), w.names.end(), name) != w.names.end();
    });
  };
  for (const char* name : {"hooks", "commondir", "config.worktree"}) EXPECT_TRUE(watched(top / ".git", name)) << name;
  EXPECT_FALSE(watched(top / ".git", "config"));
  EXPECT_TRUE(watched(top, "local.gitconfig"));
}

TEST_F(GitDirs, NothingOutsideTheRootsIsBound) {
  git_dir(tmp.path() / "elsewhere" / "real.git");
  fs::create_directories(root / "w");
  fs::create_directory_symlink(tmp.path() / "elsewhere" / "real.git", root / "w" / ".git");
  const RepositoryScan s = scan_repositories({root});
  ASSERT_EQ(s.git_dirs.size(), 1u);
  EXPECT_EQ(s.git_dirs[0].git_dir, tmp.path() / "elsewhere" / "real.git");
  for (const auto& m : protect_repositories(s, {root}).mounts)
    EXPECT_TRUE(m.path.native().starts_with(root.native() + "/")) << m.path;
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

}  // namespace
}  // namespace agent
