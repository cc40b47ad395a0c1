/*
 * Runs relay compression as a real streaming turn against the fake provider, with the conversation
 * state held by the fixture. Each case scripts the provider's reply first, then checks both the
 * text returned to the chat and what became of the stored history.
 */
#include "chat/relay_compress.hpp"

#include <gtest/gtest.h>

#include "chat/input.hpp"
#include "chat/turn_test_support.hpp"

namespace chat {
namespace {

using namespace testing;
using core::Json;

class RelayCompress : public TurnTest {
 protected:
  void SetUp() override {
    TurnTest::SetUp();
    use_fake_provider("relay", settings::ProviderApiKind::openai);
    state_.histories["chat-1"] = {{"user", "我喜欢短回答"}, {"assistant", "好的"}};
    // Maps the conversation key to the session the turn runs in; the first test looks for its
    // messages file under this id.
    state_.sessions["chat-1"] = "relay-session";
  }
  ChatSourceContext source() const {
    ChatSourceContext s;
    s.source = "feishu_remote";
    s.source_chat_id = "chat-1";
    return s;
  }
  RelayConversationState state_;
};

TEST_F(RelayCompress, ReplacesTheHistoryWithAUserSummary) {
  FakeProvider::instance().script("relay", replies({text_reply("用户偏好短回答")}));
  EXPECT_EQ(summarize_for_relay_compress(source(), state_, "chat-1", "chat", std::nullopt), "上下文已压缩，对话记忆已保留关键信息");
  ASSERT_EQ(state_.histories["chat-1"].size(), 1u);
  EXPECT_EQ(state_.histories["chat-1"][0].role, "user");
  EXPECT_EQ(state_.histories["chat-1"][0].content, "[上下文摘要] 用户偏好短回答");
  // The dump is JSON text, so the line break between the two messages shows up as a backslash and
  // an n.
  const std::string sent = FakeProvider::instance().requests("relay")[0].find("body")->dump();
  EXPECT_NE(sent.find("user: 我喜欢短回答\\nassistant: 好的"), std::string::npos) << sent;
  EXPECT_TRUE(fs::exists(session_path("relay-session") / "messages.jsonl"));

  // The summary survives validation as the next turn's history.
  ChatAssistantRequest next;
  next.content = "继续";
  next.history = state_.histories["chat-1"];
  EXPECT_EQ(validate_chat_input(next)->history.size(), 1u);
}

TEST_F(RelayCompress, KeepsTheHistoryWhenTheTurnGivesNoSummary) {
  const auto before = state_.histories["chat-1"];
  FakeProvider::instance().script("relay", replies({Json::object({{"status", 400}, {"body", "{}"}})}));
  EXPECT_EQ(summarize_for_relay_compress(source(), state_, "chat-1", "chat", std::nullopt), "上下文压缩失败，请稍后重试");
  // Scripting the same name again replaces the failing reply; this turn succeeds but its blank
  // answer is no summary.
  FakeProvider::instance().script("relay", replies({text_reply("  ")}));
  EXPECT_EQ(summarize_for_relay_compress(source(), state_, "chat-1", "chat", std::nullopt), "上下文压缩失败，请稍后重试");
  EXPECT_EQ(state_.histories["chat-1"].size(), before.size());
  // A key without history gets its own message rather than the failure text.
  EXPECT_EQ(summarize_for_relay_compress(source(), state_, "other", "chat", std::nullopt), "当前没有对话上下文可以压缩");
}

}  // namespace
}  // namespace chat
