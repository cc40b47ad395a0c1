// The Feishu HTTPS calls against a local server speaking the open platform's answers, the event
// conversion, the connection settings and the checks of peer addresses.
#include "connectors/feishu_api.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <mutex>

#include "connectors/peer.hpp"
#include "core/clock.hpp"
#include "core/json.hpp"
#include "testing/http_server.hpp"
#include "testing/temp_home.hpp"

namespace connectors {
namespace {

using namespace std::chrono_literals;

// Answers each path from its queue (the last answer repeats) and keeps the requests.
class FakeOpenPlatform {
 public:
  // The handler captures this and uses mu_ and answers_. Both are declared before server_, so they
  // exist before it starts and are destroyed after it.
  FakeOpenPlatform()
      : server_([this](const std::string& req) -> std::optional<std::string> {
          // The path lies between the first two spaces of the request line: "POST /a HTTP/1.1"
          // gives "/a".
          const auto sp = req.find(' ');
          const std::string path = req.substr(sp + 1, req.find(' ', sp + 1) - sp - 1);
          std::lock_guard lock(mu_);
          // An unknown path gets an empty queue here and so a 404, which shows up in a test as an
          // HTTP error.
          auto& q = answers_[path];
          if (q.empty()) return zv_testing::http_reply(404, "no answer");
          // Copied, because pop_front destroys the element. The last answer is left in the queue
          // and serves every later request.
          auto a = q.front();
          if (q.size() > 1) q.pop_front();
          return zv_testing::http_reply(a.first, a.second);
        }) {}
  void answer(const std::string& path, int status, std::string body) {
    std::lock_guard lock(mu_);
    answers_[path].emplace_back(status, std::move(body));
  }
  // Needed between cases: answer() appends, so without a reset the new answer would wait behind
  // the old one.
  void reset(const std::string& path) {
    std::lock_guard lock(mu_);
    answers_[path].clear();
  }
  std::string base() const { return server_.url("").substr(0, server_.url("").size()); }
  std::vector<std::string> requests() { return server_.requests(); }

 private:
  std::mutex mu_;
  std::map<std::string, std::deque<std::pair<int, std::string>>> answers_;
  zv_testing::TestServer server_;
};

// The body starts after the blank line; 4 is the length of that separator.
std::string body_of(const std::string& req) { return req.substr(req.find("\r\n\r\n") + 4); }

// Gives each test its own fake platform and home. Tests that depend on token lifetimes fix the
// clock through home; ctx() builds a relay context whose base URL is the fake server.
class FeishuApi : public ::testing::Test {
 protected:
  zv_testing::TempHome home;
  FakeOpenPlatform fake;
  relay::RelayRunContext ctx() {
    relay::RelayRunContext c;
    c.platform = relay::Platform::Feishu;
    c.app_id = "cli_1";
    c.secret = "app-secret-value";
    c.base_url = fake.base();
    return c;
  }
};

TEST_F(FeishuApi, EndpointAnswers) {
  // Longer than the preview limit of 160, so the last case shows the cut and the dots.
  const std::string long_body(300, 'z');
  const struct {
    int status;
    std::string body;
    std::string want;  // the URL, or the error text
  } cases[] = {
      {200, R"({"code":0,"data":{"URL":"  wss://h/ws?service_id=9  "}})", "wss://h/ws?service_id=9"},
      {200, R"({"code":0,"data":{"URL":"  "}})", "飞书未返回可用的 WebSocket 地址"},
      {200, R"({"code":0})", "飞书未返回可用的 WebSocket 地址"},
      {200, R"({"code":1234})", "飞书返回错误 code=1234：未知错误"},
      {200, R"({"code":5,"msg":" bad "})", "飞书返回错误 code=5：bad"},
      {500, "", "飞书返回 HTTP 500，无法获取 WebSocket 地址"},
      {502, "oops", "飞书返回 HTTP 502，无法获取 WebSocket 地址：oops"},
      {200, R"({"msg":"x"})", R"(飞书响应格式异常：{"msg":"x"})"},
      {200, R"({"code":"0"})", R"(飞书响应格式异常：{"code":"0"})"},
      {200, R"({"code":0,"code":0})", R"(飞书响应格式异常：{"code":0,"code":0})"},
      {200, long_body, "飞书响应格式异常：" + std::string(160, 'z') + "..."},
  };
  // One table covers success and failure: the result is the URL or the error text, compared with
  // the same column. The cases walk the checks in fetch_feishu_ws_endpoint, including a missing
  // code, a code of the wrong type and a duplicate key, all three format errors.
  for (const auto& c : cases) {
    fake.reset("/callback/ws/endpoint");
    fake.answer("/callback/ws/endpoint", c.status, c.body);
    auto r = fetch_feishu_ws_endpoint(fake.base(), "cli_1", "s3cret");
    EXPECT_EQ(r ? r->ws_url : r.error().message, c.want) << c.body;
  }
  // The server keeps every request, so the last one stands for the form they all share.
  const std::string req = fake.requests().back();
  EXPECT_NE(req.find("POST /callback/ws/endpoint "), std::string::npos);
  EXPECT_NE(req.find("locale: zh"), std::string::npos);
  EXPECT_EQ(body_of(req), R"({"AppID":"cli_1","AppSecret":"s3cret"})");
}

TEST_F(FeishuApi, ClientConfigIsClampedAndTheRetryWaitFollowsIt) {
  FeishuClientSettings s;
  // Each value lies outside its range, so each must land on a bound: 5 on 10, 0 on 1, 500 on 120
  // and -7 on -1.
  auto c = read_feishu_client_config(R"({"PingInterval":5,"ReconnectInterval":0,"ReconnectNonce":500,"ReconnectCount":-7})");
  ASSERT_TRUE(c);
  EXPECT_TRUE(apply_feishu_client_config(s, *c));
  EXPECT_EQ(s.ping_interval, 10);
  EXPECT_EQ(s.reconnect_interval, 1);
  EXPECT_EQ(s.reconnect_nonce, 120);
  EXPECT_EQ(s.reconnect_count, -1);
  EXPECT_TRUE(s.server_config_received);
  EXPECT_FALSE(apply_feishu_client_config(s, *c));  // the same values again: no change
  // A config with a single field changes that one and leaves the rest.
  EXPECT_TRUE(apply_feishu_client_config(s, *read_feishu_client_config(R"({"ReconnectCount":123456})")));
  EXPECT_EQ(s.reconnect_count, 10000);
  EXPECT_FALSE(read_feishu_client_config("not json"));
  // A number sent as a string fails the whole config and is not skipped as a missing field.
  EXPECT_FALSE(read_feishu_client_config(R"({"PingInterval":"30"})"));

  // The first wait is drawn from the whole range below the nonce, in milliseconds.
  std::chrono::milliseconds least = 30s, most = 0ms;
  // Each seed makes a new generator, so every round checks a first draw. Four hundred draws over
  // 30 s are enough to land in both the first and the last second, and fixed seeds make the
  // outcome the same on every run.
  for (std::uint64_t seed = 1; seed <= 400; ++seed) {
    core::set_random(std::make_shared<core::SeededRandom>(seed));
    const auto d = feishu_reconnect_jitter(120, 30, 1);
    least = std::min(least, d);
    most = std::max(most, d);
    // A second generator with the same seed predicts the draw and so pins the bounds to 0 and
    // 29999 ms.
    EXPECT_EQ(d, std::chrono::milliseconds(core::SeededRandom(seed).uniform(0, 29999))) << seed;
  }
  core::set_random(nullptr);
  EXPECT_LT(least, 1s);
  EXPECT_GE(most, 29s);
  EXPECT_LT(most, 30s);
  EXPECT_EQ(feishu_reconnect_jitter(120, 0, 1), 0ms);
  EXPECT_EQ(feishu_reconnect_jitter(120, 30, 2), 120s);
  // From the second attempt on the nonce has no part in the wait, and an interval of 0 is raised
  // to one second.
  EXPECT_EQ(feishu_reconnect_jitter(0, 30, 3), 1s);

  EXPECT_EQ(feishu_service_id("wss://h/ws?device_id=7&service_id=9"), 9);
  // %2B decodes to a plus sign, which the parser strips. A bare plus would decode to a space, as
  // the last check of this test shows.
  EXPECT_EQ(feishu_service_id("wss://h/ws?service_id=%2B12"), 12);
  EXPECT_EQ(feishu_service_id("wss://h/ws?service_id=abc"), 0);
  // Too big for int32, so it counts as no id instead of being cut to some other number.
  EXPECT_EQ(feishu_service_id("wss://h/ws?service_id=99999999999"), 0);
  EXPECT_EQ(feishu_service_id("wss://h/ws"), 0);
  EXPECT_EQ(query_value("wss://h/ws?device_id=a+b%21", "device_id"), "a b!");
}

// Both message and sender are pasted in as raw JSON, so a case can pass null or an empty object.
// By default the sender is a user, which leaves just the message to vary.
std::string event(const std::string& message, const std::string& sender = R"({"sender_type":"user","sender_id":{"open_id":"ou_1"}})",
                  const std::string& type = "im.message.receive_v1") {
  return R"({"header":{"event_type":")" + type + R"(","event_id":"ev1"},"event":{"sender":)" + sender +
         R"(,"message":)" + message + "}}";
}

TEST_F(FeishuApi, EventConversion) {
  // Dumping a string value quotes and escapes it, which gives the JSON-in-a-string form that the
  // content field has on the wire.
  const std::string content_hi = core::Json(R"({"text":"  hi  "})").dump();
  const std::string empty_text = core::Json(R"({"text":""})").dump();
  const struct {
    std::string payload;
    std::string want;  // "text|type", "" for nothing, "!error"
  } cases[] = {
      {event(R"({"message_id":" m1 ","chat_id":"c1","message_type":"text","content":)" + content_hi + "}"), "hi|text"},
      {event(R"({"message_id":"m1","chat_id":"c1","message_type":"text","content":"  plain  "})"), "plain|text"},
      {event(R"({"message_id":"m1","chat_id":"c1","message_type":"text","content":)" + empty_text + "}"), R"({"text":""}|text)"},
      {event(R"({"message_id":"m1","chat_id":"c1","message_type":"IMAGE","content":"{\"image_key\":\"k\"}"})"),
       R"(收到一条 image 消息，内容：{"image_key":"k"}|image)"},
      {event(R"({"message_id":"m1","chat_id":"c1","content":""})"), "收到一条 unknown 消息，内容：(无内容)|unknown"},
      {event(R"({"message_id":"m1","chat_id":"c1","message_type":"text","content":"  "})"), ""},
      {event(R"({"message_id":"m1","chat_id":"c1","content":"x"})", R"({"sender_type":"app"})"), ""},
      {event(R"({"message_id":"m1","chat_id":"c1","message_type":"text","content":"x"})", "null"), "x|text"},
      {event(R"({"message_id":"m1","chat_id":"c1"})", "{}", " im.message.receive_v1"), ""},
      {R"({"header":{"event_type":"im.message.receive_v1"}})", ""},
      {event(R"({"message_id":"m1","chat_id":" "})"), "!缺少 chat_id"},
      {event(R"({"message_id":"","chat_id":" "})"), "!缺少 message_id"},
      {R"({"header":{}} trailing)", R"(!解析飞书事件失败：{"header":{}} trailing)"},
      {R"({"header":{},"header":{}})", R"(!解析飞书事件失败：{"header":{},"header":{}})"},
      {"\xff{}", "!解析飞书事件失败：\xEF\xBF\xBD{}"},
  };
  for (const auto& c : cases) {
    auto r = parse_feishu_message_event(c.payload);
    // Folds the three outcomes into one string, with "!" before an error and an empty string for
    // an ignored event, so a case that errs where it should be ignored is told apart.
    std::string got = !r ? "!" + r.error().message : !*r ? "" : (*r)->text + "|" + (*r)->message_type;
    EXPECT_EQ(got, c.want) << c.payload;
  }
  // The ids carry spaces to show that they are trimmed before they reach the relay, where
  // message_id becomes part of the reply URL.
  auto m = parse_feishu_message_event(event(R"({"message_id":" m1 ","chat_id":" c1 ","message_type":"text","content":"x","create_time":"1700000000123"})"));
  ASSERT_TRUE(m && *m);
  EXPECT_EQ((*m)->message_id, "m1");
  EXPECT_EQ((*m)->chat_id, "c1");
  EXPECT_EQ((*m)->event_id, "ev1");
  EXPECT_EQ((*m)->sender_id, "ou_1");
  ASSERT_TRUE((*m)->created_at);
  // Checked to the millisecond: the 123 at the end would be lost if the time were read as seconds.
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>((*m)->created_at->time_since_epoch()).count(), 1700000000123);
}

TEST_F(FeishuApi, TenantTokenIsCachedForItsLifetime) {
  // With the clock fixed, the time left in the cache equals the computed life exactly.
  home.fix_clock("2026-01-02T03:04:05Z");
  const std::string path = "/open-apis/auth/v3/tenant_access_token/internal";
  // 61 and 60 stand on either side of the switch in the life rule: 61 - 30 is 31, while 60 falls
  // back to a flat 30.
  const struct {
    std::string expire;
    std::chrono::seconds life;
  } lives[] = {{R"(,"expire":7200)", 7170s}, {R"(,"expire":61)", 31s}, {R"(,"expire":60)", 30s},
               {R"(,"expire":-5)", 30s}, {"", 30s}};
  for (const auto& l : lives) {
    fake.reset(path);
    fake.answer(path, 200, R"({"code":0,"tenant_access_token":" t-1 ")" + l.expire + "}");
    // A new cache for each case forces a request; a shared one would answer from the first case's
    // token.
    FeishuTokenCache cache;
    auto c = ctx();
    // The spaces around the token survive: it is checked for being blank but stored as it came.
    ASSERT_EQ(fetch_feishu_tenant_token(c, cache).value_or("?"), " t-1 ");
    EXPECT_EQ(cache.expires_at - home.clock().steady(), l.life) << l.expire;
  }
  EXPECT_EQ(body_of(fake.requests().back()), R"({"app_id":"cli_1","app_secret":"app-secret-value"})");

  // Within 15 s of its end a token is replaced; before that it is used without a request.
  FeishuTokenCache cache{"old", home.clock().steady() + 16s};
  auto c = ctx();
  const auto sent = fake.requests().size();
  EXPECT_EQ(*fetch_feishu_tenant_token(c, cache), "old");
  EXPECT_EQ(fake.requests().size(), sent);
  // Now inside the margin though not yet expired. The fake server's last answer repeats and
  // supplies the new token.
  cache.expires_at = home.clock().steady() + 10s;
  EXPECT_EQ(*fetch_feishu_tenant_token(c, cache), " t-1 ");

  const struct {
    int status;
    std::string body;
    std::string want;
  } errors[] = {
      {200, R"({"code":0,"tenant_access_token":"   "})", "tenant_access_token 为空"},
      {200, R"({"code":10003,"msg":" "})", "获取 tenant_access_token 失败：code=10003，未知错误"},
      {200, R"({"code":10003,"msg":" no app "})", "获取 tenant_access_token 失败：code=10003， no app "},
      {200, R"({"msg":"x"})", R"(tenant_access_token 响应解析失败：{"msg":"x"})"},
      {500, std::string(300, 'e'), "tenant_access_token 请求失败，HTTP 500：" + std::string(180, 'e') + "..."},
  };
  for (const auto& e : errors) {
    fake.reset(path);
    fake.answer(path, e.status, e.body);
    // Expires at this very moment, so the fetch can't be served from the cache and has to meet the
    // error.
    FeishuTokenCache kept{"keep", home.clock().steady()};
    auto r = fetch_feishu_tenant_token(c, kept);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, e.want);
    EXPECT_EQ(kept.token, "keep");  // a failed request leaves the cache as it was
  }
}

TEST_F(FeishuApi, ReplyRetriesOnceWithAFreshTokenAndAStableUuid) {
  home.fix_clock("2026-01-02T03:04:05Z");
  const std::string token_path = "/open-apis/auth/v3/tenant_access_token/internal";
  const std::string reply_path = "/open-apis/im/v1/messages/om_1/reply";
  fake.answer(token_path, 200, R"({"code":0,"tenant_access_token":"fresh","expire":7200})");
  // Two answers are queued for the reply path: a refusal under HTTP 200 for the first attempt,
  // then success for the retry.
  fake.answer(reply_path, 200, R"({"code":230002,"msg":" no perm "})");
  fake.answer(reply_path, 200, R"({"code":0})");
  auto c = ctx();
  // An hour of life lets the first attempt skip the token request, which is why three requests are
  // expected and not four.
  FeishuTokenCache cache{"cached", home.clock().steady() + 1h};
  ASSERT_TRUE(send_feishu_reply(c, cache, "om_1", "  你好 \"x\"  "));
  auto reqs = fake.requests();
  ASSERT_EQ(reqs.size(), 3u);  // reply with the cached token, a fresh token, the second reply
  EXPECT_NE(reqs[0].find("Authorization: Bearer cached"), std::string::npos);
  EXPECT_NE(reqs[1].find(token_path), std::string::npos);
  EXPECT_NE(reqs[2].find("Authorization: Bearer fresh"), std::string::npos);
  // Computed from the trimmed text, since the uuid is made after the reply text is prepared.
  const std::string uuid = feishu_reply_uuid("om_1", "你好 \"x\"");
  // Equal bodies mean an equal uuid, by which the platform can tell the retry from a new reply.
  EXPECT_EQ(body_of(reqs[0]), body_of(reqs[2]));
  EXPECT_EQ(body_of(reqs[2]), R"({"content":"{\"text\":\"你好 \\\"x\\\"\"}","msg_type":"text","reply_in_thread":false,"uuid":")" +
                                  uuid + "\"}");
  EXPECT_EQ(uuid.size(), 36u);
  // Index 14 is the version digit: 8 digits, a dash, 4 digits and a dash come before it.
  EXPECT_EQ(uuid[14], '4');
  EXPECT_NE(uuid, feishu_reply_uuid("om_1", "other"));

  // Both attempts failing: the two texts joined; the secret and the token never in them.
  fake.reset(reply_path);
  // A single answer repeats, so both attempts fail. Its text echoes the bearer token to show that
  // the error has it replaced.
  fake.answer(reply_path, 500, "Bearer fresh denied");
  auto r = send_feishu_reply(c, cache, "om_1", "");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "飞书回复接口 HTTP 500：Bearer [REDACTED] denied；重试仍失败：飞书回复接口 HTTP 500：Bearer [REDACTED] denied")
      << r.error().message;
  // An empty reply is sent as a placeholder text, not as an empty message.
  EXPECT_NE(body_of(fake.requests().back()).find(R"(\"text\":\"(空回复)\")"), std::string::npos);

  fake.reset(reply_path);
  fake.answer(reply_path, 200, R"({"msg":"x"})");
  // Calls the post directly, which makes one attempt and no token request, so the error text
  // stands alone.
  EXPECT_EQ(post_feishu_reply(c, "t", "om_1", "a").error().message, R"(飞书回复接口响应格式异常：{"msg":"x"})");
  fake.reset(reply_path);
  fake.answer(reply_path, 200, R"({"code":9,"msg":"  "})");
  EXPECT_EQ(post_feishu_reply(c, "t", "om_1", "a").error().message, "飞书回复失败：code=9，msg=未知错误");

  const auto before = fake.requests().size();
  // Each id breaks the rule in its own way: empty, dots and a slash, a space, a question mark, a
  // slash in the middle.
  for (const char* bad : {"", "../x", "om 1", "om_1?x", "om/1"})
    EXPECT_FALSE(post_feishu_reply(c, "t", bad, "a")) << bad;
  // One character over the limit of 128, with every character allowed, so length alone refuses it.
  EXPECT_FALSE(post_feishu_reply(c, "t", std::string(129, 'a'), "a"));
  EXPECT_EQ(fake.requests().size(), before);  // nothing reached the platform
}

// A wss base of the public kind demands wss, no user info and no loopback host; a base that is
// itself loopback over http accepts a plain ws loopback peer, which is what lets tests run against
// a local server.
TEST(PeerAddresses, SchemesAndHostsOfPeerUrls) {
  const struct {
    std::string url;
    std::string base;
    bool ok;
  } cases[] = {
      {"wss://open.example.com/ws?x=1", "https://open.example.com", true},
      {"ws://open.example.com/ws", "https://open.example.com", false},
      {"https://open.example.com/ws", "https://open.example.com", false},
      {"wss://127.0.0.1:9/ws", "https://open.example.com", false},
      {"wss://localhost/ws", "https://open.example.com", false},
      {"wss://u:p@open.example.com/ws", "https://open.example.com", false},
      {"ws://127.0.0.1:9/ws", "http://127.0.0.1:8", true},
      {"not a url", "https://open.example.com", false},
  };
  for (const auto& c : cases) EXPECT_EQ(bool(check_peer_url(c.url, "wss", c.base, "飞书 WebSocket ")), c.ok) << c.url;

  // The filter judges the numeric address to connect to, and the base URL decides which kind is
  // made.
  auto public_only = peer_filter_for("https://open.example.com");
  auto loopback_too = peer_filter_for("http://127.0.0.1:8");
  // Private, link-local, unique-local, multicast and loopback ranges in IPv4 and IPv6 are all
  // refused for a public base.
  for (const char* a : {"10.0.0.1", "192.168.1.2", "172.16.0.1", "169.254.1.1", "fe80::1", "fd00::1", "224.0.0.1",
                        "ff02::1", "127.0.0.1", "::1"})
    EXPECT_FALSE(public_only(a, 443)) << a;
  EXPECT_TRUE(public_only("93.184.216.34", 443));
  EXPECT_TRUE(loopback_too("127.0.0.1", 443));
  // A loopback base opens up loopback alone; private networks stay refused.
  EXPECT_FALSE(loopback_too("10.0.0.1", 443));
}

}  // namespace
}  // namespace connectors
