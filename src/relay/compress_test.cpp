/*
 * Runs the compression against a scripted fake provider and checks both the returned text and what
 * becomes of the history. The fixture sets up the provider and seeds a two-entry history; the
 * tests script a reply before each turn they expect to run.
 */
#include "relay/compress.hpp"

#include <gtest/gtest.h>

#include "chat/input.hpp"
#include "chat/turn_test_support.hpp"

namespace relay {
namespace {

using namespace chat::testing;
using core::Json;

class RelayCompress : public TurnTest {
 protected:
  void SetUp() override {
    TurnTest::SetUp();
    use_fake_provider("relay", settings::ProviderApiKind::openai);
    history_ = {{"user", "我喜欢短回答"}, {"assistant", "好的"}};
  }
  chat::ChatSourceContext source() const {
    chat::ChatSourceContext s;
    s.source = "feishu_remote";
    s.source_chat_id = "chat-1";
    return s;
  }
  std::string compress(std::vector<HistoryEntry>& h) {
    return compress_chat_history(h, std::string("relay-session"), source(), "chat", std::nullopt);
  }
  std::vector<HistoryEntry> history_;
};

TEST_F(RelayCompress, ReplacesTheHistoryWithAUserSummary) {
  FakeProvider::instance().script("relay", replies({text_reply("用户偏好短回答")}));
  EXPECT_EQ(compress(history_), "上下文已压缩，对话记忆已保留关键信息");
  ASSERT_EQ(history_.size(), 1u);
  EXPECT_EQ(history_[0].role, "user");
  EXPECT_EQ(history_[0].content, "[上下文摘要] 用户偏好短回答");
  // dump() writes the body as JSON, so the newline joining the two entries shows up as a backslash
  // and an n, which the search text spells with a doubled backslash.
  const std::string sent = FakeProvider::instance().requests("relay")[0].find("body")->dump();
  EXPECT_NE(sent.find("user: 我喜欢短回答\\nassistant: 好的"), std::string::npos) << sent;
  EXPECT_TRUE(fs::exists(session_path("relay-session") / "messages.jsonl"));

  // The summary survives validation as the next turn's history.
  chat::ChatAssistantRequest next;
  next.content = "继续";
  next.history = {chat::HistoryMessage{history_[0].role, history_[0].content}};
  EXPECT_EQ(chat::validate_chat_input(next)->history.size(), 1u);
}

TEST_F(RelayCompress, KeepsTheHistoryWhenTheTurnGivesNoSummary) {
  // A turn that fails with status 400, then one that answers only spaces: both must leave the same
  // two entries, so the size is checked once after the pair.
  FakeProvider::instance().script("relay", replies({Json::object({{"status", 400}, {"body", "{}"}})}));
  EXPECT_EQ(compress(history_), "上下文压缩失败，请稍后重试");
  FakeProvider::instance().script("relay", replies({text_reply("  ")}));
  EXPECT_EQ(compress(history_), "上下文压缩失败，请稍后重试");
  EXPECT_EQ(history_.size(), 2u);
  std::vector<HistoryEntry> none;
  EXPECT_EQ(compress(none), "当前没有对话上下文可以压缩");
}

}  // namespace
}  // namespace relay
