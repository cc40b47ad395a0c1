/*
 * Checks the message helpers on small hand-made histories, with expected values worked out from
 * the byte and character limits. The three builders below make plain messages, assistant messages
 * with calls, and tool results, which the estimate and clean-up tests combine. The clean-up test
 * also runs its function a second time on its own result.
 */
#include "llm/messages.hpp"

#include <gtest/gtest.h>

namespace llm {
namespace {

LlmMessage msg(std::string role, std::string content) {
  LlmMessage m;
  m.role = std::move(role);
  m.content = std::move(content);
  return m;
}

LlmMessage calls(std::vector<std::string> ids) {
  LlmMessage m = msg("assistant", "");
  // The list is created even when no ids are given, so the message then has an empty call list and
  // not an absent one.
  m.tool_calls.emplace();
  for (auto& id : ids) m.tool_calls->push_back({id, "read_file", "{}"});
  return m;
}

LlmMessage result(std::string id, std::string content) {
  LlmMessage m = msg("tool", std::move(content));
  m.tool_call_id = std::move(id);
  return m;
}

TEST(MessageHelpers, TokenEstimate) {
  EXPECT_EQ(estimate_history_tokens({}), 0u);
  EXPECT_EQ(estimate_history_tokens({msg("user", "abc")}), 1u);
  // 300 / 3 = 100, then 400 / 3 = 133 after the cut. Two bytes, as below, already come to 0 in the
  // first division.
  EXPECT_EQ(estimate_history_tokens({msg("user", std::string(300, 'x'))}), 133u);
  EXPECT_EQ(estimate_history_tokens({msg("user", "ab")}), 0u);
  // System messages, images and call ids do not count; tool-call names and arguments do.
  LlmMessage sys = msg("system", std::string(3000, 's'));
  LlmMessage with_image = msg("user", "abc");
  with_image.images = {std::string(9000, 'i')};
  LlmMessage call = msg("assistant", "");
  call.tool_calls = std::vector<LlmToolCall>{{std::string(100, 'i'), "run", "{\"a\":1}"}};  // 3 + 7 bytes
  LlmMessage tool = result(std::string(50, 'r'), "ok");                                     // 2 bytes
  // (3 + 10 + 2) / 3 = 5 → 5 * 4 / 3 = 6
  EXPECT_EQ(estimate_history_tokens({sys, with_image, call, tool}), 6u);
}

TEST(MessageHelpers, BlankAssistantMessagesAreDropped) {
  LlmMessage empty_calls = msg("assistant", "  ");
  empty_calls.tool_calls.emplace();
  // The ideographic space U+3000 counts as blank just like the ASCII ones.
  const struct {
    LlmMessage m;
    bool keep;
  } cases[] = {
      {msg("assistant", ""), false},
      {msg("assistant", " \n\t\u3000"), false},
      {msg("assistant", " a "), true},
      {empty_calls, true},  // an empty call list still counts as calls
      {msg("user", ""), true},
      {msg("Assistant", ""), true},  // roles compare exactly
      {msg("tool", " "), true},
  };
  for (const auto& c : cases) EXPECT_EQ(keep_non_blank_message(c.m), c.keep) << c.m.role << "|" << c.m.content;
}

TEST(MessageHelpers, OversizedTextBecomesAPreview) {
  // The limit counts characters, not bytes.
  std::string cjk;
  // Exactly at the limit in characters, though 150,000 in bytes.
  for (int i = 0; i < 50000; ++i) cjk += "字";
  EXPECT_EQ(truncate_oversized_text(cjk), cjk);
  EXPECT_EQ(truncate_oversized_text(std::string(50000, 'a')), std::string(50000, 'a'));

  const std::string line(60000, 'a');
  // 60000 / 1024 gives 58.6 and 2000 / 1024 gives 2.0.
  EXPECT_EQ(truncate_oversized_text(line),
            "[输出过大（58.6 KB），仅展示前 2.0 KB 预览]\n" + std::string(2000, 'a') + "\n...");

  // A line break after byte 1000 is where the preview ends; one before it is ignored.
  std::string late = std::string(1500, 'b') + "\n" + std::string(60000, 'c');
  // The whole text is 1500 + 1 + 60000 = 61501 bytes, or 60.1 KB; the kept part leaves out the
  // break at offset 1500.
  EXPECT_EQ(truncate_oversized_text(late),
            "[输出过大（60.1 KB），仅展示前 1.5 KB 预览]\n" + std::string(1500, 'b') + "\n...");
  std::string early = std::string(800, 'b') + "\n" + std::string(60000, 'c');
  // The preview still holds 2,000 characters: 800 + 1 + 1199.
  EXPECT_EQ(truncate_oversized_text(early), "[输出过大（59.4 KB），仅展示前 2.0 KB 预览]\n" + std::string(800, 'b') + "\n" +
                                                std::string(1199, 'c') + "\n...");

  // Multi-byte characters are never split: 2000 characters of 3 bytes each.
  std::string big;
  // One character over the limit, 150,003 bytes in all.
  for (int i = 0; i < 50001; ++i) big += "字";
  const std::string out = truncate_oversized_text(big);
  EXPECT_TRUE(out.starts_with("[输出过大（146.5 KB），仅展示前 5.9 KB 预览]\n字")) << out.substr(0, 80);
  // 2,000 characters of 3 bytes make 6000, and the closing line break with its three dots adds 4.
  EXPECT_EQ(out.size(), std::string("[输出过大（146.5 KB），仅展示前 5.9 KB 预览]\n").size() + 6000 + 4);
}

// Covers a mixed run after a calling message, a run after a user message, and a run after an
// assistant message that calls nothing.
TEST(MessageHelpers, ToolResultsWithoutTheirCallBecomeTextOrGo) {
  std::vector<LlmMessage> h = {
      msg("user", "u1"),
      calls({"a", "b"}),
      result("a", "A"),
      result("x", "X"),  // not a call of the message before the run
      result("b", "B"),
      msg("user", "u2"),
      result("y", "[旧工具结果已清理，如需参考请重新调用工具]"),  // cleared: nothing to keep
      msg("assistant", "plain"),
      result("z", "Z"),
      result("", "  "),
  };
  // X and Z become text, the cleared result and the blank one disappear. X also moves behind B, so
  // that A and B stay directly after their call.
  EXPECT_EQ(settle_orphaned_tool_results(h), 4u);
  const std::vector<std::pair<std::string, std::string>> want = {
      {"user", "u1"}, {"assistant", ""},     {"tool", "A"},         {"tool", "B"},
      {"user", "[工具结果]: X"}, {"user", "u2"}, {"assistant", "plain"}, {"user", "[工具结果]: Z"},
  };
  // Must hold before the loop, which indexes h by the size of want.
  ASSERT_EQ(h.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(h[i].role, want[i].first) << i;
    EXPECT_EQ(h[i].content, want[i].second) << i;
  }
  // A settled list is left alone.
  EXPECT_EQ(settle_orphaned_tool_results(h), 0u);
}

}  // namespace
}  // namespace llm
