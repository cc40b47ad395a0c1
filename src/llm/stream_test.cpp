/*
 * Runs whole calls through stream_llm_turn, and through call_llm_blocking where both must agree,
 * against local servers that play back scripted replies. The tests compare the returned reply or
 * error text, the requests the server saw, and the text and reasoning strings that the callbacks
 * fill. Those strings outlive a call, so a test that compares them after several calls clears them
 * before each one. Proxy settings come from the saved configuration unless the request brings its
 * own, so a test writes the file before it makes the call.
 */
#include "llm/stream.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "core/digest.hpp"
#include "core/paths.hpp"
#include "core/strings.hpp"
#include "llm/anthropic.hpp"
#include "llm/blocking.hpp"
#include "llm/retry.hpp"
#include "llm/http_common.hpp"
#include "llm/openai_chat.hpp"
#include "llm/stream_call_test_support.hpp"
#include "net/tls_env.hpp"
#include "settings/config.hpp"
#include "testing/files.hpp"
#include "testing/scoped_env.hpp"
#include "testing/scoped_install.hpp"
#include "testing/tinyproxy.hpp"
#include "testing/tls.hpp"
#include "testing/require_tool.hpp"

namespace llm {
namespace {

using namespace zv_testing;
using namespace llm::testing;

// Over TLS, trusting a throw-away authority through the TLS environment; without it the call fails with
// the certificate error instead of going on unchecked.
TEST_F(StreamCall, StreamsOverHttpsWithTheConfiguredAuthority) {
  const auto certs = zv_testing::make_test_certificates(std::filesystem::path(dir()) / "tls");
  zv_testing::TlsTestServer server(certs, [](const std::string&) {
    return kSseHead + "data: {\"choices\":[{\"delta\":{\"content\":\"安全\"},\"finish_reason\":\"stop\"}]}\n\ndata: [DONE]\n\n";
  });
  LlmEndpoint ep;
  ep.base_url = server.url("/v1");
  ep.api_key = "k";
  ep.model = "m";
  ep.protocol = settings::ProviderApiKind::openai;
  // The test authority is not installed yet, so this call must fail on the certificate. It comes
  // first so that the success below can only be due to the installed authority.
  auto refused = stream_llm_turn(request(ep));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message.starts_with("请求 OpenAI API 失败: ")) << refused.error().message;
  EXPECT_NE(refused.error().message.find("certificate"), std::string::npos) << refused.error().message;

  // The guard lives only inside this lambda. The call has finished by the time it is destroyed,
  // and the checks below run without the test's TLS settings.
  auto r = [&] {
    const zv_testing::ScopedInstall trust(net::tls_env, net::install_tls_env, {.ca_file = certs.ca_file.string()});
    return stream_llm_turn(request(ep));
  }();
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->content, "安全");
  EXPECT_EQ(r->finish_reason.kind, FinishReason::Kind::Stop);
}

// The chat scope's proxy carries the stream (a real tinyproxy in between).
TEST_F(StreamCall, StreamsThroughTheConfiguredProxy) {
  ZV_REQUIRE_TOOL(zv_testing::tinyproxy_installed(), "tinyproxy");
  const int port = zv_testing::free_port();
  zv_testing::Tinyproxy proxy(dir(), port);
  // The proxy must be listening before the call starts, or the test would see a failed connection
  // instead of a proxied reply.
  ASSERT_TRUE(proxy.ready());
  auto cfg = settings::default_config();
  cfg.general.network_proxy.enabled = true;
  cfg.general.network_proxy.proxy_url = "http://127.0.0.1:" + std::to_string(port);
  auto text_of_config = settings::serialize_config_toml(cfg);
  ASSERT_TRUE(text_of_config);
  // An ofstream does not create missing directories, so the parent has to exist before the file is
  // opened.
  std::filesystem::create_directories(settings::global_config_path().parent_path());
  // The stream is a temporary: it is flushed and closed at the end of this statement, so the call
  // below reads a complete file.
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
  // The same content would arrive over a direct connection. Only the request as the server
  // received it proves the route.
  EXPECT_NE(server.requests()[0].find("tinyproxy"), std::string::npos) << server.requests()[0];  // its Via header
}

// A refusal the network proxy makes itself keeps the client's own text and says whose it was by
// its kind, for every protocol, streamed and blocking alike, so that a right key is not blamed for
// it: a CONNECT it answered with an error, and a 407. Any other status through the proxy is the
// provider's, whatever its body or headers (a CDN or firewall in front of a provider sends a page
// and a Via header of its own).
TEST_F(StreamCall, TheProxysRefusalKeepsTheClientsTextAndSaysWhoseByItsKind) {
  const std::string page = "<html><body><h1>Access denied</h1></body></html>";
  // A default ErrorCode marks a refusal as the provider's; the two CONNECT cases and the plain 407
  // expect proxy_refused instead.
  const core::ErrorCode proxy = core::ErrorKind::proxy_refused, provider{};
  struct Case {
    std::string what;
    std::string reply;     // what the proxy answers, for the provider or as itself
    bool tunnel;           // an https base, so the proxy is asked for a CONNECT
    std::string want;      // {} stands for the client's label
    core::ErrorCode kind;
  } cases[] = {
      {"a refused CONNECT", "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n", true,
       "请求 {} API 失败: CONNECT tunnel failed, response 403", proxy},
      {"a CONNECT asking for a login", "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic\r\nContent-Length: 0\r\n\r\n",
       true, "请求 {} API 失败: CONNECT tunnel failed, response 407", proxy},
      {"a 407 to a plain request", http_reply(407, page, "Proxy-Authenticate: Basic realm=\"p\"\r\n"), false,
       "{} API 返回错误 (407 Proxy Authentication Required): " + page, proxy},
      {"a provider's page for a 403", http_reply(403, page, "Content-Type: text/html\r\n"), false,
       "{} API 返回错误 (403 Forbidden): " + page, provider},
      {"the same behind a CDN's Via", http_reply(403, page, "Via: 1.1 varnish, 1.1 cdn-edge\r\nServer: cdn\r\n"), false,
       "{} API 返回错误 (403 Forbidden): " + page, provider},
      {"a 403 with headers a proxy also sends", http_reply(403, page, "Proxy-Agent: edge/1\r\nX-Squid-Error: ERR_ACCESS_DENIED 0\r\n"),
       false, "{} API 返回错误 (403 Forbidden): " + page, provider},
  };
  const std::pair<settings::ProviderApiKind, const char*> clients[] = {
      {settings::ProviderApiKind::openai, "OpenAI"},
      {settings::ProviderApiKind::openai_response, "OpenAI"},
      {settings::ProviderApiKind::anthropic, "Anthropic"},
      {settings::ProviderApiKind::gemini, "Gemini"},
  };
  for (const auto& c : cases) {
    // This server plays the proxy: it gives the same scripted answer to whatever it is asked, be
    // it a CONNECT or a plain request.
    TestServer answering([&](const std::string&) { return TestServer::Reply{{c.reply}}; });
    auto cfg = settings::default_config();
    cfg.general.network_proxy.enabled = true;
    cfg.general.network_proxy.proxy_url = answering.url("");
    auto text_of_config = settings::serialize_config_toml(cfg);
    ASSERT_TRUE(text_of_config);
    std::filesystem::create_directories(settings::global_config_path().parent_path());
    // Each case has a server with an address of its own, so the file is written anew before the
    // calls of that case.
    zv_testing::rewrite_file(settings::global_config_path(), *text_of_config);
    for (const auto& [protocol, label] : clients) {
      SCOPED_TRACE(c.what + ", " + label + " (protocol " + std::to_string(static_cast<int>(protocol)) + ")");
      LlmEndpoint ep = endpoint(answering, protocol, "/v1");
      // The host name is handed to the proxy, which answers by itself, so provider.example need
      // not exist. Only the scheme differs between a tunnelled and a plain request.
      ep.base_url = c.tunnel ? "https://provider.example/v1" : "http://provider.example/v1";
      // The pattern is known only at run time, hence fmt::runtime. The page text is part of the
      // pattern, so it must hold no braces of its own.
      const std::string want = fmt::format(fmt::runtime(c.want), label);
      // The server is shared by the four clients and its list keeps growing: the first goes from 0
      // to 2 requests, the second from 2 to 4. The count is therefore taken before each pair of
      // calls.
      const auto asked = answering.requests().size();
      auto streamed = stream_llm_turn(request(ep));
      ASSERT_FALSE(streamed);
      EXPECT_EQ(streamed.error().message, want);
      EXPECT_EQ(streamed.error().code, c.kind);
      auto blocking = call_llm_blocking(ep.base_url, ep.api_key, protocol, "m", conversation(), {},
                                        settings::ProxyScope::llm_chat);
      ASSERT_FALSE(blocking);
      EXPECT_EQ(blocking.error().message, want);
      EXPECT_EQ(blocking.error().code, c.kind);
      // One streamed and one blocking call make two requests; a hidden retry of either would raise
      // the count.
      EXPECT_EQ(answering.requests().size(), asked + 2) << "one request a call, none retried";
    }
  }
}

// A connection that cannot be made fails with the client's label in front, here Anthropic's, and
// not with a bare transport error.
TEST_F(StreamCall, SendFailureNamesTheLabel) {
  int port = 0;
  {
    // The server exists only inside this block. Its port is kept, and the call is made once the
    // server is gone, so nothing is expected to answer there.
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

// A rate limit's Retry-After header reaches the error text, where the turn's retry reads it; a
// date form or a header of an earlier interim response does not.
TEST_F(StreamCall, RetryAfterHeaderReachesTheErrorText) {
  // want_status is what stands between the parentheses of the error text. The header's name
  // matches in either case and its value is trimmed, so "retry-after:  12 " becomes "retry-after:
  // 12"; a date adds nothing to the status and gives no wait.
  struct Case {
    std::string head;
    std::string want_status;
    std::optional<std::chrono::seconds> want_wait;
  } cases[] = {
      {"Retry-After: 7\r\n", "429 Too Many Requests, retry-after: 7", std::chrono::seconds(7)},
      {"retry-after:  12 \r\n", "429 Too Many Requests, retry-after: 12", std::chrono::seconds(12)},
      {"Retry-After: Wed, 21 Oct 2026 07:28:00 GMT\r\n", "429 Too Many Requests", std::nullopt},
      {"", "429 Too Many Requests", std::nullopt},
  };
  for (const auto& c : cases) {
    TestServer limited([&](const std::string&) { return TestServer::Reply{{http_reply(429, "slow down", c.head)}}; });
    auto streamed = stream_llm_turn(request(endpoint(limited, settings::ProviderApiKind::openai, "/v1")));
    ASSERT_FALSE(streamed);
    EXPECT_EQ(streamed.error().message, "OpenAI API 返回错误 (" + c.want_status + "): slow down");
    // The wait is read back out of the message, so the wording "retry-after: N" is a contract
    // between the code that writes the error and the code that retries. Changing one alone would
    // lose the delay.
    EXPECT_EQ(retry_after_delay(streamed.error().message), c.want_wait);
    auto blocking = call_llm_blocking(limited.url("/v1"), "k", settings::ProviderApiKind::openai, "m", {},
                                      {}, settings::ProxyScope::llm_chat);
    ASSERT_FALSE(blocking);
    // The blocking client must build the very same text, since the same parser may be given its
    // errors.
    EXPECT_EQ(blocking.error().message, "OpenAI API 返回错误 (" + c.want_status + "): slow down");
  }
  TestServer interim([](const std::string&) {
    // Two header blocks arrive in one piece. The 9 belongs to the interim 100, so the headers
    // gathered so far must be forgotten when the final 503 begins.
    return TestServer::Reply{{"HTTP/1.1 100 Continue\r\nRetry-After: 9\r\n\r\n" + http_reply(503, "busy")}};
  });
  auto r = stream_llm_turn(request(endpoint(interim, settings::ProviderApiKind::openai, "/v1")));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "OpenAI API 返回错误 (503 Service Unavailable): busy");
}

// A transfer that receives no data has no payload at which to notice a cancel, so the cancel
// itself has to end the wait.
TEST_F(StreamCall, CancelEndsASilentTransfer) {
  // No pieces and a true second member: the server takes the request, sends nothing and holds the
  // connection open.
  TestServer silent([](const std::string&) { return TestServer::Reply{{}, true}; });
  core::CancelSource source;
  std::thread canceller([&] {
    // Waiting for the request makes the cancel land while the transfer is under way. Without the
    // wait it could come before the send, which is the other case below.
    EXPECT_TRUE(silent.wait_requests(1));
    source.cancel();
  });
  const auto t0 = std::chrono::steady_clock::now();
  auto r = stream_llm_turn({.endpoint = endpoint(silent, settings::ProviderApiKind::openai, "/v1"),
                            .messages = conversation(),
                            .on_text = on_text,
                            .on_reasoning = on_reasoning,
                            .cancel = source.token()});
  const auto waited = std::chrono::steady_clock::now() - t0;
  // The thread is joined before the first ASSERT: a failed ASSERT returns from the test, and
  // destroying a thread that is still joinable ends the whole process.
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, kStreamCancelled);
  // The time is printed, not checked, so a slow machine does not fail the test.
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
  // The error text alone would not tell an early cancel from a late one; the empty request list
  // does.
  EXPECT_TRUE(unused.requests().empty());
}

TEST_F(StreamCall, SilenceAfterTheFirstEventHitsTheIdleLimit) {
  TestServer stalls([](const std::string&) {
    // One whole event, then an open but silent connection: the idle limit has to apply after data
    // has come as well as before it.
    return TestServer::Reply{{kSseHead, "data: {\"choices\":[{\"delta\":{\"content\":\"x\"}}]}\n\n"}, true};
  });
  auto r = stream_llm_turn({.endpoint = endpoint(stalls, settings::ProviderApiKind::openai, "/v1"),
                            .messages = conversation(),
                            .on_text = on_text,
                            .on_reasoning = on_reasoning,
                            .idle_limit = std::chrono::milliseconds(150)});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message.starts_with("OpenAI 流式响应超时（")) << r.error().message;
  // The piece that came before the stall was already handed on. A failed call can thus have
  // delivered text, and a caller must not take an error to mean that nothing was shown.
  EXPECT_EQ(text, "x");
}

// A body that breaks off inside an event fails; one that ends between events keeps what it had.
TEST_F(StreamCall, CutInsideAnEventIsNoSuccess) {
  // What decides is whether the last line was ended. The final Gemini case stops after one CRLF,
  // without the blank line that closes an event, and still succeeds; "data: {\"choi" has no line
  // end and fails. Neither [DONE] nor a finish reason is required for success.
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
    // No callbacks are given here, so the call also has to work with on_text and on_reasoning left
    // unset.
    auto r = stream_llm_turn({.endpoint = endpoint(server, c.kind, ""), .messages = conversation()});
    // This has to be an ASSERT: the next line reads either the value or the error according to
    // c.ok, and reading the one that is not there would be undefined.
    ASSERT_EQ(r.has_value(), c.ok) << c.events;
    EXPECT_EQ(c.ok ? r->content : r.error().message, c.want);
  }
}

TEST_F(StreamCall, HeaderWithLineBreakIsRefusedBeforeSending) {
  TestServer server([](const std::string&) { return TestServer::Reply{}; });
  auto ep = endpoint(server, settings::ProviderApiKind::openai, "/v1");
  // Written out as it stands, this value would end its own line and begin a second header,
  // X-Injected.
  ep.custom_headers = {{"X-Evil", "a\r\nX-Injected: 1"}};
  auto r = stream_llm_turn(request(ep));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message.starts_with("请求 OpenAI API 失败: ")) << r.error().message;
  EXPECT_TRUE(server.requests().empty());
}

// Builds requests without sending them and compares the header names in order. Extra headers
// depend on the host and on the protocol: attribution for OpenRouter, a signature for the free
// service, neither for the Anthropic form.
TEST(StreamRequestHeaders, AttributionAndSignatureOnlyForTheirHosts) {
  LlmEndpoint ep;
  ep.model = "";
  // The trailing slash is deliberate: the host has to be recognised with it too.
  ep.base_url = "https://openrouter.ai/api/v1/";
  auto names = [](const net::Headers& h) {
    std::vector<std::string> out;
    for (const auto& [k, v] : h) out.push_back(k);
    return out;
  };
  auto r = build_openai_stream_request({.endpoint = ep, .messages = {make_user_message("x")}});
  ASSERT_TRUE(r);
  EXPECT_EQ(names(r->headers), (std::vector<std::string>{"Content-Type", "Authorization", "X-Title", "HTTP-Referer"}));
  // An empty key does not drop the header; it is sent with nothing after "Bearer ".
  EXPECT_EQ(r->headers[1].second, "Bearer ");

  // Held in an optional so that the signing key can be taken out of the environment in the middle
  // of the test, before the Anthropic request is built.
  std::optional<zv_testing::ScopedEnvOverride> signing(std::in_place, "ZELVIK_FREE_API_SIGNING_KEY", "sign-key");
  ep.base_url = free_service().base_url;
  auto f = build_openai_stream_request({.endpoint = ep, .messages = {make_user_message("x")}});
  ASSERT_TRUE(f);
  EXPECT_EQ(names(f->headers),
            (std::vector<std::string>{"Content-Type", "Authorization", "X-Zelvik-Ts", "X-Zelvik-Nonce", "X-Zelvik-Sig"}));
  EXPECT_EQ(f->url, free_service().base_url + "/chat/completions");
  const std::string& ts = f->headers[2].second;
  const std::string& nonce = f->headers[3].second;
  // The signature covers the timestamp, the nonce and the exact body, joined by line breaks.
  // Timestamp and nonce are read back from the request, so the test needs no fixed clock. A body
  // changed after signing would no longer match.
  EXPECT_EQ(f->headers[4].second, core::hmac_sha256_hex("sign-key", ts + "\n" + nonce + "\n" + f->body));
  signing.reset();

  // The host is OpenRouter again but the protocol is Anthropic's: the attribution headers must not
  // appear, and the key goes in x-api-key instead of Authorization.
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
    // Nothing holds this thread back, so over twenty rounds the cancel may come before the send,
    // during the transfer or after its end.
    std::thread canceller([&] { source.cancel(); });
    auto r = stream_llm_turn({.endpoint = endpoint(server, settings::ProviderApiKind::openai, "/v1"),
                              .messages = conversation(),
                              .cancel = source.token()});
    // The thread refers to source, which ends with this round, so it must be joined first.
    canceller.join();
    // A cancel that comes too late leaves a good reply, so success is accepted as well. The only
    // error allowed is the cancel's own.
    if (!r) {
      EXPECT_EQ(r.error().message, kStreamCancelled);
    }
  }
}

// The client's limits follow the scope it is built for: the chat one has a total timeout of 0, the
// provider test one of 120 seconds.
TEST_F(StreamCall, ClientLimitsAndProxyErrorsComeFromTheScope) {
  auto chat = build_http_client(settings::ProxyScope::llm_chat);
  ASSERT_TRUE(chat);
  EXPECT_EQ(chat->options().connect_timeout, std::chrono::seconds(30));
  EXPECT_EQ(chat->options().timeout, std::chrono::milliseconds(0));
  auto test = build_http_client(settings::ProxyScope::provider_test);
  ASSERT_TRUE(test);
  EXPECT_EQ(test->options().timeout, std::chrono::seconds(120));

  // An enabled proxy without an address fails the call before anything is sent.
  zv_testing::rewrite_file(config_path(), "[general.network_proxy]\nenabled = true\nproxy_url = \"\"\n");
  TestServer server([](const std::string&) { return TestServer::Reply{}; });
  auto r = stream_llm_turn(request(endpoint(server, settings::ProviderApiKind::openai, "/v1")));
  ASSERT_FALSE(r);
  // The text carries no "请求 OpenAI API 失败" in front: the settings were refused before there was a
  // send to fail.
  EXPECT_EQ(r.error().message, "已启用代理网络，但代理地址为空");
  EXPECT_TRUE(server.requests().empty());
}

// Proxy settings handed in with the request stand in for the saved ones, whatever those say.
TEST_F(StreamCall, RequestProxySettingsReplaceTheSavedOnes) {
  TestServer server([](const std::string&) {
    return TestServer::Reply{
        {kSseHead, "data: {\"choices\":[{\"delta\":{\"content\":\"direct\"}}]}\n\ndata: [DONE]\n\n"}};
  });
  // The second protocol answers in one piece and not as a stream, yet it has to honour the
  // request's settings just the same.
  for (auto kind : {settings::ProviderApiKind::openai, settings::ProviderApiKind::openai_response}) {
    settings::NetworkProxyConfig broken;
    // Enabled without an address, which is an error by itself. Seeing that error shows that the
    // request's settings were used.
    broken.enabled = true;
    auto req = request(endpoint(server, kind, "/v1"));
    req.proxy = broken;
    auto f = stream_llm_turn(req);
    ASSERT_FALSE(f);
    EXPECT_EQ(f.error().message, "已启用代理网络，但代理地址为空");
  }
  EXPECT_TRUE(server.requests().empty());

  // Now the other way round: the saved settings are the broken ones and the request brings default
  // ones. Had the file been consulted, the call would fail as above.
  zv_testing::rewrite_file(config_path(), "[general.network_proxy]\nenabled = true\nproxy_url = \"\"\n");
  auto req = request(endpoint(server, settings::ProviderApiKind::openai, "/v1"));
  req.proxy = settings::NetworkProxyConfig{};
  auto r = stream_llm_turn(req);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->content, "direct");
}

// An answer is held to its bound, whichever part of it grows: its text, its thinking or a tool
// call's arguments, in each protocol. The call keeps what fits (cut on a character boundary, the
// shown parts handed on), stops reading although the provider goes on (here: holds the line open
// after its events, which only the bound can end before the idle limit), and fails with the
// bound's text, kind too_large. What the caller kept of the same answer before counts against it.
TEST_F(StreamCall, AnAnswerPastItsBoundKeepsWhatFittedAndStops) {
  using settings::ProviderApiKind;
  enum class Part { Text, Thinking, Arguments };
  // A three-byte character makes the cut visible: the bounds used below, 1000 and 200, are not
  // multiples of 3, so a cut by bytes alone would split a character.
  const std::string piece = [] {
    std::string p;
    for (int i = 0; i < 100; ++i) p += "答";  // 300 bytes
    return p;
  }();
  // The piece as a quoted JSON string, ready to be set into the hand-written events below.
  const std::string q = core::Json(piece).dump();
  // Builds one event that grows the chosen part by one piece, in the wire form of the protocol.
  const auto event = [&](ProviderApiKind kind, Part part) -> std::string {
    switch (kind) {
      case ProviderApiKind::anthropic: {
        // The fragment leaves its object open; the "}}" added after q closes the delta and the
        // event.
        const char* d = part == Part::Text ? R"({"type":"text_delta","text":)"
                        : part == Part::Thinking ? R"({"type":"thinking_delta","thinking":)"
                                                 : R"({"type":"input_json_delta","partial_json":)";
        return std::string("event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"index\":0,\"delta\":") + d + q + "}}\n\n";
      }
      case ProviderApiKind::gemini: {
        // Gemini sends a call's arguments as a whole object, not as pieces of JSON text, so each
        // such event carries a complete functionCall.
        const std::string p = part == Part::Text ? "{\"text\":" + q + "}"
                              : part == Part::Thinking ? "{\"text\":" + q + ",\"thought\":true}"
                                                       : "{\"functionCall\":{\"name\":\"read_file\",\"args\":{\"path\":" + q + "}}}";
        return "data: {\"candidates\":[{\"content\":{\"role\":\"model\",\"parts\":[" + p + "]}}]}\n\n";
      }
      default: {
        const std::string d = part == Part::Text ? "{\"content\":" + q + "}"
                              : part == Part::Thinking ? "{\"reasoning_content\":" + q + "}"
                                                       : "{\"tool_calls\":[{\"index\":0,\"function\":{\"arguments\":" + q + "}}]}";
        return "data: {\"choices\":[{\"index\":0,\"delta\":" + d + "}]}\n\n";
      }
    }
  };
  // What has to come before the first piece: Anthropic's deltas refer to a block that was started,
  // and an OpenAI tool call gets its id and name from its first piece. The other combinations need
  // nothing.
  const auto opening = [](ProviderApiKind kind, Part part) -> std::string {
    if (kind == ProviderApiKind::anthropic) {
      const char* block = part == Part::Text ? R"({"type":"text","text":""})"
                          : part == Part::Thinking ? R"({"type":"thinking","thinking":"","signature":""})"
                                                   : R"({"type":"tool_use","id":"t1","name":"read_file","input":{}})";
      return std::string("event: message_start\ndata: {\"type\":\"message_start\",\"message\":{\"usage\":{\"input_tokens\":1}}}\n\n"
                         "event: content_block_start\ndata: {\"type\":\"content_block_start\",\"index\":0,\"content_block\":") + block + "}\n\n";
    }
    if (kind == ProviderApiKind::openai && part == Part::Arguments)
      return R"(data: {"choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"id":"c1","function":{"name":"read_file","arguments":""}}]}}]})" "\n\n";
    return "";
  };
  struct Case {
    ProviderApiKind kind;
    Part part;
    std::size_t kept_before;
    std::size_t shown_chars;  // of the text or thinking handed on
  };
  // 1000 bytes: three pieces and 33 characters of the fourth; 100 left after 900 kept: 33.
  const Case cases[] = {
      {ProviderApiKind::openai, Part::Text, 0, 333},      {ProviderApiKind::openai, Part::Thinking, 0, 333},
      {ProviderApiKind::openai, Part::Arguments, 0, 0},   {ProviderApiKind::openai, Part::Text, 900, 33},
      {ProviderApiKind::anthropic, Part::Text, 0, 333},   {ProviderApiKind::anthropic, Part::Thinking, 0, 333},
      {ProviderApiKind::anthropic, Part::Arguments, 0, 0}, {ProviderApiKind::gemini, Part::Text, 0, 333},
      {ProviderApiKind::gemini, Part::Thinking, 0, 333},  {ProviderApiKind::gemini, Part::Arguments, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} part {} kept {}", settings::protocol_word(c.kind), static_cast<int>(c.part), c.kept_before));
    TestServer server([&](const std::string&) {
      // The true holds the connection open after the last piece, so the end of the body cannot be
      // what stops the call.
      TestServer::Reply r{{kSseHead, opening(c.kind, c.part)}, true};
      // Twenty pieces are 6000 bytes, far more than the bound, so there is always more to read
      // when the fourth piece passes it.
      for (int i = 0; i < 20; ++i) r.pieces.push_back(event(c.kind, c.part));
      return r;
    });
    // The callbacks append to these strings, so the previous case's output would be counted in
    // this one.
    text.clear();
    reasoning.clear();
    auto req = request(endpoint(server, c.kind, c.kind == ProviderApiKind::openai ? "/v1" : ""));
    req.answer_bound = 1000;
    // What was kept before is taken off the bound at the start: 1000 less 900 leaves 100 bytes, so
    // already the first piece does not fit whole.
    req.answer_kept = c.kept_before;
    req.idle_limit = std::chrono::seconds(60);
    auto r = stream_llm_turn(req);
    ASSERT_FALSE(r);
    // The text names the whole bound, also in the case where 900 bytes of it were used up before
    // the call.
    EXPECT_EQ(r.error().message, "回答超过 1000 字节，已停止接收");
    EXPECT_TRUE(r.error().is_too_large());
    // Tool-call arguments are not handed to either callback, so those cases expect 0 characters of
    // text and, below, no reasoning.
    const std::string& shown = c.part == Part::Thinking ? reasoning : text;
    EXPECT_EQ(core::char_count(shown), c.shown_chars);
    EXPECT_TRUE(core::is_valid_utf8(shown));
    EXPECT_EQ((c.part == Part::Thinking ? text : reasoning), "");
  }

  // The Responses protocol answers in one piece: one over the bound is held to it the same way.
  TestServer whole([&](const std::string&) {
    const std::string body = R"({"output":[{"type":"message","content":[{"type":"output_text","text":)" + q + "}]}]}";
    return TestServer::Reply{{zv_testing::http_reply(200, body, "Content-Type: application/json\r\n")}};
  });
  text.clear();
  auto req = request(endpoint(whole, ProviderApiKind::openai_response, "/v1"));
  req.answer_bound = 200;
  auto r = stream_llm_turn(req);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "回答超过 200 字节，已停止接收");
  // 66 characters are 198 bytes; the 2 bytes left of the 200 cannot hold another one. The part
  // that fits is still handed on although the call fails.
  EXPECT_EQ(core::char_count(text), 66u);
}

// A caller that keeps the streamed text itself: the text reaches it whole and in order, the
// reply's content stays empty, and an answer with no text still fails as empty.
TEST_F(StreamCall, ACallerThatKeepsTheTextGetsItInPlaceOfTheReply) {
  using settings::ProviderApiKind;
  struct Case {
    ProviderApiKind kind;
    std::string body;  // two pieces, "前半" and "后半"
    std::string empty_body;
    std::string empty_error;
  };
  const std::string anthropic_open =
      "event: message_start\ndata: {\"type\":\"message_start\",\"message\":{\"usage\":{\"input_tokens\":1}}}\n\n"
      "event: content_block_start\ndata: {\"type\":\"content_block_start\",\"index\":0,\"content_block\":{\"type\":\"text\",\"text\":\"\"}}\n\n";
  const auto anthropic_text = [](const char* t) {
    return std::string("event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":\"text_delta\",\"text\":\"") + t + "\"}}\n\n";
  };
  const std::string anthropic_stop = "event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n";
  // The empty bodies end in the protocol's regular way, so their failure is due to the missing
  // text and not to a broken stream.
  const Case cases[] = {
      {ProviderApiKind::openai,
       "data: {\"choices\":[{\"delta\":{\"content\":\"前半\"}}]}\n\ndata: {\"choices\":[{\"delta\":{\"content\":\"后半\"},\"finish_reason\":\"stop\"}]}\n\ndata: [DONE]\n\n",
       "data: [DONE]\n\n", "OpenAI 流式返回了空内容"},
      {ProviderApiKind::anthropic, anthropic_open + anthropic_text("前半") + anthropic_text("后半") + anthropic_stop,
       anthropic_open + anthropic_stop, "Anthropic 流式返回了空内容"},
      {ProviderApiKind::gemini,
       "data: {\"candidates\":[{\"content\":{\"parts\":[{\"text\":\"前半\"}]}}]}\n\ndata: {\"candidates\":[{\"content\":{\"parts\":[{\"text\":\"后半\"}]},\"finishReason\":\"STOP\"}]}\n\n",
       "data: {\"candidates\":[{\"finishReason\":\"STOP\"}]}\n\n", "Gemini 流式返回了空内容"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(settings::protocol_word(c.kind));
    // Both runs have the caller keep the text, so the reply's content cannot tell them apart: it
    // is empty either way.
    for (const bool empty : {false, true}) {
      TestServer server([&](const std::string&) { return kSseHead + (empty ? c.empty_body : c.body); });
      text.clear();
      auto req = request(endpoint(server, c.kind, c.kind == ProviderApiKind::openai ? "/v1" : ""));
      req.caller_keeps_text = true;
      auto r = stream_llm_turn(req);
      if (empty) {
        // This is what StreamReadState's keep_text and has_text are for: the first notes that a
        // nonempty piece went by even when it stores nothing, so an answer kept elsewhere is not
        // mistaken for an empty one.
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message, c.empty_error);
        continue;
      }
      ASSERT_TRUE(r) << r.error().message;
      EXPECT_EQ(r->content, "") << "the caller keeps it";
      // Appending the pieces gives the full text only if each came once and in order.
      EXPECT_EQ(text, "前半后半");
    }
  }
  // The Responses protocol answers in one piece, handed over the same way.
  TestServer whole([&](const std::string&) {
    const std::string body = R"({"output":[{"type":"message","content":[{"type":"output_text","text":"整段"}]}]})";
    return TestServer::Reply{{zv_testing::http_reply(200, body, "Content-Type: application/json\r\n")}};
  });
  text.clear();
  auto req = request(endpoint(whole, ProviderApiKind::openai_response, "/v1"));
  req.caller_keeps_text = true;
  auto r = stream_llm_turn(req);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->content, "");
  EXPECT_EQ(text, "整段");
}

// A line the stream's reader skips (a comment, an event name, one with blanks before it) is passed
// over however long it runs, and the call goes on; only a data line longer than a whole blocking
// reply may be ends the call, before its text is ever read, as a failed read does, and it is not
// retried.
TEST_F(StreamCall, OnlyADataLineLongerThanAWholeReplyEndsTheCall) {
  // Well past the bound, so that no chunk brings the line's end before the reader held more.
  const std::string past(kMaxReplyBodyBytes + (1u << 20), 'a');
  // A short, complete answer that follows the skipped line; receiving it shows that the reader
  // found the next line again.
  const std::string answer = "data: {\"choices\":[{\"delta\":{\"content\":\"hi\"}}]}\n\ndata: [DONE]\n\n";
  // The list builds all four strings before the first round, each a little over the 64 MB limit,
  // so this loop needs several hundred megabytes with the servers' copies.
  for (const std::string& skipped : {": " + past, "event: " + past, "   \t: " + past, "id:" + past}) {
    // Only the first 8 characters go into the trace; the whole line would flood the output of a
    // failure.
    SCOPED_TRACE(skipped.substr(0, 8));
    // The line end is a piece of its own, so the reader has to get through the whole long line
    // before it learns where that line stops.
    TestServer server([&](const std::string&) { return TestServer::Reply{{kSseHead, skipped, "\n", answer}}; });
    text.clear();
    auto req = request(endpoint(server, settings::ProviderApiKind::openai, "/v1"));
    // Moving this much data can take a while on a busy machine, so the idle limit is set high
    // enough not to end the call first.
    req.idle_limit = std::chrono::seconds(60);
    auto r = stream_llm_turn(req);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->content, "hi");
    EXPECT_EQ(text, "hi");
  }
  // The line has neither a closing quote nor a line end, and the server then holds the connection
  // open, so only the length limit can end the read.
  const std::string line = "data: {\"choices\":[{\"delta\":{\"content\":\"" + past;
  TestServer server([&](const std::string&) { return TestServer::Reply{{kSseHead, line}, true}; });
  text.clear();
  auto req = request(endpoint(server, settings::ProviderApiKind::openai, "/v1"));
  req.idle_limit = std::chrono::seconds(60);
  auto r = stream_llm_turn(req);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "读取 OpenAI 流失败: 流中的一行超过 64 MB");
  // is_too_large marks an answer that passed its own bound, where the part that fitted was kept.
  // Here nothing was kept, so the error must not carry that kind.
  EXPECT_FALSE(r.error().is_too_large());
  EXPECT_FALSE(is_retryable_llm_error(r.error().message));
  EXPECT_EQ(text, "");
}

}  // namespace
}  // namespace llm
