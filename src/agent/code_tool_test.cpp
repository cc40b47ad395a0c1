/*
 * Runs code through execute_code_with_setting and checks the ToolResult: refused arguments first,
 * then JavaScript in a worker process, then Python answered by a fake page. A Python run emits an
 * event with an exec_id, FakePage records it, and the answer goes back under that id through
 * sandbox_python_result, called directly or by way of the command table. The event sink and the
 * clock are shared by the whole process, so the Python fixture clears both after each test. Where
 * a test must act during a run, the run goes on a second thread and the test waits for a sign of
 * it before it cancels or moves the clock.
 */
#include "agent/code_tool.hpp"

#include <gtest/gtest.h>

#include <future>

#include "agent/commands.hpp"
#include "agent/python_runs.hpp"
#include "core/clock.hpp"
#include "core/commands.hpp"
#include "core/events.hpp"
#include "core/wait.hpp"
#include "js_worker/env.hpp"
#include "js_worker/js_sandbox.hpp"
#include "testing/scoped_install.hpp"
#include "testing/wait.hpp"

namespace agent {
namespace {

using namespace std::chrono_literals;

// A parse failure is recorded with the raw text but does not stop the test; the caller then gets a
// default-constructed Json.
core::Json output_of(const ToolResult& r) {
  auto v = core::parse_json(r.output);
  EXPECT_TRUE(v) << r.output;
  return v ? *v : core::Json();
}

// The array row shows that valid JSON which is no object counts as a missing language, not as a
// parse error. The language must match exactly: " javascript" is refused and echoed with its
// space, hence the two spaces in that message.
TEST(ExecuteCode, BadArgumentsAreRefusedBeforeAnythingRuns) {
  const struct {
    const char* args;
    const char* error;
  } cases[] = {
      {"[\"javascript\", \"1\"]", "缺少必要参数 language"},
      {"{\"code\": \"1\"}", "缺少必要参数 language"},
      {"{\"language\": 1, \"code\": \"1\"}", "缺少必要参数 language"},
      {"{\"language\": \"javascript\"}", "缺少必要参数 code"},
      {"{\"language\": \"javascript\", \"code\": 5}", "缺少必要参数 code"},
      {"{\"language\": \"javascript\", \"code\": \"  \\n \"}", "缺少必要参数 code"},
      {"{\"language\": \"JavaScript\", \"code\": \"1\"}", "不支持的语言: JavaScript"},
      {"{\"language\": \"js\", \"code\": \"1\"}", "不支持的语言: js"},
      {"{\"language\": \" javascript\", \"code\": \"1\"}", "不支持的语言:  javascript"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    const ToolResult r = execute_code_with_setting(c.args, 5);
    EXPECT_FALSE(r.success);
    // A refused call has no record at all, whereas a script that ran and failed carries both a
    // record and an error.
    EXPECT_EQ(r.output, "");
    EXPECT_EQ(r.error, c.error);
  }
  const ToolResult not_json = execute_code_with_setting("{language", 5);
  EXPECT_FALSE(not_json.success);
  ASSERT_TRUE(not_json.error);
  // Only the prefix is compared, because the rest is the detail of the parse failure.
  EXPECT_TRUE(not_json.error->starts_with("解析参数失败: ")) << *not_json.error;
}

class ExecuteJavascript : public ::testing::Test {
 protected:
  zv_testing::ScopedInstall<js_worker::JsWorkerEnv> worker_{js_worker::js_worker_env, js_worker::install_js_worker_env,
                                                            js_worker::JsWorkerEnv{.program = ZELVIK_JS_WORKER_PATH}};
};

TEST_F(ExecuteJavascript, TheResultIsTheRecordAsCompactJson) {
  // The value of the last expression follows the printed text in stdout: the log gives "q" with
  // its quotes, then 1+1 adds a line with 2.
  const ToolResult r = execute_code_with_setting(R"j({"language":"javascript","code":"console.log('\"q\"'); 1+1"})j", 5);
  EXPECT_TRUE(r.success);
  EXPECT_FALSE(r.error);
  // Comparing the start and the end pins the key order and the compact form while leaving out the
  // execution_ms number, which differs from run to run.
  EXPECT_TRUE(r.output.starts_with(R"j({"stdout":"\"q\"\n2","stderr":"","exit_code":0,"images":[],"execution_ms":)j"))
      << r.output;
  EXPECT_TRUE(r.output.ends_with(R"j(,"runtime":"SpiderMonkey (embedded)"})j")) << r.output;
  EXPECT_TRUE(output_of(r).find("execution_ms")->is_integer());
}

TEST_F(ExecuteJavascript, AFailedScriptCarriesItsStderrAsTheError) {
  const ToolResult r =
      execute_code_with_setting(R"j({"language":"javascript","code":"console.log('o'); console.error('e'); throw 1"})j", 5);
  EXPECT_FALSE(r.success);
  // The error is the stderr text alone, without a final newline; the thrown 1 shows only in the
  // exit code.
  EXPECT_EQ(r.error, "e");
  const core::Json out = output_of(r);
  EXPECT_EQ(out.find("stdout")->as_string(), "o");
  EXPECT_EQ(out.find("exit_code")->as_int(), 1);
}

TEST_F(ExecuteJavascript, ASettingOfZeroMeansThirtySeconds) {
  // The limit shows in the time-out text; 1 s is set so the loop ends soon.
  const ToolResult one = execute_code_with_setting(R"j({"language":"javascript","code":"for(;;){}"})j", 1);
  EXPECT_EQ(one.error, "执行超时（1秒限制）");
  EXPECT_EQ(output_of(one).find("exit_code")->as_int(), 124);
  // A worker left idle by a short run: the next run takes it, so its leaving the idle list
  // shows that run's request is on its way.
  ASSERT_TRUE(execute_code_with_setting(R"j({"language":"javascript","code":"1"})j", 5).success);
  // Needed for the wait below: were the list empty already, that wait would end at once and the
  // cancel could come before the request was sent.
  ASSERT_FALSE(js_worker::idle_js_worker_pids().empty());
  core::CancelSource stop;
  // Declared after `stop`, so it is destroyed first: the future's destructor waits for the thread,
  // which still uses `stop`, even when an ASSERT leaves the test early.
  auto zero = std::async(std::launch::async, [&] {
    return execute_code_with_setting(R"j({"language":"javascript","code":"for(;;){}"})j", 0, stop.token());
  });
  ASSERT_TRUE(zv_testing::until([] { return js_worker::idle_js_worker_pids().empty(); }));
  // With 0 the run is still going when it is cancelled (a 0 s limit would have timed it out at once).
  stop.cancel();
  EXPECT_EQ(zero.get().error, "JS 沙箱执行异常: 已取消");
}

// The page's side for the tests: records each run it is sent and may answer it at once.
class FakePage : public core::EventSink {
 public:
  // Runs on the thread that emits, inside the emit. It is read without the lock, so set it before
  // the run starts; left empty, the page never answers.
  std::function<void(const std::string& id, const std::string& code)> on_exec;
  void emit(std::string_view name, const core::Json& payload) override {
    if (name != kPythonExecEvent) return;
    const std::string id = payload.find("exec_id")->as_string();
    const std::string code = payload.find("code")->as_string();
    {
      // The lock covers the records only and is released before on_exec, so a callback may call
      // last_id without a deadlock.
      std::lock_guard lock(mu);
      ids.push_back(id);
      // Holds the whole payload as text, not just its keys, so that a test can check which key
      // comes first.
      keys = payload.dump();
    }
    if (on_exec) on_exec(id, code);
  }
  std::string last_id() {
    std::lock_guard lock(mu);
    return ids.empty() ? "" : ids.back();
  }
  std::mutex mu;
  std::vector<std::string> ids;
  std::string keys;
};

class PythonInPage : public ::testing::Test {
 protected:
  void SetUp() override {
    page = std::make_shared<FakePage>();
    core::add_event_sink(page);
  }
  // Runs after a failed ASSERT too, so neither the sink nor a test's fixed clock reaches the next
  // test.
  void TearDown() override {
    core::remove_event_sink(page.get());
    core::set_clock(nullptr);
  }
  // Waits until the run has sent its event.
  std::string wait_for_exec() {
    std::string id;
    // The assignment in the condition keeps the very id that ended the wait. If the wait gives up,
    // the id is still empty, which is why callers assert on it.
    zv_testing::until([&] { return !(id = page->last_id()).empty(); });
    return id;
  }
  std::shared_ptr<FakePage> page;
};

// Leaves images, execution_ms and runtime at their defaults.
js_worker::SandboxResult page_result(std::string out, std::string err, int code) {
  js_worker::SandboxResult r;
  r.stdout_text = std::move(out);
  r.stderr_text = std::move(err);
  r.exit_code = code;
  return r;
}

TEST_F(PythonInPage, ThePageAnswerIsTheResultWithTheCoresTimeAndRuntime) {
  // The run takes 1234 ms on the core's clock, whatever the page says it took.
  auto clock = std::make_shared<core::FixedClock>(std::chrono::system_clock::time_point{});
  core::set_clock(clock);
  page->on_exec = [clock](const std::string& id, const std::string& code) {
    EXPECT_EQ(code, "print(1)\n");
    // Moves the clock while the run is under way: 1234 ms is well inside the 30 s limit and is
    // exactly the time the record must show.
    clock->advance(std::chrono::milliseconds(1234));
    js_worker::SandboxResult r = page_result("1\n", "a warning", 0);
    // This runtime and the time below are decoys: neither may appear in the output.
    r.runtime = "the page's own";
    r.execution_ms = 999999;
    r.images.push_back({"iVBORw0KGgo=", "image/png", "Figure 1"});
    // Answered inside the emit: the entry is there before the event goes out.
    EXPECT_TRUE(sandbox_python_result("  " + id + " ", r));
  };
  const ToolResult t = execute_code_with_setting(R"j({"language":"python","code":"print(1)\n"})j", 30);
  EXPECT_TRUE(t.success);
  // Text in stderr is no error by itself; with exit code 0 the warning stays in the record only.
  EXPECT_FALSE(t.error);
  EXPECT_TRUE(t.output.starts_with(
      R"j({"stdout":"1\n","stderr":"a warning","exit_code":0,"images":[{"data":"iVBORw0KGgo=","mime_type":"image/png","label":"Figure 1"}],"execution_ms":)j"))
      << t.output;
  EXPECT_TRUE(t.output.ends_with(R"j(,"runtime":"Pyodide v0.27.5 (WebAssembly)"})j")) << t.output;
  EXPECT_EQ(output_of(t).find("execution_ms")->as_uint(), 1234u);
  EXPECT_TRUE(page->keys.starts_with("{\"exec_id\":\"")) << page->keys;
  EXPECT_EQ(page->ids.back().size(), 36u);
  EXPECT_EQ(pending_python_exec_count(), 0u);
}

TEST_F(PythonInPage, APageTimeOutIsAFailedResult) {
  page->on_exec = [](const std::string& id, const std::string&) {
    // The page's own time-out text becomes the error unchanged, without the seconds that the
    // core's message adds.
    EXPECT_TRUE(sandbox_python_result(id, page_result("", "Python 执行超时", 124)));
  };
  const ToolResult t = execute_code_with_setting(R"j({"language":"python","code":"while True: pass"})j", 300);
  EXPECT_FALSE(t.success);
  EXPECT_EQ(t.error, "Python 执行超时");
  EXPECT_EQ(output_of(t).find("runtime")->as_string(), "Pyodide v0.27.5 (WebAssembly)");
}

TEST_F(PythonInPage, NoAnswerWithinTheLimitTimesOutAndALateAnswerFindsNothing) {
  auto clock = std::make_shared<core::FixedClock>(std::chrono::system_clock::time_point{});
  core::set_clock(clock);
  // On a thread of its own, because the fixed clock moves only when this test advances it, and the
  // run blocks until then.
  auto run = std::async(std::launch::async, [] {
    return execute_code_with_setting(R"j({"language":"python","code":"import time; time.sleep(40)"})j", 0);
  });
  const std::string id = wait_for_exec();
  ASSERT_FALSE(id.empty());
  clock->advance(59s);
  // 0 means 60 s for Python: the run's wait looked at the new time and is still under way.
  EXPECT_EQ(core::pending_clock_waits(), 1u);
  // 59 s + 2 s = 61 s, just past the 60 s limit.
  clock->advance(2s);
  const ToolResult t = run.get();
  EXPECT_EQ(t.error, "Python 执行超时（60秒限制）");
  EXPECT_EQ(output_of(t).find("exit_code")->as_int(), 124);
  EXPECT_EQ(pending_python_exec_count(), 0u);
  const core::Status late = sandbox_python_result(id, page_result("", "", 0));
  ASSERT_FALSE(late);
  // The message shows only the first eight characters of the id.
  EXPECT_EQ(late.error().message, "未找到对应的 Python 执行请求 (exec_id=" + id.substr(0, 8) + ")");
}

TEST_F(PythonInPage, TheLimitCountsFromBeforeTheEvent) {
  auto clock = std::make_shared<core::FixedClock>(std::chrono::system_clock::time_point{});
  core::set_clock(clock);
  // The time passes while the page takes the event: the run has used up its limit by then.
  page->on_exec = [&](const std::string&, const std::string&) { clock->advance(31s); };
  auto run = std::async(std::launch::async, [] {
    return execute_code_with_setting(R"j({"language":"python","code":"x = 1"})j", 30);
  });
  // The clock stands still after its 31 s jump, so a limit counted from after the event would
  // never be reached.
  ASSERT_EQ(run.wait_for(zv_testing::kWaitLimit), std::future_status::ready) << "the run waited past its limit";
  EXPECT_EQ(run.get().error, "Python 执行超时（30秒限制）");
  EXPECT_EQ(pending_python_exec_count(), 0u);
}

TEST_F(PythonInPage, ACancelledWaitRemovesItsEntry) {
  core::CancelSource stop;
  auto run = std::async(std::launch::async, [&] {
    return execute_code_with_setting(R"j({"language":"python","code":"x = 1"})j", 30, stop.token());
  });
  const std::string id = wait_for_exec();
  ASSERT_FALSE(id.empty());
  // The entry can be checked as soon as the event is seen, since it is made before the event goes
  // out.
  EXPECT_EQ(pending_python_exec_count(), 1u);
  stop.cancel();
  // get() waits for the run to finish, so the count below is read after its clean-up.
  EXPECT_FALSE(run.get().success);
  EXPECT_EQ(pending_python_exec_count(), 0u);
  EXPECT_FALSE(sandbox_python_result(id, page_result("", "", 0)));
}

TEST_F(PythonInPage, TheCommandChecksItsIdAndTheDispatcherItsResult) {
  // Blanks around an id are trimmed first, so an id of blanks only counts as empty.
  EXPECT_EQ(sandbox_python_result("   ", page_result("", "", 0)).error().message, "exec_id 不能为空");
  EXPECT_EQ(sandbox_python_result("abc", page_result("", "", 0)).error().message,
            "未找到对应的 Python 执行请求 (exec_id=abc)");

  core::CommandTable table;
  register_commands(table);
  const core::CommandRow* row = table.find("sandbox_python_result");
  ASSERT_TRUE(row);
  // Goes through the table row as a call by name does, so the arguments are decoded from JSON and
  // checked. `args` must be valid JSON, as the parse result is dereferenced unchecked.
  auto call = [&](const char* args) {
    core::Call c;
    c.name = "sandbox_python_result";
    c.args = *core::parse_json(args);
    return core::run_row(*row, c);
  };
  const core::Outcome missing = call(R"j({"execId":"x","result":{"stdout":"","stderr":"","exit_code":0}})j");
  EXPECT_FALSE(missing.resolved);
  // No run has the id "x", yet the error names the missing field: the result is decoded before the
  // id is looked up.
  EXPECT_EQ(missing.body, "invalid args `result` for command `sandbox_python_result`: missing field `images`");
  // A repeated `stdout` key is refused; neither value silently wins.
  const core::Outcome twice =
      call(R"j({"execId":"x","result":{"stdout":"","stdout":"","stderr":"","exit_code":0,"images":[]}})j");
  EXPECT_FALSE(twice.resolved);

  // Without execution_ms and runtime the result reaches the waiting run.
  page->on_exec = [&](const std::string& id, const std::string&) {
    // The argument is named execId here, while the event calls it exec_id. The unknown key `extra`
    // is ignored, unlike a missing or repeated field.
    const std::string args = R"j({"execId":")j" + id + R"j(","result":{"stdout":"ok","stderr":"","exit_code":0,"images":[],"extra":1}})j";
    const core::Outcome o = call(args.c_str());
    EXPECT_TRUE(o.resolved);
    EXPECT_EQ(o.body, R"j({"ok":true,"data":null,"error":null})j");
  };
  const ToolResult t = execute_code_with_setting(R"j({"language":"python","code":"print('ok')"})j", 30);
  EXPECT_TRUE(t.success);
  EXPECT_EQ(output_of(t).find("stdout")->as_string(), "ok");
}

}  // namespace
}  // namespace agent
