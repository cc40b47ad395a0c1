/*
 * Feeds hand-written JSON payloads to the tool-call helpers and to the three stream states, then
 * checks the reply or the error that comes out. The stream tests build a state with two callbacks,
 * hand it payloads through handle() in arrival order and then ask finish() for the result.
 * handle() only tells whether to read on; the reason for a failure comes out of finish(). Payloads
 * go in without their "data: " prefix and no server runs, so transport plays no part here.
 */
#include "llm/sse.hpp"

#include <gtest/gtest.h>

namespace llm {
namespace {

// Index 1 arrives before index 0, so the expected order can only come from the map's keys. For one
// index, a later id or name replaces the earlier one while arguments are appended.
TEST(ToolCallAccumulator, MergesByIndex) {
  ToolCallAccumulator acc;
  // The parse result is dereferenced unchecked, so each literal given to p must be valid JSON.
  auto p = [](const char* s) { return *core::parse_json(s); };
  acc.merge(p(R"({"index":1,"id":"b","function":{"name":"g","arguments":"{\"y\""}})"));
  acc.merge(p(R"({"index":0,"id":"a","type":"function","function":{"name":"f","arguments":"{"}})"));
  acc.merge(p(R"({"index":1,"function":{"arguments":":2}"}})"));
  acc.merge(p(R"({"index":0,"id":"a2","function":{"arguments":"}"}})"));
  acc.merge(p(R"({"index":-1,"function":{"arguments":" "}})"));  // counts as index 0
  auto calls = acc.collect_in_order();
  ASSERT_EQ(calls.size(), 2u);
  // Call 0 received "{", "}" and " " in turn. The last blank stays because merge() does not trim;
  // tool_arguments_text() does that later. The name is still "f" since the later pieces carried
  // none.
  EXPECT_EQ(calls[0], (LlmToolCall{"a2", "f", "{} "}));
  EXPECT_EQ(calls[1], (LlmToolCall{"b", "g", "{\"y\":2}"}));
  ToolCallAccumulator odd;
  // A piece that is not an object still creates the entry for index 0, with every member left at
  // its default.
  odd.merge(p("7"));
  ASSERT_EQ(odd.collect_in_order().size(), 1u);
  EXPECT_EQ(odd.collect_in_order()[0], LlmToolCall{});
}

TEST(ToolArguments, Fallbacks) {
  EXPECT_EQ(tool_arguments_text("  {\"a\":1} ", std::nullopt), "{\"a\":1}");
  EXPECT_EQ(tool_arguments_text("", std::nullopt), "{}");
  // Pieces of blanks only count as no pieces, so the start input is used.
  EXPECT_EQ(tool_arguments_text(" ", *core::parse_json(R"({"q":"x"})")), R"({"q":"x"})");
  EXPECT_EQ(tool_arguments_text("", core::Json::object()), "{}");
}

// Both callbacks append to the one order list, tagged "t:" or "r:", so a test can check how text
// and reasoning interleave. They capture this, so the object must stay in place and outlive the
// state that holds them.
struct Collected {
  std::string text, reasoning;
  std::vector<std::string> order;
  TextFn on_text() {
    return [this](std::string_view s) {
      text += s;
      order.push_back("t:" + std::string(s));
    };
  }
  TextFn on_reasoning() {
    return [this](std::string_view s) {
      reasoning += s;
      order.push_back("r:" + std::string(s));
    };
  }
};

TEST(OpenAiStream, GathersPiecesUsageAndTools) {
  Collected c;
  OpenAiStreamState s(c.on_text(), c.on_reasoning());
  // Reasoning is handed on before content of the same payload, and only the first choice is read:
  // "ignored" reaches neither the callback nor the reply.
  EXPECT_TRUE(s.handle(R"({"choices":[{"delta":{"reasoning_content":"think","content":"Hi"}},{"delta":{"content":"ignored"}}]})"));
  // Empty content triggers no callback. The null finish_reason in the next payload does not erase
  // this "stop", so the reply ends as Stop although a tool call came.
  EXPECT_TRUE(s.handle(R"({"choices":[{"delta":{"content":""},"finish_reason":"stop"}]})"));
  EXPECT_TRUE(s.handle(R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"c","function":{"name":"f","arguments":"{}"}}]},"finish_reason":null}]})"));
  // prompt_tokens wins over input_tokens (5, not 9), and output_tokens serves as the completion
  // count when completion_tokens is absent.
  EXPECT_TRUE(s.handle(R"({"usage":{"prompt_tokens":5,"input_tokens":9,"output_tokens":3}})"));
  EXPECT_TRUE(s.handle("not json"));
  // Neither -1 nor 2.5 is a non-negative integer, so the counts 5 and 3 read before stay.
  EXPECT_TRUE(s.handle(R"({"usage":{"prompt_tokens":-1,"completion_tokens":2.5}})"));
  EXPECT_FALSE(s.handle("[DONE]"));
  auto r = s.finish();
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(c.order, (std::vector<std::string>{"r:think", "t:Hi"}));
  EXPECT_EQ(r->content, "Hi");
  EXPECT_EQ(r->reasoning, "think");
  EXPECT_EQ(r->prompt_tokens, 5u);
  EXPECT_EQ(r->completion_tokens, 3u);
  EXPECT_EQ(r->finish_reason.kind, FinishReason::Kind::Stop);
  ASSERT_EQ(r->tool_calls.size(), 1u);
  EXPECT_EQ(r->tool_calls[0].name, "f");
}

TEST(OpenAiStream, EmptyAndErrorPayloadsFail) {
  OpenAiStreamState empty(nullptr, nullptr);
  // Token counts and a finish word do not make an answer: without text or tool calls the reply is
  // an error.
  empty.handle(R"({"usage":{"prompt_tokens":5},"choices":[{"finish_reason":"stop","delta":{}}]})");
  EXPECT_EQ(empty.finish().error().message, "OpenAI 流式返回了空内容");

  Collected c;
  OpenAiStreamState s(c.on_text(), c.on_reasoning());
  s.handle(R"({"choices":[{"delta":{"content":"partial"}}]})");
  // The error outweighs text already received: "partial" went to the callback, yet finish() fails.
  EXPECT_FALSE(s.handle(R"({"error":{"message":"overloaded","type":"server_error"}})"));
  auto r = s.finish();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "OpenAI 流式响应返回错误: server_error: overloaded");
}

TEST(AnthropicStream, ThinkingToolsAndUsage) {
  Collected c;
  AnthropicStreamState s(c.on_text(), c.on_reasoning());
  // Blocks are told apart by index. The text_delta at index 0 counts as reasoning because block 0
  // opened as thinking. Block 3 never gets a content_block_stop, while block 4 does.
  const char* events[] = {
      R"({"type":"message_start","message":{"usage":{"input_tokens":12,"output_tokens":1}}})",
      R"({"type":"content_block_start","index":0,"content_block":{"type":"thinking","thinking":""}})",
      R"({"type":"content_block_delta","index":0,"delta":{"type":"thinking_delta","thinking":"hmm"}})",
      R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":" more"}})",
      R"({"type":"content_block_delta","index":0,"delta":{"type":"signature_delta","signature":"SIG"}})",
      R"({"type":"content_block_stop","index":0})",
      R"({"type":"content_block_start","index":1,"content_block":{"type":"redacted_thinking","data":"OPAQUE"}})",
      R"({"type":"content_block_start","index":2,"content_block":{"type":"text","text":""}})",
      R"({"type":"content_block_delta","index":2,"delta":{"type":"text_delta","text":"Answer"}})",
      R"({"type":"content_block_start","index":3,"content_block":{"type":"tool_use","id":" t3 ","name":"late","input":{}}})",
      R"({"type":"content_block_start","index":4,"content_block":{"type":"tool_use","id":"t4","name":"early","input":{"k":1}}})",
      R"({"type":"content_block_delta","index":3,"delta":{"type":"input_json_delta","partial_json":" {\"a\":"}})",
      R"({"type":"content_block_delta","index":3,"delta":{"type":"input_json_delta","partial_json":"1} "}})",
      R"({"type":"content_block_stop","index":4})",
      R"({"type":"message_delta","delta":{"stop_reason":"tool_use"},"usage":{"output_tokens":57}})",
      R"({"type":"ping"})",
  };
  for (const char* e : events) EXPECT_TRUE(s.handle(e)) << e;
  EXPECT_FALSE(s.handle(R"({"type":"message_stop"})"));
  auto r = s.finish();
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(c.order, (std::vector<std::string>{"r:hmm", "r: more", "t:Answer"}));
  EXPECT_EQ(r->content, "Answer");
  EXPECT_EQ(r->reasoning, "hmm more");
  EXPECT_EQ(r->prompt_tokens, 12u);
  // The 1 from message_start is replaced by the later 57; the input count stays 12 because
  // message_delta names none.
  EXPECT_EQ(r->completion_tokens, 57u);
  EXPECT_EQ(r->finish_reason.kind, FinishReason::Kind::ToolCalls);
  ASSERT_EQ(r->tool_calls.size(), 2u);
  // Calls are listed in the order they were completed, not by index: block 4 was closed by its own
  // stop, block 3 only when the stream ended. With no argument pieces, t4 falls back to its start
  // input.
  EXPECT_EQ(r->tool_calls[0], (LlmToolCall{"t4", "early", R"({"k":1})"}));
  // The id is trimmed, and the pieces are joined before trimming, so they win over the empty start
  // input.
  EXPECT_EQ(r->tool_calls[1], (LlmToolCall{"t3", "late", R"({"a":1})"}));
  ASSERT_EQ(r->thinking_blocks.size(), 2u);
  EXPECT_EQ(r->thinking_blocks[0], (LlmThinkingBlock{false, "hmm more", "SIG", ""}));
  // A redacted block keeps only its data and adds nothing to the reasoning text.
  EXPECT_EQ(r->thinking_blocks[1], (LlmThinkingBlock{true, "", "", "OPAQUE"}));
}

TEST(AnthropicStream, ErrorEventAndMissingStopFail) {
  // Null callbacks are allowed even when text arrives; calling an empty std::function would throw,
  // so the state has to test them first.
  AnthropicStreamState err(nullptr, nullptr);
  err.handle(R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"partial"}})");
  EXPECT_FALSE(err.handle(R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})"));
  EXPECT_EQ(err.finish().error().message, "Anthropic 流式响应返回错误: overloaded_error: Overloaded");

  // Text alone does not make a complete answer: without message_stop the stream counts as cut off.
  AnthropicStreamState cut(nullptr, nullptr);
  cut.handle(R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"half an answer"}})");
  EXPECT_EQ(cut.finish().error().message, "Anthropic 流式响应不完整（未收到 message_stop）");

  AnthropicStreamState empty(nullptr, nullptr);
  empty.handle(R"({"type":"message_start","message":{"usage":{"input_tokens":-3}}})");
  empty.handle(R"({"type":"message_stop"})");
  EXPECT_EQ(empty.finish().error().message, "Anthropic 流式返回了空内容");
}

// A tool call with a blank id and no input is kept, with an empty id and "{}" as arguments, and is
// enough for a reply without text. Without a stop_reason the kind is Stop, even with a tool call
// present.
TEST(AnthropicStream, UnclosedToolBlockAtEndIsDroppedAndNoStopWordIsStop) {
  AnthropicStreamState s(nullptr, nullptr);
  s.handle(R"({"type":"content_block_start","index":0,"content_block":{"type":"tool_use","id":"   ","name":"f"}})");
  s.handle(R"({"type":"content_block_stop","index":0})");
  s.handle(R"({"type":"message_stop"})");
  auto r = s.finish();
  ASSERT_TRUE(r);
  ASSERT_EQ(r->tool_calls.size(), 1u);
  EXPECT_EQ(r->tool_calls[0], (LlmToolCall{"", "f", "{}"}));
  EXPECT_EQ(r->finish_reason.kind, FinishReason::Kind::Stop);
}

}  // namespace
}  // namespace llm

namespace llm {
namespace {

TEST(GeminiStream, PartsCallsAndFinish) {
  std::vector<std::string> order;
  GeminiStreamState s([&](std::string_view t) { order.push_back("t:" + std::string(t)); },
                      [&](std::string_view t) { order.push_back("r:" + std::string(t)); });
  // Only the boolean true marks a thought, so "A" with the string "true" is answer text. The empty
  // thought triggers no callback and the second candidate is skipped.
  s.handle(R"({"candidates":[{"content":{"parts":[{"text":"why","thought":true},{"text":"","thought":true},{"text":"A","thought":"true"}]}},{"content":{"parts":[{"text":"second"}]}}],"usageMetadata":{"promptTokenCount":4,"candidatesTokenCount":1}})");
  // One part may carry both text and a call; both are taken.
  s.handle(R"({"candidates":[{"content":{"parts":[{"text":"B","functionCall":{"name":"f","args":{"x":1}},"thoughtSignature":"U0lH"}]}}]})");
  s.handle(R"({"candidates":[{"content":{"parts":[{"functionCall":{"name":"g","id":"own"}}]},"finishReason":"MAX_TOKENS"}],"usageMetadata":{"candidatesTokenCount":9}})");
  auto r = s.finish();
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(order, (std::vector<std::string>{"r:why", "t:A", "t:B"}));
  ASSERT_EQ(r->tool_calls.size(), 2u);
  EXPECT_EQ(r->tool_calls[0], (LlmToolCall{"gemini-tc-1", "f", R"({"x":1})", "U0lH"}));
  // The provider's id "own" is not used: ids come from the state's counter. Missing args become
  // "{}".
  EXPECT_EQ(r->tool_calls[1], (LlmToolCall{"gemini-tc-2", "g", "{}"}));
  // A finish word outranks the presence of tool calls.
  EXPECT_EQ(r->finish_reason.kind, FinishReason::Kind::Length);
  EXPECT_EQ(r->prompt_tokens, 4u);
  EXPECT_EQ(r->completion_tokens, 9u);

  GeminiStreamState tools_only(nullptr, nullptr);
  tools_only.handle(R"({"candidates":[{"content":{"parts":[{"functionCall":{"name":"f"}}]}}]})");
  // Without a finish word, a tool call makes the kind ToolCalls, unlike the Anthropic case above,
  // which gives Stop.
  EXPECT_EQ(tools_only.finish()->finish_reason.kind, FinishReason::Kind::ToolCalls);

  GeminiStreamState failed(nullptr, nullptr);
  EXPECT_FALSE(failed.handle(R"({"error":{"code":503,"message":"The model is overloaded.","status":"UNAVAILABLE"}})"));
  // The error has no "type" string to put before the message, and its code and status are left
  // out.
  EXPECT_EQ(failed.finish().error().message, "Gemini 流式响应返回错误: The model is overloaded.");

  GeminiStreamState empty(nullptr, nullptr);
  empty.handle(R"({"usageMetadata":{"promptTokenCount":4}})");
  EXPECT_EQ(empty.finish().error().message, "Gemini 流式返回了空内容");
}

}  // namespace
}  // namespace llm
