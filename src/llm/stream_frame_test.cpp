/*
 * Checks, without any network, the helpers the streamed protocols share: the finish-reason words,
 * the merging of tool-call pieces, and the fallbacks for a call's arguments.
 */
#include "llm/stream_frame.hpp"

#include <gtest/gtest.h>

namespace llm {
namespace {

TEST(LlmRecords, FinishReasonWords) {
  using K = FinishReason::Kind;
  // With both words given the Anthropic one decides, so "stop" with "tool_use" is ToolCalls.
  // Matching is exact: "Stop" and even "" fall to Other, which keeps the word.
  struct Case {
    std::optional<std::string> openai, anthropic;
    FinishReason want;
  } cases[] = {
      {std::nullopt, std::nullopt, {K::Stop, ""}},
      {"stop", std::nullopt, {K::Stop, ""}},
      {"length", std::nullopt, {K::Length, ""}},
      {"function_call", std::nullopt, {K::ToolCalls, ""}},
      {"tool_calls", std::nullopt, {K::ToolCalls, ""}},
      {"Stop", std::nullopt, {K::Other, "Stop"}},
      {"", std::nullopt, {K::Other, ""}},
      {std::nullopt, "end_turn", {K::Stop, ""}},
      {std::nullopt, "max_tokens", {K::Length, ""}},
      {"stop", "tool_use", {K::ToolCalls, ""}},
      {std::nullopt, "pause_turn", {K::Other, "pause_turn"}},
  };
  for (const auto& c : cases) EXPECT_EQ(map_finish_reason(c.openai, c.anthropic), c.want);
}

TEST(ToolCallAccumulator, MergesByIndex) {
  ToolCallAccumulator acc;
  AnswerBound bound;
  auto p = [](const char* s) { return *core::parse_json(s); };
  acc.merge(p(R"({"index":1,"id":"b","function":{"name":"g","arguments":"{\"y\""}})"), bound);
  acc.merge(p(R"({"index":0,"id":"a","type":"function","function":{"name":"f","arguments":"{"}})"), bound);
  acc.merge(p(R"({"index":1,"function":{"arguments":":2}"}})"), bound);
  // A later id replaces the earlier one, while argument pieces append: "{", "}" and the blank sent
  // under index -1 make "{} ".
  acc.merge(p(R"({"index":0,"id":"a2","function":{"arguments":"}"}})"), bound);
  acc.merge(p(R"({"index":-1,"function":{"arguments":" "}})"), bound);  // counts as index 0
  auto calls = acc.collect_in_order();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0], (LlmToolCall{"a2", "f", "{} "}));
  EXPECT_EQ(calls[1], (LlmToolCall{"b", "g", "{\"y\":2}"}));
  ToolCallAccumulator odd;
  // A piece that is no object is not dropped: it still opens an entry, with each field left at its
  // default.
  odd.merge(p("7"), bound);
  ASSERT_EQ(odd.collect_in_order().size(), 1u);
  EXPECT_EQ(odd.collect_in_order()[0], LlmToolCall{});
}

TEST(ToolArguments, Fallbacks) {
  EXPECT_EQ(tool_arguments_text("  {\"a\":1} ", std::nullopt), "{\"a\":1}");
  EXPECT_EQ(tool_arguments_text("", std::nullopt), "{}");
  // Blank pieces count as none, so the start input is written in their place.
  EXPECT_EQ(tool_arguments_text(" ", *core::parse_json(R"({"q":"x"})")), R"({"q":"x"})");
  EXPECT_EQ(tool_arguments_text("", core::Json::object()), "{}");
}

}  // namespace
}  // namespace llm
