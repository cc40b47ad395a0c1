// The rule of what runs later outside the sandbox, on real folders of a temporary home: every kind
// of path as the file tools ask about it, and the mounts and watches a sandbox holds them with.

#include "sandbox/runs_later.hpp"
#include "sandbox/user_places.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "testing/files.hpp"
#include "testing/temp_home.hpp"

namespace sandbox {
namespace {

namespace fs = std::filesystem;

// A git directory as git makes it: HEAD, objects/, refs/, config, hooks/, info/.
void write_git_dir(const fs::path& d) {
  zv_testing::write_file(d / "HEAD", "ref: refs/heads/main\n");
  fs::create_directories(d / "objects" / "ab");
  fs::create_directories(d / "refs" / "heads");
  zv_testing::write_file(d / "config", "[core]\n\tbare = false\n");
  fs::create_directories(d / "hooks");
  zv_testing::write_file(d / "info" / "exclude", "");
}

// A desktop's layout: a repository with husky hooks, includes at two depths and a submodule, a
// bare repository, a worktree's `.git` file, project files, and dotfiles kept in the root that the
// home links to (a `.gitconfig` with includes, a `.bashrc` that sources a file, `~/.config`).
class RunsLater : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* x = std::getenv("XDG_CONFIG_HOME")) xdg_before = x;
    ::unsetenv("XDG_CONFIG_HOME");  // ~/.config is where the user's git folder is looked for
    git_dir(repo / ".git");
    zv_testing::write_file(repo / ".git" / "config",
                           "[core]\n\thooksPath = .husky/_\n[include]\n\tpath = ../../../shared/local.gitconfig\n"
                           "[includeIf \"gitdir:~/x/\"]\n\tpath = inc/first.cfg\n");
    zv_testing::write_file(repo / ".git" / "inc" / "first.cfg", "[include]\n\tpath = second.cfg\n");
    zv_testing::write_file(repo / ".git" / "inc" / "second.cfg", "");
    zv_testing::write_file(root / "shared" / "local.gitconfig", "");
    zv_testing::write_file(repo / ".husky" / "_" / "h", "");
    zv_testing::write_file(repo / ".husky" / "pre-commit", "npm test\n");
    zv_testing::write_file(repo / "src" / "main.c", "");
    git_dir(repo / ".git" / "modules" / "sub");
    git_dir(root / "bare.git");
    zv_testing::write_file(root / "wt" / ".git", "gitdir: ../org/repo/.git/worktrees/wt\n");
    zv_testing::write_file(root / "deep" / "a" / "b" / ".vscode" / "tasks.json", "{}");
    zv_testing::write_file(root / ".bashrc", "");
    zv_testing::write_file(root / "proj" / ".bashrc", "");

    zv_testing::write_file(dot / "git" / ".gitconfig", "[include]\n\tpath = extra.cfg\n[includeIf \"gitdir:~/w/\"]\n\tpath = ~/work.cfg\n");
    zv_testing::write_file(dot / "git" / "extra.cfg", "");
    zv_testing::write_file(dot / "work.cfg", "");
    fs::create_symlink(dot / "work.cfg", home.dir() / "work.cfg");
    fs::create_symlink(dot / "git" / ".gitconfig", home.dir() / ".gitconfig");
    zv_testing::write_file(dot / "bashrc", "export A=1\nsource " + (dot / "aliases.sh").string() + "\n");
    zv_testing::write_file(dot / "aliases.sh", "");
    fs::create_symlink(dot / "bashrc", home.dir() / ".bashrc");
    fs::create_directories(dot / "config");
    fs::create_directory_symlink(dot / "config", home.dir() / ".config");
    zv_testing::write_file(dot / "README", "");
    fs::create_directory_symlink(repo / ".git", root / "lnk");
    scope = later_code_scope({root});
  }

  void TearDown() override {
    if (xdg_before) ::setenv("XDG_CONFIG_HOME", xdg_before->c_str(), 1);
  }

  static void git_dir(const fs::path& d) { write_git_dir(d); }
  std::string shown(const std::optional<fs::path>& hit) const {
    if (!hit) return "-";
    if (hit->native().starts_with(home.dir().native() + "/")) return "~/" + hit->lexically_relative(home.dir()).string();
    return hit->lexically_relative(root).string();
  }

  zv_testing::TempHome home;
  fs::path root = home.dir().parent_path() / "root";
  fs::path repo = root / "org" / "repo";
  fs::path dot = root / "dotfiles";
  LaterCodeScope scope;
  std::optional<std::string> xdg_before;
};

TEST_F(RunsLater, EveryKindOfPathIsNamedAsItsProtectedPath) {
  // (path under the root, or "~/…" under the home; what later_code_at names, "-" for nothing)
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"org/repo/.git/config", "org/repo/.git/config"},
      {"org/repo/.git/config.worktree", "org/repo/.git/config.worktree"},
      {"org/repo/.git/commondir", "org/repo/.git/commondir"},
      {"org/repo/.git/hooks/post-checkout", "org/repo/.git/hooks"},
      {"org/repo/.git/info/exclude", "org/repo/.git/info"},
      {"org/repo/.git", "org/repo/.git"},
      {"org/repo/.git/modules/sub/config", "org/repo/.git/modules/sub/config"},
      {"org/repo/.git/modules/not/yet/hooks/x", "org/repo/.git/modules/not/yet/hooks"},
      {"org/repo/.git/worktrees/w/config", "org/repo/.git/worktrees/w/config"},
      {"org/repo/.git/objects/ab/cdef", "-"},
      {"org/repo/.git/refs/heads/main", "-"},
      {"org/repo/.git/index", "-"},
      {"bare.git/config", "bare.git/config"},
      {"bare.git/hooks/pre-receive", "bare.git/hooks"},
      {"wt/.git", "wt/.git"},
      {"new/.git/config", "new/.git/config"},  // a repository not made yet
      {"org/repo/.husky/pre-commit", "org/repo/.husky"},
      {"org/repo/.husky/post-checkout", "org/repo/.husky"},
      {"org/repo/.husky/_/h", "org/repo/.husky/_"},
      {"shared/local.gitconfig", "shared/local.gitconfig"},
      {"org/repo/.git/inc/first.cfg", "org/repo/.git/inc/first.cfg"},
      {"org/repo/.git/inc/second.cfg", "org/repo/.git/inc/second.cfg"},
      {"org/repo/src/main.c", "-"},
      {"org/repo/.envrc", "org/repo/.envrc"},
      {"org/repo/.gitmodules", "org/repo/.gitmodules"},
      {"deep/a/b/.vscode/tasks.json", "deep/a/b/.vscode"},
      {"x/.idea/workspace.xml", "x/.idea"},
      {".bashrc", ".bashrc"},
      {"proj/.bashrc", "-"},
      {"~/.bashrc", "~/.bashrc"},
      {"~/.zshrc", "~/.zshrc"},
      {"~/.gitconfig", "~/.gitconfig"},
      {"~/notes.txt", "-"},
      {"dotfiles/git/.gitconfig", "dotfiles/git/.gitconfig"},  // where ~/.gitconfig leads
      {"dotfiles/git/extra.cfg", "dotfiles/git/extra.cfg"},    // its include, beside its target
      {"dotfiles/work.cfg", "dotfiles/work.cfg"},              // its include by ~/, linked on
      {"dotfiles/bashrc", "dotfiles/bashrc"},                  // where ~/.bashrc leads
      {"dotfiles/aliases.sh", "dotfiles/aliases.sh"},          // what it sources
      {"dotfiles/config/git/config", "dotfiles/config"},       // ~/.config folded into the repository, whole
      {"dotfiles/README", "-"},
      {"lnk/config", "lnk/config"},  // through a link to the git directory
      {"lnk/objects/ab/x", "-"},
  };
  for (const auto& [rel, want] : cases) {
    const fs::path p = rel.starts_with("~/") ? home.dir() / rel.substr(2) : root / rel;
    EXPECT_EQ(shown(later_code_at(p, scope)), want) << rel;
  }
}

TEST_F(RunsLater, RemovingMovingOrMakingAFolderCountsWhatItHolds) {
  const auto tree = [&](const std::string& rel) { return shown(later_code_in_tree(root / rel, scope)); };
  EXPECT_EQ(tree("org"), "org/repo/.husky/_") << "a folder holding a repository and its hooks";
  EXPECT_EQ(tree("org/repo/src"), "-");
  EXPECT_EQ(tree("deep"), "deep/a/b/.vscode");
  // The first by name of what it holds: what `~/.bashrc` sources there (and `~/.config` links there).
  EXPECT_EQ(tree("dotfiles"), "dotfiles/aliases.sh");
  EXPECT_EQ(tree("dotfiles/config"), "dotfiles/config");
  EXPECT_EQ(tree("dotfiles/git"), "dotfiles/git/.gitconfig");
  EXPECT_EQ(tree("org/repo/.git/objects"), "-");
  EXPECT_EQ(tree("org/repo/.git/modules"), "org/repo/.git/modules/sub");
  EXPECT_EQ(tree("bare.git"), "bare.git");

  const auto made = [&](const std::string& dest, const std::optional<std::string>& source) {
    std::optional<fs::path> src;
    if (source) src = root / *source;
    return shown(later_code_made_at(root / dest, src, scope));
  };
  EXPECT_EQ(made("org/repo/.git/hooks", std::nullopt), "org/repo/.git/hooks");
  EXPECT_EQ(made("copy-of-bare", "bare.git"), "copy-of-bare") << "a git directory is one wherever it lands";
  EXPECT_EQ(made("copy-of-deep", "deep"), "copy-of-deep/a/b/.vscode");
  EXPECT_EQ(made("copy-of-src", "org/repo/src"), "-");
  // Made where the home's link leads, before its target exists.
  fs::remove_all(dot / "git");
  EXPECT_EQ(made("dotfiles/git", "org/repo/src"), "dotfiles/git/.gitconfig");
}

TEST_F(RunsLater, TheSandboxHoldsEachOfThemInItsRoot) {
  const LaterCodeHolds g = hold_later_code(scan_repositories({root}), {root}, user_later_code(home.dir()));
  std::vector<std::pair<std::string, bool>> mounts;
  for (const auto& m : g.mounts) mounts.emplace_back(m.path.lexically_relative(root).string(), m.read_only);
  const auto at = [&](const std::string& rel) {
    return std::find_if(mounts.begin(), mounts.end(), [&](const auto& m) { return m.first == rel; });
  };
  for (const auto& [rel, ro] : std::vector<std::pair<std::string, bool>>{
           {"org", false}, {"org/repo", false}, {"org/repo/.git", false}, {"org/repo/.git/config", true},
           {"org/repo/.git/hooks", true}, {"org/repo/.git/info", true}, {"org/repo/.git/modules", false},
           {"org/repo/.git/modules/sub", false}, {"org/repo/.git/modules/sub/config", true},
           {"org/repo/.husky", true}, {"org/repo/.husky/_", true}, {"shared", false}, {"shared/local.gitconfig", true},
           {"org/repo/.git/inc", false}, {"org/repo/.git/inc/first.cfg", true}, {"org/repo/.git/inc/second.cfg", true},
           {"bare.git", false}, {"bare.git/config", true}, {"wt", false}, {"wt/.git", true},
           {"deep", false}, {"deep/a", false}, {"deep/a/b", false}, {"deep/a/b/.vscode", true}, {".bashrc", true},
           {"dotfiles", false}, {"dotfiles/git", false}, {"dotfiles/git/.gitconfig", true}, {"dotfiles/config", true},
           {"dotfiles/git/extra.cfg", true}, {"dotfiles/work.cfg", true}, {"dotfiles/bashrc", true},
           {"dotfiles/aliases.sh", true}}) {
    const auto it = at(rel);
    ASSERT_NE(it, mounts.end()) << rel;
    EXPECT_EQ(it->second, ro) << rel;
  }
  for (const char* rel : {".", "proj/.bashrc", "dotfiles/README", "org/repo/src", "org/repo/.husky/pre-commit"})
    EXPECT_EQ(at(rel), mounts.end()) << rel;
  for (const auto& m : g.mounts) EXPECT_TRUE(m.path.native().starts_with(root.native() + "/")) << m.path;
  // A folder comes before everything inside it.
  for (std::size_t i = 0; i < g.mounts.size(); ++i)
    for (std::size_t j = i + 1; j < g.mounts.size(); ++j)
      EXPECT_FALSE(g.mounts[i].path.native().starts_with(g.mounts[j].path.native() + "/"))
          << g.mounts[j].path << " after " << g.mounts[i].path;
  // What does not exist yet is watched for: the absent commondir and config.worktree, and the git
  // folder that ~/.config/git would be in the linked ~/.config.
  const auto watched = [&](const fs::path& dir, const std::string& name) {
    return std::any_of(g.watches.begin(), g.watches.end(), [&](const NameWatch& w) {
      return w.dir == dir && std::find(w.names.begin(), w.names.end(), name) != w.names.end();
    });
  };
  for (const char* name : {"commondir", "config.worktree"}) EXPECT_TRUE(watched(repo / ".git", name)) << name;
  EXPECT_FALSE(watched(repo / ".git", "config"));
  EXPECT_TRUE(watched(dot / "config", "git"));
}

// The user's configuration kept in a dotfiles repository in the root, as stow lays it out: the
// home's `.vimrc`, `.tmux.conf`, `~/.config/nvim` and `~/.ssh/config` link into it, the start-up
// files source by globs and variables, the global configuration names a relative hooks folder and
// (in an included file) a template; repositories with pre-commit's and lefthook's stubs.
class UserConfigElsewhere : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* x = std::getenv("XDG_CONFIG_HOME")) xdg_before = x;
    ::unsetenv("XDG_CONFIG_HOME");
    ::setenv("GIT_TEMPLATE_DIR", (root / "env-template").c_str(), 1);
    const fs::path h = home.dir();
    for (const char* f : {"vimrc", "tmux.conf", "nvim/init.lua", "ssh/config", "rc.d/a.sh", "bash/bashrc", "bash/aliases",
                          "more/b.sh", "git/inc.cfg", "template/hooks/README", "README"})
      zv_testing::write_file(dot / f, "");
    zv_testing::write_file(dot / "bash" / "bashrc", "for f in " + (dot / "rc.d").string() + "/*.sh; do [ -r \"$f\" ] && . \"$f\"; done\n"
                                                    ". \"$DOTFILES/bash/aliases\"\n");
    zv_testing::write_file(dot / "git" / "inc.cfg", "[init]\n\ttemplateDir = " + (dot / "template").string() + "\n");
    fs::create_symlink(dot / "bash" / "bashrc", h / ".bashrc");
    zv_testing::write_file(h / ".profile", "if [ -d ~/more ]; then\n  for f in \"$HOME\"/more/*.sh\n  do\n    source $f\n  done\nfi\n");
    fs::create_directory_symlink(dot / "more", h / "more");
    zv_testing::write_file(h / ".gitconfig", "[core]\n\thooksPath = .githooks\n[include]\n\tpath = " + (dot / "git" / "inc.cfg").string() + "\n");
    fs::create_symlink(dot / "vimrc", h / ".vimrc");
    fs::create_symlink(dot / "tmux.conf", h / ".tmux.conf");
    fs::create_directories(h / ".config");
    fs::create_directory_symlink(dot / "nvim", h / ".config" / "nvim");
    fs::create_directories(h / ".ssh");
    fs::create_symlink(dot / "ssh" / "config", h / ".ssh" / "config");
    fs::create_directory_symlink(root, h / "work");  // the root itself: holds nothing in it
    write_git_dir(root / "pc" / ".git");
    zv_testing::write_file(root / "pc" / ".git" / "hooks" / "pre-commit",
                           "#!/usr/bin/env bash\n# File generated by pre-commit: https://pre-commit.com\n"
                           "ARGS=(hook-impl --config=ci/hooks.yaml --hook-type=pre-commit)\n");
    zv_testing::write_file(root / "pc" / "src" / "x.c", "");
    write_git_dir(root / "lh" / ".git");
    zv_testing::write_file(root / "lh" / ".git" / "hooks" / "pre-push", "#!/bin/sh\ncall_lefthook run \"pre-push\" \"$@\"\n");
    zv_testing::write_file(root / "lh" / "lefthook.yml", "pre-push:\n");
    zv_testing::write_file(root / "lh" / ".githooks" / "post-checkout", "");
    scope = later_code_scope({root});
  }
  void TearDown() override {
    ::unsetenv("GIT_TEMPLATE_DIR");
    if (xdg_before) ::setenv("XDG_CONFIG_HOME", xdg_before->c_str(), 1);
  }
  std::string shown(const std::optional<fs::path>& hit) const { return hit ? hit->lexically_relative(root).string() : "-"; }

  zv_testing::TempHome home;
  fs::path root = home.dir().parent_path() / "root";
  fs::path dot = root / "dotfiles";
  LaterCodeScope scope;
  std::optional<std::string> xdg_before;
};

TEST_F(UserConfigElsewhere, WhatTheHomeLinksToSourcesOrNamesIsProtected) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"dotfiles/vimrc", "dotfiles/vimrc"},              // ~/.vimrc
      {"dotfiles/tmux.conf", "dotfiles/tmux.conf"},      // ~/.tmux.conf
      {"dotfiles/nvim/lua/plugins.lua", "dotfiles/nvim"},  // ~/.config/nvim, the whole folder
      {"dotfiles/ssh/config", "dotfiles/ssh/config"},    // ~/.ssh/config
      {"dotfiles/rc.d/new.sh", "dotfiles/rc.d"},         // `for f in …/rc.d/*.sh; do . "$f"`
      {"dotfiles/bash/other", "dotfiles/bash"},          // `. "$DOTFILES/…"`: the bashrc's folder
      {"dotfiles/more/c.sh", "dotfiles/more"},           // ~/.profile's loop over ~/more, a link
      {"dotfiles/template/hooks/post-checkout", "dotfiles/template"},  // init.templateDir, included
      {"env-template/hooks/x", "env-template"},          // GIT_TEMPLATE_DIR
      {"pc/.githooks/pre-commit", "pc/.githooks"},       // the global relative hooksPath, not made yet
      {"lh/.githooks/post-checkout", "lh/.githooks"},
      {"pc/ci/hooks.yaml", "pc/ci/hooks.yaml"},          // pre-commit's stub names its file
      {"pc/.pre-commit-config.yaml", "pc/.pre-commit-config.yaml"},
      {"lh/lefthook.yml", "lh/lefthook.yml"},
      {"lh/.lefthook-local.yaml", "lh/.lefthook-local.yaml"},
      {"pc/lefthook.yml", "-"},                          // no lefthook stub there
      {"pc/src/x.c", "-"},                               // ~/work links to the root itself
      {"dotfiles/README", "-"},
      {"pc/.devcontainer/devcontainer.json", "pc/.devcontainer"},
  };
  for (const auto& [rel, want] : cases) EXPECT_EQ(shown(later_code_at(root / rel, scope)), want) << rel;
}

TEST_F(UserConfigElsewhere, TheSandboxHoldsThemAndWatchesForNewNames) {
  const LaterCodeHolds g = hold_later_code(scan_repositories({root}), {root}, user_config_list(*user_places(home.dir()), {root}));
  const auto read_only = [&](const std::string& rel) {
    return std::any_of(g.mounts.begin(), g.mounts.end(), [&](const auto& m) { return m.path == root / rel && m.read_only; });
  };
  for (const char* rel : {"dotfiles/vimrc", "dotfiles/tmux.conf", "dotfiles/nvim", "dotfiles/ssh/config", "dotfiles/rc.d",
                          "dotfiles/bash", "dotfiles/more", "dotfiles/template", "lh/.githooks", "lh/lefthook.yml"})
    EXPECT_TRUE(read_only(rel)) << rel;
  for (const char* rel : {"dotfiles", "pc/src", "pc"}) EXPECT_FALSE(read_only(rel)) << rel;
  const auto watched = [&](const std::string& rel, const std::string& name) {
    return std::any_of(g.watches.begin(), g.watches.end(), [&](const NameWatch& w) {
      return w.dir == (rel.empty() ? root : root / rel) && std::find(w.names.begin(), w.names.end(), name) != w.names.end();
    });
  };
  // Not there yet: made by a line, each ends its sandbox.
  for (const auto& [rel, name] : std::vector<std::pair<std::string, std::string>>{
           {"pc", ".githooks"}, {"pc", ".pre-commit-config.yaml"}, {"pc", "ci"}, {"lh", ".lefthook.yml"},
           {"pc", ".vscode"}, {"pc", ".envrc"}, {"pc", ".gitmodules"}, {"pc", ".idea"}, {"pc", ".devcontainer"},
           {"", ".envrc"}, {"", ".bashrc"}, {"", ".profile"}, {"", ".vscode"}})
    EXPECT_TRUE(watched(rel, name)) << rel << "/" << name;
  // There already: held as it is, never watched for (the watch would end every sandbox at once).
  EXPECT_FALSE(watched("lh", "lefthook.yml"));
  EXPECT_FALSE(watched("lh", ".githooks"));
  // One watch per folder.
  for (std::size_t i = 0; i < g.watches.size(); ++i)
    for (std::size_t j = i + 1; j < g.watches.size(); ++j) EXPECT_NE(g.watches[i].dir, g.watches[j].dir);
}

}  // namespace
}  // namespace sandbox
