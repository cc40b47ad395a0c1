// The WeChat long poll against the fake iLink interface and CDN: the cursor, images fetched for
// the relay, the connected state, failures with their back-off, the heartbeat, the expired
// session and stops mid-poll. Waits read a fixed clock that the relay's wait observer moves.
#include <gtest/gtest.h>

#include <future>

#include "connectors/wechat.hpp"
#include "connectors/wechat_crypto.hpp"
#include "connectors/wechat_fake_test_support.hpp"
#include "core/clock.hpp"
#include "core/strings.hpp"
#include "relay/log.hpp"
#include "connectors/node_fake_test_support.hpp"
#include "relay/env_test_support.hpp"
#include "relay/registry.hpp"

namespace connectors {
namespace {

using namespace std::chrono_literals;
using core::Json;
using namespace connectors::testing;

// A good poll's answer. With the default empty cursor the loop is expected to go on with the one
// it already has.
Json updates(Json msgs, std::string cursor = "") {
  return ok(Json::object({{"ret", 0}, {"msgs", std::move(msgs)}, {"get_updates_buf", cursor}}));
}
// The answer that ends the loop, used as the last one of a script so that a run finishes without
// being cancelled.
Json expired() { return ok(Json::object({{"ret", -14}, {"errmsg", "session timeout"}})); }
Json text_msg(std::int64_t id, const std::string& text) {
  return Json::object({{"message_id", id}, {"from_user_id", "u1"}, {"context_token", "ct"}, {"create_time_ms", 1700000000000},
                       {"item_list", Json(core::JsonArray{Json::object({{"type", 1}, {"text_item", Json::object({{"text", text}})}})})}});
}

// Runs the connector's loop on another thread against the fake, with `host` recording what the
// loop reports. While the loop runs, tests read `host` under `host.mu` and `waits` under
// `waits_mu`. The script is fixed at `start`, so a test describes the whole exchange beforehand.
class WechatLoop : public ::testing::Test {
 protected:
  zv_testing::TempHome home;
  zv_testing::TempDir dir{"wechat-loop"};
  std::unique_ptr<WechatFake> fake;
  FakeHost host;
  WechatConnector connector;
  // The run uses the connector, the host, the clock and `waits` of this fixture, so it must be
  // over before they go; TearDown sees to that.
  std::future<void> running;
  std::shared_ptr<core::FixedClock> clock = std::make_shared<core::FixedClock>(std::chrono::system_clock::now());
  std::mutex waits_mu;
  std::vector<std::chrono::milliseconds> waits;

  // Every wait recorded and passed at once on the fixed clock, for the fixture's life.
  relay::testing::RelayEnvScope passed_waits_ = relay::testing::use_wait_observer([this](std::chrono::milliseconds d) {
    std::lock_guard lock(waits_mu);
    waits.push_back(d);
    // Moving the clock by the length asked for brings the deadline at once, so a back-off of 60 s
    // costs no real time.
    clock->advance(d);
  });

  void SetUp() override { core::set_clock(clock); }
  // The cancel comes first, because a loop that is still polling would keep `wait` from returning.
  // The clock is put back last, as the loop may read it until it has ended.
  void TearDown() override {
    host.source.cancel();
    if (running.valid()) running.wait();
    core::set_clock(nullptr);
  }
  // The fake is built before the context because `base_url` needs its port. The context is copied
  // into the task, while the host and the connector are shared with it. A second call needs the
  // previous run to be over, since the connector and the host are used again.
  void start(Json script) {
    fake = std::make_unique<WechatFake>(dir, script);
    relay::RelayRunContext ctx;
    ctx.registry_key = "__legacy__";
    ctx.platform = relay::Platform::Wechat;
    ctx.app_id = "bot-1";
    ctx.secret = "the-bot-token";
    ctx.base_url = fake->base();
    running = std::async(std::launch::async, [this, ctx] { run_link(connector, ctx, host); });
  }
  // Tells only that the run finished within the helper's time limit; the stop tests use it after a
  // cancel as well.
  bool ended_by_itself() { return zv_testing::ready_within(running); }
  // The cursor each poll sent, in order, so the first entry shows how the link was opened.
  std::vector<std::string> cursors() {
    std::vector<std::string> out;
    for (const auto& b : fake->bodies("/ilink/bot/getupdates")) out.push_back(b.find("get_updates_buf")->as_string());
    return out;
  }
};

TEST_F(WechatLoop, MessagesFlowWithTheCursorAndImagesUntilTheSessionExpires) {
  const std::string key_hex = "0f0e0d0c0b0a09080706050403020100";
  const std::string plain(40, 'P');
  // One message with two pictures: the CDN script knows "img-1" but not "gone", so the second
  // download is answered with 404. Both keys are in the Base64-of-hex form.
  Json image_msg = Json::object(
      {{"message_id", 9}, {"from_user_id", "u2"}, {"context_token", "ct2"},
       {"item_list", Json(core::JsonArray{
                         Json::object({{"type", 2}, {"image_item", Json::object({{"media", Json::object({{"encrypt_query_param", "img-1"}}
                                                                                                       )},
                                                                                 {"aeskey", core::base64_encode(key_hex)}})}}),
                         Json::object({{"type", 2}, {"image_item", Json::object({{"media", Json::object({{"encrypt_query_param", "gone"}})},
                                                                                 {"aeskey", core::base64_encode(key_hex)}})}})})}});
  // Type 2 is what our own sent messages carry, so this one must not come back as incoming.
  Json own = text_msg(3, "echo");
  own.set("message_type", 2);
  start(Json::object(
      {{"/ilink/bot/getupdates",
        answers({updates(Json(core::JsonArray{text_msg(1, "你好"), own, image_msg}), "c1"), updates(Json::array(), ""), expired()})},
       {"cdn", Json::object({{"img-1", Json::object({{"key_hex", key_hex}, {"plain_b64", core::base64_encode(plain)}})}})}}));
  ASSERT_TRUE(ended_by_itself());
  // The first poll has no cursor, the second sends the "c1" it was given, and the third sends "c1"
  // again because an empty cursor does not replace it.
  EXPECT_EQ(cursors(), (std::vector<std::string>{"", "c1", "c1"}));
  std::lock_guard lock(host.mu);
  ASSERT_EQ(host.delivered.size(), 2u);
  EXPECT_EQ(host.delivered[0].text, "你好");
  EXPECT_EQ(host.delivered[0].sender_id, "u1");
  EXPECT_EQ(host.delivered[0].reply_target, "ct");
  EXPECT_TRUE(host.delivered[0].created_at.has_value());
  // A picture that cannot be fetched does not cost the message: it arrives with the good picture's
  // bytes and the other one's error.
  const auto& img = host.delivered[1];
  EXPECT_EQ(img.text, "收到一条图片消息");
  ASSERT_EQ(img.images.size(), 2u);
  ASSERT_TRUE(img.images[0].bytes);
  EXPECT_EQ(*img.images[0].bytes, plain);
  EXPECT_EQ(img.images[1].error, "CDN 下载 HTTP 404");
  EXPECT_EQ(host.ups, (std::vector<std::string>{"up:微信 iLink 长轮询已启动", "down"}));
  EXPECT_EQ(host.errors, (std::vector<std::string>{"微信会话已过期，需要重新扫码登录"}));
  // The bot token travels only in its header.
  for (const auto& b : fake->bodies("/ilink/bot/getupdates")) EXPECT_EQ(b.dump().find("the-bot-token"), std::string::npos);
}

TEST_F(WechatLoop, FailedPollsBackOffAreNotConnectedAndTellTheirCause) {
  // Each answer fails in its own way: an HTTP status, a body that is no object, a blank `errmsg`,
  // a `ret` with a text, and an `errcode` beside a `ret` of 0. One good poll follows, and then an
  // expiry told by `errcode` alone.
  start(Json::object({{"/ilink/bot/getupdates",
                       answers({status(504, "gateway timeout"), ok("garbage"), ok(Json::object({{"ret", 5}, {"errmsg", " "}})),
                                ok(Json::object({{"ret", 1}, {"errmsg", "busy"}})),
                                ok(Json::object({{"ret", 0}, {"errcode", 40001}, {"errmsg", "bad"}})), updates(Json::array()),
                                ok(Json::object({{"ret", 0}, {"errcode", -14}}))})}}));
  ASSERT_TRUE(ended_by_itself());
  std::lock_guard lock(host.mu);
  EXPECT_EQ(host.errors, (std::vector<std::string>{"微信长轮询接口 HTTP 504：gateway timeout", "微信长轮询响应解析失败：garbage",
                                                   "微信长轮询返回错误：ret=5，未知错误", "微信长轮询返回错误：ret=1，busy",
                                                   "微信长轮询返回错误：errcode=40001，bad", "微信会话已过期，需要重新扫码登录"}));
  EXPECT_EQ(host.ups, (std::vector<std::string>{"up:微信 iLink 长轮询已启动", "down"}));  // only after the first good poll
  std::lock_guard wl(waits_mu);
  // Five back-offs and the pause after the one good poll; the expired session ends the loop.
  ASSERT_GE(waits.size(), 6u);
  // Five failures: about 4, 8, 16, 32 and 60 s with up to 1 s of jitter, each followed by 500 ms.
  for (std::size_t i = 0; i < 5; ++i) {
    // Back-off and pause arrive as one wait. For i = 0 it must lie between 4500 and 5500 ms; for i
    // = 4 the doubled value would be 64 s and is cut to 60.
    const auto base = std::min<std::chrono::milliseconds>(4000ms * (1 << i), 60000ms) + 500ms;
    EXPECT_GE(waits[i], base) << i;
    EXPECT_LE(waits[i], base + 1000ms) << i;
  }
  EXPECT_EQ(waits[5], 500ms);  // the pause after a good poll
}

TEST_F(WechatLoop, EveryFiftiethGoodPollWritesOneHeartbeat) {
  // Fifty good polls reach the mark exactly once, and the 51st answer ends the run.
  std::vector<Json> list(50, updates(Json::array()));
  list.push_back(expired());
  Json a = Json::array();
  for (auto& j : list) a.push(j);
  start(Json::object({{"/ilink/bot/getupdates", a}}));
  ASSERT_TRUE(ended_by_itself());
  auto log = relay::read_relay_log_file();
  ASSERT_TRUE(log) << log.error().message;
  std::vector<std::string> beats;
  // The log holds other entries of the run too, so only the heartbeats are compared.
  for (const auto& i : *log)
    if (i.status == "heartbeat") beats.push_back(i.preview);
  EXPECT_EQ(beats, (std::vector<std::string>{"微信长轮询运行正常（累计 50 次成功轮询）"}));
}

// A relay that is gone takes no message: the poll that brought one ends the loop as a stop does,
// with no error and no poll after it, whether it opened the link or came later.
TEST_F(WechatLoop, ARelayThatIsGoneEndsTheLoopAsAStop) {
  // `asked` is the number of polls the fake must have seen by the end; one more would mean the
  // loop went on after the refused message.
  const struct {
    const char* what;
    Json polls;
    std::size_t asked;
  } cases[] = {
      {"the first poll", answers({updates(Json(core::JsonArray{text_msg(1, "你好")}))}), 1},
      {"a later poll", answers({updates(Json::array()), updates(Json(core::JsonArray{text_msg(1, "你好")}))}), 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fake.reset();  // the one before lets go of its authority first
    host.gone = true;
    start(Json::object({{"/ilink/bot/getupdates", c.polls}}));
    // Also stops waiting at an error, so a loop that takes the refusal for a failure is caught by
    // the next assertion without sitting out the time limit.
    ASSERT_TRUE(zv_testing::until([&] {
      std::lock_guard lock(host.mu);
      return zv_testing::ready_within(running, 0ms) || !host.errors.empty();
    }));
    ASSERT_TRUE(zv_testing::ready_within(running, 0ms)) << "still polling";
    EXPECT_EQ(fake->requests("/ilink/bot/getupdates").size(), c.asked);
    std::lock_guard lock(host.mu);
    EXPECT_EQ(host.errors, std::vector<std::string>{});
    EXPECT_TRUE(host.delivered.empty());
  }
}

TEST_F(WechatLoop, AStopEndsAHeldPoll) {
  start(Json::object({{"/ilink/bot/getupdates", answers({Json::object({{"hold", true}})})}}));
  // Waits until the request has reached the fake, so the cancel meets a poll in flight and not a
  // loop that has yet to ask.
  ASSERT_TRUE(zv_testing::until([&] { return !fake->requests("/ilink/bot/getupdates").empty(); }));
  host.source.cancel();
  EXPECT_TRUE(ended_by_itself());
}

TEST_F(WechatLoop, AStopEndsABackoffWait) {
  const auto unobserved = relay::testing::use_wait_observer(nullptr);  // the fixed clock stands still: only the stop ends the wait
  start(Json::object({{"/ilink/bot/getupdates", answers({status(500, "down")})}}));
  // The error shows that the failed poll has been dealt with, so what the stop has to end is the
  // wait after it.
  ASSERT_TRUE(zv_testing::until([&] {
    std::lock_guard lock(host.mu);
    return !host.errors.empty();
  }));
  host.source.cancel();
  EXPECT_TRUE(ended_by_itself());
  // A second request would mean the wait had run out and the loop had polled again.
  EXPECT_EQ(fake->requests("/ilink/bot/getupdates").size(), 1u);
}

}  // namespace
}  // namespace connectors
