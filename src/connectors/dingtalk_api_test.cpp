// The DingTalk wire operations: gateway answers and the stream URL against a local server, frame
// reply data, acknowledgements, robot message conversion, the session-webhook answer table and
// its address checks, and the reconnect delay.
#include "connectors/dingtalk_api.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <mutex>

#include "core/json.hpp"
#include "testing/http_server.hpp"
#include "testing/temp_home.hpp"

namespace connectors {
namespace {

using namespace std::chrono_literals;

// Answers every request from a queue (the last answer repeats) and keeps the requests.
class FakeDingtalk {
 public:
  // The handler reads answers_ under mu_, the lock answer() also takes, so a test may change the
  // script while the server runs.
  FakeDingtalk()
      : server_([this](const std::string&) -> std::optional<std::string> {
          std::lock_guard lock(mu_);
          // With nothing queued the reply is a 404, so a test that forgets answer() fails with a
          // visible HTTP error rather than hanging.
          if (answers_.empty()) return zv_testing::http_reply(404, "no answer");
          auto a = answers_.front();
          // The last answer stays in the queue. After 500 and 200 are queued, the first request
          // gets 500 and each later one gets 200.
          if (answers_.size() > 1) answers_.pop_front();
          return zv_testing::http_reply(a.first, a.second);
        }) {}
  // By default the new answer drops whatever was queued. Passing replace as false appends instead,
  // which is how a sequence such as fail, then succeed, is set up.
  void answer(int status, std::string body, bool replace = true) {
    std::lock_guard lock(mu_);
    if (replace) answers_.clear();
    answers_.emplace_back(status, std::move(body));
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(server_.port()); }
  std::vector<std::string> requests() { return server_.requests(); }

 private:
  std::mutex mu_;
  std::deque<std::pair<int, std::string>> answers_;
  // Declared last on purpose: members are built in order and destroyed in reverse, so the mutex
  // and the queue exist before the server can call the handler and are still there until it has
  // gone.
  zv_testing::TestServer server_;
};

// Uses EXPECT because ASSERT needs a function returning void. An unreadable frame is recorded as a
// failure and the caller goes on with an empty frame.
DingtalkStreamFrame frame_of(const std::string& json) {
  auto f = read_dingtalk_stream_frame(json);
  EXPECT_TRUE(f) << json;
  return f ? *f : DingtalkStreamFrame{};
}

// A 200 answer fails in two ways. A body that is no object, repeats a key or has a wrongly typed
// field (null for endpoint, a number for code) is a parse failure that quotes the body. A readable
// one with a blank endpoint or ticket reports its code and message, with defaults where these are
// null or absent. Unknown keys are ignored.
TEST(DingtalkGateway, AnswersOfTheOpenRequest) {
  zv_testing::TempHome home;
  FakeDingtalk fake;
  // Longer than the 180 characters an error quotes, so the expected text is 180 of these and then
  // three dots.
  const std::string long_body(300, 'z');
  const struct {
    int status;
    std::string body;
    std::string want;  // endpoint|ticket, or the error text
  } cases[] = {
      {200, R"({"endpoint":" wss://e/connect ","ticket":" t1 ","expireTime":5,"other":[1]})", " wss://e/connect | t1 "},
      {200, R"({"endpoint":"wss://e","ticket":"  "})", "获取钉钉 Stream 地址失败：code=unknown，未返回 endpoint/ticket"},
      {200, R"({"endpoint":"","ticket":"t","code":"Forbidden","message":"no app"})", "获取钉钉 Stream 地址失败：code=Forbidden，no app"},
      {200, R"({"code":null,"message":null})", "获取钉钉 Stream 地址失败：code=unknown，未返回 endpoint/ticket"},
      {401, R"({"code":"InvalidAuthentication"})", R"(钉钉 Stream 接入地址请求失败，HTTP 401：{"code":"InvalidAuthentication"})"},
      {200, "not json", "钉钉 Stream 响应解析失败：not json"},
      {200, R"(["wss://e","t"])", R"(钉钉 Stream 响应解析失败：["wss://e","t"])"},
      {200, R"({"code":403})", R"(钉钉 Stream 响应解析失败：{"code":403})"},
      {200, R"({"endpoint":null,"ticket":"t"})", R"(钉钉 Stream 响应解析失败：{"endpoint":null,"ticket":"t"})"},
      {200, R"({"endpoint":"a","endpoint":"b","ticket":"t"})", R"(钉钉 Stream 响应解析失败：{"endpoint":"a","endpoint":"b","ticket":"t"})"},
      {500, long_body, "钉钉 Stream 接入地址请求失败，HTTP 500：" + std::string(180, 'z') + "..."},
      // A gateway echoing the request never shows the secret.
      {400, R"({"clientSecret":"s3cret-value"})", R"(钉钉 Stream 接入地址请求失败，HTTP 400：{"clientSecret":"[REDACTED]"})"},
  };
  for (const auto& c : cases) {
    fake.answer(c.status, c.body);
    auto r = open_dingtalk_stream_connection(fake.base(), "ding_key", "s3cret-value");
    // Both strings come back with their outer spaces, as the first row shows. Blankness is judged
    // on content, though: a ticket of two spaces is refused.
    EXPECT_EQ(r ? r->endpoint + "|" + r->ticket : r.error().message, c.want) << c.body;
  }
  const std::string req = fake.requests().back();
  EXPECT_NE(req.find("POST /v1.0/gateway/connections/open "), std::string::npos);
  // Comparing the whole list of matching lines also proves that the header is sent once.
  EXPECT_EQ(zv_testing::header_lines(req, "accept"), std::vector<std::string>{"Accept: application/json"});
  // The exact text pins the order of the keys as well as the single subscription, to the same
  // topic as kDingtalkRobotTopic.
  EXPECT_EQ(zv_testing::body_of(req),
            R"({"clientId":"ding_key","clientSecret":"s3cret-value","subscriptions":[{"type":"CALLBACK","topic":"/v1.0/im/bot/messages/get"}],"ua":"zelvik-work/remote-relay"})");
}

// The ticket is trimmed, then form-encoded: a space turns into a plus, a plus into %2B, a slash
// into %2F and a tilde into %7E, while * - . _ stay. It joins an existing query with an ampersand
// and goes ahead of a fragment. Port 443 vanishes because it is the default for wss.
TEST(DingtalkGateway, StreamUrlCarriesTheTicket) {
  const struct {
    std::string endpoint, ticket, want;
  } cases[] = {
      {"wss://wss-open-connection.dingtalk.com:443/connect", " a b+c/d ", "wss://wss-open-connection.dingtalk.com/connect?ticket=a+b%2Bc%2Fd"},
      {"wss://h/connect?service_id=3", "t", "wss://h/connect?service_id=3&ticket=t"},
      {"wss://h/c#frag", "t*-._~", "wss://h/c?ticket=t*-._%7E#frag"},
      {"not a url", "t", "钉钉返回的 Stream endpoint 格式无效"},
      {"/relative", "t", "钉钉返回的 Stream endpoint 格式无效"},
  };
  for (const auto& c : cases) {
    auto r = build_dingtalk_stream_url(c.endpoint, c.ticket);
    EXPECT_EQ(r ? *r : r.error().message, c.want) << c.endpoint;
  }
}

// The frame type and the ping topic are compared without regard to case, and the topic is trimmed.
// The robot topic must match exactly, so the row with IM in capitals gets only the empty object.
// String data is echoed byte for byte, spaces included; other values are echoed as compact JSON;
// blank, null or absent data becomes the empty object.
TEST(DingtalkFrames, ReplyDataByFrame) {
  const struct {
    std::string frame, reply;
  } cases[] = {
      {R"({"type":"SYSTEM","headers":{"topic":"PING"},"data":" {\"opaque\":\"1\"} "})", R"( {"opaque":"1"} )"},
      {R"({"type":"system","headers":{"topic":" ping "},"data":"  "})", "{}"},
      {R"({"type":"SYSTEM","headers":{"topic":"ping"},"data":null})", "{}"},
      {R"({"type":"SYSTEM","headers":{"topic":"ping"}})", "{}"},
      {R"({"type":"SYSTEM","headers":{"topic":"ping"},"data":{"b":[1,true]}})", R"({"b":[1,true]})"},
      {R"({"type":"SYSTEM","headers":{"topic":"ping"},"data":7})", "7"},
      {R"({"type":"SYSTEM","headers":{"topic":"KEEPALIVE"},"data":"x"})", "{}"},
      {R"({"type":"callback","headers":{"topic":"/v1.0/im/bot/messages/get"}})", R"({"response": null})"},
      {R"({"type":"CALLBACK","headers":{"topic":"/v1.0/IM/bot/messages/get"}})", "{}"},
      {R"({"type":"EVENT","headers":{"topic":"ping"}})", "{}"},
  };
  for (const auto& c : cases) EXPECT_EQ(dingtalk_frame_reply(frame_of(c.frame)), c.reply) << c.frame;
}

// A frame must be a JSON object in valid UTF-8 without repeated keys and with string header
// values. Each bad text breaks one of these, and the array row shows that fields are not accepted
// by position.
TEST(DingtalkFrames, UnreadableFramesAndHeaders) {
  for (const std::string& bad : {std::string("not json"), std::string(""), std::string(R"({"headers":{"topic":1}})"),
                                std::string(R"({"type":"a","type":"b"})"), std::string("\xff\xfe"),
                                 std::string(R"(["CALLBACK",{"messageId":"m"},null])")}) {
    auto f = read_dingtalk_stream_frame(bad);
    // ASSERT rather than EXPECT, since the next line reads the error, which a successful result
    // does not have.
    ASSERT_FALSE(f) << bad;
    EXPECT_TRUE(f.error().message.starts_with("解析钉钉 Stream 帧失败："));
  }
  // The quoted text is cut as in the gateway errors: of 400 characters 180 are kept, followed by
  // three dots.
  auto long_text = read_dingtalk_stream_frame(std::string(400, 'q'));
  EXPECT_EQ(long_text.error().message, "解析钉钉 Stream 帧失败：" + std::string(180, 'q') + "...");

  auto f = frame_of(R"({"type":"SYSTEM","headers":{"topic":" Disconnect ","messageId":"  m-1 ","x":"y"}})");
  // The topic is trimmed and its case ignored, so " Disconnect " counts. The type matters too: the
  // CALLBACK frame below with the same topic is no disconnect request.
  EXPECT_TRUE(is_dingtalk_disconnect_frame(f));
  EXPECT_EQ(dingtalk_frame_message_id(f), "m-1");
  EXPECT_FALSE(dingtalk_frame_message_id(frame_of(R"({"type":"SYSTEM","headers":{"messageId":"  "}})")));
  EXPECT_FALSE(is_dingtalk_disconnect_frame(frame_of(R"({"type":"CALLBACK","headers":{"topic":"disconnect"}})")));
  // Header keys are matched exactly.
  EXPECT_FALSE(dingtalk_frame_message_id(frame_of(R"({"headers":{"messageid":"m"}})")));
}

TEST(DingtalkFrames, AcknowledgementIsCompactWithSortedKeys) {
  // The reply data travels as a JSON string, not as a nested object, so its quotes are escaped and
  // its inner space survives. The quote in the message id must be escaped as well.
  EXPECT_EQ(build_dingtalk_ack_frame("m\"1", 200, "OK", R"({"response": null})"),
            R"({"code":200,"data":"{\"response\": null}","headers":{"contentType":"application/json","messageId":"m\"1"},"message":"OK"})");
  EXPECT_EQ(build_dingtalk_ack_frame("m2", 500, "Internal Server Error", "{}"),
            R"({"code":500,"data":"{}","headers":{"contentType":"application/json","messageId":"m2"},"message":"Internal Server Error"})");
}

// Both arguments are pasted in unescaped. The caller can therefore pass an object, a quoted string
// or a bare scalar as data, and must pass headers as finished key and value pairs.
std::string robot(const std::string& data, const std::string& headers = R"("messageId":"h-msg")") {
  return R"({"type":"CALLBACK","headers":{"topic":"/v1.0/im/bot/messages/get",)" + headers + R"(},"data":)" + data + "}";
}

// Covers the conversion from frame to message. An absent msgId falls back to the eventId header
// and then to messageId, but a blank one is an error even with both headers set. An event id comes
// from the eventId header when there is one, otherwise it equals the message id.
TEST(DingtalkFrames, RobotMessages) {
  const std::string msg =
      R"({"msgId":" mid ","conversationId":" cid ","msgtype":"text","text":{"content":"  你好 "},"sessionWebhook":" https://oapi.dingtalk.com/robot/sendBySession?session=x ","senderStaffId":"staff1","senderId":"$:id","createAt":1700000000123})";
  // A JSON text holding the message reads as the object itself.
  for (const auto& data : {msg, core::json_quote(msg)}) {
    auto r = parse_dingtalk_callback(frame_of(robot(data, R"("messageId":"h","eventId":" ev9 ")")));
    // Two checks in one: the conversion succeeded, and it yielded a message rather than nothing.
    ASSERT_TRUE(r && *r) << data;
    const auto& m = **r;
    EXPECT_EQ(m.message_id, "mid");
    EXPECT_EQ(m.event_id, "ev9");
    EXPECT_EQ(m.chat_id, "cid");
    EXPECT_EQ(m.message_type, "text");
    EXPECT_EQ(m.text, "你好");
    EXPECT_EQ(m.reply_target, "https://oapi.dingtalk.com/robot/sendBySession?session=x");
    // Both sender fields are set in the message, so this shows that senderStaffId wins. The
    // PICTURE row below has only senderId, and that is used.
    EXPECT_EQ(m.sender_id, "staff1");
    ASSERT_TRUE(m.created_at);
    // createAt counts milliseconds since the Unix epoch.
    EXPECT_EQ(m.created_at->time_since_epoch(), std::chrono::milliseconds(1700000000123));
  }
  const std::string hook = R"("sessionWebhook":"https://h/x")";
  // Types other than text get a placeholder naming the type in lower case, or unknown when it is
  // absent. Blank or missing text yields nothing instead of an error. A string that is broken JSON
  // fails in the data step and is quoted bare; a blank string fails in the message step and keeps
  // its quotes.
  const struct {
    std::string frame;
    std::string want;  // "none", an error text, or id|event|type|text|sender
  } cases[] = {
      {robot(R"({"conversationId":"c","msgtype":"PICTURE",)" + hook + R"(,"senderId":"s2"})", R"("eventId":"e1","messageId":"h")"),
       "e1|e1|picture|收到一条 picture 消息|s2"},
      {robot(R"({"conversationId":"c",)" + hook + "}"), "h-msg|h-msg|unknown|收到一条 unknown 消息|"},
      {robot(R"({"msgId":"  ","conversationId":"c",)" + hook + "}", R"("eventId":"e1","messageId":"h")"), "缺少 msgId"},
      {robot(R"({"msgId":"m",)" + hook + "}"), "缺少 conversationId"},
      {robot(R"({"msgId":"m","conversationId":"c","msgtype":"text","text":{"content":"hi"}})"), "缺少 sessionWebhook"},
      {robot(R"({"msgId":"m","conversationId":"c","msgtype":"text","text":{"content":"  "},)" + hook + "}"), "none"},
      {robot(R"({"msgId":"m","conversationId":"c","msgtype":"text",)" + hook + "}"), "none"},
      {robot(R"("{broken")"), R"(解析钉钉回调 data 失败：{broken)"},
      {robot("null"), "解析钉钉消息事件失败：null"},
      {robot(R"("   ")"), R"(解析钉钉消息事件失败："   ")"},
      {robot("42"), "解析钉钉消息事件失败：42"},
      {robot("true"), "解析钉钉消息事件失败：true"},
      {robot(R"({"msgId":5})"), R"(解析钉钉消息事件失败：{"msgId":5})"},
      {robot(R"({"msgId":"a","msgId":"b"})"), R"(解析钉钉消息事件失败：{"msgId":"a","msgId":"b"})"},
      {R"({"type":"CALLBACK","headers":{"topic":"/v1.0/card/instances/callback"},"data":{}})", "none"},
      {R"({"type":"EVENT","headers":{"topic":"/v1.0/im/bot/messages/get"},"data":{}})", "none"},
  };
  for (const auto& c : cases) {
    auto r = parse_dingtalk_callback(frame_of(c.frame));
    std::string got;
    // The order matters: the optional inside the result may be looked at only after the result is
    // known to hold a value.
    if (!r) got = r.error().message;
    else if (!*r) got = "none";
    else got = (*r)->message_id + "|" + (*r)->event_id + "|" + (*r)->message_type + "|" + (*r)->text + "|" + (*r)->sender_id;
    EXPECT_EQ(got, c.want) << c.frame;
  }
}

TEST(DingtalkWebhook, AnswerTable) {
  zv_testing::TempHome home;
  FakeDingtalk fake;
  // A plain http loopback webhook passes the address check only because the base URL handed in
  // below is loopback too.
  const std::string hook = fake.base() + "/robot/sendBySession?session=abc";
  // The HTTP status is judged first, so a 400 fails despite errcode 0. After that a non-null
  // errcode decides, as a number or a string; null lets the other fields speak. Bodies that are
  // empty, no object or no JSON count as delivered. A blank errmsg still hides message, giving the
  // unknown-error text. The largest unsigned 64-bit errcode must print without turning negative.
  const struct {
    int status;
    std::string body;
    std::string want;  // "ok" or the error text
  } cases[] = {
      {200, R"({"errcode":0,"errmsg":"ok"})", "ok"},
      {200, R"({"errcode":"0"})", "ok"},
      {200, R"({"errcode":310000,"errmsg":" sign not match "})", "钉钉会话 Webhook 返回错误：310000 sign not match"},
      {200, R"({"errcode":-1,"errmsg":"busy"})", "钉钉会话 Webhook 返回错误：-1 busy"},
      {200, R"({"errcode":18446744073709551615})", "钉钉会话 Webhook 返回错误：18446744073709551615 未知错误"},
      {200, R"({"errcode":null,"success":false,"message":"m"})", "钉钉会话 Webhook 返回错误：success=false m"},
      {200, R"({"errcode":null})", "ok"},
      {200, R"({"errcode":1.5,"code":"bad"})", "ok"},  // a present errcode is never passed over
      {200, R"({"code":"OK"})", "ok"},
      {200, R"({"code":"Success"})", "ok"},
      {200, R"({"code":"denied","message":"no right"})", "钉钉会话 Webhook 返回错误：denied no right"},
      {200, R"({"code":"denied","errmsg":" ","message":"no right"})", "钉钉会话 Webhook 返回错误：denied 未知错误"},
      {200, R"({"success":"false"})", "ok"},
      {200, "", "ok"},
      {200, "[1,2]", "ok"},
      {200, "not json", "ok"},
      {400, R"({"errcode":0})", R"(钉钉会话 Webhook HTTP 400：{"errcode":0})"},
  };
  for (const auto& c : cases) {
    fake.answer(c.status, c.body);
    auto r = post_dingtalk_webhook_reply(fake.base(), hook, "hi");
    EXPECT_EQ(r ? std::string("ok") : r.error().message, c.want) << c.body;
  }
  const std::string req = fake.requests().back();
  // The session query must reach the server intact.
  EXPECT_NE(req.find("POST /robot/sendBySession?session=abc "), std::string::npos);
  EXPECT_EQ(zv_testing::header_lines(req, "accept"), std::vector<std::string>{"Accept: */*"});
  EXPECT_EQ(zv_testing::body_of(req), R"({"msgtype":"text","text":{"content":"hi"}})");
}

TEST(DingtalkWebhook, RetryOnceAndReplyText) {
  zv_testing::TempHome home;
  FakeDingtalk fake;
  const std::string hook = fake.base() + "/robot/send";
  // Queues a failure followed by a success, so only a second attempt can deliver the reply.
  fake.answer(500, "down");
  fake.answer(200, R"({"errcode":0})", false);
  EXPECT_TRUE(send_dingtalk_reply_with_retry(fake.base(), hook, ""));
  EXPECT_EQ(fake.requests().size(), 2u);
  // Empty text is replaced by a placeholder, and the second attempt carries it as well.
  EXPECT_EQ(zv_testing::body_of(fake.requests()[1]), R"j({"msgtype":"text","text":{"content":"(空回复)"}})j");

  // A single queued answer repeats, so both attempts fail alike and the joined message shows the
  // same text twice.
  fake.answer(200, R"({"errcode":7,"errmsg":"x"})");
  auto both = send_dingtalk_reply_with_retry(fake.base(), hook, std::string(3201, 'a'));
  ASSERT_FALSE(both);
  EXPECT_EQ(both.error().message, "钉钉会话 Webhook 返回错误：7 x；重试仍失败：钉钉会话 Webhook 返回错误：7 x");
  auto sent = core::parse_json(zv_testing::body_of(fake.requests().back()));
  ASSERT_TRUE(sent);
  // The limit is 3200 characters: of 3201, the last is dropped and an ellipsis added, making the
  // sent text 3201 characters again.
  EXPECT_EQ(sent->find("text")->find("content")->as_string(), std::string(3200, 'a') + "…");
}

// A domain matches as a whole or after a dot, which is why notdingtalk.com and
// dingtalk.com.evil.com fail. User info in the URL is refused even on a good host. In the loopback
// row the ports differ, so only the host counts there.
TEST(DingtalkWebhook, AddressesAreChecked) {
  const struct {
    std::string url, base;
    bool ok;
  } cases[] = {
      {"https://oapi.dingtalk.com/robot/sendBySession?session=1", "https://api.dingtalk.com", true},
      {"https://x.api.dingtalk.com/r", "https://api.dingtalk.com", true},
      {"https://gw.example.org/robot", "https://gw.example.org", true},  // a private deployment's own host
      {"http://oapi.dingtalk.com/robot", "https://api.dingtalk.com", false},
      {"https://evil.com/robot", "https://api.dingtalk.com", false},
      {"https://dingtalk.com.evil.com/robot", "https://api.dingtalk.com", false},
      {"https://notdingtalk.com/robot", "https://api.dingtalk.com", false},
      {"https://user:pw@oapi.dingtalk.com/robot", "https://api.dingtalk.com", false},
      {"https://127.0.0.1:9/robot", "https://api.dingtalk.com", false},
      {"ftp://oapi.dingtalk.com/robot", "https://api.dingtalk.com", false},
      {"", "https://api.dingtalk.com", false},
      {"http://127.0.0.1:9/robot", "http://127.0.0.1:8", true},
  };
  for (const auto& c : cases) EXPECT_EQ(static_cast<bool>(check_dingtalk_webhook_url(c.url, c.base)), c.ok) << c.url;
  // A refused address is never asked, and the error does not show the session query.
  auto r = post_dingtalk_webhook_reply("https://api.dingtalk.com", "https://evil.com/r?session=secret", "hi");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message.find("secret"), std::string::npos);
}

// Counter 4 gives 2^5 = 32 s, and counter 5 would give 64 s, cut to 60. The large counters guard
// the arithmetic: 2^32 does not fit 32 bits, and the maximum plus one would wrap to 0 and yield a
// 1 s delay.
TEST(DingtalkReconnect, BackoffSeries) {
  const std::pair<std::uint32_t, std::int64_t> cases[] = {{0, 2}, {1, 4}, {2, 8}, {3, 16}, {4, 32}, {5, 60}, {6, 60}, {31, 60},
                                                          {32, 60}, {std::numeric_limits<std::uint32_t>::max(), 60}};
  for (const auto& [counter, secs] : cases) {
    // The jitter is random, so each counter is drawn several times.
    for (int i = 0; i < 20; ++i) {
      const auto d = reconnect_backoff_delay(counter);
      EXPECT_GE(d, std::chrono::seconds(secs)) << counter;
      // Jitter is added after the cap, so a delay may exceed 60 s but stays below 61 s.
      EXPECT_LT(d, std::chrono::seconds(secs) + 1000ms) << counter;
    }
  }
}

}  // namespace
}  // namespace connectors
