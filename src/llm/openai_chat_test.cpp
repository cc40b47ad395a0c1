/*
 * Pins down the chat-completions protocol at three levels: the exact JSON of converted messages,
 * the stream state fed by hand, and whole calls against a local test server. The direct tests need
 * no network and check how single payloads change the state. The StreamCall tests go through
 * stream_llm_turn, so they also cover framing, headers and error texts; the fixture's text and
 * reasoning strings collect what the callbacks receive. Bodies are compared as full strings, so a
 * change in key order fails them as surely as a change in content.
 */
#include "llm/openai_chat.hpp"

#include <gtest/gtest.h>

#include "llm/stream_call_test_support.hpp"
#include "settings/config.hpp"

namespace llm {
namespace {

using namespace zv_testing;
using namespace llm::testing;

// One conversation passes through each branch of the conversion. The expected keys are in
// alphabetical order because the objects are built with sorted_object.
TEST(ConvertOpenAi, ShapesPerRule) {
  std::vector<LlmMessage> ms;
  ms.push_back(msg("system", "sys"));
  auto u = msg("user", "look");
  u.images = {"data:image/png;base64,AA", "https://x/y.png"};
  ms.push_back(u);
  // The arguments are not valid JSON on purpose: they travel as an opaque string and must come out
  // unchanged.
  ms.push_back(make_assistant_tool_calls_message("", {{"c1", "f", "not json"}}));
  ms.push_back(make_tool_result_message("c1", "r"));
  auto t2 = msg("tool", "r2");  // no id
  ms.push_back(t2);
  auto a = msg("assistant", "hi");
  // Images on an assistant turn must vanish from the output, leaving a plain text message.
  a.images = {"data:image/png;base64,AA"};
  ms.push_back(a);
  // The capital letter shows that an unfamiliar role passes through without being mapped or
  // lowercased.
  ms.push_back(msg("Developer", "x"));
  EXPECT_EQ(convert_messages_for_openai(ms).dump(),
            R"([{"content":"sys","role":"system"},)"
            R"({"content":[{"text":"look","type":"text"},{"image_url":{"url":"data:image/png;base64,AA"},"type":"image_url"},)"
            R"({"image_url":{"url":"https://x/y.png"},"type":"image_url"}],"role":"user"},)"
            R"({"role":"assistant","tool_calls":[{"function":{"arguments":"not json","name":"f"},"id":"c1","type":"function"}]},)"
            R"({"content":"r","role":"tool","tool_call_id":"c1"},{"content":"r2","role":"tool","tool_call_id":""},)"
            R"({"content":"hi","role":"assistant"},{"content":"x","role":"Developer"}])");
  // A list that is present but empty takes the tool-call branch, unlike the plain "hi" message
  // above, which has no list.
  auto present_empty = msg("assistant", "c");
  present_empty.tool_calls = std::vector<LlmToolCall>{};
  EXPECT_EQ(convert_messages_for_openai({present_empty}).dump(),
            R"([{"content":"c","role":"assistant","tool_calls":[]}])");
}

TEST(OpenAiStream, GathersPiecesUsageAndTools) {
  Collected c;
  OpenAiStreamState s(c.on_text(), c.on_reasoning());
  // Both fields arrive in one delta, and reasoning must be reported before text. The second choice
  // must leave no trace.
  EXPECT_TRUE(s.handle(R"({"choices":[{"delta":{"reasoning_content":"think","content":"Hi"}},{"delta":{"content":"ignored"}}]})"));
  EXPECT_TRUE(s.handle(R"({"choices":[{"delta":{"content":""},"finish_reason":"stop"}]})"));
  // A null finish_reason after "stop" must not clear it; the Stop check below depends on that.
  EXPECT_TRUE(s.handle(R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"c","function":{"name":"f","arguments":"{}"}}]},"finish_reason":null}]})"));
  // prompt_tokens wins over input_tokens, so 5 and not 9; output_tokens fills in for the missing
  // completion_tokens, giving 3.
  EXPECT_TRUE(s.handle(R"({"usage":{"prompt_tokens":5,"input_tokens":9,"output_tokens":3}})"));
  EXPECT_TRUE(s.handle("not json"));
  // A negative and a fractional count are both refused, so the 5 and 3 from before survive.
  EXPECT_TRUE(s.handle(R"({"usage":{"prompt_tokens":-1,"completion_tokens":2.5}})"));
  EXPECT_FALSE(s.handle("[DONE]"));
  auto r = s.finish();
  ASSERT_TRUE(r) << r.error().message;
  // Two entries and no more: the empty content delta must not reach the callback.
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
  // Usage and a finish reason without text, reasoning or calls do not make an answer. The null
  // callbacks are never reached here.
  empty.handle(R"({"usage":{"prompt_tokens":5},"choices":[{"finish_reason":"stop","delta":{}}]})");
  EXPECT_EQ(empty.finish().error().message, "OpenAI 流式返回了空内容");

  Collected c;
  OpenAiStreamState s(c.on_text(), c.on_reasoning());
  s.handle(R"({"choices":[{"delta":{"content":"partial"}}]})");
  // The error comes after some text has been accepted, and finish() must still fail. The error's
  // type is put in front of its message in the expected text.
  EXPECT_FALSE(s.handle(R"({"error":{"message":"overloaded","type":"server_error"}})"));
  auto r = s.finish();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "OpenAI 流式响应返回错误: server_error: overloaded");
}

TEST_F(StreamCall, OpenAiReplayedStream) {
  // The reply strains the framing: it opens with an SSE comment, ends one event with CRLF pairs
  // and the others with plain newlines, cuts a JSON payload between "delta" and its value, and
  // carries on after [DONE].
  TestServer server([](const std::string&) {
    return TestServer::Reply{{kSseHead,
                                ": OPENROUTER PROCESSING\n\n",
                                "data: {\"choices\":[{\"delta\":{\"role\":\"assistant\",\"reasoning_content\":\"plan\"}}]}\n\n",
                                "data: {\"choices\":[{\"delta\":{\"content\":\"Hel\"}}]}\r\n\r\ndata: {\"choices\":[{\"delta\":",
                                "{\"content\":\"lo\"}}]}\n\n",
                                "data: {\"choices\":[{\"delta\":{\"tool_calls\":[{\"index\":0,\"id\":\"call_1\",\"type\":\"function\","
                                "\"function\":{\"name\":\"get\",\"arguments\":\"{\\\"q\\\"\"}}]}}]}\n\n",
                                "data: {\"choices\":[{\"delta\":{\"tool_calls\":[{\"index\":0,\"function\":{\"arguments\":\":1}\"}}]},"
                                "\"finish_reason\":\"tool_calls\"}]}\n\n",
                                "data: {\"choices\":[],\"usage\":{\"prompt_tokens\":11,\"completion_tokens\":7}}\n\n",
                                "data: [DONE]\n\ndata: {\"choices\":[{\"delta\":{\"content\":\"after done\"}}]}\n\n"}};
  });
  settings::ThinkingConfig thinking;
  thinking.enabled = true;
  thinking.openai_effort = "high";
  std::vector<core::Json> tools{*core::parse_json(R"({"type":"function","function":{"name":"get"}})")};
  // The doubled slash at the end of the base must not show up in the request line checked below.
  auto r = stream_llm_turn({.endpoint = endpoint(server, settings::ProviderApiKind::openai, "/v1//"),
                            .messages = conversation(),
                            .tools = tools,
                            .thinking = thinking,
                            .on_text = on_text,
                            .on_reasoning = on_reasoning});
  ASSERT_TRUE(r) << r.error().message;
  // "Hel" and "lo" join across the cut, and "after done" is absent because reading stopped at
  // [DONE].
  EXPECT_EQ(text, "Hello");
  EXPECT_EQ(r->content, "Hello");
  EXPECT_EQ(reasoning, "plan");
  EXPECT_EQ(r->reasoning, "plan");
  ASSERT_EQ(r->tool_calls.size(), 1u);
  // The two argument fragments share index 0, so {"q" and :1} merge into one call; the second
  // fragment repeats neither id nor name.
  EXPECT_EQ(r->tool_calls[0], (LlmToolCall{"call_1", "get", "{\"q\":1}"}));
  EXPECT_EQ(r->finish_reason.kind, FinishReason::Kind::ToolCalls);
  EXPECT_EQ(r->prompt_tokens, 11u);
  EXPECT_EQ(r->completion_tokens, 7u);

  auto reqs = server.requests();
  // A single request shows that a good stream is not asked for twice.
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_TRUE(reqs[0].starts_with("POST /v1/chat/completions HTTP/1.1\r\n")) << reqs[0];
  // Both Authorization lines are expected, in this order: neither replaces the other.
  EXPECT_EQ(header_lines(reqs[0], "Authorization"),
            (std::vector<std::string>{"Authorization: Bearer sk-test-SECRET-123", "Authorization: Extra"}));
  EXPECT_EQ(header_lines(reqs[0], "X-Custom"), std::vector<std::string>{"X-Custom: v"});
  // Plain http to 127.0.0.1 is neither OpenRouter nor the free service.
  EXPECT_TRUE(header_lines(reqs[0], "X-Title").empty());
  // The blanks around the system text are kept. The tool entry has "type" before "function", since
  // it is passed through with its own key order while the objects built around it are sorted.
  EXPECT_EQ(body_of(reqs[0]),
            R"({"messages":[{"content":"  be brief \n","role":"system"},{"content":"hello","role":"user"}],)"
            R"("model":"m-1","reasoning_effort":"high","stream":true,"tools":[{"type":"function","function":{"name":"get"}}]})");
}

TEST_F(StreamCall, OpenAiErrorStatusAndInStreamError) {
  // Longer than the 500 characters an error message quotes, so the cut and the trailing dots can
  // be seen.
  const std::string big(600, 'e');
  TestServer refusing([&](const std::string&) {
    return TestServer::Reply{{"HTTP/1.1 404 Not Found\r\nContent-Length: 600\r\nConnection: close\r\n\r\n" + big}};
  });
  auto r = stream_llm_turn(request(endpoint(refusing, settings::ProviderApiKind::openai, "/v1")));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "OpenAI API 返回错误 (404 Not Found): " + big.substr(0, 500) + "...");

  TestServer failing([](const std::string&) {
    return TestServer::Reply{{kSseHead, "data: {\"choices\":[{\"delta\":{\"content\":\"par\"}}]}\n\n",
                                "data: {\"error\":{\"message\":\"bad key sk-test-SECRET-123\",\"code\":502}}\n\n"}};
  });
  // The fixture's text is shared by both calls in this test; clearing it makes the last check
  // speak for the second call alone.
  text.clear();
  auto f = stream_llm_turn(request(endpoint(failing, settings::ProviderApiKind::openai, "/v1")));
  ASSERT_FALSE(f);
  // The provider echoes the key the endpoint was set up with, and it must come out masked. The
  // numeric code does not appear in the message.
  EXPECT_EQ(f.error().message, "OpenAI 流式响应返回错误: bad key [REDACTED]");
  // Text already handed to the callback stays delivered even though the call fails.
  EXPECT_EQ(text, "par");
}

}  // namespace
}  // namespace llm
