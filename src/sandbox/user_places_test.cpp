// The list of the user's secrets and configuration and its judge, on a desktop-like temporary
// home: stow's folded and unfolded layouts into a dotfiles repository in a root, links deep in
// ~/.local, an XDG_CONFIG_HOME inside the root, the user's Python site, the secrets beside the
// files that are not; the walk for links within its bound and kept current; the files whose
// other name lies outside the roots; a hook runner's local hooks.

#include "sandbox/user_places.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "sandbox/config_links.hpp"
#include "sandbox/runs_later.hpp"
#include "testing/files.hpp"
#include "testing/temp_home.hpp"
#include "testing/wait.hpp"

namespace sandbox {
namespace {

namespace fs = std::filesystem;

// The variable as given for the scope (none: unset), then as it was.
class ScopedVar {
 public:
  ScopedVar(const char* name, const std::optional<std::string>& value) : name_(name) {
    if (const char* v = std::getenv(name)) old_ = v;
    if (value) ::setenv(name, value->c_str(), 1);
    else ::unsetenv(name);
  }
  ~ScopedVar() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

class UserPlacesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const fs::path h = home.dir();
    for (const char* f : {".ssh/id_rsa", ".ssh/known_hosts", ".ssh/config", ".gnupg/private-keys-v1.d/k", ".aws/credentials",
                          ".netrc", ".docker/config.json", ".docker/contexts/x", ".config/gh/hosts.yml",
                          ".local/share/keyrings/login.keyring", ".mozilla/firefox/p/logins.json",
                          ".config/google-chrome/Default/Cookies", ".config/notes.txt", ".local/share/notes.txt", ".npmrc",
                          ".bashrc"})
      zv_testing::write_file(h / f, "x\n");
    // The dotfiles repository in the root, stow's unfolded layout (files linked one by one into
    // folders of the home's own) and its folded one (a whole folder linked).
    for (const char* f : {"nvim/init.lua", "nvim/other.lua", "bin/mytool", "py/usercustomize.py", "systemd/a.service",
                          "tmux/tmux.conf", "deep.conf", "README"})
      zv_testing::write_file(dot / f, "x\n");
    zv_testing::write_link(dot / "nvim" / "init.lua", h / ".config" / "nvim" / "init.lua");
    zv_testing::write_link(dot / "bin" / "mytool", h / ".local" / "bin" / "mytool");
    zv_testing::write_link(dot / "py" / "usercustomize.py", h / ".local" / "lib" / "python3.11" / "site-packages" / "usercustomize.py");
    zv_testing::write_link(dot / "systemd" / "a.service", h / ".config" / "systemd" / "user" / "a.service");
    zv_testing::write_link(dot / "tmux", h / ".config" / "tmux");
    zv_testing::write_link(dot / "deep.conf", h / ".local" / "share" / "app" / "a" / "b" / "c" / "deep.conf");
    // A link to the root itself holds nothing in it.
    zv_testing::write_link(root, h / "work");
    zv_testing::write_file(root / "src" / "x.c", "x\n");
    zv_testing::write_file(xdg / "nvim" / "init.lua", "x\n");
  }

  UserPlaces places() const { return *user_places(home.dir()); }

  ScopedVar config_home{"XDG_CONFIG_HOME", std::nullopt};
  ScopedVar data_home{"XDG_DATA_HOME", std::nullopt};
  ScopedVar state_home{"XDG_STATE_HOME", std::nullopt};
  zv_testing::TempHome home;
  const fs::path root = home.dir().parent_path() / "root";
  const fs::path dot = root / "dotfiles";
  const fs::path xdg = root / "xdg";
};

TEST_F(UserPlacesTest, TheJudgeKnowsTheSecretsAndTheConfigurationWhereverItLinksFrom) {
  const fs::path h = home.dir();
  ScopedVar in_root("XDG_CONFIG_HOME", xdg.string());
  const UserPlaces u = places();
  ASSERT_TRUE(u.links_complete);
  const struct {
    fs::path path;
    bool config;
    bool secret;
  } cases[] = {
      {h / ".ssh" / "id_rsa", true, true},
      {h / ".ssh" / "known_hosts", true, false},
      {h / ".ssh" / "config", true, false},
      {h / ".ssh" / "new_key", true, true},
      {h / ".gnupg" / "private-keys-v1.d" / "k", true, true},
      {h / ".aws" / "credentials", false, true},
      {h / ".netrc", false, true},
      {h / ".docker" / "config.json", false, true},
      {h / ".docker" / "contexts" / "x", false, false},
      {h / ".config" / "gh" / "hosts.yml", false, true},
      {h / ".local" / "share" / "keyrings" / "login.keyring", false, true},
      {h / ".mozilla" / "firefox" / "p" / "logins.json", false, true},
      {h / ".config" / "google-chrome" / "Default" / "Cookies", false, true},
      {h / ".config" / "autostart" / "x.desktop", true, false},
      {h / ".config" / "systemd" / "user" / "b.service", true, false},
      {h / ".config" / "environment.d" / "50-x.conf", true, false},
      {h / ".local" / "bin" / "git", true, false},
      {h / ".local" / "share" / "applications" / "x.desktop", true, false},
      {h / ".local" / "share" / "dbus-1" / "services" / "x.service", true, false},
      {h / ".pam_environment", true, false},
      {h / ".xsessionrc", true, false},
      {h / ".bashrc", true, false},
      {h / ".local" / "lib" / "python3.11" / "site-packages" / "evil.pth", true, false},
      {h / ".local" / "lib" / "python3.13" / "site-packages" / "usercustomize.py", true, false},  // no such version yet
      {h / ".local" / "lib" / "node" / "x.js", false, false},
      {h / ".config" / "notes.txt", false, false},
      {h / ".local" / "share" / "notes.txt", false, false},
      {h / ".npmrc", false, true},  // its `_authToken`
      // Where the links lead: a file of the unfolded layout, the whole folder of the folded one,
      // a link five folders down.
      {dot / "nvim" / "init.lua", true, false},
      {dot / "nvim" / "other.lua", false, false},
      {dot / "bin" / "mytool", true, false},
      {dot / "py" / "usercustomize.py", true, false},
      {dot / "systemd" / "a.service", true, false},
      {dot / "tmux" / "tmux.conf", true, false},
      {dot / "tmux" / "new.conf", true, false},
      {dot / "deep.conf", true, false},
      {dot / "README", false, false},
      {root / "src" / "x.c", false, false},
      // XDG_CONFIG_HOME in the root: its session names and its git folder.
      {xdg / "autostart" / "x.desktop", true, false},
      {xdg / "git" / "config", true, false},
      {xdg / "gh" / "hosts.yml", false, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(user_config_at(c.path, u, {root}).has_value(), c.config) << c.path;
    EXPECT_EQ(user_secret_at(c.path, u).has_value(), c.secret) << c.path;
  }
  // Through a link of its own, a path is judged where it leads too.
  zv_testing::write_link(h / ".ssh" / "id_rsa", root / "key-link");
  zv_testing::write_link(h / ".config" / "autostart" / "ok.desktop", root / "README.desktop");
  EXPECT_EQ(user_secret_at(root / "key-link", u), h / ".ssh");
  EXPECT_TRUE(user_config_at(root / "README.desktop", u, {root}));
  // A folder that holds a secret, for what reads it whole.
  EXPECT_EQ(user_secret_in(h / ".config", u), h / ".config" / "gh");
  EXPECT_FALSE(user_secret_in(root, u));
  // The XDG folder in the root is held whole by the sandbox, not asked for whole by the file tools.
  EXPECT_EQ(u.config_folders, std::vector<fs::path>{xdg});
  EXPECT_FALSE(user_config_at(xdg / "nvim" / "init.lua", u, {root}));
}

// The walk of the home completes whatever the number of folders (an editor's 25,000 cache folders
// in ~/.config before a stow link deep below), is kept current by change notices, and while it has
// not ended, or where it cannot be kept (more folders than it may watch), says so and why.
TEST_F(UserPlacesTest, TheWalkOfTheHomeCompletesAndIsKeptCurrent) {
  const fs::path h = home.dir();
  const fs::path cache = h / ".config" / "Code" / "CachedData";
  for (int i = 0; i < 250; ++i)
    for (int j = 0; j < 100; ++j) fs::create_directories(cache / ("d" + std::to_string(i)) / ("e" + std::to_string(j)));
  const fs::path deep = h / ".config" / "zz" / "a" / "b" / "usercustomize.py";
  zv_testing::write_link(dot / "py" / "usercustomize.py", deep);
  WalkPlan plan{h, {h}, {}, {h / ".config"}, 100000};
  const auto found = [](const ConfigLinks& l, const fs::path& p) { return std::find(l.links.begin(), l.links.end(), p) != l.links.end(); };
  ConfigLinks l = *config_links(plan, std::chrono::milliseconds(0));
  // Not waited for: a walk of 25,000 folders, just started, has not ended, and says so.
  EXPECT_FALSE(l.complete);
  EXPECT_TRUE(l.why && l.why->starts_with("沙箱不可用：仍在查看家目录中的链接")) << l.why.value_or("");
  l = *config_links(plan, std::chrono::milliseconds(60000));
  ASSERT_TRUE(l.complete) << l.why.value_or("");
  EXPECT_GT(l.folders, 25000u);
  EXPECT_TRUE(found(l, deep));
  EXPECT_TRUE(found(l, h / ".config" / "tmux"));
  EXPECT_TRUE(found(l, h / ".local" / "share" / "app" / "a" / "b" / "c" / "deep.conf"));
  // The picture holds where it leads.
  EXPECT_TRUE(user_config_at(dot / "py" / "usercustomize.py", *user_places(h, std::chrono::milliseconds(60000)), {root}));

  // Kept: a link made, a folder made with one inside, and one taken away, each seen at the next call.
  zv_testing::write_link(dot / "README", h / ".config" / "nvim" / "readme");
  fs::create_directories(h / ".local" / "share" / "fresh" / "sub");
  zv_testing::write_link(dot / "README", h / ".local" / "share" / "fresh" / "sub" / "x");
  fs::remove(deep);
  l = *config_links(plan, std::chrono::milliseconds(60000));
  EXPECT_TRUE(found(l, h / ".config" / "nvim" / "readme"));
  EXPECT_TRUE(found(l, h / ".local" / "share" / "fresh" / "sub" / "x"));
  EXPECT_FALSE(found(l, deep));
  fs::remove_all(h / ".local" / "share" / "fresh");
  EXPECT_FALSE(found(*config_links(plan, std::chrono::milliseconds(60000)), h / ".local" / "share" / "fresh" / "sub" / "x"));
  // A text file of the configuration written counts as a change.
  const std::uint64_t before = config_links(plan, std::chrono::milliseconds(60000))->generation;
  zv_testing::write_file(h / ".config" / "notes.txt", "y\n");
  EXPECT_TRUE(zv_testing::until([&] { return config_links(plan, std::chrono::milliseconds(60000))->generation != before; }));

  // Past what it may watch the walk cannot be kept: it says why, and never that it is complete.
  plan.max_folders = 1000;
  l = *config_links(plan, std::chrono::milliseconds(60000));
  EXPECT_FALSE(l.complete);
  EXPECT_TRUE(l.why && l.why->starts_with("沙箱不可用：家目录中的文件夹过多")) << l.why.value_or("");
}

// The hard-link layout of dotfiles (`ln ~/.profile R/hl`): a file in a root with a name outside
// it is held; two names of one file, both in the root, are not; the user's own start-up file
// linked to a file of the root later (`ln R/dotfiles/bashrc ~/.bashrc`, the root's folder
// unchanged) is held at the next plan.
TEST_F(UserPlacesTest, AFileWithANameOutsideTheRootsIsHeld) {
  const fs::path h = home.dir();
  zv_testing::write_file(h / ".profile", "# profile\n");
  zv_testing::write_file(root / "pair-a", "a\n");
  zv_testing::write_file(dot / "bashrc", "# rc\n");
  fs::create_hard_link(h / ".profile", root / "hl");
  fs::create_directories(root / "sub");
  fs::create_hard_link(root / "pair-a", root / "sub" / "pair-b");
  const auto held = [&] { return held_hard_links(scan_repositories({root}), places(), {root}); };
  EXPECT_EQ(held(), std::vector<fs::path>{root / "hl"});
  fs::remove(h / ".bashrc");
  fs::create_hard_link(dot / "bashrc", h / ".bashrc");
  EXPECT_EQ(held(), (std::vector<fs::path>{root / "hl", dot / "bashrc"}));
}

// A hook runner's local hooks: what pre-commit's `repo: local` entries and lefthook's `run`
// commands name is held as the configuration is; a program's name and the project's other code
// are not.
TEST_F(UserPlacesTest, ARunnersLocalHookScriptsAreHeldAsItsConfiguration) {
  const fs::path repo = root / "repo";
  zv_testing::write_file(repo / ".git" / "HEAD", "ref: refs/heads/main\n");
  fs::create_directories(repo / ".git" / "objects");
  fs::create_directories(repo / ".git" / "refs");
  zv_testing::write_file(repo / ".git" / "config", "[core]\n\tbare = false\n");
  zv_testing::write_file(repo / ".git" / "hooks" / "pre-commit", "#!/usr/bin/env bash\n# File generated by pre-commit: https://pre-commit.com\n");
  zv_testing::write_file(repo / ".git" / "hooks" / "post-checkout", "#!/bin/sh\n# lefthook\ncall_lefthook run post-checkout\n");
  zv_testing::write_file(repo / ".pre-commit-config.yaml",
                         "repos:\n- repo: local\n  hooks:\n  - id: check\n    entry: ./scripts/check.sh\n    language: script\n"
                         "  - id: lint\n    entry: \"python tools/lint.py --fix\"\n    language: system\n"
                         "  - id: fmt\n    entry: black\n    language: system\n"
                         "- repo: https://example.invalid/hooks\n  hooks:\n  - id: remote\n");
  zv_testing::write_file(repo / "lefthook.yml", "post-checkout:\n  commands:\n    sync:\n      run: ./scripts/lh.sh {staged_files}\n");
  for (const char* f : {"scripts/check.sh", "tools/lint.py", "scripts/lh.sh", "src/main.c", "Makefile"}) zv_testing::write_file(repo / f, "x\n");
  const LaterCodeScope scope = later_code_scope({root});
  for (const char* rel : {"scripts/check.sh", "tools/lint.py", "scripts/lh.sh", ".lefthook/post-checkout/x.sh"})
    EXPECT_TRUE(later_code_at(repo / rel, scope)) << rel;
  for (const char* rel : {"src/main.c", "Makefile", "black", "scripts/other.sh"}) EXPECT_FALSE(later_code_at(repo / rel, scope)) << rel;
  // One named but not made yet is watched for in the sandbox.
  zv_testing::write_file(repo / "lefthook.yml", "post-checkout:\n  commands:\n    sync:\n      run: ./scripts/planned.sh\n");
  EXPECT_TRUE(later_code_at(repo / "scripts" / "planned.sh", later_code_scope({root})));
}

}  // namespace
}  // namespace sandbox
