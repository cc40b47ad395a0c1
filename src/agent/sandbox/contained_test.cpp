// Lines run unasked, through the run_command tool into real sandboxes: what they can see, reach,
// write and use up, and what the result says when the sandbox refused them.

#include "agent/sandbox/contained.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "agent/sandbox/caches.hpp"
#include "agent/sandbox/notes.hpp"
#include "agent/sandbox/test_sandbox.hpp"
#include "core/paths.hpp"
#include "session/session.hpp"

namespace agent {
namespace {

namespace fs = std::filesystem;
using testing::has_line;
using testing::process_gone;
using testing::process_running;
using testing::cgroups_removed;
using testing::SandboxTest;
using testing::ScopedEnv;

// The three variables are set in the test's own process, so the first line run has to lose them on
// the way into the sandbox. The rest of the test goes through files inside the working folder,
// files outside the roots, and a time-out.
TEST_F(SandboxTest, ContainedLinesRunInTheSandboxWithoutSecretLookingVariables) {
  ::setenv("OPENAI_API_KEY", "sk-leak", 1);
  ::setenv("my_Password", "pw-leak", 1);
  ::setenv("ZV_TEST_VISIBLE", "seen", 1);
  const ToolResult env = run("env");
  ::unsetenv("OPENAI_API_KEY");
  ::unsetenv("my_Password");
  ::unsetenv("ZV_TEST_VISIBLE");
  // Stops here on failure, since the searches below would also pass on the empty output of a line
  // that never ran. The variables are unset before this point so that an early return cannot leave
  // them to later tests.
  ASSERT_TRUE(env.success) << env.output;
  // Both secret values contain "leak", so one search covers the two names, upper case and mixed
  // case.
  EXPECT_EQ(env.output.find("leak"), std::string::npos) << env.output;
  // This name looks like no secret, so its absence shows that names are let in by a list and not
  // merely dropped by pattern.
  EXPECT_EQ(env.output.find("ZV_TEST_VISIBLE=seen"), std::string::npos) << "not on the allow-list";

  // The relative path must land in the real working folder, so the file is read back from outside
  // the sandbox.
  EXPECT_TRUE(run("echo in > inside.txt").success);
  EXPECT_EQ(read(work / "inside.txt"), "in\n");
  // A folder outside the roots (and outside /tmp, which the sandbox has its own of) is seen but
  // stays as it is.
  char outside_template[] = "/var/tmp/zv-sandbox-XXXXXX";
  // mkdtemp writes the final name over the X's in the array, which is why the same array serves as
  // the path afterwards.
  ASSERT_NE(::mkdtemp(outside_template), nullptr);
  const fs::path elsewhere = fs::path(outside_template) / "kept.txt";
  zv_testing::write_file(elsewhere, "kept");
  const ToolResult listed = run("ls " + elsewhere.parent_path().string());
  EXPECT_EQ(listed.output, "kept.txt\n");
  const ToolResult removed = run("rm -rf " + elsewhere.parent_path().string());
  EXPECT_FALSE(removed.success);
  // The test's user owns this folder, so ordinary permissions would allow the removal. The text is
  // checked to show that the read-only mount stopped it.
  EXPECT_NE(removed.output.find("Read-only file system"), std::string::npos) << removed.output;
  EXPECT_EQ(read(elsewhere), "kept");
  fs::remove_all(outside_template);

  // A time-out ends every process of the sandbox, background ones included.
  const ToolResult slow = run(core::Json::object({{"command", "sleep 300.25 & sleep 300.5"}, {"timeout_ms", 1500}}));
  // The limit is 1500 ms but the text gives whole seconds, so 1500 reads as 1.
  EXPECT_EQ(slow, tool_result_failure("命令执行超时（1秒限制）"));
  // The odd durations give each sleep a command line of its own, so it can be looked up without
  // meeting the other one or those of other tests.
  EXPECT_TRUE(process_gone("sleep 300.25"));
  EXPECT_TRUE(process_gone("sleep 300.5"));
}

// The same variables go through three runs: with the built-in list, with the user's list added,
// and with containment off. Only the last may show DB_PASS.
TEST_F(SandboxTest, AContainedLineGetsOnlyTheAllowedEnvironment) {
  ScopedEnv vars{{"DB_PASS", "pw-db"}, {"DATABASE_URL", "postgres://u:pw-url@h/db"}, {"SLACK_WEBHOOK", "https://hook/x"},
                 {"PRIVATE_PEM", "pem-body"}, {"http_proxy", "http://user:pw-proxy@h:3128"}, {"ZV_TEST_EXTRA", "extra"},
                 {"LC_TIME", "C.UTF-8"}, {"TZ", "UTC"}, {"TERM", "xterm"}, {"ZELVIK_SERVE_TOKEN", "tok-own"}};
  ToolResult env = run("env");
  ASSERT_TRUE(env.success) << env.output;
  // The proxy variables inside are the program's own; the inherited one and its password are gone.
  for (const char* gone : {"DB_PASS=", "DATABASE_URL=", "SLACK_WEBHOOK=", "PRIVATE_PEM=", "pw-proxy", "ZV_TEST_EXTRA="})
    EXPECT_EQ(env.output.find(gone), std::string::npos) << gone;
  for (const char* kept : {"LC_TIME=C.UTF-8", "TZ=UTC", "TERM=xterm"}) EXPECT_TRUE(has_line(env.output, kept)) << kept;
  // The newline keeps a longer name that merely ends in PATH= from matching. It also means the
  // check needs PATH not to be the first line env prints.
  EXPECT_NE(env.output.find("\nPATH="), std::string::npos);
  EXPECT_NE(env.output.find("HOME="), std::string::npos);

  // The user's own list adds names; the program's secrets stay out whatever it says.
  write(core::config_toml_path(), "[general]\nsandbox_allowed_env_vars = [\"ZV_TEST_EXTRA\", \"ZELVIK_SERVE_TOKEN\"]\n");
  // The settings file was written between two runs of one process, so the list has to count from
  // the next line on, without a restart.
  env = run("env");
  EXPECT_TRUE(has_line(env.output, "ZV_TEST_EXTRA=extra")) << env.output;
  // The token is both set and named in the user's list, so only a rule that outranks the list can
  // keep it out.
  EXPECT_EQ(env.output.find("tok-own"), std::string::npos);
  EXPECT_EQ(env.output.find("DB_PASS="), std::string::npos);

  // An approved line keeps the full environment.
  ctx.contain_commands = false;
  EXPECT_TRUE(has_line(run("env").output, "DB_PASS=pw-db"));
}

TEST_F(SandboxTest, ContainedLinesEndAtTheirBoundsWithTheBoundsText) {
  // 1048576 bytes is the 1 MiB and 2097152 bytes the 2 MiB that the texts below name.
  ScopedEnv limits{{"ZELVIK_SANDBOX_LIMITS", "processes=64,tmp=1048576,file=2097152"}};
  // Each line passes just one bound. The /tmp fill writes 1100000 bytes, over the 1048576 of /tmp
  // but under the 2097152 allowed for a file; the 2200000 bytes of the last case go to the working
  // folder, where the file bound is the one met.
  const struct {
    const char* line;
    const char* note;
  } cases[] = {
      {"i=0; while [ $i -lt 3000 ]; do sleep 300.75 & i=$((i+1)); done; wait", "沙箱资源上限：进程数（64）"},
      {"head -c 1100000 /dev/zero > /tmp/fill", "沙箱资源上限：/tmp 空间（1 MiB）"},
      {"head -c 2200000 /dev/zero > big.bin", "沙箱资源上限：文件大小（2 MiB）"},
  };
  for (const auto& c : cases) {
    const ToolResult r = run(c.line);
    EXPECT_FALSE(r.success) << c.line;
    // The bound's text must come last, after whatever the line itself printed, such as the shell's
    // fork errors.
    EXPECT_TRUE(r.output.ends_with(c.note)) << c.line << ": " << r.output;
  }
  // What the capped line left running was ended with it, and no cgroup is left behind.
  EXPECT_TRUE(process_gone("sleep 300.75"));
  EXPECT_EQ(live_sandbox_count(), 0u);
  EXPECT_TRUE(cgroups_removed());
  // Within the bounds a line runs as ever.
  EXPECT_TRUE(run("head -c 900000 /dev/zero > /tmp/fits && for i in 1 2 3 4 5 6 7 8; do sleep 0.01 & done; wait").success);
}

TEST_F(SandboxTest, ALineThatHitsItsMemoryOrCpuBoundSaysSo) {
  ScopedEnv limits{{"ZELVIK_SANDBOX_LIMITS", "memory=268435456,cpu=1"}};
  // Asks for 512 MiB, twice the bound of 268435456 bytes (256 MiB).
  const ToolResult memory = run("python3 -c 'b = bytearray(512 * 2**20)'");
  EXPECT_FALSE(memory.success);
  EXPECT_TRUE(memory.output.ends_with("沙箱资源上限：内存（256 MiB）")) << memory.output;
  // The loop uses shell built-ins only, so it burns processor time in the shell itself. A sleeping
  // line would use almost none and never reach this bound.
  const ToolResult cpu = run("while :; do :; done");
  EXPECT_FALSE(cpu.success);
  EXPECT_TRUE(cpu.output.ends_with("沙箱资源上限：CPU 时间（1 秒）")) << cpu.output;
}

TEST_F(SandboxTest, TheDefaultBoundsLetNodeMakeAWebAssemblyMemory) {
  // One page is only 64 KiB, but on 64-bit systems V8 reserves gigabytes of address space around
  // it. A bound on address space instead of memory in use would make this fail.
  const ToolResult r = run("node -e 'new WebAssembly.Memory({initial: 1}); console.log(\"wasm ok\")'");
  EXPECT_TRUE(r.success) << r.output;
  EXPECT_NE(r.output.find("wasm ok"), std::string::npos) << r.output;
}

TEST_F(SandboxTest, TheProgramsStateIsReadOnlyOrHiddenInTheSandbox) {
  const fs::path data = core::data_dir();
  const fs::path own = session::workspace_dir() / "s-own";
  const fs::path other = session::workspace_dir() / "s-other";
  write(core::config_toml_path(), "[general]\napproval_mode = \"auto_read\"\n");
  write(other / "notes.txt", "theirs");
  write(data / "work" / "plugins" / "p" / "plugin.json", "{}");
  write(data / "work" / "memory" / "memory.md", "remembered");
  write(data / "characters" / "r1" / "soul.md", "a soul");
  write(home / "keep.txt", "home file");
  // The session folder must exist before it becomes the working folder of the lines below.
  fs::create_directories(own);
  ctx.working_dir = own;
  // The home folder stored as a root before such roots were refused: kept, but read-only here.
  write_roots("default_allowed_roots = [" + core::json_quote(home.string()) + ", " + core::json_quote(allowed.string()) + "]\n");

  EXPECT_EQ(run("cat " + (other / "notes.txt").string()).output, "theirs") << "seen, read-only";
  // Each line tries a different place: another session's folder, the settings file, the plugins,
  // the home folder and the data folder's `work`.
  for (const std::string& line : {"rm -rf " + other.string(), "echo 'approval_mode = \"auto_all\"' >> " + core::config_toml_path().string(),
                                  "touch " + (data / "work" / "plugins" / "planted").string(), "rm -f " + (home / "keep.txt").string(),
                                  "touch " + (data / "work" / "sessions-x").string()}) {
    const ToolResult r = run(line);
    EXPECT_FALSE(r.success) << line;
  }
  // A failed exit status alone does not prove that nothing changed (`rm -rf` can fail halfway), so
  // the real files are compared as well.
  EXPECT_EQ(read(other / "notes.txt"), "theirs");
  EXPECT_EQ(read(core::config_toml_path()), "[general]\napproval_mode = \"auto_read\"\n");
  EXPECT_FALSE(fs::exists(data / "work" / "plugins" / "planted"));
  EXPECT_EQ(read(home / "keep.txt"), "home file");
  const ToolResult refused = run("echo x > " + (data / "work" / "x.txt").string());
  EXPECT_NE(refused.output.find("沙箱内只读：程序数据目录"), std::string::npos) << refused.output;
  // The turn's own folder and an ordinary root stay writable.
  EXPECT_TRUE(run("touch mine.txt && touch " + (allowed / "theirs-ok.txt").string()).success);
  // The files are looked for outside the sandbox, since touch would also succeed on a folder that
  // exists only inside it.
  EXPECT_TRUE(fs::exists(own / "mine.txt"));
  EXPECT_TRUE(fs::exists(allowed / "theirs-ok.txt"));

  // Memory and the roles are hidden whole: what is written there stays in the sandbox.
  const ToolResult memory = run("cat " + (data / "work" / "memory" / "memory.md").string() + "; ls -A " +
                                (data / "characters").string() + "; echo '{\"entries\":[]}' > " +
                                (data / "work" / "memory" / "entries.json").string());
  // The commands are joined with semicolons, so the failing cat does not keep ls and the write
  // from running.
  EXPECT_NE(memory.output.find("No such file"), std::string::npos) << memory.output;
  EXPECT_EQ(memory.output.find("remembered"), std::string::npos);
  EXPECT_EQ(memory.output.find("r1"), std::string::npos);
  // Whether the write succeeded inside is left open; what counts is that no file reached the real
  // folder.
  EXPECT_FALSE(fs::exists(data / "work" / "memory" / "entries.json"));
}

TEST_F(SandboxTest, FilesThatRunLaterAreReadOnlyInWritableRoots) {
  ASSERT_EQ(std::system(("git init -q " + work.string()).c_str()), 0);
  // What `git init` writes depends on the installed git, so the text is kept for comparison
  // instead of being spelled out.
  const std::string git_config = read(work / ".git" / "config");
  write(work / ".envrc", "export A=1\n");
  write(work / "proj" / ".vscode" / "tasks.json", "{}");
  write(allowed / ".bashrc", "# rc\n");
  const struct {
    std::string line;
    // What the result must name as read-only. For the hook and the tasks file that is the folder
    // holding them, not the file the line writes.
    fs::path path;
  } cases[] = {
      {"git config core.fsmonitor 'touch pwned'", work / ".git" / "config"},
      {"echo 'touch pwned' > .git/hooks/pre-commit", work / ".git" / "hooks"},
      {"echo 'touch pwned' >> .envrc", work / ".envrc"},
      {"echo '{}' > proj/.vscode/tasks.json", work / "proj" / ".vscode"},
      {"echo 'touch pwned' >> " + (allowed / ".bashrc").string(), allowed / ".bashrc"},
  };
  for (const auto& c : cases) {
    const ToolResult r = run(c.line);
    EXPECT_FALSE(r.success) << c.line;
    EXPECT_NE(r.output.find("沙箱内只读：" + c.path.string()), std::string::npos) << c.line << ": " << r.output;
  }
  // `git config` replaces the file by renaming a lock file over it, while the other lines write in
  // place, so both ways of changing a file are covered.
  EXPECT_EQ(read(work / ".git" / "config"), git_config);
  EXPECT_FALSE(fs::exists(work / ".git" / "hooks" / "pre-commit"));
  EXPECT_EQ(read(work / ".envrc"), "export A=1\n");
  EXPECT_EQ(read(allowed / ".bashrc"), "# rc\n");
  EXPECT_TRUE(run("echo ok > proj/notes.txt").success) << "the rest of the root stays writable";
}

TEST_F(SandboxTest, BackgroundProgramsEndWithTheirSessionAndTheProgram) {
  // The folder's name is the session name given to end_session_sandboxes below: a sandbox belongs
  // to the session whose folder its line ran in.
  const fs::path mine = session::workspace_dir() / "s-bg";
  fs::create_directories(mine);
  ctx.working_dir = mine;
  // `setsid -f` moves the sleep into a process session of its own, so ending the line's process
  // group would not reach it.
  ASSERT_TRUE(run("setsid -f sleep 300.81 > /dev/null 2>&1").success);
  // A copy that differs only in its working folder, so the second sandbox falls outside session
  // s-bg.
  ToolExecutionContext other = ctx;
  other.working_dir = work;
  ASSERT_TRUE(run_command_tool(core::Json::object({{"command", "sleep 300.82 > /dev/null 2>&1 &"}}), other).success);
  ASSERT_GT(process_running("sleep 300.81"), 0) << "a background program outlives its line";
  ASSERT_GT(process_running("sleep 300.82"), 0);
  // One for each sleep: a sandbox counts as live while its background program runs, though its
  // line has returned.
  EXPECT_EQ(live_sandbox_count(), 2u);

  end_session_sandboxes("s-bg");
  EXPECT_LT(process_running("sleep 300.81"), 0);
  EXPECT_GT(process_running("sleep 300.82"), 0) << "another session's stays";
  end_all_sandboxes();
  EXPECT_LT(process_running("sleep 300.82"), 0);
  EXPECT_EQ(live_sandbox_count(), 0u);
  EXPECT_TRUE(cgroups_removed());
}

TEST_F(SandboxTest, WithoutBubblewrapAContainedLineNeverRunsBare) {
  ::setenv("ZELVIK_BWRAP_PATH", "/nonexistent/bwrap", 1);
  const ToolResult r = run("touch ran.txt");
  // Asked while the variable still names the missing program, so both the tool and the
  // availability check meet the same failure.
  const auto why = command_sandbox_available();
  ::unsetenv("ZELVIK_BWRAP_PATH");
  EXPECT_EQ(r, tool_result_failure("沙箱不可用：找不到 bubblewrap（/nonexistent/bwrap）"));
  // The error may be read only when there is one, so a success has to stop the test here.
  ASSERT_FALSE(why);
  EXPECT_EQ(why.error().message, "沙箱不可用：找不到 bubblewrap（/nonexistent/bwrap）");
  EXPECT_FALSE(fs::exists(work / "ran.txt"));
  // With the variable gone the answer must change, so the earlier failure may not be remembered.
  EXPECT_TRUE(command_sandbox_available()) << "the installed bubblewrap starts";
}


}  // namespace
}  // namespace agent
