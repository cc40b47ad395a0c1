#include "llm/blocking.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "llm/stream.hpp"
#include "testing/http_server.hpp"
#include "testing/commands.hpp"
#include "testing/files.hpp"

namespace llm {
namespace {

using namespace zv_testing;
using settings::ProviderApiKind;

class BlockingCall : public zv_testing::HomeTest {
 protected:
  std::vector<LlmMessage> conversation() {
    LlmMessage sys;
    sys.role = "system";
    sys.content = " sys ";
    return {sys, make_user_message("hi")};
  }
};

TEST_F(BlockingCall, EachProtocolsRequestAndReply) {
  struct Case {
    ProviderApiKind kind;
    std::string reply;
    std::string want_line, want_body, want_content, want_model;
    std::optional<std::uint64_t> prompt, completion;
  } cases[] = {
      {ProviderApiKind::openai,
       R"({"model":"gpt-x","choices":[{"message":{"content":"A"}}],"usage":{"prompt_tokens":3,"completion_tokens":-1}})",
       "POST /v1/chat/completions HTTP/1.1",
       R"({"messages":[{"content":" sys ","role":"system"},{"content":"hi","role":"user"}],"model":"m"})", "A", "gpt-x",
       3u, std::nullopt},
      {ProviderApiKind::openai_response,
       R"({"output":[{"type":"reasoning","content":[{"type":"output_text","text":"no"}]},{"type":"message","content":[{"type":"output_text","text":"B"},{"type":"refusal","text":"x"},{"type":"output_text","text":"C"}]}],"usage":{"input_tokens":1,"output_tokens":2}})",
       "POST /v1/responses HTTP/1.1",
       R"({"input":[{"content":" sys ","role":"system"},{"content":"hi","role":"user"}],"model":"m"})", "BC", "", 1u, 2u},
      {ProviderApiKind::anthropic,
       R"({"model":"claude","content":[{"type":"thinking","thinking":"t"},{"type":"text","text":"D"},{"type":"text","text":"E"}],"usage":{"input_tokens":12.5,"output_tokens":0}})",
       "POST /v1/v1/messages HTTP/1.1",
       R"({"max_tokens":8192,"messages":[{"content":"hi","role":"user"}],"model":"m","system":"sys"})", "DE", "claude",
       std::nullopt, 0u},
      {ProviderApiKind::gemini, R"({"modelVersion":"other","candidates":[{"content":{"parts":[{"text":"F"},{"thought":true,"text":"G"}]}}]})",
       "POST /v1/v1beta/models/m:generateContent HTTP/1.1",
       R"({"contents":[{"parts":[{"text":"hi"}],"role":"user"}],"systemInstruction":{"parts":[{"text":"sys"}]}})", "FG",
       "m", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    TestServer server([&](const std::string&) { return json_reply(200, c.reply); });
    auto r = call_llm_blocking(server.url("/v1/"), "KEY", c.kind, "m", conversation(), {}, settings::ProxyScope::provider_test);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->content, c.want_content);
    EXPECT_EQ(r->model, c.want_model);
    EXPECT_EQ(r->prompt_tokens, c.prompt);
    EXPECT_EQ(r->completion_tokens, c.completion);
    auto req = server.requests().at(0);
    EXPECT_TRUE(req.starts_with(c.want_line + "\r\n")) << req;
    EXPECT_EQ(body_of(req), c.want_body);
    if (c.kind == ProviderApiKind::gemini) {
      EXPECT_EQ(header_lines(req, "x-goog-api-key"), std::vector<std::string>{"x-goog-api-key: KEY"});
    }
  }
}

TEST_F(BlockingCall, Failures) {
  TestServer limited([](const std::string&) { return json_reply(429, std::string(2000, 'x')); });
  auto r = call_llm_blocking(limited.url("/v1"), "k", ProviderApiKind::openai, "m", conversation(), {},
                             settings::ProxyScope::llm_chat);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "OpenAI API 返回错误 (429 Too Many Requests): " + std::string(500, 'x') + "...");

  TestServer null_content(
      [](const std::string&) { return json_reply(200, R"({"choices":[{"message":{"content":null,"tool_calls":[]}}]})"); });
  EXPECT_EQ(call_llm_blocking(null_content.url("/v1"), "k", ProviderApiKind::openai, "m", conversation(), {},
                              settings::ProxyScope::llm_chat)
                .error()
                .message,
            "OpenAI 返回了空内容");

  TestServer garbage([](const std::string&) { return json_reply(200, "<html>"); });
  EXPECT_TRUE(call_llm_blocking(garbage.url(""), "k", ProviderApiKind::anthropic, "m", conversation(), {},
                                settings::ProxyScope::llm_chat)
                  .error()
                  .message.starts_with("解析 Anthropic 响应 JSON 失败: "));

  LlmMessage sys;
  sys.role = "system";
  EXPECT_EQ(call_llm_blocking(garbage.url(""), "k", ProviderApiKind::gemini, "m", {sys}, {},
                              settings::ProxyScope::llm_chat)
                .error()
                .message,
            "对话消息不能为空");
  EXPECT_EQ(garbage.requests().size(), 1u);

  // The key never shows, whatever part of the failure repeats it.
  TestServer echo([](const std::string& req) {
    return json_reply(401, "bad key in " + header_lines(req, "x-goog-api-key").at(0));
  });
  auto g = call_llm_blocking(echo.url(""), "SECRETKEY", ProviderApiKind::gemini, "m", conversation(), {},
                             settings::ProxyScope::llm_chat);
  ASSERT_FALSE(g);
  EXPECT_EQ(g.error().message.find("SECRETKEY"), std::string::npos) << g.error().message;
  EXPECT_NE(g.error().message.find("[REDACTED]"), std::string::npos);
}

// A whole reply is held to the streamed answer's bound on its text, and refused past its own
// bound on the body (both kind too_large).
TEST_F(BlockingCall, AnAnswerPastTheBoundIsRefused) {
  const std::string over(kMaxAnswerBytes + 1, 'a');
  TestServer long_answer([&](const std::string&) {
    return json_reply(200, R"({"choices":[{"message":{"content":")" + over + R"("}}]})");
  });
  auto r = call_llm_blocking(long_answer.url("/v1"), "k", ProviderApiKind::openai, "m", conversation(), {},
                             settings::ProxyScope::llm_chat);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "回答超过 16 MB，已停止接收");
  EXPECT_TRUE(r.error().is_too_large());

  const std::string body(kMaxReplyBodyBytes + 1, ' ');
  TestServer long_body([&](const std::string&) { return json_reply(200, body); });
  auto b = call_llm_blocking(long_body.url("/v1"), "k", ProviderApiKind::openai, "m", conversation(), {},
                             settings::ProxyScope::llm_chat);
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().message, "读取 OpenAI 响应失败: 响应过大");
  EXPECT_TRUE(b.error().is_too_large());

  // At the bound exactly, the answer is whole.
  const std::string at(kMaxAnswerBytes, 'a');
  TestServer fits([&](const std::string&) { return json_reply(200, R"({"choices":[{"message":{"content":")" + at + R"("}}]})"); });
  auto f = call_llm_blocking(fits.url("/v1"), "k", ProviderApiKind::openai, "m", conversation(), {}, settings::ProxyScope::llm_chat);
  ASSERT_TRUE(f) << f.error().message;
  EXPECT_EQ(f->content.size(), kMaxAnswerBytes);
}

// A proxy that echoes the request it got (as some do in their error pages) quotes its own
// Proxy-Authorization; neither the blocking nor the streamed call lets the credentials through.
TEST_F(BlockingCall, ProxyCredentialsNeverShow) {
  TestServer proxy([](const std::string& req) { return json_reply(502, "proxy refused: " + req); });
  settings::NetworkProxyConfig cfg;
  cfg.enabled = true;
  cfg.proxy_url = "http://alice:s3cret-pw@127.0.0.1:" + std::to_string(proxy.port());
  LlmEndpoint ep;
  ep.base_url = "http://model.invalid/v1";  // plain http: the proxy sees the whole request
  ep.api_key = "sk-abcdefghijklmnop";
  ep.model = "m";
  std::vector<std::string> errors;
  BlockingOptions options;
  options.proxy = cfg;
  auto blocking = call_llm(ep, conversation(), {}, options);
  ASSERT_FALSE(blocking);
  errors.push_back(blocking.error().message);
  LlmStreamRequest streamed;
  streamed.endpoint = ep;
  streamed.messages = conversation();
  streamed.proxy = cfg;
  auto stream = stream_llm_turn(streamed);
  ASSERT_FALSE(stream);
  errors.push_back(stream.error().message);
  ASSERT_EQ(proxy.requests().size(), 2u);
  ASSERT_EQ(header_lines(proxy.requests()[0], "Proxy-Authorization"),
            std::vector<std::string>{"Proxy-Authorization: Basic YWxpY2U6czNjcmV0LXB3"});
  for (const auto& e : errors) {
    EXPECT_NE(e.find("proxy refused: POST http://model.invalid/v1/chat/completions"), std::string::npos) << e;
    for (const char* secret : {"YWxpY2U6czNjcmV0LXB3", "s3cret-pw", "sk-abcdefgh"})
      EXPECT_EQ(e.find(secret), std::string::npos) << secret << " in " << e;
    EXPECT_NE(e.find("Proxy-Authorization: Basic [REDACTED]"), std::string::npos) << e;
  }
}

TEST_F(BlockingCall, CancelAndIdleLimit) {
  TestServer silent([](const std::string&) { return TestServer::Reply{{}, true}; });
  core::CancelSource source;
  std::thread canceller([&] {
    EXPECT_TRUE(silent.wait_requests(1));
    source.cancel();
  });
  LlmEndpoint ep;
  ep.base_url = silent.url("/v1");
  auto r = call_llm(ep, conversation(), source.token());
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, core::ErrorKind::cancelled);

  BlockingOptions opts;
  opts.idle_limit = std::chrono::milliseconds(100);
  auto idle = call_llm(ep, conversation(), {}, opts);
  ASSERT_FALSE(idle);
  EXPECT_TRUE(idle.error().message.starts_with("读取 OpenAI 响应失败: ")) << idle.error().message;
}

}  // namespace
}  // namespace llm
