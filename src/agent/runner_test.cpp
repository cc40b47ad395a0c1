#include "agent/runner.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>

#include "agent/home_test_support.hpp"
#include "core/child_env.hpp"
#include "core/child_process.hpp"
#include "core/clock.hpp"
#include "core/paths.hpp"
#include "testing/scoped_env.hpp"
#include "testing/wait.hpp"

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
    return zv_testing::until([pid] {  // the kill is on its way
      std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
      std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
      const auto close = text.rfind(')');
      return text.empty() || (close != std::string::npos && text.substr(close + 2, 1) == "Z");
    });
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

// Nor does what the program set for the web engine's processes alone (core/child_env.hpp).
TEST_F(Runner, SecretsNeverReachTheChild) {
  zv_testing::ScopedEnvOverride env{{"ZELVIK_MASTER_KEY", "s3cret-value"},
                                    {"ZELVIK_MASTER_KEY_FILE", "s3cret-value"},
                                    {"ZELVIK_FREE_API_SIGNING_KEY", "s3cret-value"},
                                    {"ZELVIK_LEGACY_CREDENTIAL_KEY", "s3cret-value"},
                                    {"ZELVIK_LEGACY_CREDENTIAL_NONCE", "s3cret-value"},
                                    {"ZELVIK_SERVE_TOKEN", "s3cret-value"},
                                    {"ZV_TEST_VISIBLE", "seen"},
                                    {"ZV_TEST_ENGINE_ONLY", "engine-only-value"}};
  core::keep_from_user_programs("ZV_TEST_ENGINE_ONLY");
  const ToolResult r = run("env");
  ASSERT_TRUE(r.success);
  EXPECT_NE(r.output.find("ZV_TEST_VISIBLE=seen"), std::string::npos);
  EXPECT_EQ(r.output.find("s3cret-value"), std::string::npos) << r.output;
  EXPECT_EQ(r.output.find("engine-only-value"), std::string::npos) << r.output;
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

// Sizes and cuts are those of the decoded text: each invalid byte is a replacement character of
// three bytes, so 10,001 of them are 30,003 bytes of output, cut as such.
TEST_F(Runner, OutputSizesCountTheDecodedText) {
  const auto invalid = [](std::size_t n) { return "head -c " + std::to_string(n) + " /dev/zero | tr '\\0' '\\377'"; };
  const auto replacements = [](std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += "\xEF\xBF\xBD";
    return out;
  };
  EXPECT_TRUE(same(run(invalid(10000)).output, replacements(10000)));
  EXPECT_TRUE(same(run(invalid(10001)).output,
                   replacements(5000) + "\n\n[... 输出已截断，共 30003 字节，省略中间 7503 字节 ...]\n\n" + replacements(2500)));
  // 10,002 bytes of error text: cut at 10,000, moved back to the start of the character there.
  EXPECT_TRUE(same(run(invalid(3334) + " >&2").output,
                   "标准错误:\n" + replacements(3333) + "\n\n[错误输出已截断，共 10002 字节]"));
  // A character written in two pieces is one character; one the output never finishes is one
  // replacement.
  EXPECT_EQ(run("printf '\\360\\237'; sleep 0.05; printf '\\230\\200'").output, "\xF0\x9F\x98\x80");
  EXPECT_EQ(run("printf 'a\\344\\270'").output, "a\xEF\xBF\xBD");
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
  core::PreparedProcess p;
  p.program = (work / "no-such-program").string();
  auto r = core::run_process_captured(p, std::chrono::seconds(5), nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "启动命令失败: No such file or directory");
  p.program = "printf";
  core::push_command_arg(p, "%s-%s");
  core::push_command_arg(p, "a b");
  core::push_command_arg(p, "c");
  auto ok = core::run_process_captured(p, std::chrono::seconds(5), nullptr);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->stdout_stream.head, "a b-c");
  EXPECT_EQ(ok->exit_code, 0);
}

}  // namespace
