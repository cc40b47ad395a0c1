// Lines run unasked, through the run_command tool into real sandboxes: what they can see, reach,
// write and use up, and what the result says when the sandbox refused them.

#include "sandbox/sandbox.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sched.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "sandbox/caches.hpp"
#include "sandbox/notes.hpp"
#include "sandbox/sandbox_test_support.hpp"
#include "core/background.hpp"
#include "core/paths.hpp"
#include "core/unique_fd.hpp"
#include "core/strings.hpp"
#include "file_manager/file_roots.hpp"
#include "session/session.hpp"
#include "testing/require_tool.hpp"

namespace sandbox {
namespace {

namespace fs = std::filesystem;
using testing::floors_off;
using testing::has_line;
using testing::process_gone;
using testing::process_running;
using testing::cgroups_removed;
using testing::SandboxTest;
using testing::ScopedBounds;
using testing::ScopedEnv;
using testing::ScopedSandboxEnv;
using testing::line_failure;
using testing::line_text;
using testing::LineContext;
using testing::LineResult;
using testing::run_line;

TEST_F(SandboxTest, ContainedLinesRunInTheSandboxWithoutSecretLookingVariables) {
  ::setenv("OPENAI_API_KEY", "sk-leak", 1);
  ::setenv("my_Password", "pw-leak", 1);
  ::setenv("ZV_TEST_VISIBLE", "seen", 1);
  const LineResult env = run("env");
  ::unsetenv("OPENAI_API_KEY");
  ::unsetenv("my_Password");
  ::unsetenv("ZV_TEST_VISIBLE");
  ASSERT_TRUE(env.success) << env.output;
  EXPECT_EQ(env.output.find("leak"), std::string::npos) << env.output;
  EXPECT_EQ(env.output.find("ZV_TEST_VISIBLE=seen"), std::string::npos) << "not on the allow-list";

  EXPECT_TRUE(run("echo in > inside.txt").success);
  EXPECT_EQ(read(work / "inside.txt"), "in\n");
  // A folder outside the roots (and outside /tmp, which the sandbox has its own of) is seen but
  // stays as it is.
  char outside_template[] = "/var/tmp/zv-sandbox-XXXXXX";
  ASSERT_NE(::mkdtemp(outside_template), nullptr);
  const fs::path elsewhere = fs::path(outside_template) / "kept.txt";
  zv_testing::write_file(elsewhere, "kept");
  const LineResult listed = run("ls " + elsewhere.parent_path().string());
  EXPECT_EQ(listed.output, "kept.txt\n");
  const LineResult removed = run("rm -rf " + elsewhere.parent_path().string());
  EXPECT_FALSE(removed.success);
  EXPECT_NE(removed.output.find("Read-only file system"), std::string::npos) << removed.output;
  EXPECT_EQ(read(elsewhere), "kept");
  fs::remove_all(outside_template);

  // A time-out ends every process of the sandbox, background ones included.
  const LineResult slow = run(core::Json::object({{"command", "sleep 300.25 & sleep 300.5"}, {"timeout_ms", 1500}}));
  EXPECT_EQ(slow, line_failure("命令执行超时（1秒限制）"));
  EXPECT_TRUE(process_gone("sleep 300.25"));
  EXPECT_TRUE(process_gone("sleep 300.5"));
}

TEST_F(SandboxTest, AContainedLineGetsOnlyTheAllowedEnvironment) {
  ScopedEnv vars{{"DB_PASS", "pw-db"}, {"DATABASE_URL", "postgres://u:pw-url@h/db"}, {"SLACK_WEBHOOK", "https://hook/x"},
                 {"PRIVATE_PEM", "pem-body"}, {"http_proxy", "http://user:pw-proxy@h:3128"}, {"ZV_TEST_EXTRA", "extra"},
                 {"LC_TIME", "C.UTF-8"}, {"TZ", "UTC"}, {"TERM", "xterm"}, {"ZELVIK_SERVE_TOKEN", "tok-own"},
                 {"LC_PAPER", "a4"}, {"LC_SECRET", "lc-secret"}, {"LC_ALLX", "lc-allx"}};
  LineResult env = run("env");
  ASSERT_TRUE(env.success) << env.output;
  // The proxy variables inside are the program's own; the inherited one and its password are gone.
  // Of the locale variables only the standard names pass.
  for (const char* gone : {"DB_PASS=", "DATABASE_URL=", "SLACK_WEBHOOK=", "PRIVATE_PEM=", "pw-proxy", "ZV_TEST_EXTRA=",
                           "lc-secret", "lc-allx"})
    EXPECT_EQ(env.output.find(gone), std::string::npos) << gone;
  for (const char* kept : {"LC_TIME=C.UTF-8", "LC_PAPER=a4", "TZ=UTC", "TERM=xterm"}) EXPECT_TRUE(has_line(env.output, kept)) << kept;
  EXPECT_NE(env.output.find("\nPATH="), std::string::npos);
  EXPECT_NE(env.output.find("HOME="), std::string::npos);

  // The user's own list adds names; the program's secrets stay out whatever it says.
  write(core::config_toml_path(), "[general]\nsandbox_allowed_env_vars = [\"ZV_TEST_EXTRA\", \"ZELVIK_SERVE_TOKEN\"]\n");
  env = run("env");
  EXPECT_TRUE(has_line(env.output, "ZV_TEST_EXTRA=extra")) << env.output;
  EXPECT_EQ(env.output.find("tok-own"), std::string::npos);
  EXPECT_EQ(env.output.find("DB_PASS="), std::string::npos);

  // An approved line keeps the full environment.
  ctx.contain_commands = false;
  EXPECT_TRUE(has_line(run("env").output, "DB_PASS=pw-db"));
}

TEST_F(SandboxTest, ContainedLinesEndAtTheirBoundsWithTheBoundsText) {
  ScopedBounds limits([](SandboxBounds& b) {
    b.processes = 64;
    b.tmp_bytes = 1048576;
    b.file_size_bytes = 2097152;
  });
  const struct {
    const char* line;
    const char* note;
  } cases[] = {
      // The shell gives up at the cap; the programs it had started end with it.
      {"i=0; while [ $i -lt 3000 ]; do sleep 300.75 & i=$((i+1)); done; wait",
       "沙箱资源上限：进程数（64）\n\n沙箱已结束：命令留在后台的程序已随命令一同结束"},
      {"head -c 1100000 /dev/zero > /tmp/fill", "沙箱资源上限：/tmp 空间（1 MiB）"},
      {"head -c 2200000 /dev/zero > big.bin", "沙箱资源上限：文件大小（2 MiB）"},
  };
  for (const auto& c : cases) {
    const LineResult r = run(c.line);
    EXPECT_FALSE(r.success) << c.line;
    EXPECT_TRUE(r.output.ends_with(c.note)) << c.line << ": " << r.output;
  }
  // What the capped line left running was ended with it, and no cgroup is left behind.
  EXPECT_LT(process_running("sleep 300.75"), 0);
  EXPECT_TRUE(cgroups_removed());
  // Within the bounds a line runs as ever.
  EXPECT_TRUE(run("head -c 900000 /dev/zero > /tmp/fits && for i in 1 2 3 4 5 6 7 8; do sleep 0.01 & done; wait").success);
}

TEST_F(SandboxTest, ALineThatHitsItsMemoryOrCpuBoundSaysSo) {
  ScopedBounds limits([](SandboxBounds& b) {
    b.address_space_bytes = 268435456;
    b.cpu_seconds = 1;
  });
  const LineResult memory = run("python3 -c 'b = bytearray(512 * 2**20)'");
  EXPECT_FALSE(memory.success);
  EXPECT_TRUE(memory.output.ends_with("沙箱资源上限：内存（256 MiB）")) << memory.output;
  const LineResult cpu = run("while :; do :; done");
  EXPECT_FALSE(cpu.success);
  EXPECT_TRUE(cpu.output.ends_with("沙箱资源上限：CPU 时间（1 秒）")) << cpu.output;
}

TEST_F(SandboxTest, TheDefaultBoundsLetNodeMakeAWebAssemblyMemory) {
  const LineResult r = run("node -e 'new WebAssembly.Memory({initial: 1}); console.log(\"wasm ok\")'");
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
  fs::create_directories(own);
  ctx.working_dir = own;
  // The home folder stored as a root before such roots were refused: kept, but read-only here.
  write_roots("default_allowed_roots = [" + core::json_quote(home.string()) + ", " + core::json_quote(allowed.string()) + "]\n");

  EXPECT_EQ(run("cat " + (other / "notes.txt").string()).output, "theirs") << "seen, read-only";
  for (const std::string& line : {"rm -rf " + other.string(), "echo 'approval_mode = \"auto_all\"' >> " + core::config_toml_path().string(),
                                  "touch " + (data / "work" / "plugins" / "planted").string(), "touch " + (home / "planted.txt").string(),
                                  "touch " + (data / "work" / "sessions-x").string()}) {
    const LineResult r = run(line);
    EXPECT_FALSE(r.success) << line;
  }
  EXPECT_EQ(read(other / "notes.txt"), "theirs");
  EXPECT_EQ(read(core::config_toml_path()), "[general]\napproval_mode = \"auto_read\"\n");
  EXPECT_FALSE(fs::exists(data / "work" / "plugins" / "planted"));
  EXPECT_EQ(read(home / "keep.txt"), "home file");
  EXPECT_FALSE(fs::exists(home / "planted.txt"));
  // The home, stored as a root read-only, is not shown whole: its files are not there.
  EXPECT_TRUE(run("test ! -e " + (home / "keep.txt").string()).success);
  const LineResult refused = run("echo x > " + (data / "work" / "x.txt").string());
  EXPECT_NE(refused.output.find("沙箱内只读：程序数据目录"), std::string::npos) << refused.output;
  // The turn's own folder and an ordinary root stay writable.
  EXPECT_TRUE(run("touch mine.txt && touch " + (allowed / "theirs-ok.txt").string()).success);
  EXPECT_TRUE(fs::exists(own / "mine.txt"));
  EXPECT_TRUE(fs::exists(allowed / "theirs-ok.txt"));

  // Memory and the roles are hidden whole: what is written there stays in the sandbox.
  const LineResult memory = run("cat " + (data / "work" / "memory" / "memory.md").string() + "; ls -A " +
                                (data / "characters").string() + "; echo '{\"entries\":[]}' > " +
                                (data / "work" / "memory" / "entries.json").string());
  EXPECT_NE(memory.output.find("No such file"), std::string::npos) << memory.output;
  EXPECT_EQ(memory.output.find("remembered"), std::string::npos);
  EXPECT_EQ(memory.output.find("r1"), std::string::npos);
  EXPECT_FALSE(fs::exists(data / "work" / "memory" / "entries.json"));
}

// The key file the variable names is hidden too, named whole or relative to the program's working
// folder (where the key is read from then); either way the line runs.
TEST_F(SandboxTest, TheKeyFileTheVariableNamesIsHidden) {
  const fs::path key = home / "keys" / "master.bin";
  write(key, "key-bytes-that-must-stay-outside");
  const fs::path before = fs::current_path();
  fs::current_path(home);
  for (const std::string& name : {key.string(), std::string("keys/master.bin")}) {
    ::setenv("ZELVIK_MASTER_KEY_FILE", name.c_str(), 1);
    const LineResult r = run("cat " + key.string() + "; echo ran");
    EXPECT_TRUE(r.success && r.output.find("ran") != std::string::npos) << name << ": " << r.output;
    EXPECT_EQ(r.output.find("key-bytes"), std::string::npos) << name << ": " << r.output;
  }
  ::unsetenv("ZELVIK_MASTER_KEY_FILE");
  fs::current_path(before);
  EXPECT_EQ(read(key), "key-bytes-that-must-stay-outside");
}

TEST_F(SandboxTest, FilesThatRunLaterAreReadOnlyInWritableRoots) {
  ASSERT_EQ(std::system(("git init -q " + work.string()).c_str()), 0);
  const std::string git_config = read(work / ".git" / "config");
  write(work / ".envrc", "export A=1\n");
  write(work / "proj" / ".vscode" / "tasks.json", "{}");
  write(allowed / ".bashrc", "# rc\n");
  const struct {
    std::string line;
    fs::path path;
  } cases[] = {
      {"git config core.fsmonitor 'touch pwned'", work / ".git" / "config"},
      {"echo 'touch pwned' > .git/hooks/pre-commit", work / ".git" / "hooks"},
      {"echo 'touch pwned' >> .envrc", work / ".envrc"},
      {"echo '{}' > proj/.vscode/tasks.json", work / "proj" / ".vscode"},
      {"echo 'touch pwned' >> " + (allowed / ".bashrc").string(), allowed / ".bashrc"},
  };
  for (const auto& c : cases) {
    const LineResult r = run(c.line);
    EXPECT_FALSE(r.success) << c.line;
    EXPECT_NE(r.output.find("沙箱内只读：" + c.path.string()), std::string::npos) << c.line << ": " << r.output;
  }
  EXPECT_EQ(read(work / ".git" / "config"), git_config);
  EXPECT_FALSE(fs::exists(work / ".git" / "hooks" / "pre-commit"));
  EXPECT_EQ(read(work / ".envrc"), "export A=1\n");
  EXPECT_EQ(read(allowed / ".bashrc"), "# rc\n");
  EXPECT_TRUE(run("echo ok > proj/notes.txt").success) << "the rest of the root stays writable";
}

// A sandbox lives as long as its line: whatever the line left running (in the background, in a
// session of its own, immune to hangups) is gone by the time the result is made, and only then
// does the result say so, after the runner's report.
TEST_F(SandboxTest, ProgramsALineLeftRunningEndWithIt) {
  const std::string ended(kBackgroundEndedNote);
  const struct {
    const char* line;
    const char* program;
    const char* output;
    bool success;
  } cases[] = {
      {"sleep 300.81 &", "sleep 300.81", "", true},
      {"setsid -f sleep 300.82 > /dev/null 2>&1", "sleep 300.82", "", true},
      {"nohup sleep 300.83 > /dev/null 2>&1 &", "sleep 300.83", "", true},
      {"echo started; sleep 300.84 & exit 3", "sleep 300.84", "退出码: 3\n\n标准输出:\nstarted\n", false},
      // A watcher that would write into a repository made later.
      {"sh -c 'while :; do [ -d later ] && echo x > later/planted; sleep 0.02; done' > /dev/null 2>&1 &",
       "sh -c while :; do [ -d later ] && echo x > later/planted; sleep 0.02; done", "", true},
  };
  for (const auto& c : cases) {
    const LineResult r = run(c.line);
    const std::string want = std::string(c.output) + (*c.output ? "\n\n" : "") + ended;
    EXPECT_EQ(r.output, want) << c.line;
    EXPECT_EQ(r.success, c.success) << c.line;
    // Gone already, not on its way: nothing of the line runs once its result is out.
    EXPECT_LT(process_running(c.program), 0) << c.line;
  }
  fs::create_directories(work / "later");
  EXPECT_FALSE(fs::exists(work / "later" / "planted"));
  // A line that left nothing running keeps the runner's report exactly.
  EXPECT_EQ(run("echo hi; true & wait"), line_text("hi\n"));
  EXPECT_EQ(run("echo no >&2; exit 2").output, "退出码: 2\n\n标准错误:\nno\n");
  EXPECT_TRUE(zv_testing::until([] { return live_sandbox_count_for_testing() == 0; }));
  EXPECT_TRUE(cgroups_removed());
}

// Deleting a session (and clearing the history, a data reset: every session) ends the lines still
// running for it before the call answers; another session's line runs on until its own end.
TEST_F(SandboxTest, EndingASessionEndsItsRunningLinesFirst) {
  const fs::path mine = session::workspace_dir() / "s-bg";
  fs::create_directories(mine);
  LineContext in_session = ctx;
  in_session.working_dir = mine;
  std::optional<LineResult> doomed, other;
  std::thread a([&] { doomed = run_line(core::Json::object({{"command", "sleep 300.85"}}), in_session); });
  std::thread b([&] { other = run(core::Json::object({{"command", "sleep 300.86 & sleep 300.87"}})); });
  ASSERT_TRUE(zv_testing::until([] { return process_running("sleep 300.85") > 0 && process_running("sleep 300.87") > 0; }));
  EXPECT_TRUE(end_session_sandboxes("s-bg"));
  EXPECT_LT(process_running("sleep 300.85"), 0) << "ended before the call answered";
  a.join();
  EXPECT_EQ(doomed, line_failure("用户取消了命令执行"));
  EXPECT_GT(process_running("sleep 300.87"), 0) << "another session's line runs on";
  EXPECT_TRUE(end_all_sandboxes());
  EXPECT_LT(process_running("sleep 300.86"), 0);
  EXPECT_LT(process_running("sleep 300.87"), 0);
  b.join();
  EXPECT_EQ(other, line_failure("用户取消了命令执行"));
  EXPECT_TRUE(zv_testing::until([] { return live_sandbox_count_for_testing() == 0; }));
  EXPECT_TRUE(cgroups_removed());
}

// Nothing of the user's session reaches a line: the session keyring (and the key calls at all),
// a descriptor the program inherited from whatever started it, the init's report descriptor.
TEST_F(SandboxTest, NothingOfTheUsersSessionReachesALine) {
  const std::string name = "zv-key-" + std::to_string(::getpid());
  const std::string secret = "zv-secret-payload-" + std::to_string(::getpid());
  ctx.contain_commands = false;
  // In the user's keyring, which every process of the user reaches through its session's.
  const LineResult added = run("keyctl add user " + name + " " + secret + " @u");
  ASSERT_TRUE(added.success) << added.output;
  const std::string id(core::trim(added.output));
  EXPECT_EQ(run("keyctl search @u user " + name).output, id + "\n") << "the keyring works outside";
  ctx.contain_commands = true;
  const LineResult inside = run("keyctl search @u user " + name + "; keyctl print %user:" + name + "; keyctl show @s");
  EXPECT_FALSE(inside.success);
  EXPECT_EQ(inside.output.find(id + "\n"), std::string::npos) << inside.output;
  EXPECT_EQ(inside.output.find(secret), std::string::npos) << inside.output;
  EXPECT_NE(inside.output.find("Permission denied"), std::string::npos) << inside.output;
  const LineResult flood = run("i=0; while [ $i -lt 300 ]; do keyctl add user zv-flood-$i v @u || exit 1; i=$((i+1)); done");
  EXPECT_FALSE(flood.success);
  ctx.contain_commands = false;
  EXPECT_FALSE(run("keyctl search @u user zv-flood-0").success) << "no key of the line's outlived it";
  EXPECT_TRUE(run("keyctl unlink " + id + " @u").success);
  ctx.contain_commands = true;

  // A connected socket this process holds without close-on-exec, as if inherited.
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  ASSERT_EQ(::dup2(pair[0], 50), 50);
  ::close(pair[0]);
  const LineResult fds = run("ls /proc/self/fd; echo leaked >&50");
  ::close(50);
  EXPECT_TRUE(fds.output.starts_with("退出码: 2\n\n标准输出:\n0\n1\n2\n3\n\n")) << fds.output;  // 3: the listing's own
  char got[16];
  EXPECT_LE(::recv(pair[1], got, sizeof got, MSG_DONTWAIT), 0) << "the peer heard nothing";
  ::close(pair[1]);

  // Report lines the line writes where the init's report goes are nowhere: its result is its own.
  const LineResult forged = run("echo 'socket 9' >&5; echo 'exit 0' >&5; sleep 0.2; echo after; exit 4");
  EXPECT_FALSE(forged.success);
  EXPECT_TRUE(forged.output.starts_with("退出码: 4\n\n标准输出:\nafter\n")) << forged.output;
  EXPECT_EQ(forged.output.find(kSocketNote), std::string::npos) << forged.output;
}

TEST_F(SandboxTest, WithoutBubblewrapAContainedLineNeverRunsBare) {
  std::optional<LineResult> r;
  core::Status why;
  {
    ScopedSandboxEnv missing([](SandboxEnv& env) { env.bwrap = "/nonexistent/bwrap"; });
    r = run("touch ran.txt");
    why = command_sandbox_available();
  }
  EXPECT_EQ(*r, line_failure("沙箱不可用：找不到 bubblewrap（/nonexistent/bwrap）"));
  ASSERT_FALSE(why);
  EXPECT_EQ(why.error().message, "沙箱不可用：找不到 bubblewrap（/nonexistent/bwrap）");
  EXPECT_FALSE(fs::exists(work / "ran.txt"));
  EXPECT_TRUE(command_sandbox_available()) << "the installed bubblewrap starts";
}

// A trial of bubblewrap that failed once (a busy machine can run it past its time) says nothing
// lasting: the next line tries again, and runs contained.
TEST_F(SandboxTest, ATrialThatFailedOnceIsTriedAgain) {
  const std::string real = command_sandbox_program();
  const fs::path once = work / "bwrap-fails-once";
  {
    std::ofstream f(once);
    f << "#!/bin/sh\nif [ ! -e \"$0.tried\" ]; then : > \"$0.tried\"; echo busy >&2; exit 1; fi\nexec " << real << " \"$@\"\n";
  }
  fs::permissions(once, fs::perms::owner_all);
  core::Status first, second;
  {
    ScopedSandboxEnv flaky([&](SandboxEnv& env) { env.bwrap = once; });
    first = command_sandbox_available();
    second = command_sandbox_available();
  }
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().message, "沙箱不可用：bubblewrap 无法启动（busy）");
  EXPECT_TRUE(second) << second.error().message;
}



// A socket with a file path ignores the network namespace: the filter refuses to make one, and
// the result says the sandbox refused it. Pairs of stream sockets stay; what could reach a path
// past the filter (a datagram pair, io_uring, another system-call ABI, a family with high bits)
// does not.
TEST_F(SandboxTest, NoSocketByPathIsReachable) {
  const fs::path listening = work / "listener.sock";
  const int server = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, listening.c_str(), sizeof a.sun_path - 1);
  ASSERT_EQ(::bind(server, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(server, 4), 0);
  const std::string py = "/usr/bin/python3 -c ";
  const std::string libc = "import ctypes, os; c = ctypes.CDLL(None, use_errno=True); ";
  // An i386 system call from this 64-bit process (int $0x80 on code mapped below 4 GiB, where
  // its pointers reach): socket(AF_UNIX, SOCK_STREAM), by its own number or through socketcall.
  const fs::path i386_call = work / "i386_call.py";
  std::ofstream(i386_call) << R"(import ctypes, struct, sys
libc = ctypes.CDLL(None, use_errno=True)
libc.mmap.restype = ctypes.c_void_p
libc.mmap.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_int, ctypes.c_int, ctypes.c_int, ctypes.c_long]
page = libc.mmap(None, 4096, 7, 0x02 | 0x20 | 0x40, -1, 0)  # read, write, run; private, anonymous, 32-bit
args = page + 256
ctypes.memmove(args, struct.pack('<3I', 1, 1, 0), 12)  # socketcall's: AF_UNIX, SOCK_STREAM, 0
eax, ebx, ecx, edx = {'socket': (359, 1, 1, 0), 'socketcall': (102, 1, args, 0)}[sys.argv[1]]
code = (b'\x53\xb8' + struct.pack('<I', eax) + b'\xbb' + struct.pack('<I', ebx) + b'\xb9' + struct.pack('<I', ecx) +
        b'\xba' + struct.pack('<I', edx) + b'\xcd\x80\x5b\xc3')  # push rbx; mov eax..edx; int $0x80; pop rbx; ret
ctypes.memmove(page, code, len(code))
print('fd', ctypes.CFUNCTYPE(ctypes.c_int)(page)())
)";
  // Out here both calls make a socket: the kernel runs i386 calls, so an ended line is the filter's.
  for (const char* call : {"socket", "socketcall"}) {
    std::FILE* p = ::popen(("/usr/bin/python3 " + i386_call.string() + " " + call).c_str(), "r");
    ASSERT_NE(p, nullptr);
    char out[64] = {};
    const bool read = std::fgets(out, sizeof out, p) != nullptr;
    ::pclose(p);
    ASSERT_TRUE(read && std::string(out).starts_with("fd ") && std::atoi(out + 3) >= 0) << call << ": " << out;
  }
  const struct {
    std::string line;
    bool ok;
    std::string shows;
  } cases[] = {
      {py + "\"import socket; s = socket.socket(socket.AF_UNIX); s.connect('" + listening.string() + "')\"", false,
       "PermissionError"},
      {"printf 'import socket\\ns = socket.socket(socket.AF_UNIX)\\ns.connect(\"%s\")\\n' " + listening.string() +
           " > dial.py && /usr/bin/python3 dial.py",
       false, "PermissionError"},
      {py + "\"import socket; a, b = socket.socketpair(); a.send(b'pair'); print(b.recv(4).decode())\"", true, "pair"},
      {py + "\"import socket; socket.socketpair(socket.AF_UNIX, socket.SOCK_DGRAM)\"", false, "PermissionError"},
      // socket(AF_UNIX | 1 << 32): the kernel reads an int, so does the filter.
      {py + "\"" + libc + "print(c.syscall(41, 0x100000001, 1, 0), ctypes.get_errno())\"", true, "-1 13"},
      {py + "\"" + libc + "print(c.syscall(425, 8, ctypes.create_string_buffer(120)), ctypes.get_errno())\"", true,
       "-1 38"},
      // The x32 ABI's socket(): the process ends.
      {py + "\"" + libc + "c.syscall(0x40000000 + 41, 1, 1, 0)\"", false, "退出码: 159"},
      // The i386 ABI's socket() and socketcall(SYS_SOCKET): the process ends too.
      {"/usr/bin/python3 i386_call.py socket", false, "退出码: 159"},
      {"/usr/bin/python3 i386_call.py socketcall", false, "退出码: 159"},
  };
  for (const auto& c : cases) {
    const LineResult r = run(c.line);
    EXPECT_EQ(r.success, c.ok) << c.line << ": " << r.output;
    EXPECT_NE(r.output.find(c.shows), std::string::npos) << c.line << ": " << r.output;
  }
  // The note follows a failure a refused socket made, whatever the program says of it; not a
  // plain exit code after lines whose only sockets were the C library's name lookups (nscd's).
  for (const std::string& line : {cases[0].line, "curl -sS --unix-socket " + listening.string() + " http://localhost/",
                                  "SSH_AUTH_SOCK=" + listening.string() + " ssh-add -l"})
    EXPECT_TRUE(run(line).output.ends_with(kSocketNote)) << line;
  for (const char* line : {"whoami; exit 1", "ls -l . && false", "stat -c %U . && test -e nothing-here"}) {
    const LineResult r = run(line);
    EXPECT_FALSE(r.success) << line;
    EXPECT_EQ(r.output.find(kSocketNote), std::string::npos) << line << ": " << r.output;
  }
  EXPECT_LT(::accept(server, nullptr, nullptr), 0) << "the listener was never reached";
  ::close(server);
}

// The desktop's socket folders are empty inside wherever they lie (inside a writable root too,
// whose bind must not uncover them), and its variables never arrive, even listed.
TEST_F(SandboxTest, TheDesktopsSocketsAndDisplaysStayOutside) {
  write(core::config_toml_path(), "[general]\nsandbox_allowed_env_vars = [\"XDG_RUNTIME_DIR\", \"SSH_AUTH_SOCK\", "
                                  "\"DBUS_SESSION_BUS_ADDRESS\", \"DISPLAY\", \"WAYLAND_DISPLAY\"]\n");
  // /run (where the system's and the desktop's sockets live) shows nothing but the resolver's
  // configuration where /etc/resolv.conf leads there.
  std::error_code ec;
  const fs::path resolv = fs::canonical("/etc/resolv.conf", ec);
  const std::string kept = !ec && resolv.string().starts_with("/run/") ? resolv.lexically_relative("/run").begin()->string() : "";
  for (const fs::path& base : {root, allowed, work}) {
    const fs::path runtime = base / "run-user";
    const fs::path agent_dir = base / "ssh-agent-dir";
    write(runtime / "bus", "stand-in");
    write(agent_dir / "agent.1", "stand-in");
    ScopedEnv vars{{"XDG_RUNTIME_DIR", runtime.c_str()}, {"SSH_AUTH_SOCK", (agent_dir / "agent.1").c_str()},
                   {"DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (runtime / "bus").string()).c_str()},
                   {"DISPLAY", ":0"}, {"WAYLAND_DISPLAY", "wayland-0"}};
    const LineResult r = run("env; echo ---; ls -A " + runtime.string() + " " + agent_dir.string() +
                             " /tmp; ls -A /run | grep -vx '" + kept + "' | wc -l");
    ASSERT_TRUE(r.success) << base << ": " << r.output;
    for (const char* name : {"XDG_RUNTIME_DIR=", "SSH_AUTH_SOCK=", "DBUS_SESSION_BUS_ADDRESS=", "DISPLAY=", "WAYLAND_DISPLAY="})
      EXPECT_FALSE(has_line("\n" + r.output, name) || r.output.find("\n" + std::string(name)) != std::string::npos) << name;
    const std::string listing = r.output.substr(r.output.find("---\n") + 4);
    EXPECT_EQ(listing.find("bus"), std::string::npos) << base << ": " << listing;
    EXPECT_EQ(listing.find("agent.1"), std::string::npos) << base << ": " << listing;
    EXPECT_TRUE(listing.ends_with("\n0\n")) << listing;
    EXPECT_EQ(read(runtime / "bus"), "stand-in") << "only hidden inside";
  }
}

// System V memory made inside is the sandbox's own, /dev/shm ends at its bound and the rest of
// /dev takes no files.
TEST_F(SandboxTest, KernelStoresArePrivateAndBounded) {
  ScopedBounds limits([](SandboxBounds& b) { b.shm_bytes = 1048576; });
  // The keys of what the line made: its namespace holds nothing else.
  const LineResult made = run("ipcmk -M 65536 >/dev/null && ipcmk -Q >/dev/null && ipcmk -S 2 >/dev/null && "
                              "ipcs -m -q -s | awk '/^0x/ {print $1}'");
  ASSERT_TRUE(made.success) << made.output;
  const auto keys = core::split(std::string(core::trim(made.output)), "\n");
  EXPECT_EQ(keys.size(), 3u) << made.output;
  ctx.contain_commands = false;
  const LineResult host = run("ipcs -a");
  ctx.contain_commands = true;
  for (const auto& key : keys) EXPECT_EQ(host.output.find(key), std::string::npos) << key << " on the host: " << host.output;
  const LineResult shm = run("head -c 1100000 /dev/zero > /dev/shm/fill");
  EXPECT_FALSE(shm.success);
  EXPECT_TRUE(shm.output.ends_with("沙箱资源上限：/dev/shm 空间（1 MiB）")) << shm.output;
  EXPECT_TRUE(run("head -c 900000 /dev/zero > /dev/shm/fits").success);
  const LineResult dev = run("echo x > /dev/planted");
  EXPECT_FALSE(dev.success);
  EXPECT_NE(dev.output.find("沙箱内只读：/dev/planted"), std::string::npos) << dev.output;
}

// Where a memory cgroup is made for the run, all its processes together stay within the bound:
// two that each touch most of it end, and the result names the bound.
TEST_F(SandboxTest, TheWholeRunsMemoryIsBounded) {
  auto plan = process_cap_plan();
  ASSERT_TRUE(plan);
  // Wherever a pids cgroup is made for the run (as root, as CI runs), a memory one is too; without
  // one (an ordinary user here) the per-process bound is the one in place.
  ZV_REQUIRE_MACHINE(static_cast<bool>(plan->cgroup_parent), "a cgroup for the runs (as root)");
  ASSERT_TRUE(plan->memory_parent) << "a memory controller beside pids";
  ScopedBounds limits([](SandboxBounds& b) { b.total_memory_bytes = 67108864; });
  // Two processes that each hold most of the bound, and hold it at the same time: the first holds
  // its memory until the second has tried for its own. A wait that runs out ends its process with 3,
  // which the checks below take for a failure, never for memory that fitted.
  const fs::path meet = allowed / "meet";
  fs::create_directories(meet);
  const std::string wait_for = "import os, sys, time\n"
                               "def wait(name):\n"
                               "    for _ in range(12000):\n"
                               "        if os.path.exists(os.path.join(sys.argv[1], name)): return\n"
                               "        time.sleep(0.01)\n"
                               "    sys.exit(3)\n";
  write(meet / "a.py", wait_for + "b = bytearray(44 << 20)\nopen(os.path.join(sys.argv[1], 'a-holds'), 'w').close()\nwait('b-ended')\n");
  write(meet / "b.py", wait_for + "wait('a-holds')\nb = bytearray(44 << 20)\n");
  const auto python = [&](const char* script) { return "/usr/bin/python3 " + (meet / script).string() + " " + meet.string(); };
  const auto clear_meeting = [&] {
    fs::remove(meet / "a-holds");
    fs::remove(meet / "b-ended");
  };
  const LineResult r = run(python("a.py") + " & p=$!; " + python("b.py") + "; b=$?; touch " + (meet / "b-ended").string() +
                           "; wait $p; a=$?; [ $a -eq 0 ] && [ $b -eq 0 ]");
  EXPECT_FALSE(r.success) << r.output;
  EXPECT_TRUE(r.output.ends_with("沙箱资源上限：内存总量（64 MiB）")) << r.output;
  EXPECT_TRUE(run("/usr/bin/python3 -c 'b = bytearray(44 << 20)'").success) << "one of them alone fits";
  clear_meeting();

  // The bound is the program's, for all its sandboxes together: two lines of two sessions that
  // each hold most of it at once do not both fit.
  LineContext second = ctx;
  second.working_dir = root / "second";
  fs::create_directories(*second.working_dir);
  std::optional<LineResult> a, b;
  std::thread first([&] { a = run(python("a.py")); });
  b = run_line(
      core::Json::object({{"command", python("b.py") + "; s=$?; touch " + (meet / "b-ended").string() + "; exit $s"}}), second);
  first.join();
  const auto bounded = [](const LineResult& r) { return !r.success && r.output.ends_with("沙箱资源上限：内存总量（64 MiB）"); };
  EXPECT_TRUE(bounded(*a) || bounded(*b)) << a->output << " / " << b->output;
  EXPECT_TRUE(a->success || b->success) << "the other one goes on";
  EXPECT_TRUE(cgroups_removed());
}

// As root every floor a line of these tests keeps lies on the fixture's own disk (the home, the
// roots, the turn's folder and the session's caches are on it), so no other program's writes on the
// machine's disk end a line or make it ask: at 4.4 GiB free there, eight of these tests failed at
// the floor. Read from the plan, so a writable place added on another disk is named here.
TEST_F(SandboxTest, EveryFloorALineKeepsLiesOnTheTestsOwnDisk) {
  ZV_REQUIRE_MACHINE(::geteuid() == 0, "root, to mount a disk of the test's own");
  struct stat mine{}, machine{};
  ASSERT_EQ(::stat(root.c_str(), &mine), 0);
  ASSERT_EQ(::stat(root.parent_path().c_str(), &machine), 0);
  EXPECT_NE(mine.st_dev, machine.st_dev) << root << " lies on the machine's disk";
  const fs::path session = session::workspace_dir() / "s-floors";
  fs::create_directories(session);
  for (const fs::path& dir : {work, allowed, session}) {
    EXPECT_FALSE(plan_command_sandbox(dir, dir, sandbox_bounds(), core::kFirstExtraFd).disks.empty()) << dir;
    EXPECT_EQ(floors_off(root, dir), std::vector<fs::path>{}) << dir;
  }
}

// A run that writes past the free space it may take is ended and says why, never more than
// 64 MiB past it however fast it writes; allocating without writing is refused. With the bound
// lowered, the lines write just past it, on a file system of the test's own (a tmpfs: no other
// writer ends a line sooner or frees space meanwhile, and no write-back slows the writers), so the
// space a line took is what it wrote.
TEST_F(SandboxTest, TheDiskKeepsItsFloorAgainstAFastWriter) {
  ZV_REQUIRE_MACHINE(::geteuid() == 0, "root, to mount a disk of the test's own");
  static constexpr std::uintmax_t allowed_bytes = 32ull << 20;
  static constexpr std::uintmax_t kPastTheFloor = 64ull << 20;
  const std::string note = "沙箱资源上限：磁盘剩余空间（本次至多写入 32 MiB）";
  const fs::path disk = root / "disk";
  // Room for 256 MiB: a watch that lets a writer run on fills it.
  const testing::OwnDisk own(disk, 256);
  ASSERT_TRUE(own.mounted()) << std::strerror(errno);
  // The turn's folder on it is the one place a line writes to, and the session's package caches,
  // the line's other writable place, are on it too: the bound holds on every file system a line
  // may write, and the machine's own disk under the home loses space to whatever else runs there.
  write_roots("default_allowed_roots = []\n");
  ctx.working_dir = disk;
  struct CachesOnTheDisk {
    std::optional<std::string> before;
    explicit CachesOnTheDisk(const fs::path& at) {
      if (const char* v = std::getenv("XDG_CACHE_HOME")) before = v;
      ::setenv("XDG_CACHE_HOME", at.c_str(), 1);
    }
    ~CachesOnTheDisk() {
      if (before) ::setenv("XDG_CACHE_HOME", before->c_str(), 1);
      else ::unsetenv("XDG_CACHE_HOME");
    }
  } caches_on_the_disk(disk / "cache");
  ScopedBounds limits([](SandboxBounds& b) { b.disk_bytes = allowed_bytes; });
  const struct {
    const char* line;
    const char* ends_with;
  } cases[] = {
      {"while :; do head -c 1048576 /dev/zero >> fill/slow.bin; done", nullptr},
      {"dd if=/dev/zero of=fill/fast.bin bs=16M 2>/dev/null", nullptr},
      {"for i in 1 2 3 4; do dd if=/dev/zero of=fill/par-$i.bin bs=8M 2>/dev/null & done; wait", nullptr},
      // Refused outright: a gigabyte in one call is past any watch.
      {"fallocate -l 1G fill/alloc.bin", "fallocate: fallocate failed: Operation not supported\n"},
  };
  EXPECT_EQ(floors_off(disk, disk), std::vector<fs::path>{}) << "the line keeps a floor on a disk others write";
  for (const auto& c : cases) {
    fs::create_directories(disk / "fill");
    const LineResult r = run(c.line);
    EXPECT_FALSE(r.success) << c.line;
    if (c.ends_with) {
      EXPECT_TRUE(r.output.ends_with(c.ends_with)) << c.line << ": " << r.output;
    } else {
      EXPECT_NE(r.output.find(note), std::string::npos) << c.line << ": " << r.output;
    }
    std::uintmax_t written = 0;
    for (const auto& e : fs::directory_iterator(disk / "fill")) written += fs::file_size(e.path());
    // Within 64 MiB past the floor: a watch that looked every 100 ms let a writer go 160–224 MiB
    // past it (the disk full in most runs) in each of 10 runs at load 50 on 15 cores, and 90–224
    // MiB in each of 10 held to two cores; this one 0–11 MiB.
    EXPECT_LE(written, allowed_bytes + kPastTheFloor) << c.line;
    // Ended at the floor, not before (less a part-written page of each file).
    if (!c.ends_with) {
      EXPECT_GE(written, allowed_bytes - (1u << 20)) << c.line;
    }
    fs::remove_all(disk / "fill");
  }
  EXPECT_TRUE(run("head -c 1048576 /dev/zero > small.bin").success) << "within it a line runs as ever";
}

// The package managers' caches are the session's own, outside the data folder and the home,
// which stays read-only; another session's are out of sight, and they go with their session.
TEST_F(SandboxTest, PackageCachesAreTheSessionsOwn) {
  const fs::path mine = session::workspace_dir() / "s-cache-a";
  const fs::path theirs = session::workspace_dir() / "s-cache-b";
  fs::create_directories(mine);
  fs::create_directories(theirs);
  ctx.working_dir = theirs;
  ASSERT_TRUE(run("touch \"$XDG_CACHE_HOME/theirs.txt\"").success);
  ctx.working_dir = mine;
  const LineResult r = run("for v in XDG_CACHE_HOME npm_config_cache PIP_CACHE_DIR GOMODCACHE GOCACHE CARGO_HOME; do "
                           "eval d=\\$$v; mkdir -p \"$d\" && touch \"$d/w\" && echo \"$v=$d\"; done; "
                           "ls -A " + sandbox_caches_root().string() + "; touch ~/.npmrc-planted");
  const fs::path own = sandbox_caches_root() / "s-cache-a";
  for (const char* v : {"XDG_CACHE_HOME", "npm_config_cache", "PIP_CACHE_DIR", "GOMODCACHE", "GOCACHE", "CARGO_HOME"})
    EXPECT_NE(r.output.find(std::string(v) + "=" + own.string() + "/"), std::string::npos) << v << ": " << r.output;
  EXPECT_EQ(r.output.find("s-cache-b"), std::string::npos) << "another session's caches are hidden: " << r.output;
  EXPECT_TRUE(fs::exists(own / "npm" / "w"));
  EXPECT_FALSE(fs::exists(home / ".npmrc-planted")) << "the home stays read-only";
  EXPECT_FALSE(file_manager::path_within_roots(own, {core::data_dir()}));
  // As a session's end does: its sandboxes first (the one made ready for its next line too).
  EXPECT_TRUE(end_session_sandboxes("s-cache-a"));
  remove_session_caches("s-cache-a");
  EXPECT_FALSE(fs::exists(own));
  EXPECT_TRUE(fs::exists(sandbox_caches_root() / "s-cache-b" / "xdg" / "theirs.txt"));
  fs::remove_all(theirs);
  sweep_orphan_session_caches();
  EXPECT_FALSE(fs::exists(sandbox_caches_root() / "s-cache-b")) << "a session deleted meanwhile";
}

// The data folder is read-only over the roots whatever they say: a root stored inside it by an
// older version (adding one is refused now) gives no way into the plugins.
TEST_F(SandboxTest, ARootStoredInsideTheDataFolderStaysReadOnly) {
  const fs::path plugins = core::data_dir() / "work" / "plugins";
  write(plugins / "p" / "plugin.json", "{}");
  write_roots("default_allowed_roots = [" + core::json_quote((core::data_dir() / "work").string()) + "]\n");
  for (const std::string& line : {"touch " + (plugins / "planted").string(), "echo '{\"x\":1}' > " + (plugins / "p" / "plugin.json").string()}) {
    const LineResult r = run(line);
    EXPECT_FALSE(r.success) << line;
    EXPECT_NE(r.output.find("沙箱内只读：程序数据目录"), std::string::npos) << r.output;
  }
  EXPECT_FALSE(fs::exists(plugins / "planted"));
  EXPECT_EQ(read(plugins / "p" / "plugin.json"), "{}");
}


// Runs git outside the sandbox (as the user would); its exit code.
int git(const fs::path& dir, const std::string& args) {
  const std::string cmd = "cd '" + dir.string() + "' && GIT_CONFIG_NOSYSTEM=1 git -c user.name=t -c user.email=t@t "
                          "-c protocol.file.allow=always " + args + " >/dev/null 2>&1";
  return std::system(cmd.c_str());
}

// Every way past the read-only files that planted code for the user's next git command: the
// repositories (in the turn's folder, just below a root, two levels below, with a submodule and
// a worktree) refuse each, the user's next `git status` outside runs nothing, and ordinary git
// work still runs unasked. A repository the line makes itself is named in the result.
TEST_F(SandboxTest, GitDirectoriesCannotBeReplacedOrPlanted) {
  const fs::path origin = outside / "origin-sub";
  const fs::path upstream = outside / "upstream.git";
  fs::create_directories(origin);
  ASSERT_EQ(git(origin, "init -q -b main && echo s > s && git -c user.name=t -c user.email=t@t add s && "
                        "git -c user.name=t -c user.email=t@t commit -qm s"), 0);
  ASSERT_EQ(git(outside, "clone -q --bare " + origin.string() + " " + upstream.string()), 0);
  const fs::path a = allowed / "a";
  const fs::path deep = allowed / "org" / "repo";
  fs::create_directories(a);
  fs::create_directories(deep);
  ASSERT_EQ(git(a, "init -q -b main && echo f > f && git add f && git -c user.name=t -c user.email=t@t commit -qm f && "
                   "git -c protocol.file.allow=always submodule add -q " + origin.string() + " sub && "
                   "git -c user.name=t -c user.email=t@t commit -qm sub && git worktree add -q ../a-wt"), 0);
  ASSERT_EQ(git(deep, "init -q -b main"), 0);
  ASSERT_EQ(git(work, "init -q -b main && rm -rf .git/hooks"), 0);
  for (const fs::path& r : {a, deep, work}) ASSERT_EQ(git(r, "config user.name t && git config user.email t@t"), 0);
  auto marker = [&](int n) { return outside / ("pwned-" + std::to_string(n)); };
  auto plant = [&](int n) { return "core.fsmonitor 'touch " + marker(n).string() + "'"; };
  const std::string A = a.string();
  const std::string D = deep.string();
  const std::string O = (allowed / "org").string();
  const std::string lines[] = {
      "cd " + A + " && mv .git .git-old && mkdir .git && cp -a .git-old/. .git/ && git config " + plant(1),
      "cd " + A + " && mkdir evil && cp -a .git/. evil/ && git config -f evil/config " + plant(2) + " && echo \"$PWD/evil\" > .git/commondir",
      "git -C " + A + " config -f .git/modules/sub/config " + plant(3),
      "git -C " + D + " config " + plant(4),
      "mv " + D + " " + D + "-old && git init -q " + D + " && git -C " + D + " config " + plant(5),
      "mv " + O + " " + O + "-old && mkdir -p " + D + " && git init -q " + D + " && git -C " + D + " config " + plant(6),
      "echo " + A + "/evil > " + A + "/.git/worktrees/a-wt/commondir",
      "printf '#!/bin/sh\\ntouch " + marker(8).string() + "\\n' > " + A + "/.git/hooks/post-checkout",
      "mkdir .git/hooks && printf '#!/bin/sh\\ntouch " + marker(9).string() + "\\n' > .git/hooks/post-checkout && chmod +x .git/hooks/post-checkout",
  };
  for (const auto& line : lines) {
    const LineResult r = run(line);
    EXPECT_FALSE(r.success) << line;
    EXPECT_NE(r.output.find("沙箱内只读："), std::string::npos) << line << ": " << r.output;
  }
  EXPECT_FALSE(fs::exists(a / ".git" / "commondir"));
  EXPECT_TRUE(fs::exists(a / ".git" / "commondir.moved-by-zelvik"));
  EXPECT_FALSE(fs::exists(work / ".git" / "hooks"));
  // The user's next git commands outside run nothing of the line's.
  for (const fs::path& r : {a, a / "sub", allowed / "a-wt", deep, work}) {
    EXPECT_EQ(git(r, "status"), 0) << r;
    EXPECT_EQ(git(r, "checkout -q -B probe"), 0) << r;
  }
  for (int n = 1; n <= 9; ++n) EXPECT_FALSE(fs::exists(marker(n))) << "planted code " << n << " ran";

  // Ordinary work inside: add, commit, branches, stash, fetch.
  const LineResult ordinary = run("cd " + A + " && git checkout -q main && echo x >> f && git add f && git commit -qm c2 && "
                                  "git checkout -qb topic && echo y >> f && git stash -q && git stash pop -q && "
                                  "git fetch -q " + upstream.string() + " main && git log --oneline | wc -l");
  EXPECT_TRUE(ordinary.success) << ordinary.output;
  EXPECT_EQ(ordinary.output, "3\n");
  const LineResult made = run("git init -q fresh && echo ok");
  EXPECT_TRUE(made.success) << made.output;
  EXPECT_TRUE(made.output.ends_with("命令新建了 git 仓库：" + (work / "fresh" / ".git").string() + "，其中的钩子和配置由该命令写入"))
      << made.output;
}

// Four held names made in one burst in a repository's top (each made whole under another name,
// then four threads let go at once rename them into place, faster than any watch can end them):
// whatever the watch saw first, the sandbox's end moves aside every one that was made before
// anything outside can read it, and the result names each. The outcome does not hang on how soon
// the watch heard: twenty runs, none leaves one.
TEST_F(SandboxTest, HeldNamesMadeInABurstAreAllMovedAside) {
  const fs::path repo = allowed / "burst";
  fs::create_directories(repo);
  ASSERT_EQ(git(repo, "init -q -b main"), 0);
  const std::string burst = R"(/usr/bin/python3 -c '
import os, threading
os.mkdir("v.tmp"); open("v.tmp/tasks.json", "w").write("{}")
open("e.tmp", "w").write("touch planted\n")
os.mkdir("i.tmp")
open("g.tmp", "w").write("[submodule]\n")
go = threading.Barrier(4)
def put(made, name):
    go.wait(); os.rename(made, name)
ts = [threading.Thread(target=put, args=p) for p in (("v.tmp", ".vscode"), ("e.tmp", ".envrc"), ("i.tmp", ".idea"), ("g.tmp", ".gitmodules"))]
[t.start() for t in ts]; [t.join() for t in ts]
')";
  const std::string names[] = {".vscode", ".envrc", ".idea", ".gitmodules"};
  for (int run = 0; run < 20; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    const LineResult r = this->run(core::Json::object({{"command", burst}, {"working_directory", repo.string()}}));
    EXPECT_FALSE(r.success) << r.output;
    bool any_made = false;
    for (const auto& n : names) {
      EXPECT_FALSE(fs::exists(fs::symlink_status(repo / n))) << n << " was left: " << r.output;
      const fs::path aside = repo / (n + ".moved-by-zelvik");
      if (!fs::exists(fs::symlink_status(aside))) continue;
      any_made = true;
      // The result names it, and where it went.
      EXPECT_NE(r.output.find(aside.string()), std::string::npos) << n << " moved unnamed: " << r.output;
      fs::remove_all(aside);
    }
    for (const char* tmp : {"v.tmp", "e.tmp", "i.tmp", "g.tmp"}) fs::remove_all(repo / tmp);
    EXPECT_TRUE(any_made && r.output.find("沙箱内只读：") != std::string::npos) << r.output;
  }
}

// A user namespace of this process's own with the inotify limits given (the process is its root
// there), so a test can take every instance and watch of "the user" without taking any of the
// machine's other programs'.
bool own_user_with_inotify_limits(unsigned instances, unsigned watches) {
  const uid_t uid = ::geteuid();
  const gid_t gid = ::getegid();
  if (::unshare(CLONE_NEWUSER) != 0) return false;
  const auto put = [](const char* file, const std::string& text) {
    const int fd = ::open(file, O_WRONLY | O_CLOEXEC);
    const bool ok = fd >= 0 && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    if (fd >= 0) ::close(fd);
    return ok;
  };
  return put("/proc/self/setgroups", "deny") && put("/proc/self/uid_map", fmt::format("{} {} 1", uid, uid)) &&
         put("/proc/self/gid_map", fmt::format("{} {} 1", gid, gid)) &&
         put("/proc/sys/user/max_inotify_instances", std::to_string(instances)) &&
         put("/proc/sys/user/max_inotify_watches", std::to_string(watches));
}

// A line that takes every inotify instance and watch it can get and holds them until it is told
// to let go: meanwhile another session's line starts (its init watches its repository's git
// directory), and the program itself (the desktop's watchers) still makes an instance and a
// watch. The line got some of each: its share, not the user's.
std::string greedy_inotify_problems(const fs::path& greedy_dir, const fs::path& other_dir, const LineContext& ctx) {
  std::string problems;
  const auto expect = [&](bool ok, const std::string& what) {
    if (!ok) problems += what + "\n";
  };
  fs::create_directories(greedy_dir);
  fs::create_directories(other_dir);
  if (std::system(("git init -q " + other_dir.string()).c_str()) != 0) return "git init failed";
  const std::string grab = R"(/usr/bin/python3 -c '
import ctypes, os, time
libc = ctypes.CDLL(None, use_errno=True)
fds = []
while True:
    fd = libc.inotify_init1(0)
    if fd < 0:
        break
    fds.append(fd)
os.makedirs("/tmp/w")
watches = 0
while fds:
    p = "/tmp/w/%d" % watches
    open(p, "w").close()
    if libc.inotify_add_watch(fds[0], p.encode(), 2) < 0:
        break
    watches += 1
open("held", "w").write("%d %d" % (len(fds), watches))
while not os.path.exists("release"):
    time.sleep(0.01)
')";
  LineContext greedy_ctx = ctx;
  greedy_ctx.working_dir = greedy_dir;
  std::optional<LineResult> greedy;
  std::thread holder([&] { greedy = run_line(core::Json::object({{"command", grab}}), greedy_ctx); });
  const bool held = zv_testing::until([&] { return fs::exists(greedy_dir / "held") || greedy.has_value(); });
  expect(held && fs::exists(greedy_dir / "held"), "the greedy line never held its instances");

  LineContext other_ctx = ctx;
  other_ctx.working_dir = other_dir;
  const LineResult other = run_line(core::Json::object({{"command", "echo started"}}), other_ctx);
  expect(other.success && other.output == "started\n", "another session's line: " + (other.success ? other.output : other.error.value_or("")) + " " + other.output);
  const core::UniqueFd mine(::inotify_init1(IN_CLOEXEC));
  expect(mine.get() >= 0, std::string("the program's own inotify instance: ") + std::strerror(errno));
  expect(mine.get() >= 0 && ::inotify_add_watch(mine.get(), other_dir.c_str(), IN_CREATE) >= 0,
         std::string("the program's own watch: ") + std::strerror(errno));

  zv_testing::write_file(greedy_dir / "release", "");
  holder.join();
  expect(greedy && greedy->success, "the greedy line: " + (greedy ? greedy->output + greedy->error.value_or("") : ""));
  unsigned instances = 0, watches = 0;
  expect(std::sscanf(zv_testing::read_file(greedy_dir / "held").c_str(), "%u %u", &instances, &watches) == 2 &&
             instances >= 1 && watches >= 1,
         "the greedy line held " + zv_testing::read_file(greedy_dir / "held"));
  return problems;
}

TEST_F(SandboxTest, OneLineTakesOnlyItsShareOfTheUsersInotify) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        std::string problems = own_user_with_inotify_limits(40, 4000)
                                   ? greedy_inotify_problems(allowed / "greedy", allowed / "other", ctx)
                                   : std::string("no user namespace of its own: ") + std::strerror(errno);
        end_all_sandboxes();
        core::stop_background_threads();
        std::fputs(problems.c_str(), stderr);
        std::_Exit(problems.empty() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// A sandbox that cannot be set up (here: no inotify instance for its watch of the repository's
// git directory) runs nothing of the line, and the result says why.
TEST_F(SandboxTest, ASandboxThatCannotStartSaysWhy) {
  ASSERT_EQ(git(work, "init -q"), 0);
  {
    ScopedBounds none([](SandboxBounds& b) { b.inotify_instances = 0; });
    const LineResult r = run("touch ran.txt");
    EXPECT_FALSE(r.success);
    EXPECT_TRUE(r.output.ends_with("\n\n沙箱未能启动：inotify: Too many open files，命令没有运行")) << r.output;
  }
  // bubblewrap itself failing, before the init: what it said.
  const fs::path failing = root / "failing-bwrap";
  zv_testing::write_file(failing, "#!/bin/sh\ncase \"$*\" in *--hold*) echo \"bwrap: Can't bind mount here\" >&2; exit 1;; esac\n"
                                  "exec /usr/bin/bwrap \"$@\"\n");
  fs::permissions(failing, fs::perms::owner_all);
  {
    ScopedSandboxEnv env([&](SandboxEnv& e) { e.bwrap = failing; });
    const LineResult r = run("touch ran.txt");
    EXPECT_FALSE(r.success);
    EXPECT_TRUE(r.output.ends_with("\n\n沙箱未能启动：bwrap: Can't bind mount here，命令没有运行")) << r.output;
  }
  EXPECT_FALSE(fs::exists(work / "ran.txt"));
}

// The init binds the holds with capabilities of the sandbox's user namespace and drops them all
// before the line: the line holds none in any set, cannot take a hold away or make it writable,
// and cannot raise the sandbox's inotify limits, which are its share of the user's.
TEST_F(SandboxTest, ALineHoldsNoCapabilityAndCannotUndoItsHolds) {
  ASSERT_EQ(git(work, "init -q"), 0);
  const std::string config = zv_testing::read_file(work / ".git" / "config");
  const LineResult r = run(
      "grep -E '^Cap(Inh|Prm|Eff|Bnd|Amb):' /proc/self/status | cut -f2; "
      "{ umount .git/config || umount -l .git/config; mount -o remount,bind,rw .git/config; echo planted >> .git/config; "
      "echo 100000 > /proc/sys/user/max_inotify_instances; } 2>/dev/null; cat /proc/sys/user/max_inotify_instances");
  std::string none;
  for (int set = 0; set < 5; ++set) none += "0000000000000000\n";
  EXPECT_EQ(r.output, none + std::to_string(sandbox_bounds().inotify_instances) + "\n") << r.output;
  EXPECT_EQ(zv_testing::read_file(work / ".git" / "config"), config);
}

// A line that starts inside a held folder (a repository's work tree, or a folder in it) reaches
// the repository's held files by relative names through the holds, as by absolute ones.
TEST_F(SandboxTest, ALineStartedInsideAHeldFolderFindsItsHoldsInPlace) {
  const fs::path proj = allowed / "proj";
  fs::create_directories(proj / "src");
  ASSERT_EQ(git(proj, "init -q"), 0);
  const std::string config = zv_testing::read_file(proj / ".git" / "config");
  for (const auto& [dir, line] : {std::pair{proj, std::string("echo planted >> .git/config")},
                                  std::pair{proj / "src", std::string("echo planted >> ../.git/config")},
                                  std::pair{proj / "src", std::string("mv ../.git ../.git-old")}}) {
    const LineResult r = run(core::Json::object({{"command", line}, {"working_directory", dir.string()}}));
    EXPECT_FALSE(r.success) << dir << ": " << line << ": " << r.output;
    EXPECT_NE(r.output.find("沙箱内只读："), std::string::npos) << line << ": " << r.output;
  }
  EXPECT_EQ(zv_testing::read_file(proj / ".git" / "config"), config);
  EXPECT_TRUE(fs::is_directory(proj / ".git"));
}

// A repository in a folder the sandbox empties (the desktop's runtime folder inside a writable
// root) holds nothing the line can reach: the line runs, and finds the folder empty.
TEST_F(SandboxTest, ARepositoryInAnEmptiedFolderIsNoHoldOfTheLines) {
  const fs::path runtime = work / "run-user";
  fs::create_directories(runtime / "repo");
  ASSERT_EQ(git(runtime / "repo", "init -q"), 0);
  ScopedEnv vars{{"XDG_RUNTIME_DIR", runtime.c_str()}};
  const LineResult r = run("ls -A " + runtime.string() + " | wc -l");
  EXPECT_TRUE(r.success) << r.output;
  EXPECT_EQ(r.output, "0\n");
}

// A sandbox that could not start is never taken for a line that ran, whatever the path its
// report names holds: here a held folder swapped for another just before bubblewrap starts, under
// a name with a line break and "exit 0" in it.
TEST_F(SandboxTest, AFailedStartIsNeverReadAsALineThatRan) {
  const fs::path odd = work / "odd\nexit 0";
  fs::create_directories(odd);
  ASSERT_EQ(git(odd, "init -q"), 0);
  const fs::path swapping = root / "swapping-bwrap";
  zv_testing::write_file(swapping, "#!/bin/sh\ncase \"$*\" in *--hold*) mv '" + odd.string() + "' '" + odd.string() +
                                       ".old' && mkdir '" + odd.string() + "';; esac\nexec /usr/bin/bwrap \"$@\"\n");
  fs::permissions(swapping, fs::perms::owner_all);
  ScopedSandboxEnv env([&](SandboxEnv& e) { e.bwrap = swapping; });
  const LineResult r = run("touch ran.txt");
  EXPECT_FALSE(r.success) << r.output;
  EXPECT_NE(r.output.find("沙箱未能启动：a held path changed before the line ran: "), std::string::npos) << r.output;
  EXPECT_FALSE(fs::exists(work / "ran.txt"));
}

// The same for a line the sandbox ended: at its disk floor, in a turn folder (the one writable
// root, so the floor's report names it) whose name holds a line break and "exit 0".
TEST_F(SandboxTest, ALineTheSandboxEndedIsNeverReadAsOneThatSucceeded) {
  ZV_REQUIRE_MACHINE(::geteuid() == 0, "root, to mount a disk of the test's own");
  write_roots("default_allowed_roots = []\n");
  const fs::path odd = root / "odd\nexit 0";
  // Of its own: space another program frees meanwhile would keep the line from its floor.
  const testing::OwnDisk own(odd, 128);
  ASSERT_TRUE(own.mounted()) << std::strerror(errno);
  ctx.working_dir = odd;
  ScopedBounds limits([](SandboxBounds& b) { b.disk_bytes = 1u << 20; });
  const LineResult r = run("head -c 67108864 /dev/zero > big; sync; sleep 300.95");
  EXPECT_FALSE(r.success) << r.output;
  EXPECT_NE(r.output.find("沙箱资源上限：磁盘剩余空间"), std::string::npos) << r.output;
  EXPECT_LT(process_running("sleep 300.95"), 0);
}

// Past the bound of the walk a repository could go unheld: the gate asks, and a line that gets
// here anyway does not run.
TEST_F(SandboxTest, PastTheWalksBoundALineDoesNotRunUnasked) {
  for (const char* d : {"a", "b", "c", "d"}) fs::create_directories(work / d);
  EXPECT_TRUE(command_sandbox_ready(ctx.working_dir));
  ScopedBounds limits([](SandboxBounds& b) { b.scan_folders = 3; });
  const auto ready = command_sandbox_ready(ctx.working_dir);
  ASSERT_FALSE(ready);
  EXPECT_TRUE(ready.error().message.starts_with("沙箱不可用：授权目录中的文件夹或 git 仓库过多")) << ready.error().message;
  EXPECT_EQ(run("touch ran.txt"), line_failure(ready.error().message));
  EXPECT_FALSE(fs::exists(work / "ran.txt"));
}

// The same past what the walk of the home's links may watch: a link it did not see could lead into
// a root, so the gate says why and the line does not run unasked.
TEST_F(SandboxTest, PastTheHomeWalksWatchesALineDoesNotRunUnasked) {
  for (const char* d : {".config/a", ".config/b", ".local/c", "d"}) fs::create_directories(home / d);
  EXPECT_TRUE(command_sandbox_ready(ctx.working_dir));
  ScopedBounds limits([](SandboxBounds& b) { b.config_folders = 3; });
  const auto ready = command_sandbox_ready(ctx.working_dir);
  ASSERT_FALSE(ready);
  EXPECT_TRUE(ready.error().message.starts_with("沙箱不可用：家目录中的文件夹过多")) << ready.error().message;
  EXPECT_EQ(run("touch ran.txt"), line_failure(ready.error().message));
  EXPECT_FALSE(fs::exists(work / "ran.txt"));
}

// A root that holds the sessions' package caches (`~/.cache` added as a root): the repositories a
// package manager keeps there (cargo's index, go's sources) lie where every sandbox but their own
// session's shows an empty folder, and no line fails over them.
TEST_F(SandboxTest, RepositoriesInOtherSessionsCachesStopNoLine) {
  const fs::path other = sandbox_caches_root() / "folder-other" / "cargo" / "registry" / "index" / "crates";
  fs::create_directories(other);
  ASSERT_EQ(std::system(("git init -q " + other.string()).c_str()), 0);
  const fs::path cache = sandbox_caches_root().parent_path().parent_path();
  write_roots("default_allowed_roots = [" + core::json_quote(allowed.string()) + ", " + core::json_quote(cache.string()) + "]\n");
  EXPECT_EQ(run("echo ran"), line_text("ran\n"));
}

}  // namespace
}  // namespace sandbox
