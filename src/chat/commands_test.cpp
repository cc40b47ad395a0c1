// The chat commands through the dispatcher: argument reading, both turns, the stop button, and
// the context figures and compression of a session with tool history.

#include "chat/commands.hpp"

#include <gtest/gtest.h>

#include <future>

#include "chat/compress.hpp"
#include "chat/message_log.hpp"
#include "chat/turn_test_support.hpp"
#include "testing/wait.hpp"

namespace chat {
namespace {

using namespace testing;
using core::Json;
using settings::ProviderApiKind;
using namespace std::chrono_literals;

// A scripted HTTP 400 whose body is a JSON error object, used to take a turn down its
// model-failure path.
Json error_reply_for_test() {
  return Json::object({{"status", 400}, {"body", R"({"error":{"type":"invalid_request_error","message":"坏了"}})"}});
}

// Sends calls through the dispatcher instead of calling the handlers, so argument decoding and the
// reply envelope are tested along with the commands. The table is a member, and gtest builds a new
// fixture for each test, so registrations do not carry over.
class ChatCommands : public TurnTest {
 protected:
  void SetUp() override {
    TurnTest::SetUp();
    register_commands(table_);
  }
  // One call through the dispatcher, answered on the command thread or a task.
  core::Outcome invoke(const std::string& name, const std::string& args) {
    core::Call call;
    call.name = name;
    call.args = parse(args);
    // The reply may come from a task's thread, so it crosses over through a promise. The callback
    // holds done by reference, so this function must not return before the reply is set.
    std::promise<core::Outcome> done;
    auto answer = done.get_future();
    EXPECT_TRUE(core::handle_invoke(table_, std::move(call), [&done](core::Outcome o) { done.set_value(std::move(o)); }));
    EXPECT_EQ(answer.wait_for(zv_testing::kWaitLimit), std::future_status::ready);
    return answer.get();
  }
  // For calls that should succeed: a reply whose ok is not true fails the test with the whole body
  // shown. A reply without data gives a default Json.
  Json data_of(const std::string& name, const std::string& args) {
    auto o = invoke(name, args);
    Json v = parse(o.body);
    EXPECT_TRUE(v.find("ok") && v.find("ok")->as_bool()) << o.body;
    return v.find("data") ? *v.find("data") : Json();
  }
  core::CommandTable table_;
};

TEST_F(ChatCommands, ReadTheirArgumentsAndStripTheSource) {
  for (const char* name : {"chat_assistant", "chat_assistant_stream", "cancel_chat_assistant_stream",
                           "get_session_context_info", "compress_session_context"}) {
    EXPECT_NE(table_.find(name), nullptr) << name;
  }
  // Arguments that cannot be read leave the call unresolved with a bare message, not the
  // ok/data/error envelope the commands answer with. A repeated key is refused rather than letting
  // the last one win.
  auto missing = invoke("chat_assistant_stream", "{}");
  EXPECT_FALSE(missing.resolved);
  EXPECT_EQ(missing.body, "command chat_assistant_stream missing required key req");
  auto bad = invoke("chat_assistant", R"({"req":{"content":"a","content":"b"}})");
  EXPECT_FALSE(bad.resolved);
  EXPECT_EQ(bad.body, "invalid args `req` for command `chat_assistant`: duplicate field `content`");
  // A blank id is an error, but an id with no running turn is a success: there is simply nothing
  // to stop.
  EXPECT_EQ(invoke("cancel_chat_assistant_stream", R"({"requestId":"  "})").body,
            R"({"ok":false,"data":null,"error":"request_id 不能为空"})");
  EXPECT_EQ(invoke("cancel_chat_assistant_stream", R"({"requestId":"nobody"})").body, R"({"ok":true,"data":null,"error":null})");

  // A page request cannot claim a relay's identity or pick its working folder.
  use_fake_provider("cmd_source", ProviderApiKind::openai);
  FakeProvider::instance().script("cmd_source", replies({text_reply("好")}));
  const std::string elsewhere = (home_ / "elsewhere").string();
  Json d = data_of("chat_assistant_stream",
                   R"({"req":{"content":"hi","mode":"chat","session_id":"s1","request_id":"r1",)"
                   R"("source":{"source":"wechat_remote","source_workspace":")" + elsewhere + R"("}}})");
  EXPECT_EQ(d.find("reply")->as_string(), "好");
  // The claimed source would show in three places: the folder it names, the session entry and the
  // first log line. Each is checked, because the turn itself succeeds either way.
  EXPECT_FALSE(fs::exists(elsewhere));
  auto s = session::find_session_entry("s1");
  EXPECT_FALSE(s->source);
  EXPECT_FALSE(s->read_only);
  EXPECT_EQ(log_lines()[0].find("source"), std::string::npos);
}

TEST_F(ChatCommands, TheBlockingTurnAnswersChatAndRefusesAgentMode) {
  use_fake_provider("cmd_sync", ProviderApiKind::anthropic);
  // No replies are scripted, as the refusal has to come before any model call; the empty request
  // list below proves that it does.
  FakeProvider::instance().script("cmd_sync", replies({}));
  auto o = invoke("chat_assistant", R"({"req":{"content":"做点事","mode":"agent","session_id":"s1"}})");
  // The refusal text stands both in data.reply and in error. The refused turn is still recorded,
  // with two log lines and a usage row of its own status.
  EXPECT_EQ(o.body, R"({"ok":false,"data":{"reply":"当前同步聊天接口暂不支持代理工作模式。请改用流式接口 chat_assistant_stream 执行工具调用。",)"
                    R"("mode":"agent","session_id":"s1"},"error":"当前同步聊天接口暂不支持代理工作模式。请改用流式接口 chat_assistant_stream 执行工具调用。"})");
  EXPECT_TRUE(FakeProvider::instance().requests("cmd_sync").empty()) << "no model is called";
  EXPECT_EQ(usage_rows().back().status, "agent_requires_stream");
  EXPECT_EQ(log_lines().size(), 2u);

  // The answer uses the provider's own names, so input_tokens 9 and output_tokens 3 must come back
  // as usage_prompt_tokens 9 and usage_completion_tokens 3. The blanks around the text must
  // survive, while the request id " q1 " is trimmed to "q1".
  const Json answer = parse(R"({"id":"msg_1","type":"message","role":"assistant","model":"claude-x",)"
                            R"("content":[{"type":"text","text":"  你好 "}],"stop_reason":"end_turn",)"
                            R"("usage":{"input_tokens":9,"output_tokens":3}})");
  FakeProvider::instance().script("cmd_sync", replies({Json::object({{"json", answer}})}));
  o = invoke("chat_assistant", R"({"req":{"content":"问好","mode":"chat","session_id":"s2","request_id":" q1 "}})");
  EXPECT_EQ(o.body, R"({"ok":true,"data":{"reply":"  你好 ","mode":"chat","session_id":"s2","model":"claude-x",)"
                    R"("usage_prompt_tokens":9,"usage_completion_tokens":3},"error":null})");
  auto rows = usage_rows();
  EXPECT_EQ(rows.back().source, "chat_assistant");
  EXPECT_EQ(rows.back().status, "success");
  EXPECT_EQ(rows.back().request_id, "q1");
  EXPECT_NE(log_lines("s2")[1].find(R"("model":"claude-x")"), std::string::npos);

  // A failed model call still fills data.reply with an apology to show in the chat; the error
  // field has the same failure under a different prefix.
  FakeProvider::instance().script("cmd_sync", replies({error_reply_for_test()}));
  o = invoke("chat_assistant", R"({"req":{"content":"再问","mode":"chat","session_id":"s3"}})");
  Json failed = parse(o.body);
  EXPECT_FALSE(failed.find("ok")->as_bool());
  EXPECT_TRUE(failed.find("data")->find("reply")->as_string().starts_with("抱歉，调用模型时出现错误："));
  EXPECT_TRUE(failed.find("error")->as_string().starts_with("调用模型时出现错误: "));
}

TEST_F(ChatCommands, ContextInfoAndCompressionOverASessionWithToolHistory) {
  // The scripted reply asks for run_command, and nobody is here to approve it.
  config("approval_mode = \"auto_all\"");
  use_fake_provider("cmd_compress", ProviderApiKind::openai);
  FakeProvider::instance().script(
      "cmd_compress",
      replies({tool_reply("c1", "run_command", R"({"command":"echo tool-history"})"), text_reply("第一轮答复", 100, 10)}));
  ASSERT_TRUE(parse(invoke("chat_assistant_stream",
                           R"({"req":{"content":"第一轮","mode":"agent","session_id":"s1","request_id":"r1"}})")
                        .body)
                  .find("ok")
                  ->as_bool());
  // Rounds 2 to 4 are written straight to the log without a model. They add 20 + 30 + 40 = 90
  // prompt and 2 + 3 + 4 = 9 completion tokens.
  for (int i = 2; i <= 4; ++i) {
    LineKeys usage{{"usage_prompt_tokens", Json(10 * i)}, {"usage_completion_tokens", Json(i)}};
    ASSERT_TRUE(append_session_message_log(
        {"s1", "第" + std::to_string(i) + "轮", "答复" + std::to_string(i), std::nullopt, std::nullopt, usage, true}));
  }
  // A broken count on one line adds nothing.
  ASSERT_TRUE(append_session_message_log({"s1", "坏", "计数", std::nullopt, std::nullopt,
                                          LineKeys{{"usage_prompt_tokens", Json(-5)}, {"usage_completion_tokens", Json(12.5)}},
                                          true}));

  // The padded id must be trimmed. Prompt is 120 + 90 = 210 and completion 14 + 9 = 23. Five pairs
  // make 10 messages, so the tool call of the first turn adds none to the count.
  Json info = data_of("get_session_context_info", R"({"sessionId":" s1 "})");
  // The turn's assistant line counts its two calls (20 + 100 prompt, 4 + 10 completion).
  EXPECT_EQ(info.dump(), R"({"total_prompt_tokens":210,"total_completion_tokens":23,"total_tokens":233,"message_count":10,)"
                         R"("has_compression":false,"compression_summary":null,"compressed_up_to_message_index":null,"compressed_at":null})");

  FakeProvider::instance().script("cmd_compress", replies({text_reply("  ## 1. 用户意图\n之前做了四轮  ")}));
  // Keeping two pairs leaves the last four messages, 6 to 9, so the cut falls at index 6. The
  // lines before it hold rounds 1 to 3: 120 + 20 + 30 = 170 prompt and 14 + 2 + 3 = 19 completion.
  // The summary comes back with its blanks.
  Json c = data_of("compress_session_context", R"({"req":{"session_id":"s1","keep_recent_pairs":2}})");
  EXPECT_EQ(c.dump(), R"({"success":true,"summary":"  ## 1. 用户意图\n之前做了四轮  ","compressed_up_to_message_index":6,)"
                      R"("total_prompt_tokens":170,"total_completion_tokens":19})");
  // The last request is the compression call: item 0 is the system prompt, item 1 the transcript.
  // The first round shows there as one user and one assistant line, with no tool line between
  // them.
  const Json sent = *FakeProvider::instance().requests("cmd_compress").back().find("body");
  const std::string user = sent.find("messages")->items()[1].find("content")->as_string();
  EXPECT_TRUE(user.starts_with("请摘要以下对话历史：\n\n[用户]: 第一轮\n[助手]: 第一轮答复\n")) << user;
  EXPECT_EQ(sent.find("messages")->items()[0].find("content")->as_string(), compression_system_prompt());

  info = data_of("get_session_context_info", R"({"sessionId":"s1"})");
  EXPECT_TRUE(info.find("has_compression")->as_bool());
  EXPECT_EQ(info.find("compressed_up_to_message_index")->as_uint(), 6u);
  // The sum is 210 as before: compressing moves tokens from the lines into the stored totals
  // without changing what is reported.
  EXPECT_EQ(info.find("total_prompt_tokens")->as_uint(), 170u + 40u) << "the stored totals and the lines after them";

  // The same keep value gives the same cut at 6, which is where the stored compression already
  // ends.
  auto again = parse(invoke("compress_session_context", R"({"req":{"session_id":"s1","keep_recent_pairs":2}})").body);
  EXPECT_EQ(again.find("error")->as_string(), "没有新的消息需要压缩");
  // A request for 50 pairs is capped at 20, or 40 messages, and the session has 10. That check
  // comes before the one for new messages, which explains the different text from the call above.
  const std::pair<const char*, const char*> refusals[] = {
      {R"({"req":{"session_id":"  "}})", "session_id 不能为空"},
      {R"({"req":{"session_id":"nope"}})", "会话未找到: nope"},
      {R"({"req":{"session_id":"s1","keep_recent_pairs":50}})", "消息数量不足，无需压缩"},
  };
  for (const auto& [args, text] : refusals) {
    EXPECT_EQ(parse(invoke("compress_session_context", args).body).find("error")->as_string(), text) << args;
  }
  EXPECT_EQ(parse(invoke("get_session_context_info", R"({"sessionId":"nope"})").body).find("error")->as_string(),
            "会话未找到: nope");
}

}  // namespace
}  // namespace chat
