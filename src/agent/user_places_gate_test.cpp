// The approval gate and the user's secrets and configuration: a file tool's write there, and a
// read of a secret, ask in every mode (with "allow all directories" on and roots granted for
// writing as well); the approval records no root for them, so it covers the call that asked and
// no later one; the card names where a path really leads.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "agent/pending_approvals.hpp"
#include "agent/fs_read_tools.hpp"
#include "agent/fs_write_tools.hpp"
#include "agent/home_test_support.hpp"
#include "agent/tool_gate.hpp"
#include "file_manager/file_roots.hpp"

namespace agent {
namespace {

namespace fs = std::filesystem;
using Access = file_manager::RuntimeRootAccess;
using core::Json;

class GatePlaces : public testing::AgentHome {
 protected:
  ToolVerdict judge(std::string_view tool, const Json& args, std::string_view mode = "auto_all") {
    const GateContext in{.approval_mode = mode, .general = general, .turn = turn, .working_dir = allowed};
    return judge_tool_call({tool, args.dump(), find_tool(tool)}, in);
  }
  // The call asked, the user approved it once: what the approval table recorded.
  void approve(std::string_view call_id, const ToolVerdict& v) {
    register_pending_approval(turn, call_id, v.approval);
    ASSERT_TRUE(approve_pending_tool_call(turn.request_id, call_id, true, ApprovalScope::None));
    ASSERT_EQ(take_approval_decision(turn, call_id), ApprovalDecision::Approved);
  }
  void allow_all(bool on) {
    write_roots("default_allowed_roots = [" + core::json_quote(allowed.string()) + "]\nallow_all_directories = " +
                (on ? "true" : "false") + "\n");
  }
  static Json writing(const fs::path& p) { return Json::object({{"path", p.string()}, {"content", "x\n"}}); }
  static Json path(const fs::path& p) { return Json::object({{"path", p.string()}}); }

  const settings::GeneralConfig general;
  const TurnKey turn{"places-gate", 1};
};

TEST_F(GatePlaces, AWriteOfTheUsersConfigurationAsksInEveryModeAndRecordsNoRoot) {
  const fs::path dot = allowed / "dotfiles";
  write(home / ".ssh" / "known_hosts", "h\n");
  write(dot / "nvim" / "init.lua", "x\n");
  write(dot / "nvim" / "other.lua", "x\n");
  fs::create_directories(home / ".config" / "nvim");
  fs::create_symlink(dot / "nvim" / "init.lua", home / ".config" / "nvim" / "init.lua");
  fs::create_directories(home / ".config" / "systemd" / "user");
  fs::create_directories(home / ".local" / "bin");
  // A link a contained line could have made in the project, to where the desktop starts programs.
  fs::create_symlink(home / ".config" / "autostart" / "ok.desktop", allowed / "README.desktop");
  // After approved writes there: the folders are the file tools' to write, but not these places.
  for (const fs::path& p : {home / ".ssh", home / ".config", home / ".local" / "bin"})
    ASSERT_TRUE(file_manager::grant_runtime_allowed_root(p, Access::Write)) << p;
  const fs::path env_d = home / ".config" / "environment.d" / "50-x.conf";
  const fs::path listed[] = {home / ".ssh" / "authorized_keys",
                             home / ".config" / "autostart" / "evil.desktop",
                             home / ".config" / "systemd" / "user" / "evil.service",
                             env_d,
                             home / ".local" / "bin" / "git",
                             home / ".local" / "lib" / "python3.11" / "site-packages" / "usercustomize.py",
                             home / ".bashrc",
                             dot / "nvim" / "init.lua",
                             allowed / "README.desktop",
                             allowed / "venv" / "lib" / "python3.11" / "site-packages" / "sitecustomize.py"};
  for (const bool all : {false, true}) {
    allow_all(all);
    for (const char* mode : {"auto_all", "auto_read"}) {
      for (const fs::path& p : listed) {
        const ToolVerdict v = judge("write_file", writing(p), mode);
        ASSERT_TRUE(v.asks()) << p << " " << mode << " all " << all;
        EXPECT_TRUE(v.reason && v.reason->starts_with("此操作会修改之后在沙箱外运行的代码或配置：")) << p;
        EXPECT_TRUE(v.approval.suggested_roots.empty()) << p << " records no root";
        ASSERT_TRUE(v.judged && !v.judged->approved_once.empty()) << p;
      }
      // What the approval covers: its own call, where the path really leads.
      const ToolVerdict desktop = judge("write_file", writing(allowed / "README.desktop"), mode);
      EXPECT_EQ(desktop.real_places, std::vector<fs::path>{home / ".config" / "autostart" / "ok.desktop"});
      EXPECT_EQ(desktop.judged->approved_once, std::vector<fs::path>{home / ".config" / "autostart" / "ok.desktop"});
    }
    // The rest of the dotfiles repository keeps the mode's rule.
    EXPECT_FALSE(judge("write_file", writing(dot / "nvim" / "other.lua")).asks());
  }
  // Outside every root, approved once: no run-time root is recorded, and the same write asks again.
  allow_all(false);
  file_manager::clear_runtime_allowed_roots();
  const ToolVerdict first = judge("write_file", writing(env_d));
  ASSERT_TRUE(first.asks());
  approve("env-d", first);
  EXPECT_TRUE(file_manager::runtime_allowed_roots().empty());
  // Its body writes there, as the approval covers; another call's body is refused.
  ToolExecutionContext ctx;
  ctx.working_dir = allowed;
  ctx.judged = first.judged;
  EXPECT_TRUE(write_file_tool(writing(env_d), ctx).success);
  ctx.judged.reset();
  EXPECT_FALSE(write_file_tool(writing(env_d), ctx).success);
  EXPECT_TRUE(judge("write_file", writing(env_d)).asks());
}

TEST_F(GatePlaces, ASecretsReadAsksEveryTimeAndItsApprovalReadsThatFileOnce) {
  write(home / ".ssh" / "known_hosts", "host\n");
  write(home / ".ssh" / "id_rsa", "PRIVATE\n");
  write(home / ".ssh" / "id_ed25519", "PRIVATE\n");
  write(home / ".config" / "gh" / "hosts.yml", "token\n");
  write(home / ".config" / "app.conf", "a\n");
  // An approved read beside the key: the folder is granted for reading.
  const ToolVerdict known = judge("read_file", path(home / ".ssh" / "known_hosts"));
  ASSERT_TRUE(known.asks());
  EXPECT_FALSE(known.reason);
  approve("known", known);
  EXPECT_FALSE(judge("read_file", path(home / ".ssh" / "known_hosts")).asks());

  for (const bool all : {false, true}) {
    allow_all(all);
    const ToolVerdict key = judge("read_file", path(home / ".ssh" / "id_rsa"));
    ASSERT_TRUE(key.asks()) << all;
    EXPECT_TRUE(key.reason && key.reason->starts_with("此操作会读取您的密钥或凭据：")) << *key.reason;
    EXPECT_TRUE(judge("grep_files", Json::object({{"path", (home / ".ssh").string()}, {"pattern", "PRIVATE"}})).asks());
    EXPECT_TRUE(judge("grep_files", Json::object({{"path", (home / ".config").string()}, {"pattern", "token"}})).asks());
    EXPECT_TRUE(judge("copy_entry", Json::object({{"source", (home / ".ssh" / "id_rsa").string()}, {"destination", (allowed / "k").string()}})).asks());
    EXPECT_TRUE(judge("copy_entry", Json::object({{"source", (home / ".config").string()}, {"destination", (allowed / "c").string()}})).asks());
    // A secret's folder's names are its own (`~/.ssh`'s keys); the home's names are not.
    EXPECT_TRUE(judge("list_directory", path(home / ".ssh")).asks());
    EXPECT_TRUE(judge("get_file_info", path(home / ".ssh" / "id_rsa")).asks());
    EXPECT_FALSE(judge("list_directory", path(home)).asks());
    if (all) {
      EXPECT_FALSE(judge("read_file", path(home / ".config" / "app.conf")).asks());
    }
  }

  // Approved: that call reads that file; no root is recorded, so the next read asks again, and
  // another call's body is refused.
  allow_all(false);
  file_manager::clear_runtime_allowed_roots();
  const ToolVerdict key = judge("read_file", path(home / ".ssh" / "id_rsa"));
  ASSERT_TRUE(key.asks() && key.judged);
  EXPECT_TRUE(key.approval.suggested_roots.empty());
  approve("key", key);
  EXPECT_TRUE(file_manager::runtime_allowed_roots().empty());
  ToolExecutionContext ctx;
  ctx.working_dir = allowed;
  ctx.judged = key.judged;
  EXPECT_TRUE(read_file_tool(path(home / ".ssh" / "id_rsa"), ctx).success);
  EXPECT_FALSE(read_file_tool(path(home / ".ssh" / "id_ed25519"), ctx).success) << "that file alone";
  ctx.judged.reset();
  EXPECT_FALSE(read_file_tool(path(home / ".ssh" / "id_rsa"), ctx).success) << "that call alone";
  EXPECT_TRUE(judge("read_file", path(home / ".ssh" / "id_rsa")).asks());
  // The listing of `~/.ssh`, approved, lists it once.
  const ToolVerdict list = judge("list_directory", path(home / ".ssh"));
  ASSERT_TRUE(list.asks() && list.judged);
  approve("list", list);
  EXPECT_TRUE(file_manager::runtime_allowed_roots().empty());
  ctx.judged = list.judged;
  const ToolResult listed = list_directory_tool(path(home / ".ssh"), ctx);
  EXPECT_TRUE(listed.success && listed.output.find("id_rsa") != std::string::npos) << listed.output;
  EXPECT_TRUE(judge("list_directory", path(home / ".ssh")).asks());
}

// The home's configuration is a class, not a list: under "allow all directories" in auto_all, a
// write of any place of it (thirty programs' files, none listed by name, and a new tool's) asks,
// every kind of write (a move into or out of it, a copy into it, a folder made, a deletion), and
// inside an XDG_CONFIG_HOME in a root too; its approval covers that call alone, so a sibling, and
// the same file again, ask after it. Reads follow the mode but for the secrets, which a rule on
// names finds within the home's configuration and never in a root.
TEST_F(GatePlaces, TheHomesConfigurationIsAClass) {
  allow_all(true);
  const fs::path places[] = {
      home / ".tmux.conf", home / ".vimrc", home / ".vim" / "plugin" / "x.vim", home / ".config" / "nvim" / "init.lua",
      home / ".local" / "share" / "nvim" / "site" / "plugin" / "x.lua", home / ".config" / "pip" / "pip.conf",
      home / ".pip" / "pip.conf", home / ".config" / "direnv" / "direnvrc", home / ".npmrc",
      home / ".local" / "share" / "bash-completion" / "completions" / "git", home / ".docker" / "cli-plugins" / "docker-x",
      home / ".kube" / "config", home / ".aws" / "config", home / ".cargo" / "bin" / "cargo-x", home / ".m2" / "settings.xml",
      home / ".gradle" / "init.gradle", home / ".gdbinit", home / ".config" / "fish" / "config.fish",
      home / ".ipython" / "profile_default" / "startup" / "00.py", home / ".local" / "share" / "jupyter" / "kernels" / "x" / "kernel.json",
      home / ".config" / "mimeapps.list", home / ".config" / "i3" / "config", home / ".xsessionrc", home / ".bash_completion",
      home / ".pythonrc", home / ".config" / "git" / "config", home / ".wgetrc", home / ".curlrc", home / ".newtool" / "settings.json",
      home / ".local" / "state" / "newtool" / "hook.sh"};
  for (const fs::path& p : places) {
    const ToolVerdict v = judge("write_file", writing(p));
    ASSERT_TRUE(v.asks()) << p;
    EXPECT_TRUE(v.reason && v.reason->starts_with("此操作会修改之后在沙箱外运行的代码或配置：")) << p;
    EXPECT_TRUE(v.approval.suggested_roots.empty()) << p << " records no root";
  }
  write(home / ".config" / "tmux" / "tmux.conf", "set -g x\n");
  write(allowed / "plugin.vim", "x\n");
  const struct {
    const char* tool;
    Json args;
  } kinds[] = {
      {"move_entry", Json::object({{"source", (allowed / "plugin.vim").string()}, {"destination", (home / ".vim" / "plugin" / "p.vim").string()}})},
      {"move_entry", Json::object({{"source", (home / ".config" / "tmux" / "tmux.conf").string()}, {"destination", (allowed / "t").string()}})},
      {"copy_entry", Json::object({{"source", (allowed / "plugin.vim").string()}, {"destination", (home / ".config" / "nvim" / "plugin" / "p.vim").string()}})},
      {"create_directory", Json::object({{"path", (home / ".config").string()}, {"name", "autoload"}})},
      {"delete_entry", path(home / ".config" / "tmux")},
      {"delete_entry", path(home / ".config")},
      {"update_file", Json::object({{"path", (home / ".config" / "tmux" / "tmux.conf").string()}, {"old_text", "x"}, {"new_text", "y"}})},
  };
  for (const auto& k : kinds) {
    const ToolVerdict v = judge(k.tool, k.args);
    EXPECT_TRUE(v.asks() && v.reason) << k.tool << " " << k.args.dump();
  }
  // A project's own dot-files keep the mode's rule.
  EXPECT_FALSE(judge("write_file", writing(allowed / ".gitignore")).asks());
  EXPECT_FALSE(judge("write_file", writing(allowed / ".config" / "app.yml")).asks());

  // One approved write records nothing: the sibling and the same file ask after it.
  allow_all(false);
  file_manager::clear_runtime_allowed_roots();
  for (const fs::path& p : {home / ".config" / "notes.txt", home / ".npmrc"}) {
    const ToolVerdict first = judge("write_file", writing(p));
    ASSERT_TRUE(first.asks()) << p;
    approve(p.filename().string(), first);
    EXPECT_TRUE(file_manager::runtime_allowed_roots().empty()) << p;
    EXPECT_TRUE(judge("write_file", writing(p)).asks()) << p;
  }
  EXPECT_TRUE(judge("write_file", writing(home / ".config" / "tmux" / "tmux.conf")).asks());
  EXPECT_TRUE(judge("delete_entry", path(home / ".config" / "pip")).asks());

  // Reads: the mode's rule, but for the secrets by name, within the home's configuration alone.
  allow_all(true);
  for (const char* f : {".git-credentials", ".vault-token", ".config/newtool/token.json", ".bash_history", ".local/share/fish/fish_history",
                        ".ssh/id_work", ".config/x/server.pem", ".pypirc", ".m2/settings.xml", ".cargo/credentials.toml",
                        ".config/gcloud/credentials.db", ".azure/accessTokens.json", ".config/rclone/rclone.conf",
                        ".terraform.d/credentials.tfrc.json", ".npmrc", ".newtool/api_key", ".config/app/secrets.yaml"})
    write(home / f, "SECRET\n");
  write(home / ".ssh" / "id_work.pub", "ssh-ed25519 AAAA\n");
  for (const char* f : {".git-credentials", ".vault-token", ".config/newtool/token.json", ".bash_history", ".local/share/fish/fish_history",
                        ".ssh/id_work", ".config/x/server.pem", ".pypirc", ".m2/settings.xml", ".cargo/credentials.toml",
                        ".config/gcloud/credentials.db", ".azure/accessTokens.json", ".config/rclone/rclone.conf",
                        ".terraform.d/credentials.tfrc.json", ".npmrc", ".newtool/api_key", ".config/app/secrets.yaml"}) {
    const ToolVerdict v = judge("read_file", path(home / f));
    EXPECT_TRUE(v.asks() && v.reason && v.reason->starts_with("此操作会读取您的密钥或凭据：")) << f;
  }
  write(home / ".tmux.conf", "set -g x\n");
  write(allowed / "src" / "token.py", "x\n");
  write(allowed / "tests" / "password_test.py", "x\n");
  EXPECT_FALSE(judge("read_file", path(home / ".tmux.conf")).asks());
  EXPECT_FALSE(judge("read_file", path(allowed / "src" / "token.py")).asks());
  EXPECT_FALSE(judge("read_file", path(allowed / "tests" / "password_test.py")).asks());
}

// What the configuration names in a root is the home's configuration to the file tools: a PATH
// folder the login files name (a file not made yet in it too) or the login shell sets, an ssh `Include`, a vim `source`, a
// tmux `source-file`, gpg-agent's program and a held `.envrc`'s three forms ask in every mode; a
// folder merely mentioned, the root itself on the PATH and the rest of the root keep the mode's rule.
TEST_F(GatePlaces, WhatTheConfigurationNamesInARootAsks) {
  allow_all(true);
  for (const char* f : {"bin/git", "ssh/extra.conf", "vim/extra.vim", "tmux/extra.conf", "gpg/pinentry", "app/lib/env.sh",
                        "app/.env.local", "app/scripts/tool", "notes/todo.txt", "docs/readme.md"})
    write(allowed / f, "x\n");
  const std::string a = allowed.string();
  // The last folder only the login shell tells (its name is made as the shell runs).
  write(home / ".profile", "export PATH=\"" + a + "/bin:" + a + ":$PATH\"\n# see " + a + "/notes\nd=shell; export PATH=\"$PATH:" + a +
                               "/${d}bin\"\n");
  write(home / ".ssh" / "config", "Include " + a + "/ssh/extra.conf\n");
  write(home / ".vimrc", "source " + a + "/vim/extra.vim\n");
  write(home / ".tmux.conf", "source-file " + a + "/tmux/extra.conf\n");
  write(home / ".gnupg" / "gpg-agent.conf", "pinentry-program " + a + "/gpg/pinentry\n");
  write(allowed / "app" / ".envrc", "source_env lib/env.sh\ndotenv .env.local\nPATH_add scripts\n");
  fs::create_directories(allowed / "shellbin");
  for (const char* rel : {"bin/git", "bin/new-tool", "shellbin/git", "ssh/extra.conf", "vim/extra.vim", "tmux/extra.conf", "gpg/pinentry",
                          "app/lib/env.sh", "app/.env.local", "app/scripts/tool", "app/scripts/new"}) {
    const ToolVerdict v = judge("write_file", writing(allowed / rel));
    EXPECT_TRUE(v.asks() && v.reason && v.reason->starts_with("此操作会修改之后在沙箱外运行的代码或配置：")) << rel;
  }
  for (const char* rel : {"notes/todo.txt", "docs/readme.md", "new.txt"}) EXPECT_FALSE(judge("write_file", writing(allowed / rel)).asks()) << rel;
}

// XDG_CONFIG_HOME in a root: its files are the home's configuration, "allow all directories" off.
TEST_F(GatePlaces, AnXdgFolderInARootIsTheHomesConfiguration) {
  const fs::path xdg = allowed / "xdg";
  ::setenv("XDG_CONFIG_HOME", xdg.string().c_str(), 1);
  struct Unset {
    ~Unset() { ::unsetenv("XDG_CONFIG_HOME"); }
  } unset;
  write(xdg / "tmux" / "tmux.conf", "x\n");
  for (const fs::path& p : {xdg / "tmux" / "tmux.conf", xdg / "nvim" / "init.lua", xdg / "newtool" / "x.toml"}) {
    const ToolVerdict v = judge("write_file", writing(p));
    EXPECT_TRUE(v.asks() && v.reason) << p;
  }
  EXPECT_FALSE(judge("write_file", writing(allowed / "notes.txt")).asks());
}

}  // namespace
}  // namespace agent
