#include "js_worker/js_sandbox.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "js_worker/env.hpp"
#include "js_worker/js_limits.hpp"
#include "js_worker/worker_protocol.hpp"
#include "testing/scoped_install.hpp"
#include "testing/wait.hpp"

namespace js_worker {
namespace {

class JsSandbox : public ::testing::Test {
 protected:
  zv_testing::ScopedInstall<JsWorkerEnv> worker_{js_worker_env, install_js_worker_env,
                                                 JsWorkerEnv{.program = ZELVIK_JS_WORKER_PATH}};
};

struct Case {
  const char* name;
  const char* code;
  const char* out;
  const char* err;
  int exit_code;
};

TEST_F(JsSandbox, ScriptsGiveTheirOutputErrorsAndCompletionValues) {
  const std::string engine = kEngineErrorText;
  const Case cases[] = {
      {"completion value", "1+1", "2", "", 0},
      {"console lines joined by spaces", "console.log('a', 1, {b: 2}); console.warn('w'); console.info('i')",
       "a 1 {\"b\":2}\n[warn] w\ni", "", 0},
      {"console.error dropped on success", "console.error('x'); 5", "5", "", 0},
      {"console.error is the failure text", "console.log('o'); console.error('e'); throw new Error('boom')", "o", "e", 1},
      {"a thrown error", "throw new Error('boom')", "", engine.c_str(), 1},
      {"non-Error throws", "throw 42", "", engine.c_str(), 1},
      {"thrown null", "throw null", "", engine.c_str(), 1},
      {"thrown object", "throw {toString() { return 'x' }}", "", engine.c_str(), 1},
      {"syntax error", "let = = 1", "", engine.c_str(), 1},
      {"strict mode: undeclared assignment", "undeclared = 1", "", engine.c_str(), 1},
      {"strict mode: with", "with ({}) {}", "", engine.c_str(), 1},
      {"only four console functions", "console.debug('x')", "", engine.c_str(), 1},
      {"declaration adds no value line", "console.log(1); let x = 2", "1", "", 0},
      {"empty completion adds nothing", "console.log(1); ''", "1", "", 0},
      {"undefined completion adds nothing", "console.log(1); undefined", "1", "", 0},
      {"empty log into an empty buffer", "console.log(); console.log('a')", "a", "", 0},
      {"empty log after a line", "console.log('a'); console.log()", "a\n", "", 0},
      {"function value", "(function () {})", "[object]", "", 0},
      {"promise value", "Promise.resolve(1)", "{}", "", 0},
      {"promise reactions run", "Promise.resolve(2).then(v => console.log('then', v)); 'sync'", "then 2\nsync", "", 0},
      {"await", "(async () => { await null; console.log('after'); })(); 0", "after\n0", "", 0},
      {"rejected promise is not a failure", "Promise.reject(new Error('x')); 1", "1", "", 0},
      {"large number", "1e21", "1000000000000000000000", "", 0},
      {"shortest double", "0.1 + 0.2", "0.30000000000000004", "", 0},
      {"negative zero", "-0", "-0", "", 0},
      {"integral double", "2**53", "9007199254740992", "", 0},
      {"NaN", "NaN", "NaN", "", 0},
      {"infinities", "console.log(Infinity); -Infinity", "inf\n-inf", "", 0},
      {"big integer", "10n", "[object]", "", 0},
      {"symbol", "Symbol('s')", "[object]", "", 0},
      {"toJSON giving undefined", "({toJSON() { return undefined }})", "[object]", "", 0},
      {"a replaced JSON.stringify is not used", "JSON.stringify = () => 'mine'; ({a: 1})", "{\"a\":1}", "", 0},
      {"cycle", "const o = {}; o.o = o; o", "[object]", "", 0},
      {"array", "[1, 'a', null]", "[1,\"a\",null]", "", 0},
      {"unicode", "'中文 ✓'", "中文 ✓", "", 0},
      {"no WebAssembly", "String(typeof WebAssembly === 'undefined')", "true", "", 0},
      {"no host objects", "[typeof require, typeof process, typeof setTimeout, typeof fetch].join()",
       "undefined,undefined,undefined,undefined", "", 0},
      {"stack overflow", "function f() { return f() + 1 } f()", "", engine.c_str(), 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const SandboxResult r = run_javascript_sandbox(c.code, 10);
    EXPECT_EQ(r.stdout_text, c.out);
    EXPECT_EQ(r.stderr_text, c.err);
    EXPECT_EQ(r.exit_code, c.exit_code);
    EXPECT_TRUE(r.images.empty());
    EXPECT_FALSE(r.execution_ms);
    EXPECT_FALSE(r.runtime);
  }
}

// The lines of the worker's report (started as it starts to serve, under its filter).
std::vector<std::string> worker_report() {
  std::string text;
  if (FILE* p = ::popen(ZELVIK_JS_WORKER_PATH " --report", "r")) {
    char buf[256];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) text.append(buf, n);
    EXPECT_EQ(::pclose(p), 0);
  }
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The worker serves under its system-call filter with the engine's compilers on (the optimising
// one recompiling code at its first failed guess), and what a run needs still works under it:
// compiled hot code, the collector, dates and Intl, regular expressions, randomness.
TEST_F(JsSandbox, TheWorkerServesUnderItsSystemCallFilterWithItsCompilersOn) {
  const auto report = worker_report();
  ASSERT_FALSE(report.empty());
  EXPECT_EQ(report[0], "contained {\"ion\":1,\"baseline\":1,\"bailouts_before_recompile\":1}");
  shut_down_js_workers();
  const std::pair<const char*, const char*> cases[] = {
      {"(() => { let s = 0; for (let i = 0; i < 1e7; i++) s += i; return s; })()", "49999995000000"},
      {"Array.from({length: 1e5}, (_, i) => (i * 7919) % 100003).sort((a, b) => a - b)[99999]", "100002"},
      {"let n = 0; for (let i = 0; i < 1000; i++) if (/(\\d+)-(\\w+)/.exec(i + '-ab')[2] === 'ab') n++; n", "1000"},
      {"(1234567.891).toLocaleString('en-US')", "1,234,567.891"},
      {"new Intl.DateTimeFormat('en-US', {timeZone: 'UTC'}).format(new Date(0))", "1/1/1970"},
      {"new Date(2020, 0, 1).getFullYear() + ' ' + (new Date().toString().length > 20)", "2020 true"},
      {"Math.random() < 1", "true"},
      {"const big = []; for (let i = 0; i < 50; i++) big.push(new Array(1e5).fill(i)); big[49][7]", "49"},
  };
  for (const auto& [code, want] : cases) {
    SCOPED_TRACE(code);
    const SandboxResult r = run_javascript_sandbox(code, 30);
    EXPECT_EQ(r.exit_code, 0) << r.stderr_text;
    EXPECT_EQ(r.stdout_text, want);
  }
  const auto pids = idle_js_worker_pids();
  ASSERT_FALSE(pids.empty());
  std::ifstream status("/proc/" + std::to_string(pids.front()) + "/status");
  std::string line, mode;
  while (std::getline(status, line))
    if (line.rfind("Seccomp:", 0) == 0) mode = line;
  EXPECT_EQ(mode, "Seccomp:\t2") << "the worker runs without its filter";
}

// Once contained, the worker can open no file, make no socket, connect nowhere, start no program
// and signal no other process: its report tries each of those calls, and the filter refuses each
// (a call the kernel carried out would show "ok" or the kernel's own error).
TEST_F(JsSandbox, UnderItsFilterTheWorkerOpensConnectsStartsAndSignalsNothing) {
  const auto report = worker_report();
  ASSERT_EQ(report.size(), 2u);
  EXPECT_EQ(report[1], "tried openat=EPERM socket=EPERM connect=EPERM execve=EPERM kill=EPERM");
}

TEST_F(JsSandbox, CodeWithANulIsNotEvaluated) {
  const SandboxResult r = run_javascript_sandbox(std::string_view("console.log(1)\0", 15), 5);
  EXPECT_EQ(r.stdout_text, "");
  EXPECT_EQ(r.stderr_text, "String contained internal null bytes: nul byte found in provided data at position: 14");
  EXPECT_EQ(r.exit_code, 1);
}

TEST_F(JsSandbox, OutputIsCutAtThirtyThousandCharacters) {
  EXPECT_EQ(run_javascript_sandbox("'x'.repeat(30000)", 10).stdout_text, std::string(30000, 'x'));
  EXPECT_EQ(run_javascript_sandbox("'x'.repeat(30001)", 10).stdout_text,
            std::string(30000, 'x') + "\n\n[输出已截断，原始长度 30001 字符]");
  std::string chinese;
  for (int i = 0; i < 30000; ++i) chinese += "中";
  EXPECT_EQ(run_javascript_sandbox("'中'.repeat(30001)", 10).stdout_text,
            chinese + "\n\n[输出已截断，原始长度 30001 字符]");
  // Lines and the completion value count together, with their separator.
  EXPECT_EQ(run_javascript_sandbox("console.log('x'.repeat(29998)); 'ab'", 10).stdout_text,
            std::string(29998, 'x') + "\na\n\n[输出已截断，原始长度 30001 字符]");
  // A script printing megabytes still reports its full length.
  const SandboxResult big = run_javascript_sandbox("for (let i = 0; i < 3000; i++) console.log('y'.repeat(999)); 0", 10);
  EXPECT_TRUE(big.stdout_text.ends_with("[输出已截断，原始长度 3000001 字符]")) << big.stdout_text.substr(30000);
}

TEST_F(JsSandbox, EveryRunHasAFreshGlobal) {
  ASSERT_EQ(run_javascript_sandbox("globalThis.leak = 1; Object.prototype.polluted = 1; Array.prototype.push = null; 0", 5).exit_code, 0);
  EXPECT_EQ(run_javascript_sandbox("[typeof leak, 'polluted' in {}, typeof [].push].join()", 5).stdout_text,
            "undefined,false,function");
}

TEST_F(JsSandbox, TheDeadlineStopsLoopsThatCatchOrQueueJobs) {
  const struct {
    const char* name;
    const char* code;
    const char* out;
  } cases[] = {
      {"loop", "console.log('before'); for (;;) {}", "before"},
      {"caught", "try { for (;;) {} } catch (e) {} console.log('escaped')", ""},
      {"finally", "try { for (;;) {} } finally { console.log('finally'); }", ""},
      // Each job queues the next and keeps nothing (a chain of returned promises would grow until
      // the memory cap ends the worker, which races the deadline).
      {"endless jobs", "function f() { Promise.resolve().then(f) } f(); 1", ""},
      {"toJSON that never returns", "({toJSON() { for (;;) {} }})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const SandboxResult r = run_javascript_sandbox(c.code, 1);
    EXPECT_EQ(r.exit_code, kExitTimedOut);
    EXPECT_EQ(r.stderr_text, "执行超时（1秒限制）");
    EXPECT_EQ(r.stdout_text, c.out);
  }
  EXPECT_EQ(run_javascript_sandbox("1+1", 1).stdout_text, "2");
}

TEST_F(JsSandbox, ADeadlinePastTheEndOfTimeMeansNoDeadline) {
  const SandboxResult r = run_javascript_sandbox("1+1", std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(r.stdout_text, "2");
  EXPECT_EQ(r.exit_code, 0);
}

TEST_F(JsSandbox, AWorkerThatCrashesMidRunIsReportedAsExitedAndReplaced) {
  // A stand-in worker that takes the request and dies of a signal before answering.
  char dir_template[] = "/tmp/zv-crash-worker-XXXXXX";
  ASSERT_NE(::mkdtemp(dir_template), nullptr);
  const std::filesystem::path script = std::filesystem::path(dir_template) / "worker.sh";
  {
    std::ofstream out(script);
    out << "#!/bin/sh\n/usr/bin/head -c 4 <&3 >/dev/null\nkill -SEGV $$\n";
  }
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  shut_down_js_workers();
  {
    const zv_testing::ScopedInstall crashing(js_worker_env, install_js_worker_env, {.program = script});
    const SandboxResult r = run_javascript_sandbox("throw new Error('mine')", 5);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.stderr_text, kWorkerExitedText);
  }
  EXPECT_EQ(run_javascript_sandbox("1+1", 5).stdout_text, "2");
  std::filesystem::remove_all(dir_template);
}

TEST_F(JsSandbox, RunawayMemoryFailsTheScriptAndTheNextRunWorks) {
  const char* scripts[] = {
      "const a = []; for (;;) a.push(new Array(1e6).fill(1.5))",
      "const a = []; for (;;) a.push(new ArrayBuffer(32 << 20))",
      "let s = 'x'; for (;;) s += s",
      "const m = new Map(); for (let i = 0; ; i++) m.set(i, {i, s: 'v' + i})",
  };
  for (const char* code : scripts) {
    SCOPED_TRACE(code);
    // The deadline is far off, so what ends the run is the memory bound, as the exit code and the
    // text tell; how fast it gets there is for the benchmarks, not a test on a busy machine.
    const SandboxResult r = run_javascript_sandbox(code, 300);
    EXPECT_EQ(r.exit_code, 1);
    // The engine reports what it caught; a worker the address-space cap ended is reported dead.
    EXPECT_TRUE(r.stderr_text == kEngineErrorText || r.stderr_text == kWorkerExitedText) << r.stderr_text;
    EXPECT_EQ(run_javascript_sandbox("1+1", 5).stdout_text, "2");
  }
  // A script that catches its out-of-memory error ends normally; the worker it leaves full is
  // not handed to the next run.
  const SandboxResult caught = run_javascript_sandbox(
      "const a = []; try { for (;;) a.push(new Array(1e6).fill(1.5)) } catch (e) { console.log(String(e)) }", 120);
  EXPECT_EQ(caught.exit_code, 0);
  EXPECT_EQ(caught.stdout_text, "out of memory");
  EXPECT_EQ(run_javascript_sandbox("1+1", 5).stdout_text, "2");
}

// The room under the worker's address-space cap is the scripts': runs that built long strings
// leave it to the next, which can still take a buffer of 300 MiB.
TEST_F(JsSandbox, AWorkersRoomForItsScriptsOutlastsItsRuns) {
  shut_down_js_workers();
  const char* strings = "let t = 0; for (let k = 0; k < 5; k++) { let s = ''; for (let i = 0; i < 3e5; i++) s += 'item ' + i + ','; t += s.length; } t";
  const char* buffer = "new ArrayBuffer(300 * 1024 * 1024).byteLength";
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    EXPECT_EQ(run_javascript_sandbox(strings, 60).stdout_text, "17444450");
    const SandboxResult r = run_javascript_sandbox(buffer, 60);
    EXPECT_EQ(r.stdout_text, "314572800") << r.stderr_text;
  }
}

// Each run has the whole heap of its cap whatever ran before it: strings, arrays and objects built
// to some three quarters of what the cap holds, one after another, on a machine made busy by this
// test. What one run built used to stay in the heap into the next (collected while the run's
// state still held its global), so the third kind failed out of memory every time. A run past the
// cap fails with the engine's text.
TEST_F(JsSandbox, RunsNearTheHeapCapDoNotFailForWhatRanBefore) {
  shut_down_js_workers();
  std::vector<std::jthread> busy;  // each asked to stop and joined as the test ends
  for (int i = 0; i < 4; ++i)
    busy.emplace_back([](std::stop_token stop) {
      for (volatile unsigned long n = 0; !stop.stop_requested();) n = n + 1;
    });
  auto strings = [](int n) { return fmt::format("let s = ''; for (let i = 0; i < {}; i++) s += 'item ' + i + ','; s.length", n); };
  auto arrays = [](int n) { return fmt::format("const a = []; for (let i = 0; i < {}; i++) a.push([i, i * 2, 'x' + i]); a.length", n); };
  auto objects = [](int n) {
    return fmt::format("const m = {{}}; for (let i = 0; i < {}; i++) m['k' + i] = {{i, s: 'v' + i}}; Object.keys(m).length", n);
  };
  const std::pair<std::string, std::string> near[] = {
      {strings(900000), "10688890"}, {arrays(360000), "360000"}, {objects(360000), "360000"}};
  int failed = 0;
  for (int i = 0; i < 50; ++i) {
    const auto& [code, want] = near[i % 3];
    const SandboxResult r = run_javascript_sandbox(code, 300);
    if (r.exit_code != 0 || r.stdout_text != want) {
      ++failed;
      ADD_FAILURE() << "run " << i << ": " << r.exit_code << " " << r.stdout_text << r.stderr_text << " " << code.substr(0, 40);
    }
  }
  EXPECT_EQ(failed, 0);
  for (const std::string& code : {strings(2400000), arrays(1000000), objects(1000000)}) {
    SCOPED_TRACE(code.substr(0, 40));
    const SandboxResult r = run_javascript_sandbox(code, 300);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.stderr_text, kEngineErrorText);
    EXPECT_EQ(r.stdout_text, "");
  }
}

TEST_F(JsSandbox, RunsAtOnceDoNotShareAnything) {
  std::vector<std::string> outs(4);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&outs, i] {
      outs[i] = run_javascript_sandbox("globalThis.n = (globalThis.n || 0) + 1; let s = 0; for (let i = 0; i < 1e6; i++) s += i; n + ':' + s", 10)
                    .stdout_text;
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& o : outs) EXPECT_EQ(o, "1:499999500000");
}

// A process's CPU time so far in clock ticks (user and system), or -1 once it is gone.
long cpu_ticks(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto name_end = stat.rfind(')');
  if (name_end == std::string::npos) return -1;
  std::istringstream fields(stat.substr(name_end + 2));  // from the state, the stat's third field
  std::string field;
  long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::stol(field);
    if (i == 15) stime = std::stol(field);
  }
  return fields ? utime + stime : -1;
}

TEST_F(JsSandbox, ACancelledRunIsKilledAndTheNextRunWorks) {
  shut_down_js_workers();
  ASSERT_EQ(run_javascript_sandbox("1+1", 5).stdout_text, "2");  // one worker, idle
  const auto idle = idle_js_worker_pids();
  ASSERT_EQ(idle.size(), 1u);
  const int worker = idle[0];
  const long idle_ticks = cpu_ticks(worker);
  ASSERT_GE(idle_ticks, 0);
  core::CancelSource source;
  bool looping = false;
  std::thread canceller([&] {
    // The cancel comes while the loop runs: the worker taken for the run and spending CPU on it.
    looping = zv_testing::until([&] { return idle_js_worker_pids().empty() && cpu_ticks(worker) >= idle_ticks + 5; });
    source.cancel();
  });
  const SandboxResult r = run_javascript_sandbox("for (;;) {}", std::numeric_limits<std::uint64_t>::max(), source.token());
  canceller.join();
  EXPECT_TRUE(looping) << "the loop never ran in the worker";
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.stderr_text, "JS 沙箱执行异常: 已取消");
  EXPECT_EQ(cpu_ticks(worker), -1) << "the cancelled run's worker was left running";
  EXPECT_EQ(run_javascript_sandbox("1+1", 5).stdout_text, "2");
}

TEST_F(JsSandbox, AMissingWorkerIsAFailedRunNotACrash) {
  shut_down_js_workers();
  const SandboxResult r = [] {
    const zv_testing::ScopedInstall missing(js_worker_env, install_js_worker_env, {.program = "/nonexistent/zelvik-js-worker"});
    return run_javascript_sandbox("1+1", 5);
  }();
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(r.stderr_text.starts_with(kRuntimeFailedPrefix)) << r.stderr_text;
  EXPECT_EQ(run_javascript_sandbox("1+1", 5).stdout_text, "2");
}

// A worker whose program is gone ends in the middle of a run with no end in sight: its parent
// (a child of this test) starts it, hands it an endless loop and exits.
TEST_F(JsSandbox, AWorkerEndsWithTheProgramThatStartedIt) {
  const std::string request = protocol::encode(protocol::RunRequest{"for(;;){}", 3600});
  int told[2];
  ASSERT_EQ(::pipe(told), 0);
  const pid_t parent = ::fork();
  ASSERT_GE(parent, 0);
  if (parent == 0) {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) ::_exit(1);
    const pid_t worker = ::fork();
    if (worker == 0) {
      ::dup2(sv[1], 3);
      ::execl(ZELVIK_JS_WORKER_PATH, ZELVIK_JS_WORKER_PATH, static_cast<char*>(nullptr));
      ::_exit(127);
    }
    (void)!::write(told[1], &worker, sizeof worker);
    // A first run answered: the worker is under way, as the program's workers are.
    if (!protocol::write_frame(sv[0], protocol::encode(protocol::RunRequest{"1", 5})) || !protocol::read_frame(sv[0]))
      ::_exit(1);
    (void)protocol::write_frame(sv[0], request);
    ::_exit(0);  // the socket stays open in the worker's run, so only the watch can tell
  }
  ::close(told[1]);
  pid_t worker = -1;
  ASSERT_EQ(::read(told[0], &worker, sizeof worker), static_cast<ssize_t>(sizeof worker));
  ::close(told[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(parent, &status, 0), parent);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the worker's first run failed";
  // Gone, or ended and waiting for whoever took it over to reap it.
  auto ended = [&] {
    std::ifstream stat("/proc/" + std::to_string(worker) + "/stat");
    std::string pid, name, state;
    return !(stat >> pid >> name >> state) || state == "Z";
  };
  const bool gone = zv_testing::until(ended, zv_testing::kWaitLimit);
  if (!gone) ::kill(worker, SIGKILL);
  EXPECT_TRUE(gone) << "the worker outlived its program";
}

}  // namespace
}  // namespace js_worker
