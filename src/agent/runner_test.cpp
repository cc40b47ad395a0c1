#include "agent/runner.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <thread>

#include "agent/sandbox_bounds.hpp"
#include "agent/sandbox_live.hpp"
#include "agent/test_home.hpp"
#include "core/clock.hpp"
#include "core/paths.hpp"
#include "session/session.hpp"

namespace {

namespace fs = std::filesystem;
using agent::ToolResult;

// A steady clock the test moves: each reading first asks `tick` how far to move.
class StepClock final : public core::Clock {
 public:
  std::function<std::chrono::nanoseconds()> tick = [] { return std::chrono::nanoseconds(0); };
  std::chrono::system_clock::time_point now() const override { return std::chrono::system_clock::time_point{}; }
  std::chrono::steady_clock::time_point steady() const override {
    t_ += tick();
    return t_;
  }

 private:
  mutable std::chrono::steady_clock::time_point t_{};
};

class Runner : public agent::testing::AgentHome {
 protected:
  void SetUp() override {
    AgentHome::SetUp();
    work = root / "work";
    fs::create_directories(work);
    ctx.working_dir = work;
    ctx.cancel_flag = agent::new_cancel_flag();
  }
  ToolResult run(const core::Json& args) { return agent::run_command_tool(args, ctx); }
  ToolResult run(const char* command) { return run(core::Json::object({{"command", command}})); }
  ToolResult run(const std::string& command) { return run(command.c_str()); }
  // Each reading of the clock moves it by `step`, so limits pass in a few polls.
  std::shared_ptr<StepClock> stepping_clock(std::chrono::milliseconds step) {
    auto c = std::make_shared<StepClock>();
    c->tick = [step] { return step; };
    core::set_clock(c);
    return c;
  }
  static std::string repeat(char c, std::size_t n) { return std::string(n, c); }
  // Long texts compare by size and a short window around the first difference.
  static ::testing::AssertionResult same(const std::string& got, const std::string& want) {
    if (got == want) return ::testing::AssertionSuccess();
    std::size_t i = 0;
    while (i < got.size() && i < want.size() && got[i] == want[i]) ++i;
    const std::size_t from = i > 40 ? i - 40 : 0;
    return ::testing::AssertionFailure() << "sizes " << got.size() << " / " << want.size() << ", first difference at " << i
                                         << ": got \"" << got.substr(from, 120) << "\" want \"" << want.substr(from, 120) << "\"";
  }
  static std::string make(char c, std::size_t n) {
    return "head -c " + std::to_string(n) + " /dev/zero | tr '\\0' " + c;
  }
  // True once the process is gone (or a zombie nobody reaps yet): it runs nothing any more.
  static bool ended(pid_t pid) {
    for (int i = 0; i < 500; ++i) {
      std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
      std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
      const auto close = text.rfind(')');
      if (text.empty() || (close != std::string::npos && text.substr(close + 2, 1) == "Z")) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));  // the kill is on its way
    }
    return false;
  }
  pid_t read_pid(const fs::path& p) { return static_cast<pid_t>(std::stol(read(p))); }

  fs::path work;
  agent::ToolExecutionContext ctx;
};

TEST_F(Runner, ExitCodesAndReports) {
  struct Case {
    const char* command;
    ToolResult want;
  } cases[] = {
      {"true", {"", std::nullopt, true}},
      {"exit 1", {"退出码: 1", "退出码: 1", false}},
      {"echo err >&2", {"标准错误:\nerr\n", std::nullopt, true}},
      {"printf ok", {"ok", std::nullopt, true}},
      {"printf ok; exit 2", {"退出码: 2\n\n标准输出:\nok", "退出码: 2\n\n标准输出:\nok", false}},
      {"printf out; printf err >&2; exit 3",
       {"退出码: 3\n\n标准输出:\nout\n\n标准错误:\nerr", "退出码: 3\n\n标准输出:\nout\n\n标准错误:\nerr", false}},
      {"kill -9 $$", {"退出码: 137", "退出码: 137", false}},
      {"printf 'a\\377b'", {"a\xEF\xBF\xBD" "b", std::nullopt, true}},
      // The line is one argument of sh -c, quoting and all.
      {"printf '%s|' \"a b\" 'c' $((1+2))", {"a b|c|3|", std::nullopt, true}},
      // Standard input is at its end; the child leads a session of its own.
      {"read x; echo \"rc=$?\"", {"rc=1\n", std::nullopt, true}},
      {"read -r _ _ _ _ _ sid _ < /proc/$$/stat; [ \"$sid\" = \"$$\" ] && echo leader", {"leader\n", std::nullopt, true}},
  };
  for (const auto& c : cases) EXPECT_EQ(run(c.command), c.want) << c.command;
  EXPECT_EQ(run(core::Json::object({{"cmd", "ls"}})), agent::tool_result_failure("缺少参数: command"));
  EXPECT_EQ(run(core::Json::object({{"command", 5}})), agent::tool_result_failure("缺少参数: command"));
}

TEST_F(Runner, SecretsNeverReachTheChild) {
  for (const char* v : {"ZELVIK_MASTER_KEY", "ZELVIK_MASTER_KEY_FILE", "ZELVIK_FREE_API_SIGNING_KEY",
                        "ZELVIK_LEGACY_CREDENTIAL_KEY", "ZELVIK_LEGACY_CREDENTIAL_NONCE", "ZELVIK_SERVE_TOKEN"})
    ::setenv(v, "s3cret-value", 1);
  ::setenv("ZV_TEST_VISIBLE", "seen", 1);
  const ToolResult r = run("env");
  for (const char* v : {"ZELVIK_MASTER_KEY", "ZELVIK_MASTER_KEY_FILE", "ZELVIK_FREE_API_SIGNING_KEY",
                        "ZELVIK_LEGACY_CREDENTIAL_KEY", "ZELVIK_LEGACY_CREDENTIAL_NONCE", "ZELVIK_SERVE_TOKEN"})
    ::unsetenv(v);
  ::unsetenv("ZV_TEST_VISIBLE");
  ASSERT_TRUE(r.success);
  EXPECT_NE(r.output.find("ZV_TEST_VISIBLE=seen"), std::string::npos);
  EXPECT_EQ(r.output.find("s3cret-value"), std::string::npos) << r.output;
}

// The pid of a live process whose command line is exactly `line` (its words joined by spaces).
pid_t process_running(const std::string& line) {
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(e.path() / "cmdline");
    std::string cmd((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::replace(cmd.begin(), cmd.end(), '\0', ' ');
    if (cmd == line + " ") return static_cast<pid_t>(std::stol(name));
  }
  return -1;
}

TEST_F(Runner, ContainedLinesRunInTheSandboxWithoutSecretLookingVariables) {
  ctx.contain_commands = true;
  ::setenv("OPENAI_API_KEY", "sk-leak", 1);
  ::setenv("my_Password", "pw-leak", 1);
  ::setenv("ZV_TEST_VISIBLE", "seen", 1);
  const ToolResult env = run("env");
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
  const ToolResult listed = run("ls " + elsewhere.parent_path().string());
  EXPECT_EQ(listed.output, "kept.txt\n");
  const ToolResult removed = run("rm -rf " + elsewhere.parent_path().string());
  EXPECT_FALSE(removed.success);
  EXPECT_NE(removed.output.find("Read-only file system"), std::string::npos) << removed.output;
  EXPECT_EQ(read(elsewhere), "kept");
  fs::remove_all(outside_template);

  // A time-out ends every process of the sandbox, background ones included.
  const ToolResult slow = run(core::Json::object({{"command", "sleep 300.25 & sleep 300.5"}, {"timeout_ms", 1500}}));
  EXPECT_EQ(slow, agent::tool_result_failure("命令执行超时（1秒限制）"));
  for (int i = 0; i < 200 && (process_running("sleep 300.25") > 0 || process_running("sleep 300.5") > 0); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));  // the kill is on its way
  EXPECT_LT(process_running("sleep 300.25"), 0);
  EXPECT_LT(process_running("sleep 300.5"), 0);
}

// The sandbox has a /tmp of its own: a home below /tmp would be invisible inside and prove nothing,
// so these homes are made below /var/tmp.
struct HomeOutsideTmp {
  std::optional<std::string> old;
  HomeOutsideTmp() {
    if (const char* t = std::getenv("TMPDIR")) old = t;
    ::setenv("TMPDIR", "/var/tmp", 1);
  }
  ~HomeOutsideTmp() {
    if (old) ::setenv("TMPDIR", old->c_str(), 1);
    else ::unsetenv("TMPDIR");
  }
};

class Sandbox : private HomeOutsideTmp, public Runner {
 protected:
  void SetUp() override {
    Runner::SetUp();
    ASSERT_FALSE(root.string().starts_with("/tmp/")) << root;
    ctx.contain_commands = true;
  }
};

// Runs the body with the variables set, then takes them away again.
struct ScopedEnv {
  std::vector<std::string> names;
  ScopedEnv(std::initializer_list<std::pair<const char*, const char*>> vars) {
    for (const auto& [n, v] : vars) {
      ::setenv(n, v, 1);
      names.emplace_back(n);
    }
  }
  ~ScopedEnv() {
    for (const auto& n : names) ::unsetenv(n.c_str());
  }
};

bool has_line(const std::string& text, const std::string& line) {
  return text.starts_with(line + "\n") || text.find("\n" + line + "\n") != std::string::npos;
}

TEST_F(Runner, AContainedLineGetsOnlyTheAllowedEnvironment) {
  ctx.contain_commands = true;
  ScopedEnv vars{{"DB_PASS", "pw-db"}, {"DATABASE_URL", "postgres://u:pw-url@h/db"}, {"SLACK_WEBHOOK", "https://hook/x"},
                 {"PRIVATE_PEM", "pem-body"}, {"http_proxy", "http://user:pw-proxy@h:3128"}, {"ZV_TEST_EXTRA", "extra"},
                 {"LC_TIME", "C.UTF-8"}, {"TZ", "UTC"}, {"TERM", "xterm"}, {"ZELVIK_SERVE_TOKEN", "tok-own"}};
  ToolResult env = run("env");
  ASSERT_TRUE(env.success) << env.output;
  // The proxy variables inside are the program's own; the inherited one and its password are gone.
  for (const char* gone : {"DB_PASS=", "DATABASE_URL=", "SLACK_WEBHOOK=", "PRIVATE_PEM=", "pw-proxy", "ZV_TEST_EXTRA="})
    EXPECT_EQ(env.output.find(gone), std::string::npos) << gone;
  for (const char* kept : {"LC_TIME=C.UTF-8", "TZ=UTC", "TERM=xterm"}) EXPECT_TRUE(has_line(env.output, kept)) << kept;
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

// The run cgroups of this process still present.
std::vector<fs::path> run_cgroups() {
  std::vector<fs::path> out;
  auto plan = agent::process_cap_plan();
  if (!plan || !plan->cgroup_parent) return out;
  const std::string prefix = "zelvik-sandbox-" + std::to_string(::getpid()) + "-";
  for (const auto& e : fs::directory_iterator(*plan->cgroup_parent))
    if (e.path().filename().string().starts_with(prefix)) out.push_back(e.path());
  return out;
}

// The run cgroups are gone: the last process of a run (its sandbox's init, reaped by whoever
// inherits it) may still be on its way out, so its folder may go at a sweep a moment later.
bool cgroups_removed() {
  for (int i = 0; i < 200 && !run_cgroups().empty(); ++i) {
    agent::sweep_live_sandboxes();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return run_cgroups().empty();
}

TEST_F(Sandbox, ContainedLinesEndAtTheirBoundsWithTheBoundsText) {
  ScopedEnv limits{{"ZELVIK_SANDBOX_LIMITS", "processes=64,tmp=1048576,file=2097152"}};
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
    EXPECT_TRUE(r.output.ends_with(c.note)) << c.line << ": " << r.output;
  }
  // What the capped line left running was ended with it, and no cgroup is left behind.
  for (int i = 0; i < 200 && process_running("sleep 300.75") > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_LT(process_running("sleep 300.75"), 0);
  EXPECT_EQ(agent::live_sandbox_count(), 0u);
  EXPECT_TRUE(cgroups_removed());
  // Within the bounds a line runs as ever.
  EXPECT_TRUE(run("head -c 900000 /dev/zero > /tmp/fits && for i in 1 2 3 4 5 6 7 8; do sleep 0.01 & done; wait").success);
}

TEST_F(Sandbox, ALineThatHitsItsMemoryOrCpuBoundSaysSo) {
  ScopedEnv limits{{"ZELVIK_SANDBOX_LIMITS", "memory=268435456,cpu=1"}};
  const ToolResult memory = run("python3 -c 'b = bytearray(512 * 2**20)'");
  EXPECT_FALSE(memory.success);
  EXPECT_TRUE(memory.output.ends_with("沙箱资源上限：内存（256 MiB）")) << memory.output;
  const ToolResult cpu = run("while :; do :; done");
  EXPECT_FALSE(cpu.success);
  EXPECT_TRUE(cpu.output.ends_with("沙箱资源上限：CPU 时间（1 秒）")) << cpu.output;
}

// The default bounds leave room for ordinary tools: node reserves about 10 GiB of address space
// for each WebAssembly memory, which a tighter address-space bound refuses.
TEST_F(Sandbox, TheDefaultBoundsLetNodeMakeAWebAssemblyMemory) {
  const ToolResult r = run("node -e 'new WebAssembly.Memory({initial: 1}); console.log(\"wasm ok\")'");
  EXPECT_TRUE(r.success) << r.output;
  EXPECT_NE(r.output.find("wasm ok"), std::string::npos) << r.output;
}

TEST_F(Sandbox, TheProgramsStateIsReadOnlyOrHiddenInTheSandbox) {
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
                                  "touch " + (data / "work" / "plugins" / "planted").string(), "rm -f " + (home / "keep.txt").string(),
                                  "touch " + (data / "work" / "sessions-x").string()}) {
    const ToolResult r = run(line);
    EXPECT_FALSE(r.success) << line;
  }
  EXPECT_EQ(read(other / "notes.txt"), "theirs");
  EXPECT_EQ(read(core::config_toml_path()), "[general]\napproval_mode = \"auto_read\"\n");
  EXPECT_FALSE(fs::exists(data / "work" / "plugins" / "planted"));
  EXPECT_EQ(read(home / "keep.txt"), "home file");
  const ToolResult refused = run("echo x > " + (data / "work" / "x.txt").string());
  EXPECT_NE(refused.output.find("沙箱内只读：程序数据目录"), std::string::npos) << refused.output;
  // The turn's own folder and an ordinary root stay writable.
  EXPECT_TRUE(run("touch mine.txt && touch " + (allowed / "theirs-ok.txt").string()).success);
  EXPECT_TRUE(fs::exists(own / "mine.txt"));
  EXPECT_TRUE(fs::exists(allowed / "theirs-ok.txt"));

  // Memory and the roles are hidden whole: what is written there stays in the sandbox.
  const ToolResult memory = run("cat " + (data / "work" / "memory" / "memory.md").string() + "; ls -A " +
                                (data / "characters").string() + "; echo '{\"entries\":[]}' > " +
                                (data / "work" / "memory" / "entries.json").string());
  EXPECT_NE(memory.output.find("No such file"), std::string::npos) << memory.output;
  EXPECT_EQ(memory.output.find("remembered"), std::string::npos);
  EXPECT_EQ(memory.output.find("r1"), std::string::npos);
  EXPECT_FALSE(fs::exists(data / "work" / "memory" / "entries.json"));
}

TEST_F(Sandbox, FilesThatRunLaterAreReadOnlyInWritableRoots) {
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
    const ToolResult r = run(c.line);
    EXPECT_FALSE(r.success) << c.line;
    EXPECT_NE(r.output.find("沙箱内只读：" + c.path.string()), std::string::npos) << c.line << ": " << r.output;
  }
  EXPECT_EQ(read(work / ".git" / "config"), git_config);
  EXPECT_FALSE(fs::exists(work / ".git" / "hooks" / "pre-commit"));
  EXPECT_EQ(read(work / ".envrc"), "export A=1\n");
  EXPECT_EQ(read(allowed / ".bashrc"), "# rc\n");
  EXPECT_TRUE(run("echo ok > proj/notes.txt").success) << "the rest of the root stays writable";
}

TEST_F(Sandbox, BackgroundProgramsEndWithTheirSessionAndTheProgram) {
  const fs::path mine = session::workspace_dir() / "s-bg";
  fs::create_directories(mine);
  ctx.working_dir = mine;
  ASSERT_TRUE(run("setsid -f sleep 300.81 > /dev/null 2>&1").success);
  agent::ToolExecutionContext other = ctx;
  other.working_dir = work;
  ASSERT_TRUE(agent::run_command_tool(core::Json::object({{"command", "sleep 300.82 > /dev/null 2>&1 &"}}), other).success);
  ASSERT_GT(process_running("sleep 300.81"), 0) << "a background program outlives its line";
  ASSERT_GT(process_running("sleep 300.82"), 0);
  EXPECT_EQ(agent::live_sandbox_count(), 2u);

  agent::end_session_sandboxes("s-bg");
  EXPECT_LT(process_running("sleep 300.81"), 0);
  EXPECT_GT(process_running("sleep 300.82"), 0) << "another session's stays";
  agent::end_all_sandboxes();
  EXPECT_LT(process_running("sleep 300.82"), 0);
  EXPECT_EQ(agent::live_sandbox_count(), 0u);
  EXPECT_TRUE(cgroups_removed());
}

TEST_F(Runner, WithoutBubblewrapAContainedLineNeverRunsBare) {
  ctx.contain_commands = true;
  ::setenv("ZELVIK_BWRAP_PATH", "/nonexistent/bwrap", 1);
  const ToolResult r = run("touch ran.txt");
  const auto why = agent::command_sandbox_available();
  ::unsetenv("ZELVIK_BWRAP_PATH");
  EXPECT_EQ(r, agent::tool_result_failure("沙箱不可用：找不到 bubblewrap（/nonexistent/bwrap）"));
  ASSERT_FALSE(why);
  EXPECT_EQ(why.error().message, "沙箱不可用：找不到 bubblewrap（/nonexistent/bwrap）");
  EXPECT_FALSE(fs::exists(work / "ran.txt"));
  EXPECT_TRUE(agent::command_sandbox_available()) << "the installed bubblewrap starts";
}

TEST_F(Runner, WorkingDirectory) {
  fs::create_directories(work / "sub dir");
  write(work / "file.txt", "x");
  EXPECT_EQ(run("pwd").output, work.string() + "\n");
  EXPECT_EQ(run(core::Json::object({{"command", "pwd"}, {"working_directory", "  sub dir "}})).output,
            (work / "sub dir").string() + "\n");
  EXPECT_EQ(run(core::Json::object({{"command", "pwd"}, {"working_directory", "   "}})).output, work.string() + "\n");
  EXPECT_EQ(run(core::Json::object({{"command", "pwd"}, {"working_directory", "~"}})).output, home.string() + "\n");
  EXPECT_EQ(run(core::Json::object({{"command", "pwd"}, {"working_directory", "file.txt"}})),
            agent::tool_result_failure("working_directory 不是目录: " + (work / "file.txt").string()));
  EXPECT_EQ(run(core::Json::object({{"command", "pwd"}, {"working_directory", "nope"}})),
            agent::tool_result_failure("working_directory 不存在: " + (work / "nope").string()));
  ctx.working_dir = work / "gone";  // a turn folder that vanished: the home folder instead
  EXPECT_EQ(run("pwd").output, home.string() + "\n");
}

TEST_F(Runner, OutputWindows) {
  EXPECT_TRUE(same(run(make('a', 30000)).output, repeat('a', 30000)));
  EXPECT_TRUE(same(run(make('h', 15000) + "; " + make('m', 7501) + "; " + make('t', 7500)).output,
            repeat('h', 15000) + "\n\n[... 输出已截断，共 30001 字节，省略中间 7501 字节 ...]\n\n" + repeat('t', 7500)));
  // Cut points inside a two-byte character move to its start (head) or past it (tail).
  EXPECT_TRUE(same(run(make('a', 14999) + "; printf '\\303\\251'; " + make('b', 7600) + "; printf '\\303\\251'; " + make('c', 7499)).output,
            repeat('a', 14999) + "\n\n[... 输出已截断，共 30102 字节，省略中间 7604 字节 ...]\n\n" + repeat('c', 7499)));
  EXPECT_TRUE(same(run(make('e', 10000) + " >&2").output, "标准错误:\n" + repeat('e', 10000)));
  EXPECT_TRUE(same(run(make('e', 10001) + " >&2").output, "标准错误:\n" + repeat('e', 10000) + "\n\n[错误输出已截断，共 10001 字节]"));
}

TEST_F(Runner, EndlessOutputKeepsMemoryBounded) {
  rusage before{};
  ::getrusage(RUSAGE_SELF, &before);
  const ToolResult r = run("yes | head -c 400000000");
  rusage after{};
  ::getrusage(RUSAGE_SELF, &after);
  ASSERT_TRUE(r.success);
  EXPECT_NE(r.output.find("[... 输出已截断，共 400000000 字节，省略中间 399977500 字节 ...]"), std::string::npos);
  EXPECT_EQ(r.output.size(), 15000 + 7500 + std::string("\n\n[... 输出已截断，共 400000000 字节，省略中间 399977500 字节 ...]\n\n").size());
  EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 16 * 1024) << "KiB grown";  // 400 MB went through
}

TEST_F(Runner, TimeLimits) {
  struct Case {
    core::Json timeout;
    std::chrono::milliseconds step;
    const char* text;
  } cases[] = {
      {1500, std::chrono::milliseconds(1000), "命令执行超时（1秒限制）"},
      {500, std::chrono::milliseconds(400), "命令执行超时（500毫秒限制）"},
      {0, std::chrono::milliseconds(1), "命令执行超时（0毫秒限制）"},
      {900000, std::chrono::milliseconds(200000), "命令执行超时（300秒限制）"},
      {1000.5, std::chrono::milliseconds(20000), "命令执行超时（30秒限制）"},
      {-1, std::chrono::milliseconds(20000), "命令执行超时（30秒限制）"},
      {"1000", std::chrono::milliseconds(20000), "命令执行超时（30秒限制）"},
  };
  for (const auto& c : cases) {
    stepping_clock(c.step);
    EXPECT_EQ(run(core::Json::object({{"command", "sleep 30"}, {"timeout_ms", c.timeout}})), agent::tool_result_failure(c.text))
        << c.timeout.dump();
  }
}

TEST_F(Runner, TimeOutKillsTheWholeGroup) {
  const fs::path pidfile = work / "pid";
  auto c = std::make_shared<StepClock>();
  // The limit passes only once the grandchild is running.
  c->tick = [&] { return fs::exists(pidfile) && fs::file_size(pidfile) > 0 ? std::chrono::seconds(100) : std::chrono::seconds(0); };
  core::set_clock(c);
  const ToolResult r = run(core::Json::object({{"command", "sleep 300 & echo $! > pid.tmp && mv pid.tmp pid; wait"},
                                               {"timeout_ms", 5000}}));
  EXPECT_EQ(r, agent::tool_result_failure("命令执行超时（5秒限制）"));
  EXPECT_TRUE(ended(read_pid(pidfile)));
}

TEST_F(Runner, CancelKillsTheWholeGroup) {
  const fs::path pidfile = work / "pid";
  auto c = std::make_shared<StepClock>();
  c->tick = [&] {
    if (fs::exists(pidfile) && fs::file_size(pidfile) > 0) ctx.cancel_flag->store(true);
    return std::chrono::nanoseconds(0);
  };
  core::set_clock(c);
  const ToolResult r = run("sh -c 'sleep 300 & echo $! > pid.tmp && mv pid.tmp pid; wait'; echo never");
  EXPECT_EQ(r, agent::tool_result_failure("用户取消了命令执行"));
  EXPECT_TRUE(ended(read_pid(pidfile)));

  // A child that prints as fast as it is read is still stopped.
  ctx.cancel_flag->store(false);
  int readings = 0;
  c->tick = [&] {
    if (++readings == 5) ctx.cancel_flag->store(true);
    return std::chrono::nanoseconds(0);
  };
  EXPECT_EQ(run("yes"), agent::tool_result_failure("用户取消了命令执行"));

  // A flag already set still starts the child, and ends it in the first pass.
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(run("sleep 30"), agent::tool_result_failure("用户取消了命令执行"));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
}

TEST_F(Runner, BackgroundProgramsHoldingTheOutputDoNotHoldTheCall) {
  const ToolResult r = run("sleep 300 & echo $!");
  ASSERT_TRUE(r.success) << r.output;
  const pid_t bg = static_cast<pid_t>(std::stol(r.output));
  EXPECT_EQ(::kill(bg, 0), 0);  // left running: it was started on purpose
  ::kill(bg, SIGKILL);
}

TEST_F(Runner, StartFailures) {
  agent::PreparedProcess p;
  p.program = (work / "no-such-program").string();
  auto r = agent::run_process_captured(p, std::chrono::seconds(5), nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "启动命令失败: No such file or directory");
  p.program = "printf";
  agent::push_command_arg(p, "%s-%s");
  agent::push_command_arg(p, "a b");
  agent::push_command_arg(p, "c");
  auto ok = agent::run_process_captured(p, std::chrono::seconds(5), nullptr);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->stdout_stream.head, "a b-c");
  EXPECT_EQ(ok->exit_code, 0);
}

}  // namespace
