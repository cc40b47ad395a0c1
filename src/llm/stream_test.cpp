#include "llm/stream.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "llm/http_common.hpp"
#include "net/test_server.hpp"
#include "net/test_tinyproxy.hpp"
#include "net/test_tls.hpp"
#include "settings/config.hpp"
#include "settings/test_home.hpp"

namespace llm {
namespace {

using namespace net::testing;

class StreamCall : public settings::testing::TestHome {
 protected:
  LlmEndpoint endpoint(const TestServer& s, settings::ProviderApiKind kind, const std::string& base_path) {
    LlmEndpoint ep;
    ep.base_url = s.url(base_path);
    ep.api_key = "sk-test-SECRET-123";
    ep.model = "m-1";
    ep.protocol = kind;
    ep.custom_headers = {{"Authorization", "Extra"}, {"X-Custom", "v"}};
    return ep;
  }
  std::vector<LlmMessage> conversation() {
    LlmMessage sys;
    sys.role = "system";
    sys.content = "  be brief \n";
    return {sys, make_user_message("hello")};
  }
  std::string text, reasoning;
  TextFn on_text = [this](std::string_view s) { text += s; };
  TextFn on_reasoning = [this](std::string_view s) { reasoning += s; };
  // The fixture's conversation to ep, its pieces collected in text and reasoning.
  LlmStreamRequest request(LlmEndpoint ep) {
    return {.endpoint = std::move(ep), .messages = conversation(), .on_text = on_text, .on_reasoning = on_reasoning};
  }
};

// Over TLS, trusting a throw-away authority through ZELVIK_CA_FILE; without it the call fails with
// the certificate error instead of going on unchecked.
TEST_F(StreamCall, StreamsOverHttpsWithTheConfiguredAuthority) {
  const auto certs = net::testing::make_test_certificates(std::filesystem::path(home_) / "tls");
  net::testing::TlsTestServer server(certs, [](const std::string&) {
    return kSseHead + "data: {\"choices\":[{\"delta\":{\"content\":\"安全\"},\"finish_reason\":\"stop\"}]}\n\ndata: [DONE]\n\n";
  });
  LlmEndpoint ep;
  ep.base_url = server.url("/v1");
  ep.api_key = "k";
  ep.model = "m";
  ep.protocol = settings::ProviderApiKind::openai;
  auto refused = stream_llm_turn(request(ep));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message.starts_with("请求 OpenAI API 失败: ")) << refused.error().message;
  EXPECT_NE(refused.error().message.find("certificate"), std::string::npos) << refused.error().message;

  ::setenv("ZELVIK_CA_FILE", certs.ca_file.c_str(), 1);
  auto r = stream_llm_turn(request(ep));
  ::unsetenv("ZELVIK_CA_FILE");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->content, "安全");
  EXPECT_EQ(r->finish_reason.kind, FinishReason::Kind::Stop);
}

// The chat scope's proxy carries the stream (a real tinyproxy in between).
TEST_F(StreamCall, StreamsThroughTheConfiguredProxy) {
  if (!net::testing::tinyproxy_installed()) GTEST_SKIP() << "tinyproxy is not installed";
  const int port = net::testing::free_port();
  net::testing::Tinyproxy proxy(home_, port);
  ASSERT_TRUE(proxy.ready());
  auto cfg = settings::default_config();
  cfg.general.network_proxy.enabled = true;
  cfg.general.network_proxy.proxy_url = "http://127.0.0.1:" + std::to_string(port);
  auto text_of_config = settings::serialize_config_toml(cfg);
  ASSERT_TRUE(text_of_config);
  std::filesystem::create_directories(settings::global_config_path().parent_path());
  std::ofstream(settings::global_config_path()) << *text_of_config;

  TestServer server([](const std::string&) {
    return TestServer::Reply{{kSseHead, "data: {\"choices\":[{\"delta\":{\"content\":\"via\"}}]}\n\n",
                              "data: {\"choices\":[{\"delta\":{\"content\":\" proxy\"},\"finish_reason\":\"stop\"}]}\n\n",
                              "data: [DONE]\n\n"}};
  });
  auto r = stream_llm_turn(request(endpoint(server, settings::ProviderApiKind::openai, "/v1")));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->content, "via proxy");
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_NE(server.requests()[0].find("tinyproxy"), std::string::npos) << server.requests()[0];  // its Via header
}

TEST_F(StreamCall, OpenAiReplayedStream) {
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
  auto r = stream_llm_turn({.endpoint = endpoint(server, settings::ProviderApiKind::openai, "/v1//"),
                            .messages = conversation(),
                            .tools = tools,
                            .thinking = thinking,
                            .on_text = on_text,
                            .on_reasoning = on_reasoning});
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(text, "Hello");
  EXPECT_EQ(r->content, "Hello");
  EXPECT_EQ(reasoning, "plan");
  EXPECT_EQ(r->reasoning, "plan");
  ASSERT_EQ(r->tool_calls.size(), 1u);
  EXPECT_EQ(r->tool_calls[0], (LlmToolCall{"call_1", "get", "{\"q\":1}"}));
  EXPECT_EQ(r->finish_reason.kind, FinishReason::Kind::ToolCalls);
  EXPECT_EQ(r->prompt_tokens, 11u);
  EXPECT_EQ(r->completion_tokens, 7u);

  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_TRUE(reqs[0].starts_with("POST /v1/chat/completions HTTP/1.1\r\n")) << reqs[0];
  EXPECT_EQ(header_lines(reqs[0], "Authorization"),
            (std::vector<std::string>{"Authorization: Bearer sk-test-SECRET-123", "Authorization: Extra"}));
  EXPECT_EQ(header_lines(reqs[0], "X-Custom"), std::vector<std::string>{"X-Custom: v"});
  // Plain http to 127.0.0.1 is neither OpenRouter nor the free service.
  EXPECT_TRUE(header_lines(reqs[0], "X-Title").empty());
  EXPECT_EQ(body_of(reqs[0]),
            R"({"messages":[{"content":"  be brief \n","role":"system"},{"content":"hello","role":"user"}],)"
            R"("model":"m-1","reasoning_effort":"high","stream":true,"tools":[{"type":"function","function":{"name":"get"}}]})");
}

TEST_F(StreamCall, OpenAiErrorStatusAndInStreamError) {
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
  text.clear();
  auto f = stream_llm_turn(request(endpoint(failing, settings::ProviderApiKind::openai, "/v1")));
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().message, "OpenAI 流式响应返回错误: bad key [REDACTED]");
  EXPECT_EQ(text, "par");
}

TEST_F(StreamCall, SendFailureNamesTheLabel) {
  int port = 0;
  {
    TestServer gone([](const std::string&) { return TestServer::Reply{}; });
    port = std::stoi(gone.url("").substr(std::string("http://127.0.0.1:").size()));
  }
  LlmEndpoint ep;
  ep.base_url = "http://127.0.0.1:" + std::to_string(port);
  ep.protocol = settings::ProviderApiKind::anthropic;
  auto r = stream_llm_turn(request(ep));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message.starts_with("请求 Anthropic API 失败: ")) << r.error().message;
}

TEST_F(StreamCall, CancelEndsASilentTransfer) {
  TestServer silent([](const std::string&) { return TestServer::Reply{{}, true}; });
  core::CancelSource source;
  std::thread canceller([&] {
    silent.wait_requests(1);
    source.cancel();
  });
  const auto t0 = std::chrono::steady_clock::now();
  auto r = stream_llm_turn({.endpoint = endpoint(silent, settings::ProviderApiKind::openai, "/v1"),
                            .messages = conversation(),
                            .on_text = on_text,
                            .on_reasoning = on_reasoning,
                            .cancel = source.token()});
  const auto waited = std::chrono::steady_clock::now() - t0;
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, kStreamCancelled);
  std::printf("silent transfer ended %lld us after start\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::microseconds>(waited).count()));

  // Cancelled before the call: nothing is sent.
  TestServer unused([](const std::string&) { return TestServer::Reply{}; });
  core::CancelSource early;
  early.cancel();
  auto e = stream_llm_turn({.endpoint = endpoint(unused, settings::ProviderApiKind::anthropic, ""),
                            .messages = conversation(),
                            .on_text = on_text,
                            .on_reasoning = on_reasoning,
                            .cancel = early.token()});
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().message, kStreamCancelled);
  EXPECT_TRUE(unused.requests().empty());
}

TEST_F(StreamCall, SilenceAfterTheFirstEventHitsTheIdleLimit) {
  TestServer stalls([](const std::string&) {
    return TestServer::Reply{{kSseHead, "data: {\"choices\":[{\"delta\":{\"content\":\"x\"}}]}\n\n"}, true};
  });
  auto r = stream_llm_turn({.endpoint = endpoint(stalls, settings::ProviderApiKind::openai, "/v1"),
                            .messages = conversation(),
                            .on_text = on_text,
                            .on_reasoning = on_reasoning,
                            .idle_limit = std::chrono::milliseconds(150)});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message.starts_with("OpenAI 流式响应超时（")) << r.error().message;
  EXPECT_EQ(text, "x");
}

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

TEST_F(StreamCall, AnthropicReplayedStream) {
  TestServer server([](const std::string&) {
    TestServer::Reply reply{{kSseHead}};
    for (const char* e : kAnthropicStream) reply.pieces.emplace_back(e);
    reply.pieces.emplace_back("event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n");
    return reply;
  });
  settings::ThinkingConfig thinking;
  thinking.enabled = true;
  thinking.anthropic_effort = "";
  auto r = stream_llm_turn({.endpoint = endpoint(server, settings::ProviderApiKind::anthropic, "/"),
                            .messages = conversation(),
                            .thinking = thinking,
                            .on_text = on_text,
                            .on_reasoning = on_reasoning});
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(text, "Checking.");
  EXPECT_EQ(reasoning, "Let me see");
  ASSERT_EQ(r->tool_calls.size(), 1u);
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
  EXPECT_EQ(body_of(reqs[0]), R"({"max_tokens":16384,"messages":[{"content":"hello","role":"user"}],"model":"m-1",)"
                              R"("stream":true,"system":"be brief","thinking":{"type":"adaptive"}})");
}

TEST_F(StreamCall, AnthropicCutOrFailedStreamIsNoSuccess) {
  TestServer cut([](const std::string&) {
    TestServer::Reply reply{{kSseHead}};
    for (const char* e : kAnthropicStream) reply.pieces.emplace_back(e);
    return reply;
  });
  auto r = stream_llm_turn(request(endpoint(cut, settings::ProviderApiKind::anthropic, "")));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Anthropic 流式响应不完整（未收到 message_stop）");

  TestServer overloaded([](const std::string&) {
    return TestServer::Reply{{kSseHead, kAnthropicStream[0],
                                "event: error\ndata: {\"type\":\"error\",\"error\":{\"type\":\"overloaded_error\","
                                "\"message\":\"Overloaded\"}}\n\n"}};
  });
  auto o = stream_llm_turn(request(endpoint(overloaded, settings::ProviderApiKind::anthropic, "")));
  ASSERT_FALSE(o);
  EXPECT_EQ(o.error().message, "Anthropic 流式响应返回错误: overloaded_error: Overloaded");

  TestServer unauthorized([](const std::string&) {
    const std::string body = R"({"error":{"message":"invalid x-api-key sk-test-SECRET-123"}})";
    return TestServer::Reply{{"HTTP/1.1 401 Unauthorized\r\nContent-Length: " + std::to_string(body.size()) +
                                "\r\nConnection: close\r\n\r\n" + body}};
  });
  auto u = stream_llm_turn(request(endpoint(unauthorized, settings::ProviderApiKind::anthropic, "")));
  ASSERT_FALSE(u);
  EXPECT_EQ(u.error().message,
            R"(Anthropic API 返回错误 (401 Unauthorized): {"error":{"message":"invalid x-api-key [REDACTED]"}})");

  LlmEndpoint only_system = endpoint(unauthorized, settings::ProviderApiKind::anthropic, "");
  LlmMessage sys;
  sys.role = "system";
  sys.content = "s";
  auto empty =
      stream_llm_turn({.endpoint = only_system, .messages = {sys}, .on_text = on_text, .on_reasoning = on_reasoning});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message, "对话消息不能为空");
}

// A body that breaks off inside an event fails; one that ends between events keeps what it had.
TEST_F(StreamCall, CutInsideAnEventIsNoSuccess) {
  struct Case {
    settings::ProviderApiKind kind;
    std::string events;
    bool ok;
    std::string want;
  } cases[] = {
      {settings::ProviderApiKind::openai, "data: {\"choices\":[{\"delta\":{\"content\":\"半\"}}]}\n\ndata: {\"choi", false,
       "OpenAI 流式响应不完整（连接在一行中间断开）"},
      {settings::ProviderApiKind::openai, "data: {\"choices\":[{\"delta\":{\"content\":\"半\"}}]}\n\n", true, "半"},
      {settings::ProviderApiKind::gemini,
       "data: {\"candidates\":[{\"content\":{\"parts\":[{\"text\":\"半\"}]}}]}\r\n\r\ndata: {\"candidates\":[{\"con", false,
       "Gemini 流式响应不完整（连接在一行中间断开）"},
      {settings::ProviderApiKind::gemini, "data: {\"candidates\":[{\"content\":{\"parts\":[{\"text\":\"半\"}]}}]}\r\n", true,
       "半"},
  };
  for (const auto& c : cases) {
    TestServer server([&](const std::string&) { return TestServer::Reply{{kSseHead, c.events}}; });
    auto r = stream_llm_turn({.endpoint = endpoint(server, c.kind, ""), .messages = conversation()});
    ASSERT_EQ(r.has_value(), c.ok) << c.events;
    EXPECT_EQ(c.ok ? r->content : r.error().message, c.want);
  }
}

TEST_F(StreamCall, HeaderWithLineBreakIsRefusedBeforeSending) {
  TestServer server([](const std::string&) { return TestServer::Reply{}; });
  auto ep = endpoint(server, settings::ProviderApiKind::openai, "/v1");
  ep.custom_headers = {{"X-Evil", "a\r\nX-Injected: 1"}};
  auto r = stream_llm_turn(request(ep));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message.starts_with("请求 OpenAI API 失败: ")) << r.error().message;
  EXPECT_TRUE(server.requests().empty());
}

}  // namespace
}  // namespace llm

namespace llm {
namespace {

TEST_F(StreamCall, GeminiRequestAndRedactedFailure) {
  TestServer server([](const std::string&) {
    return TestServer::Reply{{kSseHead,
                                "data: {\"candidates\":[{\"content\":{\"parts\":[{\"text\":\"Hi\"}],\"role\":\"model\"},"
                                "\"finishReason\":\"STOP\"}],\"usageMetadata\":{\"promptTokenCount\":3}}\r\n\r\n"}};
  });
  auto ep = endpoint(server, settings::ProviderApiKind::gemini, "/");
  ep.custom_headers.clear();
  ep.model = "tuned/m 1?";
  settings::ThinkingConfig thinking;
  thinking.enabled = true;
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

  thinking.gemini_level = "NONE";
  auto none = build_gemini_stream_request({.endpoint = ep, .messages = conversation(), .thinking = thinking});
  ASSERT_TRUE(none);
  EXPECT_NE(none->body.find(R"("thinkingConfig":{"includeThoughts":true,"thinkingBudget":0})"), std::string::npos);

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

TEST_F(StreamCall, ResponsesProtocolAnswersInOnePiece) {
  TestServer server([](const std::string&) {
    const std::string body =
        R"({"output":[{"type":"message","content":[{"type":"output_text","text":"Whole answer"}]}],"usage":{"input_tokens":2,"output_tokens":3}})";
    return TestServer::Reply{{"HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                                "\r\nConnection: close\r\n\r\n" + body}};
  });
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
  EXPECT_EQ(body_of(req).find("tools"), std::string::npos);

  TestServer silent([](const std::string&) { return TestServer::Reply{{}, true}; });
  core::CancelSource source;
  std::thread canceller([&] {
    silent.wait_requests(1);
    source.cancel();
  });
  auto c = stream_llm_turn({.endpoint = endpoint(silent, settings::ProviderApiKind::openai_response, "/v1"),
                            .messages = conversation(),
                            .on_text = collect,
                            .on_reasoning = on_reasoning,
                            .cancel = source.token()});
  canceller.join();
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message, kStreamCancelled);
}

}  // namespace
}  // namespace llm

namespace llm {
namespace {

TEST(StreamRequestHeaders, AttributionAndSignatureOnlyForTheirHosts) {
  LlmEndpoint ep;
  ep.model = "";
  ep.base_url = "https://openrouter.ai/api/v1/";
  auto names = [](const net::Headers& h) {
    std::vector<std::string> out;
    for (const auto& [k, v] : h) out.push_back(k);
    return out;
  };
  auto r = build_openai_stream_request({.endpoint = ep, .messages = {make_user_message("x")}});
  ASSERT_TRUE(r);
  EXPECT_EQ(names(r->headers), (std::vector<std::string>{"Content-Type", "Authorization", "X-Title", "HTTP-Referer"}));
  EXPECT_EQ(r->headers[1].second, "Bearer ");

  ::setenv("ZELVIK_FREE_API_SIGNING_KEY", "sign-key", 1);
  ep.base_url = free_service().base_url;
  auto f = build_openai_stream_request({.endpoint = ep, .messages = {make_user_message("x")}});
  ASSERT_TRUE(f);
  EXPECT_EQ(names(f->headers),
            (std::vector<std::string>{"Content-Type", "Authorization", "X-Zelvik-Ts", "X-Zelvik-Nonce", "X-Zelvik-Sig"}));
  EXPECT_EQ(f->url, free_service().base_url + "/chat/completions");
  const std::string& ts = f->headers[2].second;
  const std::string& nonce = f->headers[3].second;
  EXPECT_EQ(f->headers[4].second, hmac_sha256_hex("sign-key", ts + "\n" + nonce + "\n" + f->body));
  ::unsetenv("ZELVIK_FREE_API_SIGNING_KEY");

  ep.base_url = "https://openrouter.ai/api/v1";
  ep.protocol = settings::ProviderApiKind::anthropic;
  auto a = build_anthropic_stream_request({.endpoint = ep, .messages = {make_user_message("x")}});
  ASSERT_TRUE(a);
  EXPECT_EQ(names(a->headers), (std::vector<std::string>{"Content-Type", "x-api-key", "anthropic-version"}));
}

TEST_F(StreamCall, CancelRacingTheEndOfTransfersIsSafe) {
  // Cancels land at every point of short calls; none may touch a finished transfer.
  TestServer server([](const std::string&) {
    return TestServer::Reply{{kSseHead, "data: {\"choices\":[{\"delta\":{\"content\":\"x\"}}]}\n\ndata: [DONE]\n\n"}};
  });
  for (int i = 0; i < 20; ++i) {
    core::CancelSource source;
    std::thread canceller([&] { source.cancel(); });
    auto r = stream_llm_turn({.endpoint = endpoint(server, settings::ProviderApiKind::openai, "/v1"),
                              .messages = conversation(),
                              .cancel = source.token()});
    canceller.join();
    if (!r) {
      EXPECT_EQ(r.error().message, kStreamCancelled);
    }
  }
}

}  // namespace
}  // namespace llm

namespace llm {
namespace {

TEST_F(StreamCall, ClientLimitsAndProxyErrorsComeFromTheScope) {
  auto chat = build_http_client(settings::ProxyScope::llm_chat);
  ASSERT_TRUE(chat);
  EXPECT_EQ(chat->options().connect_timeout, std::chrono::seconds(30));
  EXPECT_EQ(chat->options().timeout, std::chrono::milliseconds(0));
  auto test = build_http_client(settings::ProxyScope::provider_test);
  ASSERT_TRUE(test);
  EXPECT_EQ(test->options().timeout, std::chrono::seconds(120));

  // An enabled proxy without an address fails the call before anything is sent.
  write(config_path(), "[general.network_proxy]\nenabled = true\nproxy_url = \"\"\n");
  TestServer server([](const std::string&) { return TestServer::Reply{}; });
  auto r = stream_llm_turn(request(endpoint(server, settings::ProviderApiKind::openai, "/v1")));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "已启用代理网络，但代理地址为空");
  EXPECT_TRUE(server.requests().empty());
}

// Proxy settings handed in with the request stand in for the saved ones, whatever those say.
TEST_F(StreamCall, RequestProxySettingsReplaceTheSavedOnes) {
  TestServer server([](const std::string&) {
    return TestServer::Reply{
        {kSseHead, "data: {\"choices\":[{\"delta\":{\"content\":\"direct\"}}]}\n\ndata: [DONE]\n\n"}};
  });
  for (auto kind : {settings::ProviderApiKind::openai, settings::ProviderApiKind::openai_response}) {
    settings::NetworkProxyConfig broken;
    broken.enabled = true;
    auto req = request(endpoint(server, kind, "/v1"));
    req.proxy = broken;
    auto f = stream_llm_turn(req);
    ASSERT_FALSE(f);
    EXPECT_EQ(f.error().message, "已启用代理网络，但代理地址为空");
  }
  EXPECT_TRUE(server.requests().empty());

  write(config_path(), "[general.network_proxy]\nenabled = true\nproxy_url = \"\"\n");
  auto req = request(endpoint(server, settings::ProviderApiKind::openai, "/v1"));
  req.proxy = settings::NetworkProxyConfig{};
  auto r = stream_llm_turn(req);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->content, "direct");
}

}  // namespace
}  // namespace llm
