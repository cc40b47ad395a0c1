// The model-call loop of the streaming turn: retries, compression, continuations, the loop guard
// and the round limit, cancellation at each wait, and turns side by side.

#include <gtest/gtest.h>

#include <functional>
#include <future>

#include "agent/pending_approvals.hpp"
#include "chat/turn_state.hpp"
#include "chat/turn_test_support.hpp"
#include "memory/maintenance.hpp"
#include "memory/summarize.hpp"
#include "testing/log_capture.hpp"
#include "testing/wait.hpp"

namespace chat {
namespace {

using namespace testing;
using core::Json;
using settings::ProviderApiKind;
using namespace std::chrono_literals;

Json error_reply(int status, const std::string& message, Json headers = Json::object()) {
  return Json::object({{"status", status},
                       {"headers", std::move(headers)},
                       {"body", Json::object({{"error", Json::object({{"message", message}})}}).dump()}});
}

class ModelLoop : public TurnTest {
 protected:
  void SetUp() override {
    TurnTest::SetUp();
    name_ = core::ascii_lower(::testing::UnitTest::GetInstance()->current_test_info()->name());
    use_fake_provider(name_, ProviderApiKind::openai);
  }
  void script(Json list, bool repeat_last = false) { FakeProvider::instance().script(name_, list, repeat_last); }
  std::vector<Json> sent() { return FakeProvider::instance().requests(name_); }
  // Every timed wait is recorded and passed at once on a fixed clock.
  std::vector<std::chrono::milliseconds>& pass_waits(WaitKind which) {
    auto clock = fix_clock();
    passed_waits_.emplace(use_wait_observer([this, clock, which](WaitKind kind, std::chrono::milliseconds length) {
      if (kind != which) return;
      waits_.push_back(length);
      clock->advance(length);
    }));
    return waits_;
  }
  std::string name_;
  std::vector<std::chrono::milliseconds> waits_;
  std::optional<ChatEnvScope> passed_waits_;  // after what its observer writes into
};

TEST_F(ModelLoop, RetriesTransientErrorsTwiceAndNeverClientErrors) {
  auto& waits = pass_waits(WaitKind::RetryBackoff);
  script(replies({error_reply(429, "Too Many Requests, retry-after: 7"),
                  error_reply(503, "overloaded"), text_reply("第三次成功")}));
  ChatReply ok = chat_assistant_stream(request("重试"));
  ASSERT_TRUE(ok.ok) << *ok.error;
  EXPECT_EQ(ok.data->reply, "第三次成功");
  ASSERT_EQ(waits.size(), 2u);
  EXPECT_EQ(waits[0], 7s) << "the provider's retry-after, when the error text carries one";
  EXPECT_GE(waits[1], 20s) << "the second back-off";
  EXPECT_LT(waits[1], 25s);

  waits.clear();
  script(replies({error_reply(500, "boom"), error_reply(502, "bad gateway"), error_reply(500, "still")}));
  ChatReply failed = chat_assistant_stream(request("一直失败", "chat", "r2", "s2"));
  EXPECT_FALSE(failed.ok);
  EXPECT_EQ(waits.size(), 2u);
  ASSERT_TRUE(failed.error);
  EXPECT_TRUE(failed.error->starts_with("调用模型时出现错误: ")) << *failed.error;
  EXPECT_TRUE(failed.data->reply.starts_with("抱歉，调用模型时出现错误：")) << failed.data->reply;
  EXPECT_TRUE(events_->named("chat-stream-done").size() == 1u) << "only the first turn ends with done";

  waits.clear();
  script(replies({error_reply(400, "bad request"), text_reply("never")}));
  ChatReply client = chat_assistant_stream(request("坏请求", "chat", "r3", "s3"));
  EXPECT_FALSE(client.ok);
  EXPECT_TRUE(waits.empty());
  EXPECT_EQ(sent().size(), 1u);
  auto rows = usage_rows();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[1].status, "llm_error");
}

TEST_F(ModelLoop, ContextOverflowCompressesThenRetries) {
  config("summarization_max_messages = 4\nsummarization_keep_recent = 2");
  ChatAssistantRequest req = request("继续");
  for (int i = 0; i < 6; ++i) req.history.push_back({i % 2 ? "assistant" : "user", "历史消息 " + std::to_string(i)});
  // The overflow, then the summary call of the compression, then the retried call.
  script(replies({error_reply(400, "This model's maximum context length is 8192 tokens"), text_reply("摘要内容"),
                  text_reply("压缩后成功")}));
  ChatReply reply = chat_assistant_stream(req);
  ASSERT_TRUE(reply.ok) << *reply.error;
  EXPECT_EQ(reply.data->reply, "压缩后成功");
  auto requests = sent();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_NE(requests[2].find("body")->dump().find("摘要内容"), std::string::npos) << "the retried call carries the summary";

  // A compression that finds nothing goes to the retry decision with the call's error.
  script(replies({error_reply(400, "prompt is too long: 300000 tokens")}));
  ChatReply failed = chat_assistant_stream(request("短", "chat", "r2", "s2"));
  EXPECT_FALSE(failed.ok);
  EXPECT_NE(failed.error->find("prompt is too long"), std::string::npos);
}

// An agent turn compresses at each round start until three compressions in a row have failed;
// one that compresses starts the count again. A failure is logged with the count so far.
TEST_F(ModelLoop, RoundCompressionsStopAfterThreeFailuresInARow) {
  config("summarization_max_messages = 0\nsummarization_keep_recent = 1");
  zv_testing::LogCapture logs;
  ChatAssistantRequest req = request("整理笔记", "agent");
  req.history = {{"user", "旧问题"}, {"assistant", "旧回答"}};
  // S: the summary call of a round start; M: the round's model call.
  const std::string plan = "S-fail M S-fail M S-ok M S-fail M S-fail M S-fail M M";
  core::JsonArray list;
  int round = 0;
  for (const auto& step : core::split(plan, " ")) {
    if (step == "S-fail") list.push_back(error_reply(500, "summary down"));
    else if (step == "S-ok") list.push_back(text_reply("摘要"));
    else if (++round < 7) list.push_back(tool_reply("", "read_file", R"({"path":"n)" + std::to_string(round) + R"(.txt"})"));
    else list.push_back(text_reply("整理完了"));
  }
  script(Json(std::move(list)));
  ChatReply reply = chat_assistant_stream(req);
  ASSERT_TRUE(reply.ok) << reply.error.value_or("");
  EXPECT_EQ(reply.data->reply, "整理完了");
  std::string calls;
  for (const auto& r : sent()) {
    const auto& first = r.find("body")->find("messages")->items().front();
    calls += first.find("content")->as_string() == memory::summary_system_prompt() ? "S" : "M";
  }
  EXPECT_EQ(calls, "SMSMSMSMSMSMM") << "no summary call after the third failure in a row";
  std::vector<std::string> counts;
  for (const auto& rec : logs.records())
    if (rec.message.starts_with("对话摘要失败（非致命）: 生成摘要失败: ")) counts.push_back(rec.fields);
  ASSERT_EQ(counts.size(), 5u);
  for (std::size_t i = 0; i < counts.size(); ++i) {
    const std::string n = std::to_string(std::array{1, 2, 1, 2, 3}[i]);
    EXPECT_NE(counts[i].find(R"("consecutive_failures":)" + n + R"(,"max_failures":3)"), std::string::npos) << counts[i];
  }
}

TEST_F(ModelLoop, EmergencyCompressionsGoOnWhileEachCompressesSomething) {
  // Every compression finds something to summarise: the summary itself, with one message kept.
  config("summarization_max_messages = 0\nsummarization_keep_recent = 1");
  ChatAssistantRequest req = request("继续");
  for (int i = 0; i < 40; ++i) req.history.push_back({i % 2 ? "assistant" : "user", "旧消息 " + std::to_string(i)});
  Json overflow = error_reply(400, "context_length_exceeded");
  script(replies({overflow, text_reply("摘要1"), overflow, text_reply("摘要2"), overflow, text_reply("摘要3"), overflow,
                  text_reply("摘要4"), overflow, text_reply("摘要5"), text_reply("第六次成功")}));
  ChatReply reply = chat_assistant_stream(req);
  ASSERT_TRUE(reply.ok) << reply.error.value_or("");
  EXPECT_EQ(reply.data->reply, "第六次成功");
  EXPECT_EQ(sent().size(), 11u) << "five overflows, each compressed, then the answer";
}

TEST_F(ModelLoop, AnswersCutByTheTokenLimitAreContinuedThreeTimes) {
  Json cut = text_reply("片段");
  cut.set("finish", "length");
  script(replies({cut, cut, cut, cut}));
  ChatReply reply = chat_assistant_stream(request("写长文"));
  ASSERT_TRUE(reply.ok);
  EXPECT_EQ(reply.data->reply, "片段片段片段片段");
  auto requests = sent();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_NE(requests[1].find("body")->dump().find("Output token limit hit."), std::string::npos);
}

TEST_F(ModelLoop, RepeatedToolRoundsAreWarnedThenStopped) {
  Json same = tool_reply("", "read_file", R"({"path":"notes.txt"})");
  script(replies({same}), true);
  ChatReply reply = chat_assistant_stream(request("循环", "agent"));
  ASSERT_TRUE(reply.ok) << "a loop stop is a normal end";
  EXPECT_TRUE(reply.data->reply.ends_with("已强制停止工具调用。请直接给出最终回答。]"));
  auto requests = sent();
  ASSERT_EQ(requests.size(), 5u);
  const std::string third = requests[3].find("body")->dump();
  EXPECT_NE(third.find("检测到你在重复调用相同的工具和参数"), std::string::npos);
  EXPECT_EQ(usage_rows().back().status, "success");
  // Ids the model left out are made from the request id, the round and the call's number.
  auto calls = events_->named("chat-stream-tool-call");
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls[0].payload.find("call_id")->as_string(), "r1-tool-1-1");
}

TEST_F(ModelLoop, TheRoundLimitEndsTheTurn) {
  config("max_steps = 0\napproval_mode = \"auto_all\"");
  script(replies({tool_reply("a", "run_command", R"({"command":"echo 1"})"),
                  tool_reply("b", "run_command", R"({"command":"echo 2"})")}));
  ChatReply reply = chat_assistant_stream(request("多轮", "agent"));
  EXPECT_FALSE(reply.ok);
  EXPECT_EQ(reply.error, std::optional<std::string>("达到工具调用上限（1 轮）"));
  EXPECT_TRUE(reply.data->reply.ends_with("[已达到工具调用上限（1轮），停止继续调用]"));
  EXPECT_TRUE(events_->named("chat-stream-done").empty());
  auto task = session::load_task_runtime("s1");
  ASSERT_TRUE(task);
  EXPECT_EQ(task->status, session::TaskStatus::Failed);
  EXPECT_EQ(task->steps.back().label, "执行失败：达到工具调用上限");
}

// ---- cancellation ----------------------------------------------------------------------------

ChatReply join_within_bound(std::future<ChatReply>& f) {
  // A bound for a broken test, not a timing check.
  EXPECT_EQ(f.wait_for(zv_testing::kWaitLimit), std::future_status::ready) << "the turn did not end";
  return f.get();
}

TEST_F(ModelLoop, ACancelEndsTheTurnAtEveryWait) {
  // Mid-stream: the provider holds the answer open until the call gives up.
  script(replies({Json::object({{"hold", true}})}));
  auto mid = std::async(std::launch::async, [&] { return chat_assistant_stream(request("等", "chat", "m1", "s1")); });
  while (sent().empty()) std::this_thread::yield();
  ASSERT_TRUE(cancel_chat_assistant_stream("m1"));
  ChatReply r1 = join_within_bound(mid);
  ASSERT_TRUE(r1.ok);
  EXPECT_EQ(r1.data->cancelled, std::optional<bool>(true));
  EXPECT_EQ(r1.data->reply, "[已停止本次回答]");
  EXPECT_EQ(chunks_text("m1"), "\n\n[已停止本次回答]");

  // During a retry sleep of 300 s: the stop comes while the turn waits.
  {
    const auto stop_in_wait = use_wait_observer([](WaitKind kind, std::chrono::milliseconds) {
      if (kind == WaitKind::RetryBackoff) (void)cancel_chat_assistant_stream("m2");
    });
    script(replies({error_reply(429, "rate limit, retry-after 300")}));
    ChatReply r2 = chat_assistant_stream(request("重试中", "chat", "m2", "s2"));
    ASSERT_TRUE(r2.ok);
    EXPECT_TRUE(r2.data->cancelled);
  }

  // During an approval wait: the card is marked cancelled and no later call runs. The page that
  // stopped the turn finds the task paused once it is told the turn is done.
  struct StatusAtDone : core::EventSink {
    std::mutex mu;
    std::optional<session::TaskStatus> status;
    void emit(std::string_view name, const Json& payload) override {
      if (name != "chat-stream-done" || payload.find("request_id")->as_string() != "m3") return;
      std::lock_guard lock(mu);
      if (auto task = session::load_task_runtime("s3")) status = task->status;
    }
  };
  auto at_done = std::make_shared<StatusAtDone>();
  core::add_event_sink(at_done);
  script(replies({tool_reply("c1", "run_command", R"({"command":"echo no"})")}));
  auto waiting = std::async(std::launch::async, [&] { return chat_assistant_stream(request("审批", "agent", "m3", "s3")); });
  ASSERT_TRUE(events_->wait_for("chat-stream-tool-pending"));
  ASSERT_TRUE(cancel_chat_assistant_stream(" m3 "));
  ChatReply r3 = join_within_bound(waiting);
  ASSERT_TRUE(r3.ok);
  EXPECT_TRUE(r3.data->cancelled);
  EXPECT_EQ(r3.data->reply, "[已停止本次执行，后续步骤已取消]");
  auto rejected = events_->named("chat-stream-tool-rejected");
  ASSERT_EQ(rejected.size(), 1u);
  EXPECT_EQ(rejected[0].payload.find("reason")->as_string(), "cancelled");
  EXPECT_FALSE(agent::approve_tool_call("m3", "c1", std::nullopt)) << "the approval was settled";
  EXPECT_EQ(session::load_task_runtime("s3")->status, session::TaskStatus::Paused);
  core::remove_event_sink(at_done.get());
  EXPECT_EQ(at_done->status, std::optional(session::TaskStatus::Paused));
  auto lines = log_lines("s3");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[1].find(R"("rejectedReason":"cancelled")"), std::string::npos) << lines[1];
  for (auto& row : usage_rows()) EXPECT_EQ(row.status, "cancelled");
}

// What a turn's end has written when it tells the page: a stop pauses the task, then shows its
// notice and sends done, and only then writes the answer's line; a success writes its line and
// its usage row, sends done, and only then the memory maintenance's marker.
TEST_F(ModelLoop, EachEndTellsThePageAndWritesInItsOrder) {
  struct Seen {
    std::string event;
    std::optional<session::TaskStatus> task;
    std::size_t lines = 0, usage = 0;
    bool marker = false;
  };
  struct AtEvents : core::EventSink {
    std::function<Seen(const std::string&)> look;
    std::string rid;
    std::mutex mu;
    std::vector<Seen> seen;
    void emit(std::string_view name, const Json& payload) override {
      if (payload.find("request_id")->as_string() != rid) return;
      if (name != "chat-stream-done" && name != "chat-stream-chunk") return;
      Seen s = look(std::string(name));
      std::lock_guard lock(mu);
      seen.push_back(std::move(s));
    }
  };
  auto snapshot = [this](const std::string& sid) {
    return [this, sid](const std::string& event) {
      Seen s;
      s.event = event;
      if (auto task = session::load_task_runtime(sid)) s.task = task->status;
      s.lines = log_lines(sid).size();
      s.usage = usage_rows().size();
      s.marker = fs::exists(session_path(sid) / memory::kPendingMaintenanceFile);
      return s;
    };
  };

  auto stopped = std::make_shared<AtEvents>();
  stopped->rid = "o1";
  stopped->look = snapshot("so1");
  core::add_event_sink(stopped);
  script(replies({Json::object({{"hold", true}, {"text", "一半"}, {"pieces", 100}})}));
  auto turn = std::async(std::launch::async, [&] { return chat_assistant_stream(request("讲", "agent", "o1", "so1")); });
  ASSERT_TRUE(zv_testing::until([&] { return chunks_text("o1") == "一半"; }));
  ASSERT_TRUE(cancel_chat_assistant_stream("o1"));
  ASSERT_TRUE(join_within_bound(turn).ok);
  core::remove_event_sink(stopped.get());
  ASSERT_GE(stopped->seen.size(), 2u);
  const Seen& notice = stopped->seen[stopped->seen.size() - 2];
  const Seen& done = stopped->seen.back();
  EXPECT_EQ(notice.event, "chat-stream-chunk");
  EXPECT_EQ(done.event, "chat-stream-done");
  for (const Seen* at : {&notice, &done}) {
    EXPECT_EQ(at->task, std::optional(session::TaskStatus::Paused)) << at->event << ": the pause comes first";
    EXPECT_EQ(at->lines, 1u) << at->event << ": the answer's line comes after";
    EXPECT_EQ(at->usage, 0u) << at->event;
  }
  EXPECT_EQ(log_lines("so1").size(), 2u);

  auto answered = std::make_shared<AtEvents>();
  answered->rid = "o2";
  answered->look = snapshot("so2");
  core::add_event_sink(answered);
  script(replies({text_reply("好的")}));
  ChatReply ok = chat_assistant_stream(request("你好", "chat", "o2", "so2"));
  core::remove_event_sink(answered.get());
  ASSERT_TRUE(ok.ok);
  ASSERT_FALSE(answered->seen.empty());
  const Seen& at_done = answered->seen.back();
  EXPECT_EQ(at_done.event, "chat-stream-done");
  EXPECT_EQ(at_done.lines, 2u) << "the line is written before done";
  EXPECT_EQ(at_done.usage, 2u) << "and the usage row";
  EXPECT_FALSE(at_done.marker) << "the maintenance marker comes after done";
  session::await_session_writes("so2");
  EXPECT_TRUE(fs::exists(session_path("so2") / memory::kPendingMaintenanceFile));
}

// A page that opens the session while the turn waits for an approval (a second window, a reload)
// reads the turn as it stands with the session's detail: what it streamed, the card, and the
// approval's wait as it is now; once the turn ended the detail has no running turn.
TEST_F(ModelLoop, ASessionOpenedMidTurnCarriesTheTurnAsItStands) {
  auto clock = fix_clock();
  session::set_running_turn_lookup(running_turn_of_session);
  struct Unhook {
    ~Unhook() { session::set_running_turn_lookup(nullptr); }
  } unhook;
  Json first = tool_reply("c1", "run_command", R"({"command":"echo no"})", "先看一下目录");
  first.set("pieces", 2);
  script(replies({first, text_reply("看完了")}));
  auto turn = std::async(std::launch::async, [&] { return chat_assistant_stream(request("看看", "agent", "v1", "sv")); });
  // A check that leaves early ends the turn, which would wait on its approval for ever otherwise.
  struct EndTurn {
    ~EndTurn() { (void)cancel_chat_assistant_stream("v1"); }
  } end_turn;
  auto pending = events_->wait_for("chat-stream-tool-pending");
  ASSERT_TRUE(pending);
  const std::uint64_t wait = pending->payload.find("timeout_secs")->as_uint();
  clock->advance(5s);

  // The session's entry may be written a moment after the turn has started.
  auto detail = session::get_session_detail("sv", 1);
  ASSERT_TRUE(zv_testing::until([&] { return bool(detail = session::get_session_detail("sv", 1)); })) << detail.error().message;
  const Json* running = detail->find("running_turn");
  ASSERT_TRUE(running && running->is_object()) << detail->dump();
  EXPECT_EQ(running->find("request_id")->as_string(), "v1");
  std::vector<std::string> names;
  std::string text;
  for (const Json& e : running->find("events")->items()) {
    names.push_back(e.find("name")->as_string());
    if (names.back() == "chat-stream-chunk") text += e.find("payload")->find("chunk")->as_string();
    if (names.back() == "chat-stream-tool-pending") {
      EXPECT_EQ(e.find("payload")->find("timeout_secs")->as_uint(), wait - 5) << "counted from now";
    }
  }
  EXPECT_EQ(names, (std::vector<std::string>{"chat-stream-chunk", "chat-stream-tool-call", "chat-stream-tool-pending"}));
  EXPECT_EQ(text, chunks_text("v1")) << "what the page was sent, in one piece";

  ASSERT_TRUE(agent::approve_tool_call("v1", "c1", std::nullopt));
  ChatReply r = join_within_bound(turn);
  ASSERT_TRUE(r.ok);
  auto after = session::get_session_detail("sv", 1);
  ASSERT_TRUE(after);
  EXPECT_TRUE(after->find("running_turn")->is_null());
  EXPECT_NE(after->find("messages")->dump().find("看完了"), std::string::npos) << "the answer is in the log once nothing runs";
}

// A page that opens the session in a later round is given what a page open from the start was
// sent: the same events in the same order, each run of streamed answer or reasoning text as one
// event, across the rounds and their cards; and of the answer's text the running turns hold no
// copy of their own (only the reasoning), the replay reading the turn's own.
TEST_F(ModelLoop, ALatePagesReplayInALaterRoundIsWhatAnEarlyPageSaw) {
  auto clock = fix_clock();
  Json first = tool_reply("c1", "run_command", R"({"command":"echo one"})", "先看一下目录，然后再说");
  first.set("thinking", "想一想怎么做");
  first.set("pieces", 2);
  Json second = tool_reply("c2", "run_command", R"({"command":"echo two"})", "再看一次");
  second.set("pieces", 3);
  script(replies({first, second, text_reply("看完了")}));
  auto turn = std::async(std::launch::async, [&] { return chat_assistant_stream(request("看看", "agent", "lr1", "slr")); });
  struct EndTurn {
    ~EndTurn() { (void)cancel_chat_assistant_stream("lr1"); }
  } end_turn;
  ASSERT_TRUE(events_->wait_for("chat-stream-tool-pending"));
  ASSERT_TRUE(agent::approve_tool_call("lr1", "c1", std::nullopt));
  ASSERT_TRUE(events_->wait_for("chat-stream-tool-pending", 1));

  auto late = running_turn_of_session("slr");
  ASSERT_TRUE(late);
  // What the early page got, its runs of text taken together as a page that replays them shows them.
  std::vector<std::pair<std::string, Json>> early;
  std::size_t runs = 0;
  for (const auto& e : events_->all()) {
    const Json* rid = e.payload.find("request_id");
    if (!rid || rid->as_string() != "lr1" || e.name == "chat-stream-token-usage") continue;
    const bool text = e.name == "chat-stream-chunk" || e.name == "chat-stream-thinking-chunk";
    if (!text) {
      early.emplace_back(e.name, e.payload);
      continue;
    }
    const std::string piece = e.payload.find("chunk")->as_string();
    if (!early.empty() && early.back().first == e.name) {
      early.back().second.set("chunk", early.back().second.find("chunk")->as_string() + piece);
    } else {
      early.emplace_back(e.name, Json::object({{"chunk", piece}, {"request_id", "lr1"}}));
      ++runs;
    }
  }
  core::JsonArray want;
  for (auto& [name, payload] : early) want.push_back(Json::object({{"name", name}, {"payload", payload}}));
  EXPECT_EQ(late->find("events")->dump(), Json(std::move(want)).dump());
  EXPECT_GE(runs, 3u) << "reasoning and two rounds' text";
  EXPECT_EQ(own_kept_text_bytes_for_testing("slr"), std::optional<std::size_t>(std::string("想一想怎么做").size()));

  ASSERT_TRUE(agent::approve_tool_call("lr1", "c2", std::nullopt));
  ChatReply r = join_within_bound(turn);
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.data->reply, "先看一下目录，然后再说再看一次看完了");
}

// The question is in the session's log while the model is still being asked (a program killed
// then keeps it), and a stop mid-answer keeps the partial text with the stop notice.
TEST_F(ModelLoop, TheQuestionIsLoggedAtTheStartAndAStopKeepsThePartialAnswer) {
  script(replies({Json::object({{"hold", true}, {"text", "前半段回答"}, {"pieces", 100}})}));
  auto turn = std::async(std::launch::async, [&] { return chat_assistant_stream(request("讲个长故事", "agent", "k1", "sk")); });
  // One piece, shown at once (a turn's first chunk is never held back).
  ASSERT_TRUE(zv_testing::until([&] { return chunks_text("k1") == "前半段回答"; })) << chunks_text("k1");
  ASSERT_TRUE(zv_testing::until([&] { return log_lines("sk").size() == 1; }));
  EXPECT_NE(log_lines("sk")[0].find(R"("content":"讲个长故事","role":"user")"), std::string::npos) << log_lines("sk")[0];
  EXPECT_EQ(session::find_session_entry("sk")->message_count, 1u);

  ASSERT_TRUE(cancel_chat_assistant_stream("k1"));
  ChatReply r = join_within_bound(turn);
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.data->reply, "前半段回答\n\n[已停止本次执行，后续步骤已取消]");
  EXPECT_EQ(chunks_text("k1"), "前半段回答\n\n[已停止本次执行，后续步骤已取消]");
  auto lines = log_lines("sk");
  ASSERT_EQ(lines.size(), 2u) << "the user's line is not written twice";
  EXPECT_NE(lines[1].find(R"("content":"前半段回答\n\n[已停止本次执行，后续步骤已取消]")"), std::string::npos) << lines[1];
  EXPECT_EQ(session::find_session_entry("sk")->message_count, 2u);
}

// A turn whose session folder went under it (removed without the delete's wait for the turn,
// which app's wiring of a session's end gives and its own test holds) writes nothing at its end.
TEST_F(ModelLoop, ATurnWhoseSessionWentUnderItWritesNothingAtItsEnd) {
  script(replies({Json::object({{"hold", true}, {"text", "一半的回答"}, {"pieces", 100}})}), true);
  auto turn = std::async(std::launch::async, [&] { return chat_assistant_stream(request("再讲一个", "chat", "del-bare-r", "del-bare")); });
  ASSERT_TRUE(zv_testing::until([&] { return chunks_text("del-bare-r") == "一半的回答"; }));
  // The start's one write (the line, then state.json renamed in) is done once state.json is there.
  ASSERT_TRUE(zv_testing::until([&] { return fs::exists(session_path("del-bare") / "state.json"); }));
  ASSERT_TRUE(zv_testing::until([&] {
    std::error_code ec;
    fs::remove_all(session_path("del-bare"), ec);
    return !fs::exists(session_path("del-bare"));
  }));
  session::invalidate_session_caches("del-bare");
  ASSERT_TRUE(cancel_chat_assistant_stream("del-bare-r"));
  ChatReply r = join_within_bound(turn);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error.value_or(""), "保存会话失败: 会话不存在: del-bare");
  EXPECT_FALSE(fs::exists(session_path("del-bare")));
}

TEST_F(ModelLoop, TurnsOfTwoSessionsRunSideBySideAndAReplacedTurnIsStopped) {
  FakeProvider::instance().script("side_a", replies({Json::object({{"hold", true}})}));
  FakeProvider::instance().script("side_b", replies({text_reply("B 的回答")}));
  use_fake_provider("side_a", ProviderApiKind::openai);
  auto a = std::async(std::launch::async, [&] { return chat_assistant_stream(request("A", "chat", "ra", "sa")); });
  while (FakeProvider::instance().requests("side_a").empty()) std::this_thread::yield();
  // B's turn sees the provider list when it starts; A keeps its own route.
  use_fake_provider("side_b", ProviderApiKind::openai);
  ChatReply b = chat_assistant_stream(request("B", "chat", "rb", "sb"));
  ASSERT_TRUE(b.ok);
  EXPECT_EQ(b.data->reply, "B 的回答");
  EXPECT_TRUE(is_chat_stream_registered("ra")) << "A still runs";

  // A second turn under A's request id replaces it: A stops, the new one runs to its end.
  FakeProvider::instance().script("side_b", replies({text_reply("新的回答")}));
  ChatReply replaced = chat_assistant_stream(request("A2", "chat", "ra", "sa"));
  ChatReply old = join_within_bound(a);
  EXPECT_TRUE(old.data->cancelled);
  ASSERT_TRUE(replaced.ok);
  EXPECT_EQ(replaced.data->reply, "新的回答");
  EXPECT_FALSE(replaced.data->cancelled);
  EXPECT_FALSE(is_chat_stream_registered("ra"));
}

TEST_F(ModelLoop, ACancelDuringACompressionEndsTheTurn) {
  // Every round start summarises (no message is allowed before it), and the summary call hangs.
  config("summarization_max_messages = 0\nsummarization_keep_recent = 1");
  ChatAssistantRequest req = request("整理", "agent");
  req.history = {{"user", "旧问题"}, {"assistant", "旧回答"}};
  script(replies({Json::object({{"hold", true}})}));
  auto turn = std::async(std::launch::async, [&] { return chat_assistant_stream(req); });
  while (sent().empty()) std::this_thread::yield();
  ASSERT_TRUE(cancel_chat_assistant_stream("r1"));
  ChatReply reply = join_within_bound(turn);
  ASSERT_TRUE(reply.ok);
  EXPECT_TRUE(reply.data->cancelled);
  EXPECT_EQ(sent().size(), 1u) << "no model call after the stopped compression";
}

TEST_F(ModelLoop, BrokenProviderAnswersEndAsModelFailuresOrToolFailures) {
  struct Case {
    const char* what;
    Json reply;
  };
  const Case broken[] = {
      {"garbage", Json::object({{"raw", "data: {not json\n\n"}})},
      {"a cut stream", Json::object({{"cut", true}, {"text", "半句话"}})},
  };
  int n = 0;
  for (const auto& c : broken) {
    SCOPED_TRACE(c.what);
    script(replies({c.reply}));
    const std::string rid = "b" + std::to_string(++n);
    ChatReply reply = chat_assistant_stream(request("坏回答", "chat", rid, "sb" + std::to_string(n)));
    EXPECT_FALSE(reply.ok);
    ASSERT_TRUE(reply.data);
    EXPECT_TRUE(reply.data->reply.starts_with("抱歉，调用模型时出现错误：")) << reply.data->reply;
    EXPECT_EQ(usage_rows().back().status, "llm_error");
    EXPECT_EQ(log_lines("sb" + std::to_string(n)).size(), 2u);
  }
  // Unreadable arguments and unknown tools come back to the model as failed results.
  config("approval_mode = \"auto_all\"");
  script(replies({tool_reply("x1", "read_file", "{not json"), tool_reply("x2", "no_such_tool", "{}"), text_reply("算了")}));
  ChatReply reply = chat_assistant_stream(request("调用", "agent", "b9", "sb9"));
  ASSERT_TRUE(reply.ok);
  auto results = events_->named("chat-stream-tool-result");
  ASSERT_EQ(results.size(), 2u);
  EXPECT_FALSE(results[0].payload.find("success")->as_bool());
  EXPECT_TRUE(results[0].payload.find("error")->as_string().starts_with("解析工具参数失败")) << results[0].payload.dump();
  EXPECT_EQ(results[1].payload.find("error")->as_string(), "未知工具: no_such_tool");
}

}  // namespace
}  // namespace chat
