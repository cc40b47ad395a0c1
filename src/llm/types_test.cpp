/*
 * Checks that the message makers set the right role and keep an absent value apart from an empty
 * one.
 */
#include "llm/types.hpp"

#include <gtest/gtest.h>

namespace llm {
namespace {

TEST(LlmRecords, MakersKeepPresenceDistinct) {
  auto none = make_assistant_tool_calls_message("x", {});
  EXPECT_FALSE(none.tool_calls.has_value());
  // A single call makes the list present even though the content is empty.
  auto one = make_assistant_tool_calls_message("", {{"c1", "f", "{}"}});
  ASSERT_TRUE(one.tool_calls.has_value());
  EXPECT_EQ(one.tool_calls->size(), 1u);
  auto user = make_user_message("");
  EXPECT_EQ(user.role, "user");
  EXPECT_EQ(user.content, "");
  EXPECT_TRUE(user.images.empty());
  auto tool = make_tool_result_message("c1", "ok");
  EXPECT_EQ(tool.role, "tool");
  EXPECT_EQ(tool.tool_call_id, "c1");
}

}  // namespace
}  // namespace llm
