// Tool rounds of the streaming turn against the fake provider: approvals and their scopes,
// rejection and time-out, command safety over every mode, clarifications and todos.

#include <gtest/gtest.h>

#include "agent/approvals.hpp"
#include "agent/clarifications.hpp"
#include "agent/python_runs.hpp"
#include "sandbox/js_sandbox.hpp"
#include "chat/turn_test_support.hpp"

namespace chat {
namespace {

using namespace testing;
using settings::ProviderApiKind;
using core::Json;

std::string run_command_args(const std::string& command) {
  return Json::object({{"command", command}}).dump();
}

// The tool messages of a request the model was sent: (tool_call_id, content) in order.
std::vector<std::pair<std::string, std::string>> tool_messages(const Json& request) {
  std::vector<std::pair<std::string, std::string>> out;
  const Json* msgs = request.find("body")->find("messages");
  if (!msgs) return out;
  for (const auto& m : msgs->items()) {
    const Json* role = m.find("role");
    if (!role || role->as_string() != "tool") continue;
    out.emplace_back(m.find("tool_call_id")->as_string(), m.find("content")->as_string());
  }
  return out;
}

class ToolTurn : public TurnTest {
 protected:
  void SetUp() override {
    TurnTest::SetUp();
    use_fake_provider(script_name(), ProviderApiKind::openai);
  }
  std::string script_name() const {
    std::string n = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    for (auto& c : n) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return "tool_" + n;
  }
  void script(Json list) { FakeProvider::instance().script(script_name(), list); }
  std::vector<Json> sent() { return FakeProvider::instance().requests(script_name()); }

  // Waits for the n-th approval request of the turn and returns its call id.
  std::string pending(std::size_t nth = 0) {
    auto e = events_->wait_for("chat-stream-tool-pending", nth);
    EXPECT_TRUE(e) << "no approval request #" << nth;
    return e ? e->payload.find("call_id")->as_string() : "";
  }
  std::vector<std::string> results_of(const std::string& name) {
    std::vector<std::string> out;
    for (auto& e : events_->named("chat-stream-tool-result"))
      if (e.payload.find("name")->as_string() == name) out.push_back(e.payload.find("output")->as_string());
    return out;
  }
};

TEST_F(ToolTurn, ApprovedCommandRunsAndTheSameCommandLaterAsksAgain) {
  script(replies({tool_reply("c1", "run_command", run_command_args("echo first")),
                  tool_reply("c2", "run_command", run_command_args("echo first")), text_reply("都跑完了")}));
  auto turn = start(request("跑两次", "agent"));
  EXPECT_EQ(pending(0), "c1");
  ASSERT_TRUE(agent::approve_tool_call("r1", "c1", std::nullopt));
  EXPECT_EQ(pending(1), "c2") << "an approval without scope covers that one call only";
  ASSERT_TRUE(agent::approve_tool_call("r1", "c2", std::string("once")));
  ChatReply& reply = turn->join();
  ASSERT_TRUE(reply.ok) << *reply.error;
  EXPECT_EQ(reply.data->reply, "都跑完了");
  auto outputs = results_of("run_command");
  ASSERT_EQ(outputs.size(), 2u);
  EXPECT_NE(outputs[0].find("first"), std::string::npos) << outputs[0];

  auto calls = events_->named("chat-stream-tool-call");
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_TRUE(calls[0].payload.find("requires_approval")->as_bool());
  // The stored reply keeps both calls as done segments between the texts.
  auto lines = log_lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[1].find(R"("segmentId":"tool-call-r1-c1")"), std::string::npos);
  EXPECT_NE(lines[1].find(R"("status":"done")"), std::string::npos);
  auto task = session::load_task_runtime("s1");
  ASSERT_TRUE(task);
  EXPECT_EQ(task->status, session::TaskStatus::Completed);
}

TEST_F(ToolTurn, ScopedApprovalsGrantForTheTurnOnly) {
  script(replies({tool_reply("c1", "run_command", run_command_args("echo a")),
                  tool_reply("c2", "run_command", run_command_args("echo a")),
                  tool_reply("c3", "run_command", run_command_args("echo  a")),
                  tool_reply("c4", "run_command", run_command_args("echo b")),
                  tool_reply("c5", "run_command", run_command_args("rm -rf ~")), text_reply("好")}));
  auto turn = start(request("授权", "agent"));
  ASSERT_EQ(pending(0), "c1");
  ASSERT_TRUE(agent::approve_tool_call("r1", "c1", std::string("run_same_command")));
  // c2 runs unasked; c3 differs in its spacing and asks.
  ASSERT_EQ(pending(1), "c3");
  ASSERT_TRUE(agent::approve_tool_call("r1", "c3", std::string("run_all_commands")));
  // c4 runs unasked under the all-commands grant; the dangerous c5 still asks, and refuses scopes.
  ASSERT_EQ(pending(2), "c5");
  auto scoped = agent::approve_tool_call("r1", "c5", std::string("run_all_commands"));
  ASSERT_FALSE(scoped);
  EXPECT_EQ(scoped.error().message, "危险命令必须逐次人工审批，不能跳过后续审核");
  ASSERT_TRUE(agent::reject_tool_call("r1", "c5"));
  ChatReply& reply = turn->join();
  ASSERT_TRUE(reply.ok);
  EXPECT_EQ(results_of("run_command").size(), 4u);
  auto rejected = events_->named("chat-stream-tool-rejected");
  ASSERT_EQ(rejected.size(), 1u);
  EXPECT_EQ(rejected[0].payload.dump(), R"({"request_id":"r1","call_id":"c5","reason":"user_rejected","timeout_secs":null})");
  auto last = sent().back();
  EXPECT_EQ(tool_messages(last).back(), (std::pair<std::string, std::string>{"c5", "用户拒绝了此工具调用"}));

  // A new turn under the same request id asks again for what the last one granted.
  events_->clear();
  script(replies({tool_reply("d1", "run_command", run_command_args("echo a")), text_reply("好")}));
  auto again = start(request("再来", "agent"));
  ASSERT_EQ(pending(0), "d1");
  ASSERT_TRUE(agent::reject_tool_call("r1", "d1"));
  EXPECT_TRUE(again->join().ok);
}

TEST_F(ToolTurn, ApprovalTimesOutByTheClock) {
  config("approval_timeout_secs = 3");
  auto clock = fix_clock();
  std::vector<std::chrono::milliseconds> waits;
  set_wait_observer([&](WaitKind kind, std::chrono::milliseconds length) {
    if (kind != WaitKind::Approval) return;
    waits.push_back(length);
    clock->advance(length);
  });
  script(replies({tool_reply("c1", "run_command", run_command_args("echo late")), text_reply("超时了")}));
  ChatReply reply = chat_assistant_stream(request("等一下", "agent"));
  ASSERT_TRUE(reply.ok);
  ASSERT_EQ(waits, std::vector<std::chrono::milliseconds>{std::chrono::seconds(5)}) << "1 to 5 seconds wait 5";
  auto rejected = events_->named("chat-stream-tool-rejected");
  ASSERT_EQ(rejected.size(), 1u);
  EXPECT_EQ(rejected[0].payload.find("reason")->as_string(), "timeout");
  EXPECT_EQ(rejected[0].payload.find("timeout_secs")->as_uint(), 5u);
  EXPECT_EQ(tool_messages(sent().back()).back().second, "审批超时（5 秒），系统已自动拒绝此工具调用");
  EXPECT_FALSE(agent::approve_tool_call("r1", "c1", std::nullopt)) << "an answer after the time-out finds nothing";
}

TEST_F(ToolTurn, DangerousLinesAskInEveryModeAndTheAllowListServesAutoRead) {
  struct Case {
    const char* config;
    const char* command;
    bool asks;
  };
  const Case cases[] = {
      {"approval_mode = \"auto_all\"\nauto_allow_all_commands = true", "rm -rf ~", true},
      {"approval_mode = \"auto_all\"\nauto_allow_all_commands = true", "sudo /sbin/reboot", true},
      {"approval_mode = \"auto_all\"\nauto_allow_all_commands = true", "echo $(cat x)", true},
      {"approval_mode = \"auto_all\"", "echo fine", false},
      {"default_allowed_commands = [\"echo\"]", "echo listed", false},
      {"default_allowed_commands = [\"echo\"]", "echo listed; reboot", true},
      {"default_allowed_commands = [\"ls\"]", "echo unlisted", true},
      {"approval_mode = \"manual\"\ndefault_allowed_commands = [\"echo\"]", "echo manual", true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.config) + " | " + c.command);
    config(c.config);
    events_->clear();
    const std::string rid = "k" + std::to_string(++n);
    script(replies({tool_reply("c1", "run_command", run_command_args(c.command)), text_reply("ok")}));
    auto turn = start(request("命令", "agent", rid, "s" + std::to_string(n)));
    auto call = events_->wait_for("chat-stream-tool-call");
    ASSERT_TRUE(call);
    EXPECT_EQ(call->payload.find("requires_approval")->as_bool(), c.asks);
    if (c.asks) {
      ASSERT_EQ(pending(0), "c1");
      ASSERT_TRUE(agent::reject_tool_call(rid, "c1"));
    }
    EXPECT_TRUE(turn->join().ok);
  }
}

TEST_F(ToolTurn, ARemoteSendersTurnIsHeldByItsCallersLimit) {
  config("approval_mode = \"auto_all\"");
  // Read-only: write tools are neither offered nor run, even in auto_all.
  script(replies({tool_reply("w1", "run_command", run_command_args("echo remote")), text_reply("好")}));
  StreamTurnOptions read_only;
  read_only.remote_limit = StreamTurnOptions::RemoteLimit::ReadOnlyTools;
  ChatReply reply = chat_assistant_stream(request("远程", "agent"), read_only);
  ASSERT_TRUE(reply.ok);
  const std::string offered = sent()[0].find("body")->find("tools")->dump();
  EXPECT_EQ(offered.find("\"run_command\""), std::string::npos);
  EXPECT_NE(offered.find("\"read_file\""), std::string::npos);
  auto results = events_->named("chat-stream-tool-result");
  ASSERT_EQ(results.size(), 1u);
  EXPECT_FALSE(results[0].payload.find("success")->as_bool());
  EXPECT_TRUE(results[0].payload.find("error")->as_string().starts_with("远程会话只允许使用只读工具")) << results[0].payload.dump();

  // Approve-every: a read-only call that would run unasked waits for the user.
  events_->clear();
  script(replies({tool_reply("r1c", "read_file", R"({"path":"notes.txt"})"), text_reply("好")}));
  StreamTurnOptions ask_all;
  ask_all.remote_limit = StreamTurnOptions::RemoteLimit::ApproveEveryTool;
  auto turn = start(request("远程读", "agent", "r2", "s2"), ask_all);
  ASSERT_EQ(pending(0), "r1c");
  ASSERT_TRUE(agent::reject_tool_call("r2", "r1c"));
  EXPECT_TRUE(turn->join().ok);
}

TEST_F(ToolTurn, ClarificationIsAnsweredOrTimesOut) {
  const std::string ask = Json::object({{"question", "要哪种格式？"},
                                        {"clarification_type", "approach_choice"},
                                        {"context", "导出报告"},
                                        {"options", Json(core::JsonArray{Json("PDF"), Json("Word")})}})
                              .dump();
  script(replies({tool_reply("q1", "ask_clarification", ask), text_reply("好的，用 PDF")}));
  auto turn = start(request("导出", "agent"));
  auto question = events_->wait_for("chat-stream-clarification");
  ASSERT_TRUE(question);
  EXPECT_EQ(question->payload.dump(),
            R"({"request_id":"r1","call_id":"q1","question":"*导出报告*\n\n🔀 要哪种格式？\n\n1. PDF\n2. Word",)"
            R"("clarification_type":"approach_choice","context":"导出报告","options":["PDF","Word"]})");
  ASSERT_TRUE(agent::respond_to_clarification("r1", "q1", "  PDF "));
  ASSERT_TRUE(turn->join().ok);
  EXPECT_EQ(tool_messages(sent().back()).back().second, "用户回复: PDF");
  EXPECT_FALSE(agent::respond_to_clarification("r1", "q1", "again")) << "the question is gone once answered";

  events_->clear();
  auto clock = fix_clock();
  set_wait_observer([&](WaitKind kind, std::chrono::milliseconds length) {
    if (kind == WaitKind::Clarification) clock->advance(length);
  });
  script(replies({tool_reply("q2", "ask_clarification", R"({"question":"在吗","clarification_type":"x"})"),
                  text_reply("没回复")}));
  ASSERT_TRUE(chat_assistant_stream(request("问", "agent", "r2", "s2")).ok);
  EXPECT_EQ(events_->named("chat-stream-clarification")[0].payload.find("question")->as_string(), "❓ 在吗");
  EXPECT_EQ(tool_messages(sent().back()).back().second, "澄清请求失败: 澄清请求超时（5分钟），用户未回复");
}

TEST_F(ToolTurn, WriteTodosUpdatesThePageAndTheListInPlanMode) {
  const std::string todos =
      R"({"todos":[{"id":"1","content":"读需求","status":"completed"},{"id":"2","content":"写代码","status":"in_progress"}]})";
  script(replies({tool_reply("t1", "write_todos", todos), tool_reply("t2", "write_todos", R"({"todos":"bad"})"),
                  text_reply("计划好了")}));
  ChatAssistantRequest req = request("做计划", "agent");
  req.plan_mode = true;
  ChatReply reply = chat_assistant_stream(req);
  ASSERT_TRUE(reply.ok);
  auto updates = events_->named("chat-stream-todos-update");
  ASSERT_EQ(updates.size(), 1u) << "arguments that do not parse update nothing";
  EXPECT_EQ(updates[0].payload.find("todos")->dump(),
            R"([{"id":"1","content":"读需求","status":"completed"},{"id":"2","content":"写代码","status":"in_progress"}])");
  auto results = events_->named("chat-stream-tool-result");
  ASSERT_EQ(results.size(), 2u);
  EXPECT_TRUE(results[0].payload.find("success")->as_bool());
  EXPECT_FALSE(results[1].payload.find("success")->as_bool());
  // The first request offered write_todos and carried the todo block.
  const std::string first = sent()[0].find("body")->dump();
  EXPECT_NE(first.find("<todo_list_system>"), std::string::npos);
  EXPECT_NE(first.find("\"write_todos\""), std::string::npos);
}

TEST_F(ToolTurn, ExecuteCodeRunsJavascriptInTheWorkerAndFeedsTheModel) {
  sandbox::set_js_worker_path(ZELVIK_JS_WORKER_PATH);
  script(replies({tool_reply("e1", "execute_code", R"({"language":"javascript","code":"console.log('hi'); 6*7"})"),
                  tool_reply("e2", "execute_code", R"({"language":"js","code":"1"})"), text_reply("算好了")}));
  ChatReply reply = chat_assistant_stream(request("算一下", "agent"));
  ASSERT_TRUE(reply.ok) << *reply.error;
  auto outputs = results_of("execute_code");
  ASSERT_EQ(outputs.size(), 2u);
  EXPECT_TRUE(outputs[0].starts_with(R"({"stdout":"hi\n42","stderr":"","exit_code":0,"images":[])")) << outputs[0];
  auto tools = tool_messages(sent()[1]);
  ASSERT_EQ(tools.size(), 1u);
  EXPECT_EQ(tools[0].second, outputs[0]);
  EXPECT_EQ(tool_messages(sent()[2])[1].second, "工具执行失败: 不支持的语言: js");
}

TEST_F(ToolTurn, ACancelledTurnDropsItsWaitingPythonRun) {
  script(replies({tool_reply("p1", "execute_code", R"j({"language":"python","code":"print(1)"})j")}));
  auto turn = start(request("跑 Python", "agent"));
  auto exec = events_->wait_for("sandbox-python-exec");
  ASSERT_TRUE(exec);
  EXPECT_EQ(exec->payload.find("code")->as_string(), "print(1)");
  EXPECT_EQ(agent::pending_python_exec_count(), 1u);
  ASSERT_TRUE(cancel_chat_assistant_stream("r1"));
  ChatReply& reply = turn->join();
  ASSERT_TRUE(reply.ok);
  EXPECT_TRUE(reply.data->cancelled);
  // The page's late answer finds nothing waiting.
  for (int i = 0; i < 100 && agent::pending_python_exec_count() > 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(agent::pending_python_exec_count(), 0u);
  sandbox::SandboxResult late;
  EXPECT_FALSE(agent::sandbox_python_result(exec->payload.find("exec_id")->as_string(), late));
}

}  // namespace
}  // namespace chat
