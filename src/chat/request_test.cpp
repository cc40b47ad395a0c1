/*
 * Pins the JSON form of the chat records: what a request may leave out, how bad ones are refused,
 * and the envelope written back. Replies are compared as whole strings, so key order and omitted
 * keys count too. The const write_chat_reply is checked against literals first, then serves as the
 * yardstick for the moving one.
 */
#include "chat/request.hpp"

#include <gtest/gtest.h>

namespace chat {
namespace {

core::Result<ChatAssistantRequest> read(std::string_view text) { return core::from_json_text<ChatAssistantRequest>(text); }

TEST(ChatRequest, ReadsDefaultsAndSkipsUnknownKeys) {
  // Missing, unknown and null keys must all end in the same defaults; null is tried on optional
  // members only.
  for (const char* text : {R"({"content":""})", R"({"content":"","extra":{"a":[1,{"b":null}]}})",
                           R"({"content":"","model_binding":null,"source":null,"plan_mode":null})"}) {
    auto r = read(text);
    ASSERT_TRUE(r) << text << ": " << r.error().message;
    EXPECT_EQ(r->content, "");
    EXPECT_EQ(r->mode, "");
    EXPECT_TRUE(r->attachments.empty());
    EXPECT_TRUE(r->history.empty());
    EXPECT_FALSE(r->role || r->model_binding || r->session_id || r->request_id || r->character_id || r->source ||
                 r->plan_mode || r->user_display_content)
        << text;
  }
  // An empty object differs from null: source itself is set, and its members are not.
  auto src = read(R"({"content":"x","source":{}})");
  ASSERT_TRUE(src);
  ASSERT_TRUE(src->source);
  EXPECT_FALSE(src->source->source || src->source->source_workspace);
}

TEST(ChatRequest, RefusesWithTheReaderTexts) {
  // A refusal inside a nested record names just the inner field, so a history item without content
  // reads like a request without it.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"content":"a","content":"b"})", "duplicate field `content`"},
      {R"({"mode":"chat"})", "missing field `content`"},
      {R"({"content":"a","model_binding":{"provider_id":"p","model_id":"m"}})", "missing field `protocol`"},
      {R"({"content":"a","history":null})", "invalid type: null, expected a sequence"},
      {R"({"content":"a","history":[{"role":"user"}]})", "missing field `content`"},
      {R"({"content":"a","plan_mode":"yes"})", "invalid type: string \"yes\", expected a boolean"},
  };
  for (const auto& [text, want] : cases) {
    auto r = read(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().message, want) << text;
  }
}

TEST(ChatReply, WritesOnlyKnownMembersOfTheResponse) {
  ChatReply ok;
  ok.ok = true;
  ok.data = ChatAssistantResponse{"hi", "chat", "s1", std::nullopt, std::nullopt, std::nullopt, std::nullopt};
  EXPECT_EQ(write_chat_reply(ok), R"({"ok":true,"data":{"reply":"hi","mode":"chat","session_id":"s1"},"error":null})");

  // A failed turn with its optional fields filled still writes data, in table order.
  ChatReply full;
  full.ok = false;
  full.data = ChatAssistantResponse{"r", "agent", "s2", "m-1", true, 12, 3};
  full.error = "坏了";
  EXPECT_EQ(write_chat_reply(full),
            R"({"ok":false,"data":{"reply":"r","mode":"agent","session_id":"s2","model":"m-1","cancelled":true,)"
            R"("usage_prompt_tokens":12,"usage_completion_tokens":3},"error":"坏了"})");
  EXPECT_EQ(write_chat_reply(command_failure_reply("x")), R"({"ok":false,"data":null,"error":"x"})");
  // Written with its reply moved out, the envelope is the same, whatever the reply holds.
  ChatReply tricky = full;
  // Both strings contain the pattern the moving overload searches for, plus characters to escape,
  // so a splice at the wrong place would change the envelope.
  tricky.data->reply = "\"data\":{\"reply\":\"\"} 答\n\t\u0001\\";
  tricky.error = R"("data":{"reply":""})";
  for (const ChatReply* r : {&ok, &full, &tricky}) {
    // The moving overload empties the reply it is given, so it gets a copy.
    ChatReply moved = *r;
    EXPECT_EQ(write_chat_reply(std::move(moved)), write_chat_reply(*r));
  }
  // A failed turn's kind comes after its error.
  EXPECT_EQ(write_chat_reply(reply_envelope({std::nullopt, core::Error("调用模型时出现错误: x", core::ErrorKind::proxy_refused)})),
            R"({"ok":false,"data":null,"error":"调用模型时出现错误: x","error_kind":"proxy_refused"})");
}

}  // namespace
}  // namespace chat
