// The DingTalk Stream loop against the fake open platform of tests/fixtures/relay (Node and ws,
// TLS with a throw-away authority): robot messages and acknowledgements, pings both ways, the
// disconnect request, the back-off series, refused peer addresses, stops, onboarding and a whole
// turn through the relay.
#include "connectors/dingtalk.hpp"

#include <gtest/gtest.h>

#include <future>

#include "connectors/node_fake_test_support.hpp"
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

class DingtalkFake : public NodeFake {
 public:
  // EXPECT is used because a constructor cannot hold an ASSERT. The test goes on after a failed
  // start, with the start error in its output.
  DingtalkFake(const zv_testing::TempDir& dir, const Json& script) : NodeFake(dir, "dingtalk_fake.mjs", script) {
    EXPECT_TRUE(ready()) << "the fake did not start: " << start_error();
  }
  // Acknowledgements in the order the fake recorded them, which the tests rely on when they index
  // the result. A negative conn takes those of all connections; otherwise conn is the number of
  // one connection, counted from 0.
  std::vector<Json> acks(std::int64_t conn = -1) {
    std::vector<Json> out;
    for (const auto& a : find("ack"))
      if (conn < 0 || a.find("conn")->as_int() == conn) out.push_back(a);
    return out;
  }
};

// A successful gateway answer for the fake to give. The default ticket holds a space so that a
// test can see it encoded in the stream URL.
Json opened(const std::string& endpoint, const std::string& ticket = "tk 1") {
  return Json::object({{"status", 200}, {"body", Json::object({{"endpoint", endpoint}, {"ticket", ticket}})}});
}
// Builds a JSON array. Under connections it is nested: the outer array has one entry per
// connection, the inner one the steps played on it.
Json answers(std::initializer_list<Json> list) { return Json(core::JsonArray(list)); }
Json send(const std::string& frame) { return Json::object({{"frame", frame}}); }

// The data is quoted into a JSON string, so the connector has to parse it a second time to reach
// the message.
std::string robot_frame(const std::string& message_id, const std::string& data) {
  return R"({"specVersion":"1.0","type":"CALLBACK","headers":{"topic":"/v1.0/im/bot/messages/get","messageId":")" +
         message_id + R"(","contentType":"application/json"},"data":)" + core::json_quote(data) + "}";
}
// The text is pasted in unescaped, so it must contain no quotes or backslashes. The fake puts its
// own webhook address in place of $HOOK.
std::string robot_data(const std::string& msg_id, const std::string& text, std::int64_t create_at = 1700000000123) {
  return R"({"msgId":")" + msg_id + R"(","conversationId":"cid1","msgtype":"text","text":{"content":")" + text +
         R"("},"sessionWebhook":"$HOOK","senderStaffId":"staff7","createAt":)" + std::to_string(create_at) + "}";
}

class DingtalkLoop : public LinkLoopTest<DingtalkFake, DingtalkConnector> {
 protected:
  DingtalkLoop() : LinkLoopTest("dingtalk", relay::Platform::Dingtalk, "ding_key") {}
};

// One connection plays all the frames, good and bad, so the test also shows that a bad message
// does not end the link. The first step waits for our ping, which makes the keep-alive certain to
// precede the frames.
TEST_F(DingtalkLoop, FramesAreAcknowledgedAndRobotMessagesDelivered) {
  start(Json::object({
      {"open", answers({opened("$WS")})},
      {"connections", answers({answers({
                          wait_for("ping", 1),
                          send(robot_frame("m1", robot_data("mid1", "你好"))),
                          send(R"({"type":"SYSTEM","headers":{"topic":"ping","messageId":"m2"},"data":"{\"opaque\":\"x\"}"})"),
                          send(R"({"type":"CALLBACK","headers":{"topic":"/v1.0/im/bot/messages/get"},"data":"{}"})"),
                          send(R"({"type":"CALLBACK","headers":{"topic":"/v1.0/card/callback","messageId":"m3"},"data":"{}"})"),
                          send(R"({"type":"EVENT","headers":{"topic":"x","messageId":"m4"},"data":{}})"),
                          send(robot_frame("m5", R"({"msgId":"mid5","conversationId":"c","msgtype":"text","text":{"content":"hi"}})")),
                          Json::object({{"hex", "fffe"}}),
                          Json::object({{"binary", robot_frame("m6", robot_data("mid6", "二"))}}),
                          Json::object({{"ping", "p-7"}}),
                          wait_for("pong", 1),
                      })})},
  }));
  // The fake's ping comes after every frame, so its pong follows all our acknowledgements.
  ASSERT_TRUE(zv_testing::until([&] { return !fake->find("pong").empty(); }));
  auto acks = fake->acks();
  ASSERT_EQ(acks.size(), 6u);  // none for the frame without a messageId nor the undecodable binary
  // The robot message is answered with the fixed response text, carried as a string inside data.
  EXPECT_EQ(acks[0].find("raw")->as_string(),
            R"({"code":200,"data":"{\"response\": null}","headers":{"contentType":"application/json","messageId":"m1"},"message":"OK"})");
  EXPECT_FALSE(acks[0].find("binary")->as_bool());  // acknowledgements are text messages
  // A ping gets its own data back, unlike the card callback and the event below, which are
  // acknowledged with an empty object.
  EXPECT_EQ(acks[1].find("data")->as_string(), R"({"opaque":"x"})");
  EXPECT_EQ(acks[2].find("headers")->find("messageId")->as_string(), "m3");
  EXPECT_EQ(acks[2].find("data")->as_string(), "{}");
  EXPECT_EQ(acks[3].find("headers")->find("messageId")->as_string(), "m4");
  // The m5 message has no sessionWebhook, so its conversion fails. It is still acknowledged, with
  // code 500, and the error is reported to the host.
  EXPECT_EQ(acks[4].find("code")->as_int(), 500);
  EXPECT_EQ(acks[4].find("message")->as_string(), "Internal Server Error");
  EXPECT_EQ(acks[5].find("headers")->find("messageId")->as_string(), "m6");  // a binary message of JSON text
  EXPECT_EQ(fake->find("pong")[0].find("payload")->as_string(), "p-7");
  EXPECT_GE(fake->find("ping").size(), 1u);  // our keep-alive, sent at once

  {
    // The loop fills the host's records while the test reads them, hence the lock.
    std::lock_guard lock(host.mu);
    // Only mid1 and mid6 are delivered; the other acknowledged frames carry no usable robot
    // message.
    ASSERT_EQ(host.delivered.size(), 2u);
    const auto& m = host.delivered[0];
    EXPECT_EQ(m.message_id, "mid1");
    // The frame has no eventId header, so the event id is the message id from the data, not the
    // header's m1.
    EXPECT_EQ(m.event_id, "mid1");
    EXPECT_EQ(m.chat_id, "cid1");
    EXPECT_EQ(m.text, "你好");
    EXPECT_EQ(m.sender_id, "staff7");
    EXPECT_EQ(m.reply_target, fake->base() + "/robot/sendBySession?session=s1");
    EXPECT_EQ(host.delivered[1].text, "二");
    EXPECT_EQ(host.ups, std::vector<std::string>{"up:已连接钉钉 Stream"});
  }
  EXPECT_TRUE(host.has_error("缺少 sessionWebhook"));
  auto conn = fake->find("connection");
  // A single connection for the whole script proves that neither the failed conversion nor the
  // undecodable binary made the loop reconnect.
  ASSERT_EQ(conn.size(), 1u);
  // The default ticket "tk 1" arrives form-encoded, with a plus for its space.
  EXPECT_EQ(conn[0].find("url")->as_string(), "/connect?ticket=tk+1");
  auto http = fake->find("http");
  ASSERT_EQ(http.size(), 1u);
  EXPECT_EQ(http[0].find("url")->as_string(), "/v1.0/gateway/connections/open");
  stop_and_expect_prompt_end();  // mid-read
  EXPECT_TRUE(zv_testing::until([&] { return !fake->find("closed").empty(); }));
}

TEST_F(DingtalkLoop, DisconnectGetsNoAckAndTheBackoffSeriesFollowsTheCounter) {
  home.fix_clock("2026-01-02T03:04:05Z");
  // Must be in place before start(), or the first waits would be missed and the indexes below
  // would shift.
  relay::testing::RecordedWaits waits(home.clock());
  start(Json::object({
      {"open", answers({Json::object({{"status", 500}, {"body", "busy"}}), Json::object({{"status", 500}, {"body", "busy"}}),
                        opened("$WS")})},
      {"connections", answers({
                          answers({send(R"({"type":"SYSTEM","headers":{"topic":" DISCONNECT ","messageId":"d1"},"data":"{}"})")}),
                          answers({send("not json")}),
                          answers({Json::object({{"terminate", true}})}),
                          answers({}),
                      })},
  }));
  // Five waits come before the fourth connection: two after gateway failures and one after each of
  // the three ended connections.
  ASSERT_TRUE(zv_testing::until([&] { return fake->find("connection").size() >= 4; }));
  {
    const auto all = waits.all();
    ASSERT_GE(all.size(), 5u);
    // Two gateway failures (counter 1, 2), the disconnect resets it (1), the bad frame (2), the drop (3).
    const std::int64_t want[] = {4, 8, 4, 8, 16};
    // The counter is raised before the delay is taken, so the first failure uses counter 1 and
    // waits 2^2 = 4 s. Only the first five waits are compared, as the loop may already have gone
    // on to another.
    for (std::size_t i = 0; i < 5; ++i) {
      EXPECT_GE(all[i], std::chrono::seconds(want[i])) << i;
      EXPECT_LT(all[i], std::chrono::seconds(want[i]) + 1s) << i;
    }
  }
  // Connection 0 is the one that received the disconnect request, which has a message id and yet
  // must not be acknowledged.
  EXPECT_TRUE(fake->acks(0).empty());
  EXPECT_TRUE(host.has_error("钉钉 Stream 接入地址请求失败，HTTP 500：busy"));
  EXPECT_TRUE(host.has_error("解析钉钉 Stream 帧失败：not json"));
  // An abruptly dropped connection may show up as a close or as a failed read, so either error is
  // accepted.
  EXPECT_TRUE(host.has_error("钉钉 Stream 连接已关闭") || host.has_error("钉钉 Stream 接收失败: "));
  {
    std::lock_guard lock(host.mu);
    ASSERT_GE(host.ups.size(), 6u);
    EXPECT_EQ(host.ups[1], "down");
  }
  stop_and_expect_prompt_end();
}

TEST_F(DingtalkLoop, PeerAddressesOfOtherSchemesOrPrivateHostsAreRefused) {
  // Three rows have the right scheme but a private, unique local or link-local host. The https row
  // has a loopback host, which the fake itself uses, so there the scheme is what is refused.
  for (const char* url : {"wss://10.0.0.1/connect", "https://127.0.0.1/connect", "wss://[fd00::1]/connect", "wss://169.254.1.1/c"}) {
    zv_testing::TempDir d("dingtalk-peer");
    FakeHost h;
    DingtalkFake f(d, Json::object({{"open", answers({opened(url)})}}));
    // Lets the connector trust the fake's certificate, so the gateway request succeeds and the
    // refusal comes from the peer address.
    const zv_testing::ScopedInstall trust(net::tls_env, net::install_tls_env, {.ca_file = f.ca()});
    // Cancels at the first back-off wait. Without it run_link, called directly here, would go on
    // retrying and not return.
    const auto one_attempt = relay::testing::use_wait_observer([&](std::chrono::milliseconds) { h.source.cancel(); });
    auto ctx = context(f);
    run_link(connector, ctx, h);
    expect_refused_peer(h, "钉钉 Stream 握手失败: ", url);
    // The refusal must come before any connection is made, not after a handshake.
    EXPECT_TRUE(f.find("connection").empty()) << url;
  }
}

TEST_F(DingtalkLoop, AStopEndsTheBackoffWaitAndTheTicketIsNeverShown) {
  // The gateway succeeds and only the handshake fails, so the ticket is already part of the URL
  // when the error text is made.
  start(Json::object({{"open", answers({opened("$WS/refused", "secret-ticket")})}}));
  ASSERT_TRUE(zv_testing::until([&] { return host.has_error("钉钉 Stream 握手失败: "); }));
  stop_and_expect_prompt_end();  // the first wait is 4 s and more
  std::lock_guard lock(host.mu);
  for (const auto& e : host.errors) EXPECT_EQ(e.find("secret-ticket"), std::string::npos) << e;
}

// Only serve() is called, so the connection the fake records comes from prove_credentials itself
// and not from a running loop.
TEST_F(DingtalkLoop, OnboardingProvesTheCredentialsWithAHandshake) {
  serve(Json::object({{"open", answers({opened("$WS?service_id=5")})}}));
  auto proof = connector.prove_credentials(relay::row_of(relay::Platform::Dingtalk), fake->base(), "ding_key", "sec");
  ASSERT_TRUE(proof) << proof.error().message;
  // The reported address has lost its query, and with it the ticket, while service_id is still
  // taken from there.
  EXPECT_EQ(proof->endpoint_url, "wss://127.0.0.1:" + std::to_string(fake->port()) + "/connect");
  EXPECT_EQ(proof->connection_id, "connect");
  EXPECT_EQ(proof->service_id, "5");
  EXPECT_TRUE(zv_testing::until([&] { return !fake->find("connection").empty(); }));

  auto refused = check_dingtalk_stream_handshake("wss://127.0.0.1:" + std::to_string(fake->port()) + "/nowhere", "t",
                                                 fake->base());
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message.starts_with("钉钉 Stream 握手失败: "));
  // An endpoint that does not parse gives the error of build_dingtalk_stream_url, without the
  // handshake prefix.
  EXPECT_EQ(check_dingtalk_stream_handshake("::", "t", fake->base()).error().message, "钉钉返回的 Stream endpoint 格式无效");
}

TEST_F(DingtalkLoop, AMessageRunsAChatTurnAndTheReplyGoesToItsWebhook) {
  // Here createAt is the present time instead of the fixed default of robot_data, as in a live
  // message.
  serve(Json::object({
      {"open", answers({opened("$WS")})},
      {"webhook", answers({Json::object({{"status", 200}, {"body", Json::object({{"errcode", 0}, {"errmsg", "ok"}})}})})},
      {"connections", answers({answers({wait_for("ping", 1), send(robot_frame("m1", robot_data("mid1", "你好", now_millis())))})})},
  }));
  // Picks out the webhook posts by path, since the fake also records the gateway request as HTTP.
  const auto webhook = [](const std::string& url) { return url.starts_with("/robot/"); };
  const auto asked = relay_until_reply("staff7", webhook);
  auto r = requests_to(webhook);
  // The webhook answers errcode 0, so the first attempt counts as delivered and no retry follows.
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].find("url")->as_string(), "/robot/sendBySession?session=s1");
  EXPECT_EQ(r[0].find("body")->as_string(), R"({"msgtype":"text","text":{"content":"收到：你好"}})");
  // One incoming message leads to one chat turn, one reply and, below, one acknowledgement.
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_NE(asked[0].find("你好"), std::string::npos);
  EXPECT_EQ(fake->acks().size(), 1u);
}

}  // namespace
}  // namespace connectors
