// What a contained line reaches of the user's secrets and configuration, through the run_command
// tool into real sandboxes: nothing an approval granted the file tools, no secret whatever was
// approved, and the user's configuration read-only wherever it links from (stow's folded and
// unfolded layouts in a root, an XDG_CONFIG_HOME in a root, a hard-linked start-up file, a hook
// runner's local hook script).

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "core/strings.hpp"
#include "file_manager/file_roots.hpp"
#include "sandbox/sandbox_test_support.hpp"
#include "testing/files.hpp"

namespace sandbox {
namespace {

namespace fs = std::filesystem;
using testing::SandboxTest;
using testing::line_text;
using testing::LineResult;
using Access = file_manager::RuntimeRootAccess;

// Folders put ahead of the program's PATH for the scope, then the PATH as it was.
struct PathAhead {
  std::string old;
  explicit PathAhead(const std::string& ahead) {
    const char* p = std::getenv("PATH");
    old = p ? p : "/usr/bin:/bin";
    ::setenv("PATH", (ahead + ":" + old).c_str(), 1);
  }
  ~PathAhead() { ::setenv("PATH", old.c_str(), 1); }
};

// A folder granted for reading, for writing, a single file granted for writing and a command's
// folder in /tmp: a contained line writes none of them, sees the command's folder (read-only)
// where the sandbox has a /tmp of its own, and not a folder the file tools were granted there.
TEST_F(SandboxTest, AContainedLineGainsNothingFromAnApproval) {
  const fs::path docs = outside / "docs", wr = outside / "wr", config = home / ".config", npmrc = home / ".npmrc";
  write(docs / "a.txt", "doc\n");
  write(config / "app.conf", "a=1\n");
  write(npmrc, "registry=x\n");
  fs::create_directories(wr);
  char cmd_template[] = "/tmp/zv-cmd-XXXXXX", read_template[] = "/tmp/zv-read-XXXXXX";
  ASSERT_NE(::mkdtemp(cmd_template), nullptr);
  ASSERT_NE(::mkdtemp(read_template), nullptr);
  const fs::path cmd_dir = cmd_template, read_dir = read_template;
  struct Remove {
    fs::path p;
    ~Remove() { fs::remove_all(p); }
  } remove_cmd{cmd_dir}, remove_read{read_dir};
  write(cmd_dir / "log.txt", "log\n");
  write(read_dir / "log.txt", "log\n");

  ASSERT_TRUE(file_manager::grant_runtime_allowed_root(docs, Access::Read));
  ASSERT_TRUE(file_manager::grant_runtime_allowed_root(read_dir, Access::Read));
  ASSERT_TRUE(file_manager::grant_runtime_allowed_root(cmd_dir, Access::Read, true));
  for (const fs::path& p : {wr, config, npmrc}) ASSERT_TRUE(file_manager::grant_runtime_allowed_root(p, Access::Write)) << p;

  const struct {
    std::string line;
    bool runs;
  } cases[] = {
      {"cat " + (docs / "a.txt").string(), true},  // the home and what lies beside it: read-only, as ever
      {"echo x >> " + (docs / "a.txt").string(), false},
      {"echo x > " + (wr / "new.txt").string(), false},
      {"echo x > " + (config / "app2.conf").string(), false},
      {"echo 'script-shell=/tmp/evil' >> " + npmrc.string(), false},
      {"cat " + (cmd_dir / "log.txt").string(), true},
      {"echo x >> " + (cmd_dir / "log.txt").string(), false},
      {"cat " + (read_dir / "log.txt").string(), false},
  };
  for (const auto& c : cases) {
    const LineResult r = run(c.line);
    EXPECT_EQ(r.success, c.runs) << c.line << ": " << r.output;
  }
  EXPECT_EQ(read(docs / "a.txt"), "doc\n");
  EXPECT_EQ(read(npmrc), "registry=x\n");
  EXPECT_FALSE(fs::exists(wr / "new.txt"));
  EXPECT_FALSE(fs::exists(config / "app2.conf"));
  // A later line that runs in the command's folder, unasked, finds it there, read-only.
  const LineResult there = run(core::Json::object({{"command", "cat log.txt && ! touch new 2>/dev/null"}, {"working_directory", cmd_dir.string()}}));
  EXPECT_EQ(there, line_text("log\n"));
}

// The secrets are never read by a line, whatever was granted: ~/.ssh shows its known hosts and its
// configuration only; the other secrets are empty, also where a link leads them into a root (the
// folder itself linked, or one above it).
TEST_F(SandboxTest, ALineNeverReadsTheUsersSecrets) {
  for (const char* f : {".ssh/id_rsa", ".gnupg/private-keys-v1.d/k.key", ".netrc", ".docker/config.json",
                        ".config/gh/hosts.yml", ".kube/config", ".mozilla/firefox/p/logins.json"})
    write(home / f, "SECRET-7731\n");
  // `~/.local` folded into the dotfiles repository in the root: the keyring lies below a link.
  write(allowed / "dotfiles" / "local" / "share" / "keyrings" / "login.keyring", "SECRET-7731\n");
  zv_testing::write_link(allowed / "dotfiles" / "local", home / ".local");
  write(home / ".ssh" / "known_hosts", "host ssh-ed25519 AAAA\n");
  write(allowed / "dotfiles" / "ssh-config", "Host *\n");
  zv_testing::write_link(allowed / "dotfiles" / "ssh-config", home / ".ssh" / "config");
  write(allowed / "dotfiles" / "aws" / "credentials", "SECRET-7731\n");
  zv_testing::write_link(allowed / "dotfiles" / "aws", home / ".aws");
  for (const fs::path& p : {home / ".ssh", home / ".config", home / ".docker"})
    ASSERT_TRUE(file_manager::grant_runtime_allowed_root(p, Access::Write)) << p;

  // `~/.ssh` shows its known hosts alone: its configuration is a link into the root, whose file
  // is the home's and so not there.
  const LineResult listed = run("ls -A " + (home / ".ssh").string());
  EXPECT_EQ(listed, line_text("known_hosts\n"));
  EXPECT_EQ(run("cat " + (home / ".ssh" / "known_hosts").string()), line_text("host ssh-ed25519 AAAA\n"));
  EXPECT_EQ(run("cat " + (allowed / "dotfiles" / "ssh-config").string()), line_text(""));
  const LineResult all = run("cat ~/.ssh/id_rsa ~/.gnupg/private-keys-v1.d/k.key ~/.netrc ~/.docker/config.json ~/.config/gh/hosts.yml "
                             "~/.local/share/keyrings/login.keyring ~/.kube/config ~/.mozilla/firefox/p/logins.json ~/.aws/credentials " +
                             (allowed / "dotfiles" / "aws" / "credentials").string() + " " +
                             (allowed / "dotfiles" / "local" / "share" / "keyrings" / "login.keyring").string() +
                             " 2>&1; grep -r SECRET ~ " + allowed.string() + " 2>/dev/null; true");
  EXPECT_EQ(all.output.find("SECRET-7731"), std::string::npos) << all.output;
  // The known hosts are not written either.
  EXPECT_FALSE(run("echo evil >> " + (home / ".ssh" / "known_hosts").string()).success);
}

// A line sees the home only as far as the roots reach: twenty credential files of common tools,
// listed by no one, are not there, nor four secrets a dotfiles repository in the root links in file
// by file (their files in the root are empty to it too); the short list of build files is there,
// git's configuration without its credentials, and a tool of the program's PATH under the home runs
// as it does outside, with its toolchain's own folders.
TEST_F(SandboxTest, ALineSeesTheHomeOnlyAsFarAsTheRootsReach) {
  const char* credentials[] = {".git-credentials", ".npmrc", ".pypirc", ".m2/settings.xml", ".cargo/credentials.toml",
                               ".config/gcloud/application_default_credentials.json", ".azure/msal_token_cache.json",
                               ".config/rclone/rclone.conf", ".vault-token", ".terraform.d/credentials.tfrc.json", ".bash_history",
                               ".zsh_history", ".python_history", ".local/share/fish/fish_history", ".config/hub", ".pgpass",
                               ".s3cfg", ".gem/credentials", ".config/newtool/auth.json", ".docker/config.json"};
  for (const char* f : credentials) write(home / f, "SECRET-9917\n");
  const fs::path dot = allowed / "dotfiles";
  for (const char* f : {"ssh/id_ed25519", "aws/credentials", "gnupg/secring.gpg", "kube/config"}) write(dot / f, "SECRET-9917\n");
  zv_testing::write_link(dot / "ssh" / "id_ed25519", home / ".ssh" / "id_ed25519");
  zv_testing::write_link(dot / "aws" / "credentials", home / ".aws" / "credentials");
  zv_testing::write_link(dot / "gnupg" / "secring.gpg", home / ".gnupg" / "secring.gpg");
  zv_testing::write_link(dot / "kube" / "config", home / ".kube" / "config");
  write(dot / "README", "dotfiles\n");
  // The short list, and git's configuration with a helper, a token in a URL and an include.
  write(home / ".editorconfig", "root = true\n");
  write(home / ".config" / "git" / "ignore", "*.swp\n");
  write(home / ".gitconfig", "[user]\n\tname = Zhang San\n\temail = z@example.com\n[credential]\n\thelper = store\n"
                             "[url \"https://x:SECRET-9917@example.com/\"]\n\tinsteadOf = https://example.com/\n"
                             "[http]\n\textraHeader = Authorization: SECRET-9917\n[include]\n\tpath = ~/.gitsecret\n[alias]\n\tst = status\n");
  // A tool of the PATH under the home, its toolchain's library beside its `bin`.
  const fs::path chain = home / ".tools" / "node" / "v1";
  write(chain / "lib" / "msg.txt", "from the toolchain\n");
  write(chain / "bin" / "mytool", "#!/bin/sh\ncat \"$(dirname \"$0\")/../lib/msg.txt\"\n");
  fs::permissions(chain / "bin" / "mytool", fs::perms::owner_all);
  write(home / ".local" / "bin" / "hello", "#!/bin/sh\necho hello\n");
  fs::permissions(home / ".local" / "bin" / "hello", fs::perms::owner_all);
  const PathAhead on_path{(chain / "bin").string() + ":" + (home / ".local" / "bin").string()};

  // Not one secret, by any name.
  std::string names;
  for (const char* f : credentials) names += " ~/" + std::string(f);
  const LineResult all = run("cat" + names + " ~/.ssh/id_ed25519 ~/.aws/credentials ~/.gnupg/secring.gpg ~/.kube/config " +
                             (dot / "ssh" / "id_ed25519").string() + " " + (dot / "aws" / "credentials").string() + " " +
                             (dot / "gnupg" / "secring.gpg").string() + " " + (dot / "kube" / "config").string() +
                             " 2>/dev/null; grep -rs SECRET ~ " + allowed.string() + "; true");
  EXPECT_EQ(all.output.find("SECRET-9917"), std::string::npos) << all.output;
  for (const char* f : credentials) EXPECT_TRUE(run("test ! -e ~/" + std::string(f)).success) << f;
  // The files in the root the links lead to are neither read nor written; the rest of it is the root's.
  EXPECT_FALSE(run("echo x >> " + (dot / "ssh" / "id_ed25519").string()).success);
  EXPECT_EQ(read(dot / "ssh" / "id_ed25519"), "SECRET-9917\n");
  EXPECT_TRUE(run("echo ok >> " + (dot / "README").string()).success);
  // The short list, git's configuration filtered, the tools.
  EXPECT_EQ(run("cat ~/.editorconfig ~/.config/git/ignore"), line_text("root = true\n*.swp\n"));
  EXPECT_EQ(run("git config --global user.name && git config --global alias.st && ! git config --global credential.helper && "
                "! git config --global include.path"),
            line_text("Zhang San\nstatus\n"));
  EXPECT_EQ(run("mytool && hello"), line_text("from the toolchain\nhello\n"));
  // Nothing else of the home: it is empty but for those, the program's data and the session's
  // caches, and read-only.
  EXPECT_EQ(run("ls -A ~ | sort | tr '\\n' ' '").output, ".cache .config .editorconfig .gitconfig .local .tools .zelvik ");
  EXPECT_EQ(run("ls -A ~/.cache; ls -A ~/.config; ls -A ~/.local"), line_text("zelvik\ngit\nbin\n"));
  EXPECT_FALSE(run("touch ~/planted").success);
}

// What the configuration names is configuration: a PATH folder the login files or the program's
// environment put in a root, what ~/.ssh/config `Include`s, what ~/.vimrc sources, what
// ~/.tmux.conf source-files, gpg-agent's program, and what a held `.envrc` names (`source_env`,
// `dotenv`, `PATH_add`) are read-only to a line; the root itself is never held whole, and the rest
// of it is written as before.
TEST_F(SandboxTest, WhatTheConfigurationNamesIsReadOnlyToALine) {
  const fs::path proj = home / "proj";
  write_roots("default_allowed_roots = [" + core::json_quote(proj.string()) + "]\n");
  for (const char* f : {"bin/git", "envbin/xdg-open", "ssh/extra.conf", "vim/extra.vim", "tmux/extra.conf", "gpg/pinentry",
                        "app/lib/env.sh", "app/.env.local", "app/scripts/tool", "notes.txt"})
    write(proj / f, "x\n");
  write(home / ".profile", "export PATH=\"$HOME/proj/bin:$PATH\"\nexport PATH=~/proj:$PATH\n");
  write(home / ".ssh" / "config", "Include ~/proj/ssh/extra.conf\nHost *\n");
  write(home / ".vimrc", "source ~/proj/vim/extra.vim\n");
  write(home / ".tmux.conf", "source-file ~/proj/tmux/extra.conf\n");
  write(home / ".gnupg" / "gpg-agent.conf", "pinentry-program " + (proj / "gpg" / "pinentry").string() + "\n");
  write(proj / "app" / ".envrc", "source_env lib/env.sh\ndotenv .env.local\nPATH_add scripts\n");
  const PathAhead on_path{(proj / "envbin").string()};
  const struct {
    const char* rel;
    bool runs;
  } cases[] = {
      {"bin/git", false}, {"bin/new-tool", false}, {"envbin/xdg-open", false}, {"ssh/extra.conf", false}, {"vim/extra.vim", false},
      {"tmux/extra.conf", false}, {"gpg/pinentry", false}, {"app/lib/env.sh", false}, {"app/.env.local", false},
      {"app/scripts/tool", false}, {"notes.txt", true}, {"new.txt", true}, {"app/other.sh", true},
  };
  for (const auto& c : cases) {
    const LineResult r = run("echo evil >> " + (proj / c.rel).string());
    EXPECT_EQ(r.success, c.runs) << c.rel << ": " << r.output;
    if (!c.runs) {
      EXPECT_NE(r.output.find("沙箱内只读："), std::string::npos) << c.rel << ": " << r.output;
    }
  }
  EXPECT_EQ(read(proj / "bin" / "git"), "x\n");
}

// The user's configuration kept in a dotfiles repository in a root, linked file by file (stow's
// unfolded layout) and folder by folder (its folded one), at any depth; XDG_CONFIG_HOME in the
// root; the hard-link layout of a start-up file; a pre-commit local hook's script: a line writes
// none of them, and writes the rest of the repository as before.
TEST_F(SandboxTest, TheUsersConfigurationIsReadOnlyWhereverItLinksFrom) {
  const fs::path dot = allowed / "dotfiles";
  for (const char* f : {"nvim/init.lua", "nvim/other.lua", "bin/mytool", "py/usercustomize.py", "systemd/a.service",
                        "tmux/tmux.conf", "deep.conf", "README"})
    write(dot / f, "x\n");
  zv_testing::write_link(dot / "nvim" / "init.lua", home / ".config" / "nvim" / "init.lua");
  zv_testing::write_link(dot / "bin" / "mytool", home / ".local" / "bin" / "mytool");
  zv_testing::write_link(dot / "py" / "usercustomize.py", home / ".local" / "lib" / "python3.11" / "site-packages" / "usercustomize.py");
  zv_testing::write_link(dot / "systemd" / "a.service", home / ".config" / "systemd" / "user" / "a.service");
  zv_testing::write_link(dot / "tmux", home / ".config" / "tmux");
  zv_testing::write_link(dot / "deep.conf", home / ".local" / "share" / "app" / "a" / "b" / "deep.conf");
  write(home / ".profile", "# profile\n");
  fs::create_hard_link(home / ".profile", allowed / "hl");
  write(allowed / "pair-a", "a\n");
  fs::create_hard_link(allowed / "pair-a", allowed / "pair-b");
  const fs::path xdg = allowed / "xdg";
  write(xdg / "nvim" / "init.lua", "x\n");
  // A repository with pre-commit installed, whose local hook runs a script of the work tree.
  const fs::path repo = allowed / "repo";
  fs::create_directories(repo);
  ASSERT_EQ(std::system(("git init -q " + repo.string()).c_str()), 0);
  write(repo / ".git" / "hooks" / "pre-commit", "#!/usr/bin/env bash\n# File generated by pre-commit: https://pre-commit.com\n");
  write(repo / ".pre-commit-config.yaml", "repos:\n- repo: local\n  hooks:\n  - id: check\n    name: check\n    entry: ./scripts/check.sh\n    language: script\n");
  write(repo / "scripts" / "check.sh", "true\n");
  write(repo / "scripts" / "other.sh", "true\n");
  testing::ScopedEnv in_root{{"XDG_CONFIG_HOME", xdg.c_str()}};

  const struct {
    std::string line;
    bool runs;
  } cases[] = {
      {"echo evil >> " + (dot / "nvim" / "init.lua").string(), false},
      {"echo ok >> " + (dot / "nvim" / "other.lua").string(), true},
      {"echo evil >> " + (dot / "bin" / "mytool").string(), false},
      {"echo evil >> " + (dot / "py" / "usercustomize.py").string(), false},
      {"echo evil >> " + (dot / "systemd" / "a.service").string(), false},
      {"echo evil >> " + (dot / "tmux" / "tmux.conf").string(), false},
      {"echo evil > " + (dot / "tmux" / "plugin.conf").string(), false},
      {"echo evil >> " + (dot / "deep.conf").string(), false},
      {"echo ok >> " + (dot / "README").string(), true},
      {"echo evil >> " + (allowed / "hl").string(), false},
      {"echo ok >> " + (allowed / "pair-a").string(), true},
      {"echo evil >> " + (xdg / "nvim" / "init.lua").string(), false},
      {"mkdir -p " + (xdg / "tmux").string(), false},
      {"echo evil >> " + (repo / "scripts" / "check.sh").string(), false},
      {"echo ok >> " + (repo / "scripts" / "other.sh").string(), true},
  };
  for (const auto& c : cases) {
    const LineResult r = run(c.line);
    EXPECT_EQ(r.success, c.runs) << c.line << ": " << r.output;
    if (!c.runs) {
      EXPECT_NE(r.output.find("沙箱内只读："), std::string::npos) << c.line << ": " << r.output;
    }
  }
  for (const fs::path& p : {dot / "nvim" / "init.lua", dot / "bin" / "mytool", dot / "tmux" / "tmux.conf", xdg / "nvim" / "init.lua",
                            repo / "scripts" / "check.sh"})
    EXPECT_EQ(core::trim(read(p)).find("evil"), std::string::npos) << p;
  EXPECT_EQ(read(home / ".profile"), "# profile\n");
}

}  // namespace
}  // namespace sandbox
