/*
 * Checks the Responses protocol twice over: the exact input items made from a conversation, and
 * whole calls through stream_llm_turn against a local server. The call test first takes a complete
 * answer and shows that it reaches on_text as a single piece, then cancels a request that gets no
 * answer. Tools are supplied in the first call to show that they stay out of the request body.
 */
#include "llm/openai_responses.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "llm/stream_call_test_support.hpp"

namespace llm {
namespace {

using namespace zv_testing;
using namespace llm::testing;

TEST(ConvertResponses, ItemsForImagesCallsAndResults) {
  auto u = msg("user", "look");
  u.images = {"data:image/png;base64,AA", "https://x/y.png"};
  // A user turn with an image and no text must yield the image part alone, with no empty
  // input_text in front.
  auto bare = msg("user", "");
  bare.images = {"https://x/z.png"};
  // "checking" with two calls spreads into three items, while the turn with empty text yields just
  // its call. Arguments that are not JSON, or are empty, pass as they are.
  auto out = convert_messages_for_responses({msg("system", "s"), u, bare,
                                             make_assistant_tool_calls_message("checking", {{"c1", "f", "{\"a\":1}"}, {"c2", "g", "bad"}}),
                                             make_tool_result_message("c1", "r1"), make_tool_result_message("c2", "r2"),
                                             make_assistant_tool_calls_message("", {{"c3", "h", ""}}),
                                             msg("assistant", "done")});
  EXPECT_EQ(out.dump(),
            R"([{"content":"s","role":"system"},)"
            R"({"content":[{"text":"look","type":"input_text"},{"detail":"auto","image_url":"data:image/png;base64,AA","type":"input_image"},)"
            R"({"detail":"auto","image_url":"https://x/y.png","type":"input_image"}],"role":"user"},)"
            R"({"content":[{"detail":"auto","image_url":"https://x/z.png","type":"input_image"}],"role":"user"},)"
            R"({"content":"checking","role":"assistant"},)"
            R"({"arguments":"{\"a\":1}","call_id":"c1","name":"f","type":"function_call"},)"
            R"({"arguments":"bad","call_id":"c2","name":"g","type":"function_call"},)"
            R"({"call_id":"c1","output":"r1","type":"function_call_output"},)"
            R"({"call_id":"c2","output":"r2","type":"function_call_output"},)"
            R"({"arguments":"","call_id":"c3","name":"h","type":"function_call"},)"
            R"({"content":"done","role":"assistant"}])");
}

TEST_F(StreamCall, ResponsesProtocolAnswersInOnePiece) {
  TestServer server([](const std::string&) {
    // The body is built first because the Content-Length header is computed from its size.
    const std::string body =
        R"({"output":[{"type":"message","content":[{"type":"output_text","text":"Whole answer"}]}],"usage":{"input_tokens":2,"output_tokens":3}})";
    return TestServer::Reply{{"HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                                "\r\nConnection: close\r\n\r\n" + body}};
  });
  // A list of pieces rather than one joined string, so that an answer delivered in two parts would
  // fail the check.
  std::vector<std::string> pieces;
  TextFn collect = [&](std::string_view s) { pieces.emplace_back(s); };
  std::vector<core::Json> tools{core::Json::object()};
  auto r = stream_llm_turn({.endpoint = endpoint(server, settings::ProviderApiKind::openai_response, "/v1"),
                            .messages = conversation(),
                            .tools = tools,
                            .on_text = collect,
                            .on_reasoning = on_reasoning});
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(pieces, std::vector<std::string>{"Whole answer"});
  EXPECT_TRUE(r->tool_calls.empty());
  EXPECT_EQ(r->completion_tokens, 3u);
  auto req = server.requests().at(0);
  EXPECT_TRUE(req.starts_with("POST /v1/responses HTTP/1.1\r\n"));
  // The tools given above must not appear anywhere in the body.
  EXPECT_EQ(body_of(req).find("tools"), std::string::npos);

  // No reply text is given, so the call is still waiting when the cancel arrives.
  TestServer silent([](const std::string&) { return TestServer::Reply{{}, true}; });
  core::CancelSource source;
  std::thread canceller([&] {
    // Waiting for the request first makes sure the cancel hits a call in flight, not one that has
    // yet to start.
    EXPECT_TRUE(silent.wait_requests(1));
    source.cancel();
  });
  auto c = stream_llm_turn({.endpoint = endpoint(silent, settings::ProviderApiKind::openai_response, "/v1"),
                            .messages = conversation(),
                            .on_text = collect,
                            .on_reasoning = on_reasoning,
                            .cancel = source.token()});
  // Joined before the assertion: ASSERT_FALSE returns on failure, and destroying a thread that is
  // still joinable would end the whole test program.
  canceller.join();
  ASSERT_FALSE(c);
  // The blocking call underneath was cancelled, yet the message must be the stream's.
  EXPECT_EQ(c.error().message, kStreamCancelled);
}

}  // namespace
}  // namespace llm
