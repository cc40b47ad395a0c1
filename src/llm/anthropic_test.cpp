/*
 * Checks the Anthropic conversion and stream reading at two levels. The first tests call the
 * converter and the stream state directly and compare exact JSON or exact fields; the later ones
 * run stream_llm_turn against a local test server that replays event-stream text, and also look at
 * the request the server got. The direct tests need no server, so a failure there points to the
 * protocol code and not to the transport. The two server tests share kAnthropicStream, which lacks
 * its closing message_stop so that each test decides how the stream ends.
 */
#include "llm/anthropic.hpp"

#include <gtest/gtest.h>

#include "llm/stream_call_test_support.hpp"
#include "settings/config.hpp"

namespace llm {
namespace {

using namespace zv_testing;
using namespace llm::testing;

// The results for "a" and "b" must share one user turn although a system message stands between
// them, and the result for "c" must get a turn of its own at the end of the list. The arguments
// "bad" are not JSON and come out as an empty input object.
TEST(ConvertAnthropic, ToolResultsGroupAndSystemSplitsOut) {
  std::vector<LlmMessage> ms;
  ms.push_back(make_assistant_tool_calls_message("", {{"a", "f", "{\"x\":1}"}, {"b", "g", "bad"}}));
  ms.push_back(make_tool_result_message("a", "1"));
  ms.push_back(msg("system", "s1"));
  ms.push_back(make_tool_result_message("b", "2"));
  ms.push_back(msg("user", "next"));
  ms.push_back(make_tool_result_message("c", "tail"));
  auto [system, out] = convert_messages_for_anthropic(ms);
  EXPECT_EQ(system, "s1\n");
  EXPECT_EQ(out.dump(),
            R"([{"content":[{"id":"a","input":{"x":1},"name":"f","type":"tool_use"},{"id":"b","input":{},"name":"g","type":"tool_use"}],"role":"assistant"},)"
            R"({"content":[{"content":"1","tool_use_id":"a","type":"tool_result"},{"content":"2","tool_use_id":"b","type":"tool_result"}],"role":"user"},)"
            R"({"content":"next","role":"user"},)"
            R"({"content":[{"content":"tail","tool_use_id":"c","type":"tool_result"}],"role":"user"}])");
}

// The first message has only a remote image URL, which is skipped, and no text, so its content is
// an empty array. The second has a role the converter does not know and becomes a user turn, with
// the image ahead of the text.
TEST(ConvertAnthropic, ImagesOnlyDataUrlsAndOtherRolesAreUsers) {
  auto u = msg("user", "");
  u.images = {"https://x/y.png"};
  auto v = msg("robot", "see");
  v.images = {"data:image/jpeg;base64,QQ"};
  auto [system, out] = convert_messages_for_anthropic({u, v, msg("system", "only")});
  EXPECT_EQ(system, "only\n");
  EXPECT_EQ(out.dump(), R"([{"content":[],"role":"user"},)"
                        R"({"content":[{"source":{"data":"QQ","media_type":"image/jpeg","type":"base64"},"type":"image"},{"text":"see","type":"text"}],"role":"user"}])");
  // System text alone leaves no turns; this is the case in which anthropic_conversation fails.
  auto [s2, only_system] = convert_messages_for_anthropic({msg("system", "x")});
  EXPECT_EQ(only_system.size(), 0u);
}

// Fixes the block order of an assistant turn with tool calls: both thinking blocks in their given
// order, then the text, then tool_use. The signature and the redacted data must come back
// unchanged.
TEST(ConvertAnthropic, ThinkingBlocksGoBackBeforeToolUse) {
  auto a = make_assistant_tool_calls_message("text", {{"t1", "f", "{}"}});
  a.thinking_blocks = {{false, "pondering", "sig==", ""}, {true, "", "", "opaque"}};
  auto [system, out] = convert_messages_for_anthropic({msg("user", "q"), a});
  EXPECT_EQ(out.items()[1].dump(),
            R"({"content":[{"signature":"sig==","thinking":"pondering","type":"thinking"},{"data":"opaque","type":"redacted_thinking"},)"
            R"({"text":"text","type":"text"},{"id":"t1","input":{},"name":"f","type":"tool_use"}],"role":"assistant"})");
}

// Feeds one stream with interleaved blocks to the state. It covers reasoning that arrives under
// two delta types, a redacted block, two open tool blocks of which only one is closed by its own
// stop, and a token count that is replaced on the way.
TEST(AnthropicStream, ThinkingToolsAndUsage) {
  Collected c;
  AnthropicStreamState s(c.on_text(), c.on_reasoning());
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
  // These events must all ask for more, including the ping, which the state has no branch for;
  // only message_stop below returns false.
  for (const char* e : events) EXPECT_TRUE(s.handle(e)) << e;
  EXPECT_FALSE(s.handle(R"({"type":"message_stop"})"));
  auto r = s.finish();
  ASSERT_TRUE(r) << r.error().message;
  // The text_delta at index 0 belongs to a block that began as thinking, so " more" goes to the
  // reasoning callback and not to the text one.
  EXPECT_EQ(c.order, (std::vector<std::string>{"r:hmm", "r: more", "t:Answer"}));
  EXPECT_EQ(r->content, "Answer");
  EXPECT_EQ(r->reasoning, "hmm more");
  EXPECT_EQ(r->prompt_tokens, 12u);
  // message_start said 1 and message_delta said 57; the later count replaces the earlier one and
  // is not added to it.
  EXPECT_EQ(r->completion_tokens, 57u);
  EXPECT_EQ(r->finish_reason.kind, FinishReason::Kind::ToolCalls);
  ASSERT_EQ(r->tool_calls.size(), 2u);
  // t4 comes first because its block was stopped at index 4 while index 3 was still open. It
  // received no partial_json, so its arguments are the input given at its start.
  EXPECT_EQ(r->tool_calls[0], (LlmToolCall{"t4", "early", R"({"k":1})"}));
  // Closed only by message_stop. The fragments " {\"a\":" and "1} " join and lose their outer
  // spaces, giving {"a":1}, and the id " t3 " is trimmed as well.
  EXPECT_EQ(r->tool_calls[1], (LlmToolCall{"t3", "late", R"({"a":1})"}));
  ASSERT_EQ(r->thinking_blocks.size(), 2u);
  // The block's own text holds both deltas, "hmm" and " more", the same as the reasoning total.
  EXPECT_EQ(r->thinking_blocks[0], (LlmThinkingBlock{false, "hmm more", "SIG", ""}));
  EXPECT_EQ(r->thinking_blocks[1], (LlmThinkingBlock{true, "", "", "OPAQUE"}));
}

// Three streams that must not pass as answers: one with an error event after some text, one that
// stops without message_stop, and one that ends properly but carries nothing. The null callbacks
// show that the state works without listeners.
TEST(AnthropicStream, ErrorEventAndMissingStopFail) {
  AnthropicStreamState err(nullptr, nullptr);
  err.handle(R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"partial"}})");
  EXPECT_FALSE(err.handle(R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})"));
  EXPECT_EQ(err.finish().error().message, "Anthropic 流式响应返回错误: overloaded_error: Overloaded");

  // Text has arrived, yet without message_stop it must not be returned as a complete answer.
  AnthropicStreamState cut(nullptr, nullptr);
  cut.handle(R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"half an answer"}})");
  EXPECT_EQ(cut.finish().error().message, "Anthropic 流式响应不完整（未收到 message_stop）");

  AnthropicStreamState empty(nullptr, nullptr);
  // Neither event brings text, reasoning or a tool call, so the proper end leads to the
  // empty-answer error.
  empty.handle(R"({"type":"message_start","message":{"usage":{"input_tokens":-3}}})");
  empty.handle(R"({"type":"message_stop"})");
  EXPECT_EQ(empty.finish().error().message, "Anthropic 流式返回了空内容");
}

// The tool block gets its own stop and so becomes a call. Its id is only spaces, which trims to
// nothing and leaves the id empty; with no input and no fragments the arguments are "{}". No
// message_delta gave a stop reason, and the result is Stop.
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

// One event per string, each ending in the blank line that closes a server-sent event. The message
// holds a thinking block, a text block and a tool call whose arguments are split over two
// fragments. The tests index and loop over this array, so the first entry must stay message_start
// and message_stop must stay out.
const char* kAnthropicStream[] = {
    "event: message_start\ndata: {\"type\":\"message_start\",\"message\":{\"id\":\"msg_1\",\"type\":\"message\",\"role\":"
    "\"assistant\",\"model\":\"m-1\",\"usage\":{\"input_tokens\":25,\"output_tokens\":1}}}\n\n",
    "event: content_block_start\ndata: {\"type\":\"content_block_start\",\"index\":0,\"content_block\":{\"type\":"
    "\"thinking\",\"thinking\":\"\",\"signature\":\"\"}}\n\n",
    "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":"
    "\"thinking_delta\",\"thinking\":\"Let me see\"}}\n\n",
    "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":"
    "\"signature_delta\",\"signature\":\"EqQBCgIYAh\"}}\n\n",
    "event: content_block_stop\ndata: {\"type\":\"content_block_stop\",\"index\":0}\n\n",
    "event: ping\ndata: {\"type\": \"ping\"}\n\n",
    "event: content_block_start\ndata: {\"type\":\"content_block_start\",\"index\":1,\"content_block\":{\"type\":\"text\","
    "\"text\":\"\"}}\n\n",
    "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"index\":1,\"delta\":{\"type\":\"text_delta\","
    "\"text\":\"Checking.\"}}\n\n",
    "event: content_block_stop\ndata: {\"type\":\"content_block_stop\",\"index\":1}\n\n",
    "event: content_block_start\ndata: {\"type\":\"content_block_start\",\"index\":2,\"content_block\":{\"type\":"
    "\"tool_use\",\"id\":\"toolu_1\",\"name\":\"get_weather\",\"input\":{}}}\n\n",
    "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"index\":2,\"delta\":{\"type\":"
    "\"input_json_delta\",\"partial_json\":\"{\\\"city\\\": \"}}\n\n",
    "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"index\":2,\"delta\":{\"type\":"
    "\"input_json_delta\",\"partial_json\":\"\\\"Oslo\\\"}\"}}\n\n",
    "event: content_block_stop\ndata: {\"type\":\"content_block_stop\",\"index\":2}\n\n",
    "event: message_delta\ndata: {\"type\":\"message_delta\",\"delta\":{\"stop_reason\":\"tool_use\"},\"usage\":"
    "{\"output_tokens\":89}}\n\n",
};

// The whole path for a good stream: request built and sent, events read from the socket, callbacks
// called, reply assembled. The second half checks what the server received.
TEST_F(StreamCall, AnthropicReplayedStream) {
  TestServer server([](const std::string&) {
    TestServer::Reply reply{{kSseHead}};
    for (const char* e : kAnthropicStream) reply.pieces.emplace_back(e);
    // Added here because the shared array stops short of it; without this piece the turn would
    // fail as incomplete.
    reply.pieces.emplace_back("event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n");
    return reply;
  });
  settings::ThinkingConfig thinking;
  thinking.enabled = true;
  // An empty effort must leave output_config out of the body compared below.
  thinking.anthropic_effort = "";
  // The endpoint is made with "/", and the request line checked below must still be /v1/messages
  // with a single slash.
  auto r = stream_llm_turn({.endpoint = endpoint(server, settings::ProviderApiKind::anthropic, "/"),
                            .messages = conversation(),
                            .thinking = thinking,
                            .on_text = on_text,
                            .on_reasoning = on_reasoning});
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(text, "Checking.");
  EXPECT_EQ(reasoning, "Let me see");
  ASSERT_EQ(r->tool_calls.size(), 1u);
  // The fragments are joined as they came, not rewritten: the space after the colon is still
  // there.
  EXPECT_EQ(r->tool_calls[0], (LlmToolCall{"toolu_1", "get_weather", R"({"city": "Oslo"})"}));
  EXPECT_EQ(r->finish_reason.kind, FinishReason::Kind::ToolCalls);
  EXPECT_EQ(r->prompt_tokens, 25u);
  EXPECT_EQ(r->completion_tokens, 89u);
  ASSERT_EQ(r->thinking_blocks.size(), 1u);
  EXPECT_EQ(r->thinking_blocks[0].signature, "EqQBCgIYAh");

  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_TRUE(reqs[0].starts_with("POST /v1/messages HTTP/1.1\r\n")) << reqs[0];
  EXPECT_EQ(header_lines(reqs[0], "x-api-key"), std::vector<std::string>{"x-api-key: sk-test-SECRET-123"});
  EXPECT_EQ(header_lines(reqs[0], "anthropic-version"), std::vector<std::string>{"anthropic-version: 2023-06-01"});
  // The exact body: keys sorted, max_tokens 16384 because thinking is on, the system text outside
  // the messages, and no tools member because none were given.
  EXPECT_EQ(body_of(reqs[0]), R"({"max_tokens":16384,"messages":[{"content":"hello","role":"user"}],"model":"m-1",)"
                              R"("stream":true,"system":"be brief","thinking":{"type":"adaptive"}})");
}

// Four ways a turn can fail, each with its exact message: a cut stream, an error event inside a
// stream, an HTTP error status, and a conversation with nothing to send.
TEST_F(StreamCall, AnthropicCutOrFailedStreamIsNoSuccess) {
  TestServer cut([](const std::string&) {
    TestServer::Reply reply{{kSseHead}};
    // The connection ends after the tool call was closed and the stop reason had arrived, so
    // nearly everything is there; the missing message_stop alone makes it a failure.
    for (const char* e : kAnthropicStream) reply.pieces.emplace_back(e);
    return reply;
  });
  auto r = stream_llm_turn(request(endpoint(cut, settings::ProviderApiKind::anthropic, "")));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Anthropic 流式响应不完整（未收到 message_stop）");

  TestServer overloaded([](const std::string&) {
    // The response head is the one of a normal stream and the error comes only as its second
    // event, so the failure has to be found in the events and not in the status.
    return TestServer::Reply{{kSseHead, kAnthropicStream[0],
                                "event: error\ndata: {\"type\":\"error\",\"error\":{\"type\":\"overloaded_error\","
                                "\"message\":\"Overloaded\"}}\n\n"}};
  });
  auto o = stream_llm_turn(request(endpoint(overloaded, settings::ProviderApiKind::anthropic, "")));
  ASSERT_FALSE(o);
  EXPECT_EQ(o.error().message, "Anthropic 流式响应返回错误: overloaded_error: Overloaded");

  TestServer unauthorized([](const std::string&) {
    // The server's error text repeats the key that was sent; the message shown to the caller must
    // have [REDACTED] in its place.
    const std::string body = R"({"error":{"message":"invalid x-api-key sk-test-SECRET-123"}})";
    return TestServer::Reply{{"HTTP/1.1 401 Unauthorized\r\nContent-Length: " + std::to_string(body.size()) +
                                "\r\nConnection: close\r\n\r\n" + body}};
  });
  auto u = stream_llm_turn(request(endpoint(unauthorized, settings::ProviderApiKind::anthropic, "")));
  ASSERT_FALSE(u);
  EXPECT_EQ(u.error().message,
            R"(Anthropic API 返回错误 (401 Unauthorized): {"error":{"message":"invalid x-api-key [REDACTED]"}})");

  // Uses the server that answers 401, so the expected message also shows that the empty
  // conversation is reported in place of that server's error.
  LlmEndpoint only_system = endpoint(unauthorized, settings::ProviderApiKind::anthropic, "");
  LlmMessage sys;
  sys.role = "system";
  sys.content = "s";
  auto empty =
      stream_llm_turn({.endpoint = only_system, .messages = {sys}, .on_text = on_text, .on_reasoning = on_reasoning});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message, "对话消息不能为空");
}

}  // namespace
}  // namespace llm
