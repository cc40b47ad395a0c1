// The Feishu long connection loop against the fake open platform of tests/fixtures/relay (Node,
// ws and protobufjs, TLS with a throw-away authority): events in parts, acknowledgements, pings,
// dropped connections, reconnect limits, refused peer addresses and stops.
#include "connectors/feishu.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "connectors/node_fake_test_support.hpp"
#include "core/clock.hpp"
#include "core/json.hpp"
#include "net/tls_env.hpp"
#include "relay/env_test_support.hpp"
#include "testing/scoped_install.hpp"
#include "testing/temp_home.hpp"
#include "testing/wait.hpp"

namespace connectors {
namespace {

using namespace std::chrono_literals;
using core::Json;

// Both methods go through find(), so they return copies, in printed order, of the frames that have
// arrived so far; a test has to poll before it counts them.
class FeishuFake : public NodeFake {
 public:
  FeishuFake(const zv_testing::TempDir& dir, const Json& script) : NodeFake(dir, "feishu_fake.mjs", script) {
    EXPECT_TRUE(ready()) << "the fake did not start: " << start_error();
  }
  // The client's data frames: its acknowledgements.
  std::vector<Json> acks() {
    std::vector<Json> out;
    // Method 1 marks a data frame; the link's pings carry method 0 and drop out here.
    for (const auto& f : find("frame"))
      if (f.find("method")->as_int() == 1) out.push_back(f);
    return out;
  }
  // Headers arrive as [key, value] pairs. The method is not checked, so an acknowledgement that
  // echoes a matching type header is returned just as a ping is.
  std::vector<Json> client_frames(const std::string& type) {
    std::vector<Json> out;
    for (const auto& f : find("frame"))
      for (const auto& h : f.find("headers")->items())
        if (h.items()[0].as_string() == "type" && h.items()[1].as_string() == type) out.push_back(f);
    return out;
  }
};

// A script step that makes the fake send one data frame. The tests look for the fixed log_id 6 and
// service 9 in the acknowledgement, and seq_id tells the frames of a test apart.
Json frame(Json headers, std::string payload, std::int64_t seq_id = 0) {
  return Json::object({{"frame", Json::object({{"method", 1}, {"headers", std::move(headers)}, {"payload", payload},
                                                {"seq_id", seq_id}, {"log_id", 6}, {"service", 9}})}});
}
// An array of pairs rather than an object keeps the header order, so a test can address the echoed
// headers by index.
Json hdrs(std::initializer_list<std::pair<const char*, const char*>> kv) {
  Json a = Json::array();
  for (const auto& [k, v] : kv) a.push(Json(core::JsonArray{Json(k), Json(v)}));
  return a;
}
// A list holding one answer to the address request; the fake puts its own address in place of $WS.
// A null config leaves ClientConfig out altogether, so the link keeps its own reconnect settings.
Json endpoint(const std::string& url, Json config) {
  Json data = Json::object({{"URL", url}});
  if (!config.is_null()) data.set("ClientConfig", std::move(config));
  return Json(core::JsonArray{Json::object({{"status", 200}, {"body", Json::object({{"code", 0}, {"data", data}})}})});
}

// The content field is JSON inside a JSON string, hence the escaped quotes. Tests depend on the
// exact bytes: one cuts the text at 40, another replaces the 13 digits of create_time.
const std::string kUserEvent =
    R"({"header":{"event_type":"im.message.receive_v1","event_id":"ev1"},"event":{"sender":{"sender_type":"user","sender_id":{"open_id":"ou_7"}},"message":{"message_id":"om_1","chat_id":"oc_1","message_type":"text","content":"{\"text\":\"你好\"}","create_time":"1700000000123"}}})";

class FeishuLoop : public LinkLoopTest<FeishuFake, FeishuConnector> {
 protected:
  FeishuLoop() : LinkLoopTest("feishu", relay::Platform::Feishu, "cli_1") {}
};

// The second half is sent before the first, so joining them depends on the seq header and not on
// arrival order. The padded, capitalised type of the later part must still count as an event.
TEST_F(FeishuLoop, EventsInPartsAreDeliveredAndAcknowledgedOnce) {
  // Byte 40 falls inside the event_type value, so neither half is valid JSON by itself.
  const std::string a = kUserEvent.substr(0, 40), b = kUserEvent.substr(40);
  start(Json::object({
      {"endpoint", endpoint("$WS?device_id=7&service_id=9", nullptr)},
      {"connections", Json(core::JsonArray{Json(core::JsonArray{
                          wait_for("ping", 1),
                          frame(hdrs({{"type", "event"}, {"message_id", "X"}, {"sum", "2"}, {"seq", "1"}}), b, 4),
                          frame(hdrs({{"type", " Event "}, {"message_id", "X"}, {"sum", "2"}, {"seq", "0"}}), a, 5),
                          frame(hdrs({{"type", "card"}}), "{}"),
                          frame(hdrs({{"type", "event"}}), R"({"header":{"event_type":"other"}})", 6),
                          frame(hdrs({}), R"({"header":{"event_type":"im.message.receive_v1"},"event":{"message":{"chat_id":"c"}}})", 7),
                          wait_for("event", 3),
                      })})},
  }));
  ASSERT_TRUE(zv_testing::until([&] { return fake->acks().size() >= 3; }));
  auto pings = fake->client_frames("ping");
  ASSERT_FALSE(pings.empty());
  EXPECT_EQ(pings[0].find("service")->as_int(), 9);
  EXPECT_EQ(pings[0].find("method")->as_int(), 0);

  auto acks = fake->acks();
  ASSERT_EQ(acks.size(), 3u);  // the first part, the card frame: no acknowledgement
  // The incomplete part had seq_id 4 and the one that completed the message 5, so 5 here shows
  // that the acknowledgement answers the completing frame.
  EXPECT_EQ(acks[0].find("seq_id")->as_string(), "5");
  EXPECT_EQ(acks[0].find("log_id")->as_string(), "6");
  EXPECT_EQ(acks[0].find("service")->as_int(), 9);
  EXPECT_EQ(acks[0].find("payload")->as_string(), R"({"code":200,"data":null,"headers":null})");
  const auto& h = acks[0].find("headers")->items();
  // The four headers of the frame come back in their order, with biz_rt appended as the fifth.
  ASSERT_EQ(h.size(), 5u);
  EXPECT_EQ(h[3].items()[1].as_string(), "0");  // seq of the completing frame
  EXPECT_EQ(h[4].items()[0].as_string(), "biz_rt");
  EXPECT_EQ(acks[1].find("payload")->as_string(), R"({"code":200,"data":null,"headers":null})");  // not a user message
  EXPECT_EQ(acks[2].find("payload")->as_string(), R"({"code":500,"data":null,"headers":null})");  // no message_id

  {
    // The link's thread writes these lists under the same mutex. has_error() locks it too and the
    // mutex is not recursive, so that call has to stay outside this block.
    std::lock_guard lock(host.mu);
    ASSERT_EQ(host.delivered.size(), 1u);
    const auto& m = host.delivered[0];
    EXPECT_EQ(m.text, "你好");
    EXPECT_EQ(m.message_id, "om_1");
    EXPECT_EQ(m.chat_id, "oc_1");
    EXPECT_EQ(m.sender_id, "ou_7");
    ASSERT_TRUE(m.created_at);
    EXPECT_EQ(host.ups.front(), "up:已建立飞书长连接");
  }
  EXPECT_TRUE(host.has_error("缺少 message_id"));
  auto http = fake->find("http");
  ASSERT_FALSE(http.empty());
  EXPECT_EQ(http[0].find("body")->as_string(), R"({"AppID":"cli_1","AppSecret":"the-app-secret"})");
  stop_and_expect_prompt_end();  // mid-read
  EXPECT_TRUE(zv_testing::until([&] { return !fake->find("closed").empty(); }));
}

// The raw byte 0f is a protobuf tag: 0x0f >> 3 gives field 1 and 0x0f & 7 gives wire type 7, which
// does not exist. These are the two numbers in the expected error.
TEST_F(FeishuLoop, AnUndecodableFrameEndsTheConnectionAndTheLoopReconnects) {
  // A nonce of 0 takes the random delay out of the first reconnect, which could otherwise last up
  // to 30 s.
  start(Json::object({
      {"endpoint", endpoint("$WS", Json::object({{"ReconnectNonce", 0}}))},
      {"pong_config", R"({"PingInterval":30})"},
      {"connections", Json(core::JsonArray{Json(core::JsonArray{wait_for("ping", 1), Json::object({{"raw", "0f"}})}),
                                   Json(core::JsonArray{wait_for("ping", 1), Json::object({{"close", true}})})})},
  }));
  ASSERT_TRUE(zv_testing::until([&] { return fake->find("connection").size() >= 2; }));
  EXPECT_TRUE(zv_testing::until([&] { return host.has_error("WebSocket 连接已关闭"); }));
  EXPECT_TRUE(host.has_error("解析飞书帧失败: 字段 1 的线路类型 7 无效"));
  {
    // The second connection has opened and closed by now, so at least up, down, up has been
    // recorded; the down at index 1 shows the drop was reported before the reconnect.
    std::lock_guard lock(host.mu);
    ASSERT_GE(host.ups.size(), 3u);
    EXPECT_EQ(host.ups[1], "down");
  }
  // The pong's settings changed the period: a ping follows at once on the new timer.
  EXPECT_TRUE(zv_testing::until([&] { return fake->client_frames("ping").size() >= 2; }));
  stop_and_expect_prompt_end();
}

// Each attempt asks for the address first, so the HTTP requests count the attempts even though no
// WebSocket ever opens.
TEST_F(FeishuLoop, TheServersReconnectLimitEndsTheLoop) {
  start(Json::object({{"endpoint", endpoint("$WS/refused", Json::object({{"ReconnectCount", 1}, {"ReconnectNonce", 0},
                                                                         {"ReconnectInterval", 1}}))}}));
  // Nothing cancels the host here: the future becomes ready because the loop gives up by itself.
  ASSERT_EQ(running.wait_for(zv_testing::kWaitLimit), std::future_status::ready);
  EXPECT_TRUE(host.has_error("WebSocket 握手失败: "));
  EXPECT_TRUE(host.has_error("飞书重连次数已达到服务端上限，已停止重连"));
  // Two attempts: 2 is above the limit of 1. (The fake's lines may still be on their way.)
  EXPECT_TRUE(zv_testing::until([&] { return fake->find("http").size() >= 2; }));
  // The loop has already ended, so no third request can arrive after this exact count.
  EXPECT_EQ(fake->find("http").size(), 2u);
}

// Two of the addresses have the right scheme but a private host. The third has a loopback host,
// which the fake's loopback base permits, so its https scheme alone must get it refused.
TEST_F(FeishuLoop, PeerAddressesOfOtherSchemesOrPrivateHostsAreRefused) {
  const Json stop_at_once = Json::object({{"ReconnectCount", 0}});
  for (const char* url : {"wss://10.0.0.1/ws", "https://127.0.0.1/ws", "wss://[fd00::1]/ws"}) {
    // Every address gets a fresh host and fake, so an error left by one cannot satisfy the checks
    // of the next.
    zv_testing::TempDir d("feishu-peer");
    FakeHost h;
    FeishuFake f(d, Json::object({{"endpoint", endpoint(url, stop_at_once)}}));
    // Without this trust the address request itself would fail on TLS, and the link would never
    // get a peer address to judge.
    const zv_testing::ScopedInstall trust(net::tls_env, net::install_tls_env, {.ca_file = f.ca()});
    relay::RelayRunContext ctx;
    ctx.registry_key = "__legacy__";
    ctx.base_url = f.base();
    run_link(connector, ctx, h);  // ends by itself: the limit of 0 attempts
    expect_refused_peer(h, "WebSocket 握手失败: ", url);
  }
}

TEST_F(FeishuLoop, AStopEndsTheRetryWait) {
  start(Json::object({{"endpoint", Json(core::JsonArray{Json::object({{"status", 500}, {"body", ""}})})}}));
  // Once this error is recorded the address request is over, so the stop below meets the loop at
  // its back-off and not in the request.
  ASSERT_TRUE(zv_testing::until([&] { return host.has_error("飞书返回 HTTP 500，无法获取 WebSocket 地址"); }));
  stop_and_expect_prompt_end();  // the first wait of a series is random below 30 s
}

// The back-off, wait by wait on the test clock with a seeded chance: the first wait of a series is
// the drawn jitter below the nonce (30 s), every later one the interval (120 s); a connection that
// stayed up a minute makes the next failure the first of a new series, with a new draw.
TEST_F(FeishuLoop, EachBackOffStepIsTheDrawnJitterThenTheIntervalAndAStableConnectionStartsAgain) {
  home.fix_clock("2026-01-02T03:04:05Z");
  constexpr std::uint64_t kSeed = 20261217;
  // Installed before start(), because the link draws from it on its own thread.
  core::set_random(std::make_shared<core::SeededRandom>(kSeed));
  // The same seed gives the same sequence, but only while both sides draw with the same bounds and
  // in the same order; an extra draw in the link would shift the expected values.
  core::SeededRandom replica(kSeed);
  const auto draw = [&] { return std::chrono::milliseconds(replica.uniform(0, 30 * 1000 - 1)); };
  const auto first = draw(), again = draw();
  relay::testing::RecordedWaits waits(home.clock());
  const Json busy = Json::object({{"status", 500}, {"body", "busy"}});
  // Three failures, one good address, then failure again. endpoint() returns a list, so its single
  // answer is taken out to stand among the others.
  Json answers = Json(core::JsonArray{busy, busy, busy, endpoint("$WS", nullptr).items()[0], busy});
  start(Json::object({{"endpoint", answers},
                      {"connections", Json(core::JsonArray{Json(core::JsonArray{
                                          wait_for("ping", 1), Json::object({{"go", 1}}), Json::object({{"terminate", true}})})})}}));
  ASSERT_TRUE(zv_testing::until([&] {
    std::lock_guard lock(host.mu);
    return !host.ups.empty();
  }));
  EXPECT_EQ(waits.all(), (std::vector<std::chrono::milliseconds>{first, 120s, 120s})) << "three failures in a row";
  // The clock must move before go() lets the connection drop; otherwise the connection would seem
  // to have lasted no time, and the next wait would be 120 s instead of a new draw.
  home.clock().advance(61s);  // up for a minute
  fake->go();                 // then the connection drops
  // The fourth wait follows the drop and the fifth follows the busy answer after it.
  ASSERT_TRUE(zv_testing::until([&] { return waits.all().size() >= 5; }));
  host.source.cancel();
  // The link must have finished before its source of random numbers is taken away.
  running.wait();
  core::set_random(nullptr);
  const auto all = waits.all();
  // Further failures may add waits before the cancel takes effect, so only the first five are
  // compared.
  EXPECT_EQ(std::vector(all.begin(), all.begin() + 5), (std::vector<std::chrono::milliseconds>{first, 120s, 120s, again, 120s}));
  // With two equal draws the comparison above could not tell a new draw from a reused one.
  EXPECT_NE(first, again);
}

TEST_F(FeishuLoop, OnboardingProvesTheCredentialsWithAHandshake) {
  // Only the fake is started; no link runs, so the connection seen at the end comes from the
  // handshake of the proof.
  serve(Json::object({{"endpoint", endpoint("$WS?device_id=7&service_id=9", nullptr)}}));
  auto proof = connector.prove_credentials(relay::row_of(relay::Platform::Feishu), fake->base(), "cli_1", "sec");
  ASSERT_TRUE(proof) << proof.error().message;
  // The port is whatever follows the last colon of the base. The query is gone from the URL, and
  // its two ids are checked as separate fields.
  EXPECT_EQ(proof->endpoint_url, "wss://127.0.0.1:" + fake->base().substr(fake->base().rfind(':') + 1) + "/ws");
  EXPECT_EQ(proof->connection_id, "7");
  EXPECT_EQ(proof->service_id, "9");
  EXPECT_TRUE(zv_testing::until([&] { return !fake->find("connection").empty(); }));
}

TEST_F(FeishuLoop, AMessageRunsAChatTurnAndTheReplyGoesOutOnce) {
  std::string event = kUserEvent;
  // The fixed stamp lies years before started_at, which relay_until_reply sets to five seconds
  // ago; the current time puts the message after the start of the run.
  event.replace(event.find("1700000000123"), 13, std::to_string(now_millis()));
  serve(Json::object({
      {"endpoint", endpoint("$WS", nullptr)},
      {"token", Json(core::JsonArray{Json::object({{"status", 200}, {"body", Json::object({{"code", 0}, {"tenant_access_token", "t-9"}, {"expire", 7200}})}})})},
      {"reply", Json(core::JsonArray{Json::object({{"status", 200}, {"body", Json::object({{"code", 0}})}})})},
      {"connections", Json(core::JsonArray{Json(core::JsonArray{wait_for("ping", 1), frame(hdrs({{"type", "event"}}), event, 1)})})},
  }));
  const auto reply = [](const std::string& url) { return url.ends_with("/reply"); };
  // The sender matches the open_id in the event. The run is stopped and waited for before this
  // returns, so the counts below are not taken from a run still at work.
  const auto asked = relay_until_reply("ou_7", reply);
  auto r = requests_to(reply);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].find("url")->as_string(), "/open-apis/im/v1/messages/om_1/reply");
  EXPECT_EQ(r[0].find("headers")->find("authorization")->as_string(), "Bearer t-9");
  auto body = core::parse_json(r[0].find("body")->as_string());
  ASSERT_TRUE(body);
  EXPECT_EQ(body->find("content")->as_string(), R"({"text":"收到：你好"})");
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_NE(asked[0].find("你好"), std::string::npos);
  EXPECT_EQ(fake->acks().size(), 1u);
}

}  // namespace
}  // namespace connectors
