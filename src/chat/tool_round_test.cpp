// Tool rounds of the streaming turn against the fake provider: approvals and their scopes,
// rejection and time-out, command safety over every mode, clarifications and todos.

#include <gtest/gtest.h>
#include <signal.h>

#include <unistd.h>

#include <filesystem>
#include <map>
#include <set>

#include "agent/pending_approvals.hpp"
#include "agent/clarifications.hpp"
#include "agent/net_env_test_support.hpp"
#include "chat/pet.hpp"
#include "chat/running_turns.hpp"
#include "agent/python_runs.hpp"
#include "js_worker/env.hpp"
#include "js_worker/js_sandbox.hpp"
#include "chat/route.hpp"
#include "agent/tool.hpp"
#include "chat/turn_state.hpp"
#include "chat/turn_test_support.hpp"
#include "testing/http_server.hpp"
#include "testing/scoped_install.hpp"
#include "testing/wait.hpp"

namespace chat {
namespace {

using namespace testing;
using settings::ProviderApiKind;
using core::Json;

// The arguments of a tool call travel as JSON text, so the command goes through Json and dump,
// which escape the quotes some commands below contain. "echo first" becomes {"command":"echo
// first"}.
std::string run_command_args(const std::string& command) {
  return Json::object({{"command", command}}).dump();
}

// The tool messages of a request the model was sent: (tool_call_id, content) in order.
std::vector<std::pair<std::string, std::string>> tool_messages(const Json& request) {
  std::vector<std::pair<std::string, std::string>> out;
  // The "body" pointer is used unchecked, so the request must have one; a body without messages
  // gives an empty list instead.
  const Json* msgs = request.find("body")->find("messages");
  if (!msgs) return out;
  for (const auto& m : msgs->items()) {
    const Json* role = m.find("role");
    // Messages without a role are passed over, but one with the role "tool" must carry both
    // tool_call_id and content, as those pointers are not checked.
    if (!role || role->as_string() != "tool") continue;
    out.emplace_back(m.find("tool_call_id")->as_string(), m.find("content")->as_string());
  }
  return out;
}

// Fixture for turns whose model is a queue of scripted replies. A test scripts the replies, runs
// the turn either with start (when it must answer something while the turn waits) or with the
// blocking chat_assistant_stream, then reads the page's events from events_ and the model's
// requests from sent().
class ToolTurn : public TurnTest {
 protected:
  void SetUp() override {
    TurnTest::SetUp();
    use_fake_provider(script_name(), ProviderApiKind::openai);
  }
  // Derived from the running test, so the script and the recorded requests belong to that test
  // alone: ApprovalTimesOutByTheClock uses "tool_approvaltimesoutbytheclock". It needs a running
  // test, since current_test_info() is null outside one.
  std::string script_name() const {
    const std::string n = core::ascii_lower(::testing::UnitTest::GetInstance()->current_test_info()->name());
    return "tool_" + n;
  }
  // Tests that script twice rely on the request record starting afresh here: they count the
  // requests of the latest script only.
  void script(Json list) { FakeProvider::instance().script(script_name(), list); }
  std::vector<Json> sent() { return FakeProvider::instance().requests(script_name()); }

  // Waits for the n-th approval request of the turn and returns its call id.
  std::string pending(std::size_t nth = 0) {
    // The index counts from the last events_->clear(), so after a clear the next request is number
    // 0 again.
    auto e = events_->wait_for("chat-stream-tool-pending", nth);
    // EXPECT rather than ASSERT, because the fatal macros only compile in functions returning
    // void. On a time-out the empty id returned then fails the caller's comparison as well.
    EXPECT_TRUE(e) << "no approval request #" << nth;
    return e ? e->payload.find("call_id")->as_string() : "";
  }
  std::vector<std::string> results_of(const std::string& name) {
    std::vector<std::string> out;
    // Failed calls are counted too, since their result events also carry an output; a rejected
    // call has no result event and so no entry here.
    for (auto& e : events_->named("chat-stream-tool-result"))
      if (e.payload.find("name")->as_string() == name) out.push_back(e.payload.find("output")->as_string());
    return out;
  }
};

TEST_F(ToolTurn, ApprovedCommandRunsAndTheSameCommandLaterAsksAgain) {
  // Three model calls: each tool reply makes the turn run its tool and ask the model again, until
  // the text reply ends it.
  script(replies({tool_reply("c1", "run_command", run_command_args("echo first")),
                  tool_reply("c2", "run_command", run_command_args("echo first")), text_reply("都跑完了")}));
  // The turn has to run beside this thread, because it blocks on each approval until the test
  // answers it.
  auto turn = start(request("跑两次", "agent"));
  EXPECT_EQ(pending(0), "c1");
  // The answer may only be sent once pending() has seen the request: an approval is looked up by
  // request id and call id, and finds nothing when no such call is waiting.
  ASSERT_TRUE(agent::approve_tool_call("r1", "c1", std::nullopt));
  EXPECT_EQ(pending(1), "c2") << "an approval without scope covers that one call only";
  ASSERT_TRUE(agent::approve_tool_call("r1", "c2", std::string("once")));
  // Joining first makes the events and the log below complete. The reply is a reference into the
  // turn, so turn must stay alive while it is read.
  ChatReply& reply = turn->join();
  // The streamed text is evaluated only when the assertion fails, so the error is dereferenced
  // only when the reply is not ok.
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
  // The segment id joins the request id and the call id, here r1 and c1, which keeps it distinct
  // from the same call id in another turn.
  EXPECT_NE(lines[1].find(R"("segmentId":"tool-call-r1-c1")"), std::string::npos);
  EXPECT_NE(lines[1].find(R"("status":"done")"), std::string::npos);
  auto task = session::load_task_runtime("s1");
  ASSERT_TRUE(task);
  EXPECT_EQ(task->status, session::TaskStatus::Completed);
}

TEST_F(ToolTurn, ScopedApprovalsGrantForTheTurnOnly) {
  // Five commands but only three questions, at c1, c3 and c5, so the pending index and the call
  // number drift apart below.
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
  // Refusing the scope leaves the request open: the rejection that follows still finds c5 waiting.
  ASSERT_FALSE(scoped);
  EXPECT_EQ(scoped.error().message, "危险命令必须逐次人工审批，不能跳过后续审核");
  ASSERT_TRUE(agent::reject_tool_call("r1", "c5"));
  ChatReply& reply = turn->join();
  ASSERT_TRUE(reply.ok);
  // The four are c1 to c4. The rejected c5 is reported by its own event and never as a result.
  EXPECT_EQ(results_of("run_command").size(), 4u);
  auto rejected = events_->named("chat-stream-tool-rejected");
  ASSERT_EQ(rejected.size(), 1u);
  // The whole payload is compared as text, so the order of its fields counts as well. A user's
  // rejection has a null timeout_secs; only a time-out fills it in.
  EXPECT_EQ(rejected[0].payload.dump(), R"({"request_id":"r1","call_id":"c5","reason":"user_rejected","timeout_secs":null})");
  auto last = sent().back();
  // The model is told of the rejection as the tool's result, so the conversation goes on and every
  // call it made has an answer.
  EXPECT_EQ(tool_messages(last).back(), (std::pair<std::string, std::string>{"c5", "用户拒绝了此工具调用"}));

  // A new turn under the same request id asks again for what the last one granted.
  events_->clear();
  // The same text "echo a" ran unasked as c2 above, so a question for d1 can only mean that the
  // grants ended with their turn.
  script(replies({tool_reply("d1", "run_command", run_command_args("echo a")), text_reply("好")}));
  auto again = start(request("再来", "agent"));
  ASSERT_EQ(pending(0), "d1");
  ASSERT_TRUE(agent::reject_tool_call("r1", "d1"));
  EXPECT_TRUE(again->join().ok);
}

// A line of the turn let into the sandbox spends the turn's same-command grants whatever it may
// write (the turn's admission notes it, tool_round.cpp): here it cannot even write the granted
// folder, which lies outside every root, and the granted text asks again, its card saying why.
TEST_F(ToolTurn, AContainedLineOfTheTurnSpendsItsSameCommandGrants) {
  const fs::path there = home_ / "there";
  spit(there / "build.sh", "echo built\n");
  // Puts the folder into the arguments, so that c1, c2 and c4 are the same text in the same place
  // and differ in their call ids alone.
  const auto in_there = [&](const char* command) {
    return Json::object({{"command", command}, {"working_directory", there.string()}}).dump();
  };
  // c1 asks and grants the same command, c2 uses that grant, "all" asks and grants all commands,
  // c3 runs unasked in the sandbox, and c4 asks. The third card comes from c4 although the
  // all-commands grant has just let c3 through.
  script(replies({tool_reply("c1", "run_command", in_there("sh build.sh")), tool_reply("c2", "run_command", in_there("sh build.sh")),
                  tool_reply("all", "run_command", run_command_args("true")),
                  tool_reply("c3", "run_command", run_command_args("echo contained")),
                  tool_reply("c4", "run_command", in_there("sh build.sh")), text_reply("好")}));
  auto turn = start(request("构建", "agent"));
  ASSERT_EQ(pending(0), "c1");
  ASSERT_TRUE(agent::approve_tool_call("r1", "c1", std::string("run_same_command")));
  ASSERT_EQ(pending(1), "all") << "the repeat in its folder ran as approved";
  ASSERT_TRUE(agent::approve_tool_call("r1", "all", std::string("run_all_commands")));
  ASSERT_EQ(pending(2), "c4") << "after the contained line the granted text asks again";
  const auto asked = events_->named("chat-stream-tool-pending");
  ASSERT_EQ(asked.size(), 3u);
  // The key is present only on a card whose grant was spent, so find returns null for the first
  // card. That is why the pointer is tested before its value.
  const Json* spent = asked[2].payload.find("same_spent");
  EXPECT_TRUE(spent && spent->as_bool()) << asked[2].payload.dump();
  EXPECT_FALSE(asked[0].payload.find("same_spent")) << asked[0].payload.dump();
  ASSERT_TRUE(agent::reject_tool_call("r1", "c4"));
  ASSERT_TRUE(turn->join().ok);
  const auto outputs = results_of("run_command");
  // In order: c1, c2, "all", c3. Index 1 is therefore the unasked repeat and index 3 the contained
  // line; c4 was rejected and left no result.
  ASSERT_EQ(outputs.size(), 4u);
  EXPECT_NE(outputs[1].find("built"), std::string::npos) << outputs[1];
  EXPECT_NE(outputs[3].find("contained"), std::string::npos) << outputs[3];
}

TEST_F(ToolTurn, ApprovalTimesOutByTheClock) {
  config("approval_timeout_secs = 3");
  // With a fixed clock time moves only through advance, so the time-out is reached without really
  // waiting for it.
  auto clock = fix_clock();
  std::vector<std::chrono::milliseconds> waits;
  // Advancing by the very length of the wait brings the clock to its deadline. Other kinds of wait
  // are ignored, so they neither move the clock nor enter the list. waits is declared before the
  // observer that writes to it, and so outlives it.
  const auto observe = use_wait_observer([&](WaitKind kind, std::chrono::milliseconds length) {
    if (kind != WaitKind::Approval) return;
    waits.push_back(length);
    clock->advance(length);
  });
  script(replies({tool_reply("c1", "run_command", run_command_args("echo late")), text_reply("超时了")}));
  // The blocking form works here because nobody has to answer: the observer ends the wait from
  // inside the turn.
  ChatReply reply = chat_assistant_stream(request("等一下", "agent"));
  ASSERT_TRUE(reply.ok);
  // The configured 3 seconds are raised to 5, and the single entry shows that the turn waited once
  // and did not ask again.
  ASSERT_EQ(waits, std::vector<std::chrono::milliseconds>{std::chrono::seconds(5)}) << "1 to 5 seconds wait 5";
  // The card is told the wait's length as it starts, so it can count it down.
  auto asked = events_->named("chat-stream-tool-pending");
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].payload.find("timeout_secs")->as_uint(), 5u);
  auto rejected = events_->named("chat-stream-tool-rejected");
  ASSERT_EQ(rejected.size(), 1u);
  EXPECT_EQ(rejected[0].payload.find("reason")->as_string(), "timeout");
  EXPECT_EQ(rejected[0].payload.find("timeout_secs")->as_uint(), 5u);
  EXPECT_EQ(tool_messages(sent().back()).back().second, "审批超时（5 秒），系统已自动拒绝此工具调用");
  EXPECT_FALSE(agent::approve_tool_call("r1", "c1", std::nullopt)) << "an answer after the time-out finds nothing";
}

TEST_F(ToolTurn, DangerousLinesAskInEveryModeAndTheAllowListSparesNothing) {
  // One row: the lines put into the config, the command the model asks for, and whether the call
  // must wait for approval.
  struct Case {
    const char* config;
    const char* command;
    bool asks;
  };
  // The first three rows set both auto-approval switches and still ask, for a deletion, a reboot
  // and a command substitution. The plain echo is the only row to run unasked. The rows with an
  // allow list ask even where echo is on it.
  const Case cases[] = {
      {"approval_mode = \"auto_all\"\nauto_allow_all_commands = true", "rm -rf ~", true},
      {"approval_mode = \"auto_all\"\nauto_allow_all_commands = true", "sudo /sbin/reboot", true},
      {"approval_mode = \"auto_all\"\nauto_allow_all_commands = true", "echo $(cat x)", true},
      {"approval_mode = \"auto_all\"", "echo fine", false},
      {"default_allowed_commands = [\"echo\"]", "echo listed", true},
      {"default_allowed_commands = [\"echo\"]", "echo listed; reboot", true},
      {"default_allowed_commands = [\"ls\"]", "echo unlisted", true},
      {"approval_mode = \"manual\"\ndefault_allowed_commands = [\"echo\"]", "echo manual", true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.config) + " | " + c.command);
    config(c.config);
    // Without the clear, wait_for would return the tool-call event of the previous row, and each
    // row would be checked against the one before.
    events_->clear();
    // Each row gets its own request and session, k1 with s1, k2 with s2 and so on, so no history
    // or grant passes from one row to the next.
    const std::string rid = "k" + std::to_string(++n);
    script(replies({tool_reply("c1", "run_command", run_command_args(c.command)), text_reply("ok")}));
    auto turn = start(request("命令", "agent", rid, "s" + std::to_string(n)));
    // This event carries the verdict whether or not the call has to wait, so rows that run unasked
    // are checked in the same way.
    auto call = events_->wait_for("chat-stream-tool-call");
    ASSERT_TRUE(call);
    EXPECT_EQ(call->payload.find("requires_approval")->as_bool(), c.asks);
    if (c.asks) {
      ASSERT_EQ(pending(0), "c1");
      // Always rejected, never approved: these rows hold commands such as rm -rf ~ and a reboot,
      // which must not run on the machine running the test.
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
  // The search includes the quotes, so it matches the whole tool name and not a part of some
  // longer word in a description.
  EXPECT_EQ(offered.find("\"run_command\""), std::string::npos);
  EXPECT_NE(offered.find("\"read_file\""), std::string::npos);
  auto results = events_->named("chat-stream-tool-result");
  // The call fails at once instead of asking; a question would leave this blocking call with
  // nobody to answer it.
  ASSERT_EQ(results.size(), 1u);
  EXPECT_FALSE(results[0].payload.find("success")->as_bool());
  EXPECT_TRUE(results[0].payload.find("error")->as_string().starts_with("远程会话只允许使用只读工具")) << results[0].payload.dump();

  // Approve-every: a read-only call that would run unasked waits for the user.
  events_->clear();
  script(replies({tool_reply("r1c", "read_file", R"({"path":"notes.txt"})"), text_reply("好")}));
  StreamTurnOptions ask_all;
  ask_all.remote_limit = StreamTurnOptions::RemoteLimit::ApproveEveryTool;
  // r2 is the request and r1c the call id. The file need not exist, since the call is rejected
  // before it could be read.
  auto turn = start(request("远程读", "agent", "r2", "s2"), ask_all);
  ASSERT_EQ(pending(0), "r1c");
  ASSERT_TRUE(agent::reject_tool_call("r2", "r1c"));
  EXPECT_TRUE(turn->join().ok);
}

// A remote sender's line runs in the sandbox even once the user approved it; a local turn's line
// approved for that call runs bare with the whole environment.
TEST_F(ToolTurn, ARemoteTurnsCommandsStayContainedWhenApproved) {
  ::setenv("ZV_TEST_API_KEY", "sk-remote-leak", 1);
  // The line tests two things at once: env prints which variables got in, and the redirect tries
  // to write outside. The semicolon runs the second part whatever the first returns, and the
  // process id keeps test runs at the same time from sharing a file.
  const std::string line = "env; echo x > /var/tmp/zv-remote-" + std::to_string(::getpid());
  const std::string outside = "/var/tmp/zv-remote-" + std::to_string(::getpid());
  script(replies({tool_reply("c1", "run_command", run_command_args(line)), text_reply("好")}));
  StreamTurnOptions ask_all;
  ask_all.remote_limit = StreamTurnOptions::RemoteLimit::ApproveEveryTool;
  auto turn = start(request("远程命令", "agent", "r1", "s1"), ask_all);
  ASSERT_EQ(pending(0), "c1");
  ASSERT_TRUE(agent::approve_tool_call("r1", "c1", std::nullopt));
  EXPECT_TRUE(turn->join().ok);
  auto remote = results_of("run_command");
  ASSERT_EQ(remote.size(), 1u);
  EXPECT_EQ(remote[0].find("sk-remote-leak"), std::string::npos) << remote[0];
  // This is the shell's own complaint about the redirect, so it also shows that the command really
  // ran and that its error output reaches the result.
  EXPECT_NE(remote[0].find("Read-only file system"), std::string::npos) << remote[0];
  EXPECT_FALSE(std::filesystem::exists(outside));

  // Cleared so that results_of and pending(0) below see the local turn alone.
  events_->clear();
  script(replies({tool_reply("c2", "run_command", run_command_args("env")), text_reply("好")}));
  auto local = start(request("本地命令", "agent", "r2", "s2"));
  ASSERT_EQ(pending(0), "c2");
  ASSERT_TRUE(agent::approve_tool_call("r2", "c2", std::nullopt));
  // The join has to come before the variable is removed, as the command takes its environment from
  // this process while the turn runs.
  EXPECT_TRUE(local->join().ok);
  ::unsetenv("ZV_TEST_API_KEY");
  auto approved = results_of("run_command");
  ASSERT_EQ(approved.size(), 1u);
  EXPECT_NE(approved[0].find("ZV_TEST_API_KEY=sk-remote-leak"), std::string::npos) << approved[0];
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
  // The question shown is composed: the context between asterisks, a mark, the question, then the
  // options numbered from 1. The separate fields keep the raw context and options beside it.
  EXPECT_EQ(question->payload.dump(),
            R"({"request_id":"r1","call_id":"q1","question":"*导出报告*\n\n🔀 要哪种格式？\n\n1. PDF\n2. Word",)"
            R"("clarification_type":"approach_choice","context":"导出报告","options":["PDF","Word"]})");
  // The spaces around the answer are trimmed; the model receives "PDF" behind the fixed prefix.
  ASSERT_TRUE(agent::respond_to_clarification("r1", "q1", "  PDF "));
  ASSERT_TRUE(turn->join().ok);
  EXPECT_EQ(tool_messages(sent().back()).back().second, "用户回复: PDF");
  EXPECT_FALSE(agent::respond_to_clarification("r1", "q1", "again")) << "the question is gone once answered";

  events_->clear();
  // The clock is fixed only now, because the first half is answered by hand and needs no time to
  // pass.
  auto clock = fix_clock();
  const auto observe = use_wait_observer([&](WaitKind kind, std::chrono::milliseconds length) {
    if (kind == WaitKind::Clarification) clock->advance(length);
  });
  // Without context and options the question is just the mark and its text, and the type "x" gets
  // the ❓ mark.
  script(replies({tool_reply("q2", "ask_clarification", R"({"question":"在吗","clarification_type":"x"})"),
                  text_reply("没回复")}));
  ASSERT_TRUE(chat_assistant_stream(request("问", "agent", "r2", "s2")).ok);
  EXPECT_EQ(events_->named("chat-stream-clarification")[0].payload.find("question")->as_string(), "❓ 在吗");
  // A time-out comes back as a failed tool result and not as a failed turn, so the model can still
  // reply.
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

// delegate_task: one model call of its own with the fixed prompt and no tools; the input is cut
// to 120,000 characters and a long result to 8,000 with the marker; nothing reaches the session.
TEST_F(ToolTurn, DelegatedTaskRunsOneModelCallOfItsOwn) {
  // 150,004 characters with the two spaces at either end. Trimming comes before the cut: the model
  // gets exactly 120,000 letters, while cutting first would have spent two places on spaces and
  // left 119,998.
  const std::string input = "  " + std::string(150000, 'a') + "  ";
  const std::string args = Json::object({{"task", " 总结要点 "}, {"input", input}, {"output_hint", "三条"}}).dump();
  const std::string long_reply(9000, 'b');
  // The delegated call takes its reply from the same queue, so the order is the turn's call, the
  // task's call, the turn's next call; requests[1] below is the task's.
  script(replies({tool_reply("d1", "delegate_task", args), text_reply(long_reply), text_reply("整理好了")}));
  ChatReply reply = chat_assistant_stream(request("处理", "agent"));
  ASSERT_TRUE(reply.ok);
  auto requests = sent();
  ASSERT_EQ(requests.size(), 3u);
  // A reference into requests, which is why the list is kept in a variable: sent() returns it by
  // value.
  const Json& sub = *requests[1].find("body");
  EXPECT_EQ(sub.find("tools"), nullptr) << "the delegated call offers no tools";
  const auto& msgs = sub.find("messages")->items();
  // One system message with the fixed prompt and one user message with the task and its input.
  ASSERT_EQ(msgs.size(), 2u) << "no history";
  EXPECT_EQ(msgs[0].find("content")->as_string(),
            "你是一个高效的文本处理助手。你会收到一个任务描述和一段需要处理的输入文本。\n"
            "你的职责是按照任务要求处理输入文本，并返回精简的处理结果。\n"
            "输出要求：直接输出处理结果，不要添加前缀说明、寒暄或额外解释。\n"
            "输出格式要求：三条");
  EXPECT_EQ(msgs[1].find("content")->as_string(), "## 任务\n总结要点\n\n## 输入内容\n" + std::string(120000, 'a'));
  const auto results = tool_messages(requests[2]);
  ASSERT_EQ(results.size(), 1u);
  // Of the 9,000 characters 8,000 are kept, and the marker is added after them, so the reply is a
  // little longer than the limit. input_chars is the length after the cut, 120000 and not 150000.
  EXPECT_EQ(results[0].second, Json::object({{"task", "总结要点"},
                                             {"model", "m-1"},
                                             {"reply", std::string(8000, 'b') + "\n...[结果过长，已截断]"},
                                             {"input_chars", 120000}})
                                   .dump());
  EXPECT_EQ(log_lines().size(), 2u) << "only the turn's own two lines";
}

TEST_F(ToolTurn, DelegatedTaskArgumentsAreCheckedBeforeAnyCall) {
  // Three calls in one reply: d1 lacks the task, d2 has an input of blanks only, and d3 passes an
  // array, read by position as task "t" and input "x".
  core::JsonArray calls{Json::object({{"id", "d1"}, {"name", "delegate_task"}, {"arguments", R"({"input":"x"})"}}),
                        Json::object({{"id", "d2"}, {"name", "delegate_task"}, {"arguments", R"({"task":"t","input":" \n "})"}}),
                        Json::object({{"id", "d3"}, {"name", "delegate_task"}, {"arguments", R"(["t","x"])"}})};
  // The blank text is the answer to d3's own model call. Had d1 or d2 also called the model, it
  // would have gone to the wrong one and the queue would have run short.
  script(replies({Json::object({{"text", ""}, {"tool_calls", Json(std::move(calls))}}), text_reply("   "),
                  text_reply("好")}));
  ASSERT_TRUE(chat_assistant_stream(request("处理", "agent")).ok);
  auto requests = sent();
  ASSERT_EQ(requests.size(), 3u) << "only the array form reached the model";
  auto results = tool_messages(requests.back());
  ASSERT_EQ(results.size(), 3u);
  // Looked up by call id, so the check does not depend on the order in which the three results are
  // listed.
  std::map<std::string, std::string> by_id(results.begin(), results.end());
  EXPECT_EQ(by_id["d1"], "工具执行失败: delegate_task 参数解析失败: missing field `task`");
  EXPECT_EQ(by_id["d2"], "工具执行失败: delegate_task 参数 input 不能为空");
  // A reply of blanks alone is replaced by a fixed text, so the turn's model never gets an empty
  // result.
  EXPECT_EQ(by_id["d3"], R"({"task":"t","model":"m-1","reply":"（子任务未返回结果）","input_chars":1})");
}

// A delegated task and a pet make one request each: a transient failure is the tool's failed
// result (no retry, no back-off), and a delegated task's long input reaches its model whole,
// never summarised before the task sees it.
TEST_F(ToolTurn, DelegatedTasksAndPetsMakeOneRequestEach) {
  // auto_all lets the tool calls run without a question, which the blocking calls below need.
  spit(data() / "config.toml",
       "[general]\napproval_mode = \"auto_all\"\nsummarization_keep_recent = 0\n\n[agent]\n"
       "[[agent.pet_agents]]\nid = \"fox_scout\"\nname = \"狐狸\"\nenabled = true\n");
  auto clock = fix_clock();
  std::vector<std::chrono::milliseconds> waits;
  // Should a back-off ever start, advancing the clock ends it, so the test fails on the number of
  // waits and does not stall.
  const auto observe = use_wait_observer([&](WaitKind kind, std::chrono::milliseconds length) {
    if (kind != WaitKind::RetryBackoff) return;
    waits.push_back(length);
    clock->advance(length);
  });
  const Json overloaded = Json::object(
      {{"status", 503}, {"headers", Json::object()}, {"body", R"({"error":{"message":"overloaded"}})"}});
  // Both tools go through the same steps; only the arguments and the text that opens their failure
  // differ.
  const struct {
    const char* name;
    std::string args;
    const char* failure;
  } cases[] = {{"delegate_task", Json::object({{"task", "总结"}, {"input", "正文"}}).dump(), "工具执行失败: 子任务执行失败: "},
               {"call_pet", Json::object({{"pet_id", "fox_scout"}, {"task", "查一下"}}).dump(), "工具执行失败: 助手执行失败: "}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    waits.clear();
    const std::string rid = "once" + std::to_string(++n);
    // The 503 answers the tool's own request. If the tool tried again it would take the text meant
    // for the turn's next call, and the count of three requests would no longer hold.
    script(replies({tool_reply("x1", c.name, c.args), overloaded, text_reply("好了")}));
    ChatReply reply = chat_assistant_stream(request("派出去", "agent", rid, "s" + rid));
    ASSERT_TRUE(reply.ok) << *reply.error;
    EXPECT_EQ(waits.size(), 0u) << "no back-off";
    auto requests = sent();
    ASSERT_EQ(requests.size(), 3u) << "the turn's call, the tool's one request, the turn's next call";
    const auto results = tool_messages(requests.back());
    ASSERT_EQ(results.size(), 1u);
    EXPECT_TRUE(results[0].second.starts_with(c.failure)) << results[0].second;
    EXPECT_NE(results[0].second.find("overloaded"), std::string::npos) << results[0].second;

    // One whose model streams without end stops at the answer's bound as the turn's call does.
    script(replies({tool_reply("x2", c.name, c.args), Json::object({{"flood", Json::object({{"bytes", 200 << 20}, {"piece", 65536}})}}),
                    text_reply("好了")}));
    // The flood is 200 << 20 = 209,715,200 bytes in pieces of 65,536, far past the bound of the
    // answer. It runs under ids of its own, so it does not continue the session of the 503 case.
    ChatReply flooded = chat_assistant_stream(request("派出去", "agent", rid + "f", "s" + rid + "f"));
    ASSERT_TRUE(flooded.ok) << *flooded.error;
    const auto bounded = tool_messages(sent().back());
    ASSERT_EQ(bounded.size(), 1u);
    // Compared in full: the part of the answer that did arrive is not passed on.
    EXPECT_EQ(bounded[0].second, std::string(c.failure) + "回答超过 16 MB，已停止接收");
  }

  // 120,000 characters of three bytes each: an estimate far over the preventive threshold.
  std::string input;
  // 119,998 characters here and two more below make exactly 120,000, the most a task takes, though
  // in UTF-8 they fill 360,000 bytes. The limit counts characters, so nothing is cut, and the two
  // different ones at the end prove that the tail arrived.
  for (int i = 0; i < 119998; ++i) input += "字";
  input += "结尾";
  // The turn's next call is compressed as the turn's always is (its tool call carries the input).
  script(replies({tool_reply("d1", "delegate_task", Json::object({{"task", "总结"}, {"input", input}}).dump()),
                  text_reply("处理结果"), text_reply("摘要"), text_reply("好了")}));
  ChatReply reply = chat_assistant_stream(request("总结长文", "agent", "long1", "slong1"));
  ASSERT_TRUE(reply.ok) << *reply.error;
  auto requests = sent();
  // The turn's call, the task's call, the summary made for the turn, and the turn's next call. The
  // summary comes after the task's request, so the task saw the input unshortened.
  ASSERT_EQ(requests.size(), 4u);
  const auto& msgs = requests[1].find("body")->find("messages")->items();
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_TRUE(msgs[0].find("content")->as_string().starts_with("你是一个高效的文本处理助手")) << "the task's own call";
  EXPECT_EQ(msgs[1].find("content")->as_string(), "## 任务\n总结\n\n## 输入内容\n" + input);
  const auto outputs = results_of("delegate_task");
  ASSERT_EQ(outputs.size(), 3u);  // the two failed ones above, then this one
  EXPECT_NE(outputs[2].find(R"("reply":"处理结果")"), std::string::npos) << outputs[2];
}

// A pet is offered the built-in rows the rows allow it: never the turn's own or the skills,
// the web and code rows only as the settings offer them, write rows not under a read-only role.
TEST_F(ToolTurn, APetsToolListComesFromTheRows) {
  // No list at all becomes an empty set here, so the two cannot be told apart; the last two checks
  // therefore test the optional itself.
  auto names = [](const std::optional<std::vector<Json>>& list) {
    std::set<std::string> out;
    for (const auto& t : list.value_or(std::vector<Json>{})) out.insert(t.find("function")->find("name")->as_string());
    return out;
  };
  config("web_search_enabled = false\nsandbox_enabled = false");
  // Everything that can narrow the list is on at once: both switches off and a read-only role. The
  // second list has no restriction, so each name can be compared between the two extremes.
  auto off = names(build_pet_tool_declarations(ProviderApiKind::openai, character::ToolPermission::ReadOnly));
  config("web_search_enabled = true\nsandbox_enabled = true");
  auto on = names(build_pet_tool_declarations(ProviderApiKind::openai, std::nullopt));
  for (const char* never : {"call_pet", "ask_clarification", "write_todos", "list_skills", "load_skill"}) {
    EXPECT_FALSE(off.contains(never)) << never;
    EXPECT_FALSE(on.contains(never)) << never;
  }
  for (const char* gated : {"web_search", "web_fetch", "execute_code"}) {
    EXPECT_FALSE(off.contains(gated)) << gated;
    EXPECT_TRUE(on.contains(gated)) << gated;
  }
  EXPECT_FALSE(off.contains("write_file")) << "a read-only role's pet changes nothing";
  EXPECT_TRUE(on.contains("write_file"));
  // Also proves that the narrow list is not simply empty, which would make all the checks for
  // missing names pass for nothing.
  EXPECT_TRUE(off.contains("read_file"));
  EXPECT_TRUE(on.contains("delegate_task")) << "rows the turn hosts but a pet may call stay";
  // No list is returned for a role without tools, and none for this protocol whatever the role.
  EXPECT_FALSE(build_pet_tool_declarations(ProviderApiKind::openai, character::ToolPermission::None));
  EXPECT_FALSE(build_pet_tool_declarations(ProviderApiKind::openai_response, std::nullopt));
}

// call_pet: the pet runs its own loop on the turn's route; its tool call waits for the user's
// approval like one of the turn's own, its question waits for the page's answer, and its
// session keeps the question, the answer and the sub-task.
class PetTurn : public ToolTurn {
 protected:
  // Written after the base set-up, so that this config is the one the turn reads. In manual mode
  // each command asks; the blank description and the disabled second pet are there for the tests
  // below.
  void SetUp() override {
    ToolTurn::SetUp();
    spit(data() / "config.toml",
         "[general]\napproval_mode = \"manual\"\n\n[agent]\n"
         "[[agent.pet_agents]]\nid = \"fox_scout\"\nname = \"狐狸\"\ndescription = \"  \"\nenabled = true\n"
         "[[agent.pet_agents]]\nid = \"owl\"\nname = \"猫头鹰\"\nenabled = false\n");
  }
  // Every step is unchecked: the index must exist and the content must be plain text. It returns a
  // copy, so the result does not depend on the request staying alive.
  static std::string content(const Json& request, std::size_t i) {
    return request.find("body")->find("messages")->items()[i].find("content")->as_string();
  }
};

TEST_F(PetTurn, APetsToolCallWaitsForApprovalAndItsQuestionForTheAnswer) {
  // The id is normalised from " Fox Scout " to fox_scout before the pet is looked up, and the task
  // loses its outer spaces.
  const std::string args = Json::object({{"pet_id", " Fox Scout "}, {"task", " 查一下 "}, {"context", "只看 home"}}).dump();
  // Turn and pet draw from one queue. Request 0 is the turn's, requests 1 to 3 are the pet's
  // (command, question, conclusion), and request 4 is the turn's again; the indexes below follow
  // this order.
  script(replies({tool_reply("p1", "call_pet", args), tool_reply("t1", "run_command", run_command_args("echo pet-ran")),
                  text_reply("先想想 [PET_CLARIFY] 哪个目录？ [/PET_CLARIFY]"), text_reply(" 结论：完成 "),
                  text_reply("全部完成")}));
  auto turn = start(request("派给助手", "agent"));
  EXPECT_EQ(pending(0), "p1");
  ASSERT_TRUE(agent::approve_tool_call("r1", "p1", std::nullopt));
  EXPECT_EQ(pending(1), "t1") << "the pet's command waits as the turn's own would";
  // The pet's call is answered under the turn's request id r1 with the pet's own call id t1, not
  // with p1, the call that started the pet.
  ASSERT_TRUE(agent::approve_tool_call("r1", "t1", std::nullopt));
  auto question = events_->wait_for("chat-stream-pet-clarification");
  ASSERT_TRUE(question);
  // Only the text between the markers is asked, trimmed; the words before them are left out.
  EXPECT_EQ(question->payload.dump(),
            R"({"request_id":"r1","call_id":"p1","pet_id":"fox_scout","pet_name":"狐狸","question":"哪个目录？"})");
  // The request id is trimmed as well as the answer, so " r1 " still finds the question.
  ASSERT_TRUE(agent::respond_to_pet_clarification(" r1 ", "p1", " home "));
  ChatReply& reply = turn->join();
  ASSERT_TRUE(reply.ok) << *reply.error;
  EXPECT_EQ(reply.data->reply, "全部完成");

  auto requests = sent();
  ASSERT_EQ(requests.size(), 5u);
  const Json& first_pet = requests[1];
  EXPECT_EQ(core::split(content(first_pet, 0), "\n").size(), 5u) << "a blank description adds no line";
  EXPECT_TRUE(content(first_pet, 0).starts_with("你是泽维克的智能助手「狐狸」(ID: fox_scout)。\n"));
  EXPECT_NE(content(first_pet, 0).find("你拥有工具能力"), std::string::npos);
  EXPECT_EQ(content(first_pet, 1),
            "任务：查一下\n补充上下文：只看 home\n请直接返回可给主流程使用的最终文本结果。如果信息不足无法完成任务，使用 "
            "[PET_CLARIFY]...[/PET_CLARIFY] 向用户提问。");
  const std::string offered = first_pet.find("body")->find("tools")->dump();
  EXPECT_NE(offered.find("\"run_command\""), std::string::npos);
  for (const char* left_out : {"\"call_pet\"", "\"ask_clarification\"", "\"write_todos\"", "\"load_skill\""})
    EXPECT_EQ(offered.find(left_out), std::string::npos) << left_out;

  auto pet_results = tool_messages(requests[2]);
  ASSERT_EQ(pet_results.size(), 1u);
  EXPECT_NE(pet_results[0].second.find("pet-ran"), std::string::npos) << pet_results[0].second;
  auto calls = events_->named("chat-stream-pet-tool-call");
  ASSERT_EQ(calls.size(), 1u);
  // Pet calls are reported under event names of their own with two ids: call_id is the turn's
  // call_pet, tool_call_id the call inside the pet.
  EXPECT_EQ(calls[0].payload.dump(),
            R"({"request_id":"r1","call_id":"p1","pet_id":"fox_scout","tool_call_id":"t1","tool_name":"run_command",)"
            R"("tool_arguments":"{\"command\":\"echo pet-ran\"}"})");
  auto results = events_->named("chat-stream-pet-tool-result");
  ASSERT_EQ(results.size(), 1u);
  EXPECT_TRUE(results[0].payload.find("success")->as_bool());
  const Json& after_answer = *requests[3].find("body")->find("messages");
  // The answer returns to the pet as a new last message, with a hint that it may ask again.
  EXPECT_EQ(after_answer.items().back().find("content")->as_string(),
            "用户回复：home\n\n请基于用户的回复继续完成任务。如果信息仍然不足，可以继续使用 [PET_CLARIFY]...[/PET_CLARIFY] 提问。");

  // The turn's model gets the trimmed conclusion and the pet's session id, and nothing of the
  // command or the question in between.
  EXPECT_EQ(tool_messages(requests[4]).back().second,
            R"({"pet_id":"fox_scout","pet_name":"狐狸","pet_session_id":"pet_s1_fox_scout","model":"m-1","reply":"结论：完成"})");
  auto pet_log = log_lines("pet_s1_fox_scout");
  // The order is not that of the events: question and answer are logged while the pet runs, the
  // sub-task and its conclusion only once it is done.
  ASSERT_EQ(pet_log.size(), 4u);
  EXPECT_NE(pet_log[0].find("[助手澄清] 哪个目录？"), std::string::npos) << pet_log[0];
  EXPECT_NE(pet_log[1].find("[用户回复] home"), std::string::npos) << pet_log[1];
  // In the raw string \n is a backslash and an n, as the line break appears escaped in the JSON of
  // the log line.
  EXPECT_NE(pet_log[2].find(R"(子任务：查一下\n补充上下文：只看 home)"), std::string::npos) << pet_log[2];
  EXPECT_NE(pet_log[3].find("结论：完成"), std::string::npos) << pet_log[3];
}

// A disabled pet is never chosen; a pet cannot call another; its history comes back next time.
TEST_F(PetTurn, DisabledPetsNestedCallsAndHistory) {
  spit(data() / "config.toml",
       "[general]\napproval_mode = \"auto_all\"\n\n[agent]\n"
       "[[agent.pet_agents]]\nid = \"fox_scout\"\nname = \"狐狸\"\nsystem_prompt = \"只说中文\"\nenabled = true\n"
       "[[agent.pet_agents]]\nid = \"owl\"\nname = \"猫头鹰\"\nenabled = false\n");
  // Seven requests: the turn's are 0, 1, 4 and 6. p1 fails without a request by any pet, 2 and 3
  // are the first run with its refused nested call, and 5 is the second run.
  script(replies({tool_reply("p1", "call_pet", R"({"pet_id":"OWL","task":"x"})"),
                  tool_reply("p2", "call_pet", R"({"pet_id":"fox_scout","task":"第一件"})"),
                  tool_reply("n1", "call_pet", R"({"pet_id":"owl","task":"y"})"), text_reply("第一件好了"),
                  tool_reply("p3", "call_pet", R"(["fox_scout","第二件"])"), text_reply("第二件好了"), text_reply("完")}));
  ChatReply reply = chat_assistant_stream(request("派活", "agent"));
  ASSERT_TRUE(reply.ok) << *reply.error;
  auto requests = sent();
  ASSERT_EQ(requests.size(), 7u);
  // OWL is normalised to owl, which the config does contain; being disabled, it is answered just
  // like an unknown pet.
  EXPECT_EQ(tool_messages(requests[1]).back().second, "工具执行失败: 未找到可用助手: owl。请先在设置中启用该助手。");
  EXPECT_TRUE(content(requests[2], 0).ends_with("\n附加规则：只说中文"));
  EXPECT_EQ(tool_messages(requests[3]).back().second, "工具执行失败: 助手不能嵌套调用其他助手");
  // The second run of the same pet from the same session sees the first sub-task and its reply.
  const auto& second = requests[5].find("body")->find("messages")->items();
  // The system prompt, the first sub-task, its reply and the new sub-task. The refused nested call
  // of the first run is not part of the history.
  ASSERT_EQ(second.size(), 4u);
  EXPECT_EQ(second[1].find("content")->as_string(), "子任务：第一件");
  EXPECT_EQ(second[2].find("content")->as_string(), "第一件好了");
  EXPECT_EQ(tool_messages(requests[6]).back().second,
            R"({"pet_id":"fox_scout","pet_name":"狐狸","pet_session_id":"pet_s1_fox_scout","model":"m-1","reply":"第二件好了"})");
}

// A built-in tool the pet's run gives up on at 60 s is told to stop, and the pet's model hears
// that the outcome is unknown.
TEST_F(PetTurn, AToolPastTheHardLimitIsStoppedAndItsResultUnknown) {
  spit(data() / "config.toml",
       "[general]\napproval_mode = \"auto_all\"\n\n[agent]\n[[agent.pet_agents]]\nid = \"fox_scout\"\nname = \"狐狸\"\n");
  auto clock = fix_clock();
  // The line runs unasked, so in the sandbox, where its own pid means nothing out here: it is
  // found by its unique command line. Its own limit is past the pet's, so the pet's is the one;
  // its nap is past the wait for its end below, so only a stop ends it within that.
  const std::string nap = "300.5" + std::to_string(::getpid());
  // With process id 1234 the command is "sleep 300.51234", a time no other process is likely to
  // use. exec replaces the shell, so the command line found below is that of sleep itself.
  script(replies({tool_reply("p1", "call_pet", R"({"pet_id":"fox_scout","task":"慢活"})"),
                  tool_reply("t1", "run_command", Json::object({{"command", "exec sleep " + nap}, {"timeout_ms", 300000}}).dump()),
                  text_reply("不知道结果"), text_reply("好")}));
  auto turn = start(request("派活", "agent"));
  ASSERT_TRUE(events_->wait_for("chat-stream-pet-tool-call"));
  auto sleeping = [&]() -> pid_t {
    for (const auto& e : fs::directory_iterator("/proc")) {
      const std::string name = e.path().filename().string();
      // Entries of /proc whose names are all digits are processes; the rest are skipped, which
      // also keeps stol from throwing.
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      // cmdline ends each argument with a zero byte. The explicit length 6 keeps the one after
      // "sleep", which a plain literal would lose, and the comparison covers the whole line.
      if (slurp(e.path() / "cmdline") == std::string("sleep\0", 6) + nap + std::string(1, '\0'))
        return static_cast<pid_t>(std::stol(name));
    }
    return -1;
  };
  pid_t pid = -1;
  // The clock may only be moved once the command is seen running; moved earlier, the limit could
  // pass before there was anything to stop.
  ASSERT_TRUE(zv_testing::until([&] { return (pid = sleeping()) > 0; })) << "the command never started";
  // One second past the limit of 60.
  clock->advance(std::chrono::seconds(61));
  ASSERT_TRUE(turn->join().ok);
  auto requests = sent();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(tool_messages(requests[2]).back().second,
            "工具执行失败: 工具执行超时（60秒限制），已自动取消；工具可能已部分执行，结果未知");
  // Signal 0 sends nothing and only asks whether the process exists. The check is repeated because
  // the process may take a moment to disappear.
  EXPECT_TRUE(zv_testing::until([&] { return ::kill(pid, 0) != 0; })) << "the given-up command was stopped, not left to run";
}

// A pet's model names its calls as it likes, the same id twice included: each call runs as its
// own verdict says. The first line runs unasked, so in the sandbox without secret-looking
// variables; the second, approved by the user under the same id, runs outside with them.
TEST_F(PetTurn, EachCallRunsAsItsOwnVerdictSaysWhateverItsId) {
  spit(data() / "config.toml",
       "[general]\napproval_mode = \"auto_all\"\n\n[agent]\n[[agent.pet_agents]]\nid = \"fox_scout\"\nname = \"狐狸\"\n");
  ::setenv("ZV_TEST_API_KEY", "sk-pet-approved", 1);
  // The full stop after the variable makes an empty value visible: "key=." without the variable,
  // "key=sk-pet-approved." with it.
  script(replies({tool_reply("p1", "call_pet", R"({"pet_id":"fox_scout","task":"两次"})"),
                  tool_reply("t1", "run_command", run_command_args("echo \"key=$ZV_TEST_API_KEY.\"")),
                  // A line the judge cannot read asks in every mode.
                  tool_reply("t1", "run_command", run_command_args("echo \"key=$ZV_TEST_API_KEY.\" `true`")),
                  text_reply("好了"), text_reply("完")}));
  auto turn = start(request("派活", "agent"));
  // The first question already belongs to the second t1, since the first ran unasked. Were
  // verdicts kept by call id, one of the two would run under the other's.
  EXPECT_EQ(pending(0), "t1");
  ASSERT_TRUE(agent::approve_tool_call("r1", "t1", std::nullopt));
  // Kept in a variable so that the environment is restored before a failed assertion can leave the
  // test.
  const bool ok = turn->join().ok;
  ::unsetenv("ZV_TEST_API_KEY");
  ASSERT_TRUE(ok);
  auto results = events_->named("chat-stream-pet-tool-result");
  ASSERT_EQ(results.size(), 2u);
  EXPECT_NE(results[0].payload.find("output")->as_string().find("key=."), std::string::npos) << results[0].payload.dump();
  EXPECT_NE(results[1].payload.find("output")->as_string().find("key=sk-pet-approved."), std::string::npos)
      << results[1].payload.dump();
}

// A pet's code runs in the same sandbox as the turn's.
TEST_F(PetTurn, APetRunsCodeInTheSandbox) {
  // Points the sandbox at the worker program built with the tests for as long as this object
  // lives, so it must be declared before the turn starts.
  const zv_testing::ScopedInstall worker(js_worker::js_worker_env, js_worker::install_js_worker_env,
                                         {.program = ZELVIK_JS_WORKER_PATH});
  spit(data() / "config.toml",
       "[general]\napproval_mode = \"auto_all\"\nsandbox_enabled = true\n\n[agent]\n[[agent.pet_agents]]\nid = \"fox_scout\"\nname = \"狐狸\"\n");
  script(replies({tool_reply("p1", "call_pet", R"({"pet_id":"fox_scout","task":"算"})"),
                  tool_reply("t1", "execute_code", R"({"language":"javascript","code":"6*7"})"), text_reply("42"),
                  text_reply("好")}));
  ChatReply reply = chat_assistant_stream(request("派活", "agent"));
  ASSERT_TRUE(reply.ok) << *reply.error;
  auto results = events_->named("chat-stream-pet-tool-result");
  ASSERT_EQ(results.size(), 1u);
  EXPECT_TRUE(results[0].payload.find("success")->as_bool()) << results[0].payload.dump();
  // The value of the expression, 42, arrives as output text. Only the beginning is compared,
  // because more fields follow.
  EXPECT_TRUE(results[0].payload.find("output")->as_string().starts_with(R"({"stdout":"42","stderr":"")"))
      << results[0].payload.dump();
}

// Stopping the answer while a pet's question is open ends the call with the stop text, and the
// question is gone.
TEST_F(PetTurn, StoppingTheAnswerWithdrawsAnOpenPetQuestion) {
  spit(data() / "config.toml",
       "[general]\napproval_mode = \"auto_all\"\n\n[agent]\n[[agent.pet_agents]]\nid = \"fox_scout\"\nname = \"狐狸\"\n");
  // The third reply must stay unused: neither the pet nor the turn may call the model again after
  // the stop.
  script(replies({tool_reply("p1", "call_pet", R"({"pet_id":"fox_scout","task":"问问"})"),
                  text_reply("[PET_CLARIFY]要几份？[/PET_CLARIFY]"), text_reply("不该到这里")}));
  auto turn = start(request("派活", "agent"));
  // Waiting for the event makes sure that the question is open when the stop arrives, which is the
  // case under test.
  ASSERT_TRUE(events_->wait_for("chat-stream-pet-clarification"));
  ASSERT_TRUE(cancel_chat_assistant_stream("r1"));
  turn->join();
  auto result = events_->wait_for("chat-stream-tool-result");
  ASSERT_TRUE(result);
  EXPECT_EQ(result->payload.find("error")->dump(), R"("本次执行已停止，助手澄清已取消")");
  // The turn's first call and the pet's one; the stop led to no further request.
  EXPECT_EQ(sent().size(), 2u);
  EXPECT_EQ(agent::respond_to_pet_clarification("r1", "p1", "两份").error().message, "未找到对应的助手澄清请求");
}

// The pet's own binding when it resolves, the turn's route otherwise; the declarations follow the
// protocol, the role's permission and the two switches.
TEST_F(PetTurn, RoutesAndDeclarations) {
  auto providers = load_turn_configs()->providers;
  // Only the model id is filled in, so "turn-model" in a result shows that the turn's route was
  // used.
  settings::ResolvedModelRoute turn_route;
  turn_route.model_id = "turn-model";
  settings::PetAgentConfig pet;
  pet.id = "fox_scout";
  pet.model_id = "m-1";
  // The pet names a model but no provider, which is not enough to resolve, so the turn's route is
  // kept.
  EXPECT_EQ(resolve_pet_model_route("general", providers, pet, turn_route).model_id, "turn-model") << "a half binding";
  pet.model_provider_id = "fake";
  pet.model_protocol = "anthropic";
  const auto own = resolve_pet_model_route("general", providers, pet, turn_route);
  EXPECT_EQ(own.model_id, "m-1");
  EXPECT_EQ(own.protocol, settings::ProviderApiKind::anthropic);
  // A provider id that is not among the configured ones falls back in the same way and is no
  // error.
  pet.model_provider_id = "deleted";
  EXPECT_EQ(resolve_pet_model_route("general", providers, pet, turn_route).model_id, "turn-model");

  using character::ToolPermission;
  // Gives the whole declarations as text, not just the names, so that fields such as input_schema
  // can be searched for; "none" stands for no list.
  auto names = [](settings::ProviderApiKind k, std::optional<ToolPermission> p) {
    auto d = build_pet_tool_declarations(k, p);
    return d ? Json(core::JsonArray(*d)).dump() : std::string("none");
  };
  EXPECT_EQ(names(settings::ProviderApiKind::openai_response, std::nullopt), "none");
  EXPECT_EQ(names(settings::ProviderApiKind::openai, ToolPermission::None), "none");
  const std::string all = names(settings::ProviderApiKind::anthropic, std::nullopt);
  EXPECT_NE(all.find("\"input_schema\""), std::string::npos);
  EXPECT_NE(all.find("\"take_screenshot\""), std::string::npos) << "left to execute_tool, not dropped";
  const std::string read_only = names(settings::ProviderApiKind::openai, ToolPermission::ReadOnly);
  EXPECT_EQ(read_only.find("\"run_command\""), std::string::npos);
  EXPECT_NE(read_only.find("\"read_file\""), std::string::npos);
  // The two switches are set against each other, which shows that each controls its own tools: web
  // search off takes both web tools away, while the sandbox keeps execute_code.
  spit(data() / "config.toml", "[general]\nweb_search_enabled = false\nsandbox_enabled = true\n");
  const std::string switched = names(settings::ProviderApiKind::openai, std::nullopt);
  EXPECT_EQ(switched.find("\"web_search\""), std::string::npos);
  EXPECT_EQ(switched.find("\"web_fetch\""), std::string::npos);
  EXPECT_NE(switched.find("\"execute_code\""), std::string::npos);
}

TEST(PetSetUp, SessionIdsAndIdNormalising) {
  EXPECT_EQ(normalize_pet_id("  Fox Scout "), "fox_scout");
  EXPECT_EQ(make_pet_session_id("default_zelvik", "fox_scout"), "pet_default_zelvik_fox_scout");
  // The dot, the space and the non-ASCII character are dropped from the session id, and the pet's
  // id is lowercased.
  EXPECT_EQ(make_pet_session_id("a.b 泽", "Fox_Scout"), "pet_ab_fox_scout");
  // A session id with nothing usable becomes empty, which leaves two underscores in a row.
  EXPECT_EQ(make_pet_session_id("..", "fox_scout"), "pet__fox_scout");
  // Joined whole, the id would have 4 + 120 + 1 + 9 = 134 characters, over the 128 checked below.
  // The session part is cut to 48 and a suffix is added.
  const std::string long_session(120, 's');
  const std::string id = make_pet_session_id(long_session, "fox_scout");
  EXPECT_LE(id.size(), 128u);
  EXPECT_TRUE(id.starts_with("pet_" + std::string(48, 's') + "_fox_scout_")) << id;
  EXPECT_EQ(id, make_pet_session_id(long_session, "fox_scout"));
  // The first 48 characters are the same in both, so the difference must come from the suffix,
  // which depends on the whole session id. Without it two long sessions would share one pet
  // session.
  EXPECT_NE(id, make_pet_session_id(long_session + "t", "fox_scout"));
}

TEST_F(ToolTurn, ExecuteCodeRunsJavascriptInTheWorkerAndFeedsTheModel) {
  const zv_testing::ScopedInstall worker(js_worker::js_worker_env, js_worker::install_js_worker_env,
                                         {.program = ZELVIK_JS_WORKER_PATH});
  // The logged text and the value of the last expression share stdout, one line each: "hi" and
  // then 42. The second call shows that "js" is not accepted as a short form.
  script(replies({tool_reply("e1", "execute_code", R"({"language":"javascript","code":"console.log('hi'); 6*7"})"),
                  tool_reply("e2", "execute_code", R"({"language":"js","code":"1"})"), text_reply("算好了")}));
  ChatReply reply = chat_assistant_stream(request("算一下", "agent"));
  ASSERT_TRUE(reply.ok) << *reply.error;
  auto outputs = results_of("execute_code");
  ASSERT_EQ(outputs.size(), 2u);
  EXPECT_TRUE(outputs[0].starts_with(R"({"stdout":"hi\n42","stderr":"","exit_code":0,"images":[])")) << outputs[0];
  auto tools = tool_messages(sent()[1]);
  ASSERT_EQ(tools.size(), 1u);
  // The model receives the very text the page was sent.
  EXPECT_EQ(tools[0].second, outputs[0]);
  // The third request carries both results, so the refused language is at index 1.
  EXPECT_EQ(tool_messages(sent()[2])[1].second, "工具执行失败: 不支持的语言: js");
}

TEST_F(ToolTurn, ACancelledTurnDropsItsWaitingPythonRun) {
  // A single reply is enough, as the turn is stopped while its tool still waits and never asks the
  // model again.
  script(replies({tool_reply("p1", "execute_code", R"j({"language":"python","code":"print(1)"})j")}));
  auto turn = start(request("跑 Python", "agent"));
  auto exec = events_->wait_for("sandbox-python-exec");
  ASSERT_TRUE(exec);
  EXPECT_EQ(exec->payload.find("code")->as_string(), "print(1)");
  // The event only asks for the code to be run; the turn now waits for a result to be handed in,
  // and that wait is what is counted.
  EXPECT_EQ(agent::pending_python_exec_count(), 1u);
  ASSERT_TRUE(cancel_chat_assistant_stream("r1"));
  ChatReply& reply = turn->join();
  // A stopped turn is still an ok reply, marked as cancelled.
  ASSERT_TRUE(reply.ok);
  EXPECT_TRUE(reply.data->cancelled);
  // The page's late answer finds nothing waiting.
  EXPECT_TRUE(zv_testing::until([] { return agent::pending_python_exec_count() == 0; }));
  js_worker::SandboxResult late;
  EXPECT_FALSE(agent::sandbox_python_result(exec->payload.find("exec_id")->as_string(), late));
}


TEST_F(ToolTurn, WebToolsRunInsideTheTurn) {
  // The reader service on 127.0.0.1, let through the address guard for this test only.
  zv_testing::TestServer reader([](const std::string&) -> std::optional<std::string> {
    return zv_testing::http_reply(200, "# 页面\n正文", "Content-Type: text/markdown; charset=utf-8\r\n");
  });
  agent::WebEndpoints ep;
  ep.jina_reader = "http://127.0.0.1:" + std::to_string(reader.port());
  // An optional, so the reply can be filled inside the block and checked after the endpoint and
  // port overrides have gone out of scope.
  std::optional<ChatReply> turn;
  {
    const auto endpoints = agent::testing::use_web_endpoints(ep);
    // Only the port of this test's server is let through.
    const auto guard_ports = agent::testing::use_web_loopback_ports({reader.port()});
    script(replies({tool_reply("w1", "web_fetch", R"({"url":"https://example.com/a"})"),
                    tool_reply("w2", "web_search", R"({"query":"x","mode":"tavily"})"), text_reply("看完了")}));
    turn = chat_assistant_stream(request("读网页", "agent"));
  }
  const ChatReply& reply = *turn;
  ASSERT_TRUE(reply.ok);
  EXPECT_EQ(results_of("web_fetch"), std::vector<std::string>{"# 页面\n正文"});
  const auto messages = tool_messages(sent().back());
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0], (std::pair<std::string, std::string>{"w1", "# 页面\n正文"}));
  // Tavily mode without a key ends in a message for the model, and the turn still reaches its text
  // reply.
  EXPECT_NE(messages[1].second.find("Tavily 模式需要配置 API Key"), std::string::npos) << messages[1].second;
  // The one request came from the fetch; the search did not reach this server.
  EXPECT_EQ(reader.requests().size(), 1u);
}

// Every row the turn hosts has the turn's own body, and no other row is taken from the runner.
TEST(ToolRows, TheTurnAnswersExactlyTheRowsItHosts) {
  // Comparing for equality checks both directions: a row hosted by the turn that it does not
  // answer fails, and so does a row it answers without hosting it.
  for (const auto& row : agent::builtin_tools())
    EXPECT_EQ(turn_answers_tool(row.name), row.host == agent::ToolHost::Turn) << row.name;
  EXPECT_FALSE(turn_answers_tool("no_such_tool"));
}
}  // namespace
}  // namespace chat
