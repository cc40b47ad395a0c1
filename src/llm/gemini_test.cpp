/*
 * Checks the Gemini protocol at three levels: converted messages compared as exact JSON text, the
 * stream's read state fed payloads by hand, and whole calls against a local test server whose
 * recorded request is then inspected. In the stream tests the order of calls matters: payloads go
 * through handle one after another, and finish then gives either the collected reply or the error.
 * The exact comparisons rely on the dump writing object keys in alphabetical order, so "args"
 * comes before "name" and "parts" before "role".
 */
#include "llm/gemini.hpp"

#include <gtest/gtest.h>

#include "llm/stream_call_test_support.hpp"
#include "settings/config.hpp"

namespace llm {
namespace {

using namespace zv_testing;
using namespace llm::testing;

// The result for "later" stands before the assistant message that makes that call, so names can't
// be looked up while walking forward once. An id that no call in the list carries gets the name
// "unknown".
TEST(ConvertGemini, NamesFromWholeListAndResponses) {
  std::vector<LlmMessage> ms;
  ms.push_back(msg("system", "s"));
  // The response must be a JSON object: 42 parses but is no object, so it is wrapped as
  // {"result":42}; text that isn't JSON is wrapped as a string; the "{}" further down goes out as
  // it is.
  ms.push_back(make_tool_result_message("later", "42"));
  ms.push_back(msg("system", "between"));
  ms.push_back(make_tool_result_message("nobody", "plain text"));
  LlmToolCall signed_call{"later", "lookup", "[1]", "c2ln"};
  // Arguments that parse are kept even when they are no object ([1] above), while "oops" doesn't
  // parse and becomes {}.
  ms.push_back(make_assistant_tool_calls_message("", {signed_call, {"second", "other", "oops"}}));
  ms.push_back(msg("assistant", ""));
  ms.push_back(make_tool_result_message("second", "{}"));
  // With one usable image the empty text adds no part, and the http address is left out. The user
  // message after it has nothing at all and still gets one empty text part, so no content goes out
  // without parts.
  auto u = msg("user", "");
  u.images = {"data:image/png;base64,AA", "http://no"};
  ms.push_back(u);
  ms.push_back(msg("user", ""));
  auto [system, out] = convert_messages_for_gemini(ms);
  // Each system text is followed by a line break, the last one included.
  EXPECT_EQ(system, "s\nbetween\n");
  // Results in a row share one content (a system message between them does not split it); the
  // call's signature goes back beside it.
  EXPECT_EQ(out.dump(),
            R"([{"parts":[{"functionResponse":{"name":"lookup","response":{"result":42}}},)"
            R"({"functionResponse":{"name":"unknown","response":{"result":"plain text"}}}],"role":"user"},)"
            R"({"parts":[{"functionCall":{"args":[1],"name":"lookup"},"thoughtSignature":"c2ln"},)"
            R"({"functionCall":{"args":{},"name":"other"}}],"role":"model"},)"
            R"({"parts":[{"text":""}],"role":"model"},)"
            R"({"parts":[{"functionResponse":{"name":"other","response":{}}}],"role":"user"},)"
            R"({"parts":[{"inlineData":{"data":"AA","mimeType":"image/png"}}],"role":"user"},)"
            R"({"parts":[{"text":""}],"role":"user"}])");
}

TEST(GeminiStream, PartsCallsAndFinish) {
  // Both callbacks write to one list, so the order between reasoning and text is checked too.
  std::vector<std::string> order;
  GeminiStreamState s([&](std::string_view t) { order.push_back("t:" + std::string(t)); },
                      [&](std::string_view t) { order.push_back("r:" + std::string(t)); });
  // Only the JSON boolean true marks a thought, so "A" with the string "true" counts as text. The
  // empty thought reaches no callback, and the second candidate is ignored.
  s.handle(R"({"candidates":[{"content":{"parts":[{"text":"why","thought":true},{"text":"","thought":true},{"text":"A","thought":"true"}]}},{"content":{"parts":[{"text":"second"}]}}],"usageMetadata":{"promptTokenCount":4,"candidatesTokenCount":1}})");
  // One part may carry both text and a call: "B" goes to the text callback and f still becomes a
  // call.
  s.handle(R"({"candidates":[{"content":{"parts":[{"text":"B","functionCall":{"name":"f","args":{"x":1}},"thoughtSignature":"U0lH"}]}}]})");
  // The call's own id "own" gives way to the counted one, and absent args become "{}". This usage
  // block has no prompt count, so the earlier 4 stays while 1 is replaced by 9.
  s.handle(R"({"candidates":[{"content":{"parts":[{"functionCall":{"name":"g","id":"own"}}]},"finishReason":"MAX_TOKENS"}],"usageMetadata":{"candidatesTokenCount":9}})");
  auto r = s.finish();
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(order, (std::vector<std::string>{"r:why", "t:A", "t:B"}));
  ASSERT_EQ(r->tool_calls.size(), 2u);
  EXPECT_EQ(r->tool_calls[0], (LlmToolCall{"gemini-tc-1", "f", R"({"x":1})", "U0lH"}));
  EXPECT_EQ(r->tool_calls[1], (LlmToolCall{"gemini-tc-2", "g", "{}"}));
  // MAX_TOKENS wins over the two collected calls; only without a finish word, as below, do calls
  // alone decide the kind.
  EXPECT_EQ(r->finish_reason.kind, FinishReason::Kind::Length);
  EXPECT_EQ(r->prompt_tokens, 4u);
  EXPECT_EQ(r->completion_tokens, 9u);

  GeminiStreamState tools_only(nullptr, nullptr);
  tools_only.handle(R"({"candidates":[{"content":{"parts":[{"functionCall":{"name":"f"}}]}}]})");
  EXPECT_EQ(tools_only.finish()->finish_reason.kind, FinishReason::Kind::ToolCalls);

  GeminiStreamState failed(nullptr, nullptr);
  EXPECT_FALSE(failed.handle(R"({"error":{"code":503,"message":"The model is overloaded.","status":"UNAVAILABLE"}})"));
  EXPECT_EQ(failed.finish().error().message, "Gemini 流式响应返回错误: The model is overloaded.");

  // A payload with nothing but usage isn't an answer: with no text and no call, finish reports an
  // error.
  GeminiStreamState empty(nullptr, nullptr);
  empty.handle(R"({"usageMetadata":{"promptTokenCount":4}})");
  EXPECT_EQ(empty.finish().error().message, "Gemini 流式返回了空内容");
}

TEST_F(StreamCall, GeminiRequestAndRedactedFailure) {
  // The only event closes with a blank line and no end marker follows, so the turn has to complete
  // when the connection's data ends.
  TestServer server([](const std::string&) {
    return TestServer::Reply{{kSseHead,
                                "data: {\"candidates\":[{\"content\":{\"parts\":[{\"text\":\"Hi\"}],\"role\":\"model\"},"
                                "\"finishReason\":\"STOP\"}],\"usageMetadata\":{\"promptTokenCount\":3}}\r\n\r\n"}};
  });
  auto ep = endpoint(server, settings::ProviderApiKind::gemini, "/");
  ep.custom_headers.clear();
  // Sent raw, "/" would start a new path segment and "?" the query; they must arrive as %2F and
  // %3F, and the blank as %20.
  ep.model = "tuned/m 1?";
  settings::ThinkingConfig thinking;
  thinking.enabled = true;
  // The level goes out in capitals, "High" as "HIGH".
  thinking.gemini_level = "High";
  auto r = stream_llm_turn({.endpoint = ep,
                            .messages = conversation(),
                            .thinking = thinking,
                            .on_text = on_text,
                            .on_reasoning = on_reasoning});
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(text, "Hi");
  EXPECT_EQ(r->finish_reason.kind, FinishReason::Kind::Stop);
  auto req = server.requests().at(0);
  // The key travels in its header, never in the address; the model id stays one path segment.
  EXPECT_TRUE(req.starts_with("POST /v1beta/models/tuned%2Fm%201%3F:streamGenerateContent?alt=sse HTTP/1.1\r\n"))
      << req;
  EXPECT_EQ(header_lines(req, "x-goog-api-key"), std::vector<std::string>{"x-goog-api-key: sk-test-SECRET-123"});
  EXPECT_EQ(body_of(req), R"({"contents":[{"parts":[{"text":"hello"}],"role":"user"}],)"
                          R"("generationConfig":{"thinkingConfig":{"includeThoughts":true,"thinkingLevel":"HIGH"}},)"
                          R"("systemInstruction":{"parts":[{"text":"be brief"}]}})");

  // "NONE" isn't sent as a level; it becomes a thinking budget of 0.
  thinking.gemini_level = "NONE";
  auto none = build_gemini_stream_request({.endpoint = ep, .messages = conversation(), .thinking = thinking});
  ASSERT_TRUE(none);
  EXPECT_NE(none->body.find(R"("thinkingConfig":{"includeThoughts":true,"thinkingBudget":0})"), std::string::npos);
  // An empty level sends neither level nor budget; the closing braces in the searched text prove
  // that nothing follows includeThoughts.
  thinking.gemini_level = "";
  auto empty = build_gemini_stream_request({.endpoint = ep, .messages = conversation(), .thinking = thinking});
  ASSERT_TRUE(empty);
  EXPECT_NE(empty->body.find(R"("thinkingConfig":{"includeThoughts":true}})"), std::string::npos) << empty->body;

  // The refusal quotes the request line back, so a key placed in the address would turn up in the
  // error text.
  TestServer echo([](const std::string& req) {
    const std::string body = "denied: " + req.substr(0, req.find("\r\n"));
    return TestServer::Reply{{"HTTP/1.1 403 Forbidden\r\nContent-Length: " + std::to_string(body.size()) +
                                "\r\nConnection: close\r\n\r\n" + body}};
  });
  auto bad = endpoint(echo, settings::ProviderApiKind::gemini, "");
  auto f = stream_llm_turn(request(bad));
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().message.find("sk-test-SECRET-123"), std::string::npos) << f.error().message;
  EXPECT_TRUE(f.error().message.starts_with("Gemini API 返回错误 (403 Forbidden): denied: POST")) << f.error().message;
}

}  // namespace
}  // namespace llm
