// The iLink calls against the fake interface and CDN of tests/fixtures/relay/wechat_fake.mjs:
// request conventions, replies with typing and their retry, QR login, image downloads (the fake
// encrypts with Node's crypto), and the message records of getupdates.
#include "connectors/wechat_api.hpp"

#include <gtest/gtest.h>

#include "connectors/wechat_crypto.hpp"
#include "connectors/wechat_fake_test_support.hpp"
#include "core/clock.hpp"
#include "core/strings.hpp"
#include "testing/scoped_install.hpp"
#include "testing/temp_home.hpp"

namespace connectors {
namespace {

using core::Json;
using namespace connectors::testing;

// Every draw gives the same 64-bit value.
class FixedRandom final : public core::Random {
 public:
  explicit FixedRandom(std::uint64_t v) : v_(v) {}
  void fill(std::span<std::uint8_t> out) override {
    // The shift runs 56, 48 … 0 and starts over after eight bytes, so a longer buffer repeats the
    // value. For 0xFFFFFFFF the first four bytes are 00 and the next four ff.
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(v_ >> (8 * (7 - i % 8)));  // next_u64 reads big-endian
  }

 private:
  std::uint64_t v_;
};

// The source is set for the whole process, so the destructor takes the fixed one out again at the
// end of the block, and later tests don't draw the same ids from it.
struct RandomScope {
  explicit RandomScope(std::uint64_t v) { core::set_random(std::make_shared<FixedRandom>(v)); }
  ~RandomScope() { core::set_random(nullptr); }
};

TEST(WechatConventions, UinClientIdAndBackoffFollowTheirForms) {
  {
    // A zero draw also means zero jitter, which leaves the bare delay steps to compare below.
    RandomScope r(0);
    EXPECT_EQ(random_wechat_uin(), core::base64_encode("0"));
    EXPECT_TRUE(new_client_message_id().ends_with("-00000000"));
    std::vector<std::int64_t> delays;
    // Failure counts start at 1. The fifth step would be 4000 * 16 = 64000 and is held at 60000,
    // as are the sixth and seventh.
    for (std::uint32_t n = 1; n <= 7; ++n) delays.push_back(wechat_backoff_delay(n).count());
    EXPECT_EQ(delays, (std::vector<std::int64_t>{4000, 8000, 16000, 32000, 60000, 60000, 60000}));
  }
  {
    // The largest u32 shows that the digits are unsigned (4294967295, not -1) and that the hex
    // part fills its eight places.
    RandomScope r(0xFFFFFFFFull);
    EXPECT_EQ(random_wechat_uin(), core::base64_encode("4294967295"));
    // Two ids are drawn here, one of them just for its length; the last nine characters are the
    // dash and the eight digits.
    EXPECT_EQ(new_client_message_id().substr(new_client_message_id().size() - 9), "-ffffffff");
  }
  // With the time frozen, two ids agree in all but their random end. The ends themselves are not
  // compared, as two draws may be equal.
  core::set_clock(std::make_shared<core::FixedClock>(std::chrono::system_clock::time_point(std::chrono::milliseconds(1700000000123))));
  const std::string a = new_client_message_id(), b = new_client_message_id();
  // Reset before the checks: the ASSERT below leaves the test at once when it fails and would keep
  // later tests on the frozen clock.
  core::set_clock(nullptr);
  EXPECT_TRUE(a.starts_with("zelvik:1700000000123-")) << a;
  EXPECT_EQ(a.size(), std::string("zelvik:1700000000123-").size() + 8);
  EXPECT_EQ(a.substr(0, a.size() - 8), b.substr(0, b.size() - 8));
  const auto req = ilink_request("https://h", "/ilink/bot/getconfig", "tok", Json::object({{"k", 1}}));
  EXPECT_EQ(req.url, "https://h/ilink/bot/getconfig");
  // An ASSERT, because the next check indexes the headers, which also pins Authorization to the
  // third place.
  ASSERT_EQ(req.headers.size(), 4u);
  EXPECT_EQ(req.headers[2], (std::pair<std::string, std::string>{"Authorization", "Bearer tok"}));
  EXPECT_EQ(*core::parse_json(req.body), Json::object({{"k", 1}, {"base_info", Json::object({{"channel_version", "1.0.0"}})}}));
}

// A text that doesn't parse marks the test as failed but still yields an empty message, so the
// caller goes on. The error is read only when the check fails, which is when the streamed text is
// evaluated.
WechatIncomingMessage incoming(const std::string& json) {
  auto m = core::from_json_text<WechatIncomingMessage>(json);
  EXPECT_TRUE(m) << json << ": " << m.error().message;
  return m.value_or(WechatIncomingMessage{});
}

TEST(WechatUpdates, MessagesConvertOrAreSkippedByTheirItems) {
  const std::string img = R"({"type":2,"image_item":{"media":{"encrypt_query_param":"q","aes_key":"k"}}})";
  // One getupdates message and what becomes of it. Where `kept` is false, the conversion gives
  // nothing and the other fields are not compared.
  struct Case {
    std::string json;
    bool kept;
    std::string text, kind;
    std::size_t images = 0;
  };
  // Text items are trimmed, blank ones dropped and the rest joined by newlines. A non-text item
  // adds its placeholder only while no text has been gathered: image then "hi" gives both lines,
  // "hi" then image gives "hi" alone. The kind follows the last item instead, so voice (3) then
  // video (5) has the voice placeholder with the kind "video".
  const std::vector<Case> cases = {
      {R"({"message_id":7,"from_user_id":" u1 ","context_token":"ct","item_list":[{"type":1,"text_item":{"text":" hi "}}]})", true, "hi", "text"},
      {R"({"message_id":7,"message_type":2,"context_token":"ct","item_list":[{"type":1,"text_item":{"text":"hi"}}]})", false, "", ""},
      {R"({"context_token":"ct","item_list":[{"type":1,"text_item":{"text":"hi"}}]})", false, "", ""},
      {R"({"message_id":7,"context_token":"  ","item_list":[{"type":1,"text_item":{"text":"hi"}}]})", false, "", ""},
      {R"({"message_id":7,"context_token":"ct","item_list":[{"type":7}]})", false, "", ""},
      {R"({"message_id":7,"context_token":"ct","item_list":[)" + img + "]}", true, "收到一条图片消息", "image", 1},
      {R"({"message_id":7,"context_token":"ct","item_list":[)" + img + R"(,{"type":1,"text_item":{"text":"hi"}}]})", true, "收到一条图片消息\nhi", "text", 1},
      {R"({"message_id":7,"context_token":"ct","item_list":[{"type":1,"text_item":{"text":"hi"}},)" + img + "]}", true, "hi", "image", 1},
      {R"({"message_id":7,"context_token":"ct","item_list":[{"type":1,"text_item":{"text":"a"}},{"type":1,"text_item":{"text":" "}},{"type":1,"text_item":{"text":"b"}}]})", true, "a\nb", "text"},
      {R"({"message_id":7,"context_token":"ct","item_list":[{"type":3},{"type":5}]})", true, "收到一条语音消息", "video"},
      {R"({"message_id":7,"context_token":"ct","item_list":[{"type":4}]})", true, "收到一个文件", "file"},
  };
  for (const auto& c : cases) {
    auto r = convert_wechat_message(incoming(c.json));
    ASSERT_EQ(r.has_value(), c.kept) << c.json;
    if (!r) continue;
    EXPECT_EQ(r->message.text, c.text) << c.json;
    EXPECT_EQ(r->message.message_type, c.kind) << c.json;
    EXPECT_EQ(r->images.size(), c.images) << c.json;
    // The context token is what a later reply is addressed with, so a message whose token is blank
    // is among the skipped rows above.
    EXPECT_EQ(r->message.reply_target, "ct");
    EXPECT_EQ(r->message.message_id, "7");
  }
  // The chat and the sender are the user; the creation time comes in milliseconds; more than
  // ten images keep the first ten.
  std::string many = R"({"message_id":-3,"from_user_id":"u9","create_time_ms":1700000000123,"context_token":"ct","item_list":[)";
  // Twelve image items, with a comma before each but the first.
  for (int i = 0; i < 12; ++i) many += (i ? "," : "") + img;
  auto r = convert_wechat_message(incoming(many + "]}"));
  ASSERT_TRUE(r);
  // The event id is the decimal message id, and a negative one keeps its sign.
  EXPECT_EQ(r->message.event_id, "-3");
  EXPECT_EQ(r->message.chat_id, "u9");
  EXPECT_EQ(r->message.sender_id, "u9");
  // The two images past the limit are dropped while the message itself is kept.
  EXPECT_EQ(r->images.size(), kWechatMaxImagesPerMessage);
  ASSERT_TRUE(r->message.created_at);
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(r->message.created_at->time_since_epoch()).count(), 1700000000123);
}

TEST(WechatUpdates, OnlyAWellFormedObjectIsAReply) {
  // In turn: a key twice, an array with one value per field of the record, text after the object,
  // a string where a number belongs, an object where a list belongs, no JSON, and nothing at all.
  for (const char* bad : {R"({"ret":0,"ret":1})", "[0, null, null, null, null]", R"({"ret":0} x)", R"({"ret":"0"})",
                          R"({"msgs":{}})", "garbage", ""})
    EXPECT_FALSE(parse_wechat_updates(bad)) << bad;
  // An absent `ret` stays 0, an unknown key is passed over, and null is accepted for an optional
  // list. The non-zero errcode doesn't fail the parse: judging codes is the work of
  // check_ilink_answer.
  auto r = parse_wechat_updates(R"({"errcode":5,"other":[1],"msgs":null})");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->ret, 0);
  EXPECT_EQ(r->errcode, 5);
}

// Runs the calls against a fake that each test starts with its own script. start() has to come
// before anything that asks the fake for its address, reply() included.
class WechatCalls : public ::testing::Test {
 protected:
  zv_testing::TempHome home;
  zv_testing::TempDir dir{"wechat"};
  // Declared after `dir`, so the fake is destroyed first, while the directory it was given still
  // exists.
  std::unique_ptr<WechatFake> fake;
  void start(Json script) { fake = std::make_unique<WechatFake>(dir, script); }
  // The token given here is the one that the headers are checked for and that error texts must
  // hide.
  WechatTextSendRequest reply(std::string text = "你好") { return {fake->base(), "bot-tok", "u1", "ct1", std::move(text)}; }
};

TEST_F(WechatCalls, AReplyIsWrappedInTypingWithTheConventionsOnEveryCall) {
  // One answer per path is enough although getconfig and sendtyping are each called twice: the
  // last answer of a list goes on serving.
  start(Json::object({{"/ilink/bot/getconfig", answers({ok(Json::object({{"typing_ticket", "tk"}}))})},
                      {"/ilink/bot/sendtyping", answers({ok(Json::object())})},
                      {"/ilink/bot/sendmessage", answers({ok(Json::object({{"ret", 0}}))})}}));
  // A text of nothing but spaces goes out as the placeholder checked at the end of this test.
  auto r = send_wechat_reply_with_typing(reply("   "), new_client_message_id());
  ASSERT_TRUE(r) << r.error().message;
  // getconfig comes before both sendtyping calls, since each change of the typing state fetches
  // its own ticket.
  EXPECT_EQ(fake->paths(), (std::vector<std::string>{"/ilink/bot/getconfig", "/ilink/bot/sendtyping", "/ilink/bot/sendmessage",
                                                     "/ilink/bot/getconfig", "/ilink/bot/sendtyping"}));
  std::set<std::string> uins;
  for (const auto& h : fake->find("http")) {
    const Json& hd = *h.find("headers");
    // The names are looked up in lower case because Node's HTTP server reports them that way,
    // however the client spelled them.
    EXPECT_EQ(hd.find("authorization")->as_string(), "Bearer bot-tok");
    EXPECT_EQ(hd.find("authorizationtype")->as_string(), "ilink_bot_token");
    EXPECT_EQ(hd.find("content-type")->as_string(), "application/json");
    uins.insert(hd.find("x-wechat-uin")->as_string());
    EXPECT_EQ(*core::parse_json(h.find("body")->as_string())->find("base_info"), Json::object({{"channel_version", "1.0.0"}}));
  }
  // Five requests make five draws; asking for four distinct values leaves room for one chance
  // repeat.
  EXPECT_GE(uins.size(), 4u);  // drawn afresh per request
  const auto typing = fake->bodies("/ilink/bot/sendtyping");
  // Status 1 turns typing on and 2 turns it off, in that order around the message.
  EXPECT_EQ(typing[0].find("status")->as_int(), 1);
  EXPECT_EQ(typing[1].find("status")->as_int(), 2);
  EXPECT_EQ(typing[0].find("typing_ticket")->as_string(), "tk");
  EXPECT_EQ(typing[0].find("ilink_user_id")->as_string(), "u1");
  const Json msg = *fake->bodies("/ilink/bot/sendmessage")[0].find("msg");
  EXPECT_EQ(msg.find("from_user_id")->as_string(), "");
  EXPECT_EQ(msg.find("to_user_id")->as_string(), "u1");
  EXPECT_EQ(msg.find("context_token")->as_string(), "ct1");
  // The same type 2 by which convert_wechat_message recognises and skips the bot's own messages.
  EXPECT_EQ(msg.find("message_type")->as_int(), 2);
  EXPECT_EQ(msg.find("message_state")->as_int(), 2);
  EXPECT_EQ(*msg.find("item_list"), Json(core::JsonArray{Json::object({{"type", 1}, {"text_item", Json::object({{"text", "(空回复)"}})}})}));
}

TEST_F(WechatCalls, AFailedSendIsRetriedOnceWithTheSameClientIdAndBothErrorsAreTold) {
  // Longer than what an error text quotes: 180 of the 300 bytes appear below, followed by "...".
  const std::string long_body(300, 'e');
  // The ticket is a number, not a string, so it can't be used and no typing call is made. The
  // sendmessage answers are used up in order: 500 and 502 by the first reply, the 200 by the
  // second.
  start(Json::object({{"/ilink/bot/getconfig", answers({ok(Json::object({{"typing_ticket", 5}}))})},
                      {"/ilink/bot/sendmessage", answers({status(500, long_body), status(502, "down"), ok("x")})}}));
  auto r = send_wechat_reply_with_typing(reply(), new_client_message_id());
  ASSERT_FALSE(r);
  // The error of the first attempt stands before that of the retry, so neither hides the other.
  EXPECT_EQ(r.error().message, "微信发送消息接口 HTTP 500：" + std::string(180, 'e') + "...；重试仍失败：微信发送消息接口 HTTP 502：down");
  auto msgs = fake->bodies("/ilink/bot/sendmessage");
  ASSERT_EQ(msgs.size(), 2u);
  // Equal ids mark the second request as a repeat of the first; a fresh id for the retry could
  // show the user the text twice.
  EXPECT_EQ(msgs[0].find("msg")->find("client_id")->as_string(), msgs[1].find("msg")->find("client_id")->as_string());
  EXPECT_TRUE(fake->requests("/ilink/bot/sendtyping").empty());  // no usable ticket: no typing, the text still went
  ASSERT_TRUE(send_wechat_reply_with_typing(reply(), new_client_message_id()));  // the third answer: 200 with any body is delivered
}

// A 200 whose JSON carries a non-zero ret or errcode is a failed send: retried with the same
// client id, told with its code and errmsg, never with the token.
TEST_F(WechatCalls, ASendAnsweredWithACodeFailsAndIsRetried) {
  // The answers to the first send and to its retry. The HTTP status is 200 in both, so only the
  // codes in the body decide.
  struct Case {
    Json first, second;
    // A code that is absent or zero is left out of the text, so ret=0 with errcode=-2 names just
    // errcode. A missing errmsg becomes "未知错误"; one that is given is trimmed, and the token in it
    // is replaced.
    std::string error;  // empty: the retry went through
  } cases[] = {
      {Json::object({{"ret", 1}}), Json::object({{"ret", 1}}),
       "微信发送消息接口返回错误：ret=1，未知错误；重试仍失败：微信发送消息接口返回错误：ret=1，未知错误"},
      {Json::object({{"errcode", 40001}, {"errmsg", "x"}}), Json::object({{"ret", 0}, {"errcode", -2}, {"errmsg", " bad bot-tok "}}),
       "微信发送消息接口返回错误：errcode=40001，x；重试仍失败：微信发送消息接口返回错误：errcode=-2，bad [REDACTED]"},
      {Json::object({{"ret", 3}, {"errcode", 7}, {"errmsg", "busy"}}), Json::object({{"ret", 0}, {"errcode", 0}}), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first.dump());
    // Without this the old fake would still be running while start() builds the new one in the
    // same directory, since the assignment frees the old one only afterwards.
    fake.reset();
    start(Json::object({{"/ilink/bot/getconfig", answers({ok(Json::object({{"typing_ticket", "tk"}}))})},
                        {"/ilink/bot/sendtyping", answers({ok(Json::object())})},
                        {"/ilink/bot/sendmessage", answers({ok(c.first), ok(c.second)})}}));
    auto r = send_wechat_reply_with_typing(reply(), new_client_message_id());
    if (c.error.empty()) {
      EXPECT_TRUE(r) << r.error().message;
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message, c.error);
    }
    auto msgs = fake->bodies("/ilink/bot/sendmessage");
    // Two sends in every case: a refusal is followed by exactly one retry, whether that one goes
    // through or not.
    ASSERT_EQ(msgs.size(), 2u);
    EXPECT_EQ(msgs[0].find("msg")->find("client_id")->as_string(), msgs[1].find("msg")->find("client_id")->as_string());
  }
}

TEST(WechatAnswers, CodesInA2xxBodyAreRefusals) {
  // One body of a 2xx answer with the error it must give; `code` stays none except where -14 marks
  // an expired session.
  struct Case {
    const char* body;
    const char* error;  // empty: passes
    // Just numbers count as codes: the string "1" passes, while 0.5 is non-zero and is told as
    // written. -14 gives session_expired from either field, also when `ret` is 0 and only
    // `errcode` carries it.
    core::ErrorKind code = core::ErrorKind::none;
  } cases[] = {
      {R"({"ret":0,"errcode":0,"data":1})", ""},
      {"not json", ""},
      {"[1]", ""},
      {R"({"ret":"1"})", ""},
      {R"({"ret":-14,"errmsg":"session timeout"})", "X返回错误：ret=-14，session timeout", core::ErrorKind::session_expired},
      {R"({"ret":0,"errcode":-14})", "X返回错误：errcode=-14，未知错误", core::ErrorKind::session_expired},
      {R"({"ret":0.5})", "X返回错误：ret=0.5，未知错误"},
      {R"({"errcode":40001,"errmsg":"token sec-1 invalid"})", "X返回错误：errcode=40001，token [REDACTED] invalid"},
  };
  for (const auto& c : cases) {
    auto r = check_ilink_answer("X", c.body, {"sec-1"});
    // A row that passes has no error to compare, so the loop moves on before r.error() is read.
    if (!*c.error) {
      EXPECT_TRUE(r) << c.body;
      continue;
    }
    ASSERT_FALSE(r) << c.body;
    EXPECT_EQ(r.error().message, c.error);
    EXPECT_EQ(r.error().code, c.code) << c.body;
  }
}

TEST_F(WechatCalls, TypingFaultsHaveTheirTextsAndNeverStopTheText) {
  // The first getconfig answer is no JSON and the second has a blank ticket. The second then
  // repeats, so the reply further down also runs without typing.
  start(Json::object({{"/ilink/bot/getconfig", answers({ok("not json"), ok(Json::object({{"typing_ticket", " "}}))})},
                      {"/ilink/bot/sendmessage", answers({ok(Json::object())})}}));
  auto a = send_wechat_typing(reply(), true);
  ASSERT_FALSE(a);
  // A body that is no JSON object passes check_ilink_answer, so it is the search for the ticket
  // that fails here, quoting the body.
  EXPECT_EQ(a.error().message, "getconfig 响应解析失败：not json");
  auto b = send_wechat_typing(reply(), true);
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().message, "getconfig 未返回 typing_ticket");
  // 100 characters over the limit: 3200 are kept and one "…" is added. In ASCII, bytes and
  // characters count the same, so this case doesn't tell which of them is measured.
  std::string text(3300, 'a');
  ASSERT_TRUE(send_wechat_reply_with_typing(reply(text), new_client_message_id()));
  EXPECT_EQ(fake->bodies("/ilink/bot/sendmessage")[0].find("msg")->find("item_list")->items()[0].find("text_item")->find("text")->as_string(),
            std::string(3200, 'a') + "…");
}

TEST_F(WechatCalls, QrCodeAndConfirmFollowTheStatusWord) {
  // Loopback like the fake's own address, which is why a status reply may move the bot to it.
  const std::string loop_base = "https://127.0.0.1:1";
  // A complete confirmed reply whose values are padded with spaces to show the trimming; the
  // members of `extra` are put on top.
  auto confirmed = [](Json extra) {
    Json b = Json::object({{"status", " confirmed "}, {"bot_token", " tok-1 "}, {"ilink_bot_id", " b1 "}});
    for (auto& [k, v] : extra.members()) b.set(k, v);
    return ok(b);
  };
  // The status answers are taken in order, one for each confirm call below, so a call added or
  // moved shifts what all later ones receive.
  start(Json::object(
      {{"/ilink/bot/get_bot_qrcode", answers({ok(Json::object({{"qrcode", " t1 "}, {"qrcode_img_content", " https://img "}})),
                                               ok(Json::object({{"qrcode", "t1"}}))})},
       {"/ilink/bot/get_qrcode_status",
        answers({ok(Json::object({{"status", "Confirmed"}})), ok(Json::object({{"status", " "}})),
                 ok(Json::object({{"status", "confirmed"}, {"bot_token", " "}})), confirmed(Json::object()),
                 confirmed(Json::object({{"baseurl", loop_base + "/"}})), confirmed(Json::object({{"baseurl", "http://example.com"}})),
                 confirmed(Json::object({{"baseurl", "ftp://example.com"}})), status(503, "busy"),
                 ok(Json::object({{"status", 1}, {"bot_token", "tok-secret"}}))})}}));
  auto qr = request_wechat_qrcode(fake->base());
  ASSERT_TRUE(qr) << qr.error().message;
  EXPECT_EQ(qr->qrcode_url, "https://img");
  EXPECT_EQ(qr->qrcode_ticket, "t1");
  EXPECT_EQ(fake->requests("/ilink/bot/get_bot_qrcode")[0].find("query")->find("bot_type")->as_string(), "3");
  // The second answer has a ticket but no image address, and a code that can't be shown is an
  // error.
  auto no_img = request_wechat_qrcode(fake->base());
  ASSERT_FALSE(no_img);
  EXPECT_EQ(no_img.error().message, "微信未返回二维码图片 URL");

  // The status word is compared with its case, so "Confirmed" counts as not yet confirmed and is
  // quoted back. A blank status is told as "unknown", and a confirmed one with a blank token is
  // still refused.
  const std::vector<std::string> expected_errors = {
      "扫码尚未完成，当前状态：Confirmed。请用微信扫描二维码后确认。",
      "扫码尚未完成，当前状态：unknown。请用微信扫描二维码后确认。",
      "微信未返回 bot_token",
  };
  for (const auto& e : expected_errors) {
    // The space and the plus sign must be escaped in the query; the last checks of this test read
    // the ticket back unchanged.
    auto r = confirm_wechat_qrcode(fake->base(), "a b+c");
    ASSERT_FALSE(r) << e;
    EXPECT_EQ(r.error().message, e);
  }
  auto good = confirm_wechat_qrcode(fake->base(), "t1");
  ASSERT_TRUE(good) << good.error().message;
  EXPECT_EQ(good->bot_token, "tok-1");
  EXPECT_EQ(good->bot_id, "b1");
  // The reply had no user id: that is no error and leaves the field empty.
  EXPECT_EQ(good->user_id, "");
  EXPECT_EQ(good->base_url, fake->base());
  auto moved = confirm_wechat_qrcode(fake->base(), "t1");
  ASSERT_TRUE(moved) << moved.error().message;
  // The slash at the end of the new base is gone, so a path that starts with a slash can be
  // appended.
  EXPECT_EQ(moved->base_url, loop_base);
  auto plain = confirm_wechat_qrcode(fake->base(), "t1");
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().message, "微信 iLink 域名必须使用 https（仅 localhost 调试可使用 http）");
  // The ftp address. Its text is compared in the table of the moved-base test.
  EXPECT_FALSE(confirm_wechat_qrcode(fake->base(), "t1"));
  auto busy = confirm_wechat_qrcode(fake->base(), "t1");
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().message, "微信扫码状态接口 HTTP 503：busy");
  // A number as status fails the parse. Because the body contains bot_token, the error hides it
  // whole where other parse errors quote it.
  auto odd = confirm_wechat_qrcode(fake->base(), "t1");
  ASSERT_FALSE(odd);
  EXPECT_EQ(odd.error().message, "微信扫码状态响应解析失败：(内容含 bot_token，已隐藏)");
  // A blank ticket has its own error text; the scripted answer that is still being served doesn't
  // show through.
  auto blank = confirm_wechat_qrcode(fake->base(), "  ");
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().message, "二维码轮询令牌为空");
  const auto status_calls = fake->requests("/ilink/bot/get_qrcode_status");
  EXPECT_EQ(status_calls[0].find("query")->find("qrcode")->as_string(), "a b+c");
  EXPECT_EQ(status_calls[0].find("headers")->find("ilink-app-clientversion")->as_string(), "1");
}

TEST(WechatQrLogin, AMovedBaseIsKeptOnlyWhereTheBaseItCameFromMayGo) {
  struct Case {
    const char* moved;
    const char* from;
    const char* result;  // the cleaned base, or the error text
  };
  // The same address can pass or fail depending on `from`: loopback is reachable only from a
  // loopback base, which also allows http there. Private and link-local addresses are refused even
  // from loopback, and a public host needs https from either. A user and password in the address
  // make it invalid.
  const Case cases[] = {
      {" https://ilink2.example.com/ ", "https://ilinkai.weixin.qq.com", "https://ilink2.example.com"},
      {"https://8.8.8.8:8443", "https://ilinkai.weixin.qq.com", "https://8.8.8.8:8443"},
      {"https://127.0.0.1:9", "https://127.0.0.1:1", "https://127.0.0.1:9"},
      {"http://localhost:9", "https://127.0.0.1:1", "http://localhost:9"},
      {"https://ilink2.example.com", "https://127.0.0.1:1", "https://ilink2.example.com"},
      {"https://127.0.0.1:9", "https://ilinkai.weixin.qq.com", "微信 iLink 地址不允许访问: https://127.0.0.1:9"},
      {"https://localhost", "https://ilinkai.weixin.qq.com", "微信 iLink 地址不允许访问: https://localhost"},
      {"http://localhost:9", "https://ilinkai.weixin.qq.com", "微信 iLink 地址不安全: http://localhost:9"},
      {"https://10.0.0.5", "https://ilinkai.weixin.qq.com", "微信 iLink 地址不允许访问: https://10.0.0.5"},
      {"https://[fd00::1]:443", "https://ilinkai.weixin.qq.com", "微信 iLink 地址不允许访问: https://[fd00::1]:443"},
      {"https://169.254.169.254", "https://127.0.0.1:1", "微信 iLink 地址不允许访问: https://169.254.169.254"},
      {"https://192.168.1.2", "https://127.0.0.1:1", "微信 iLink 地址不允许访问: https://192.168.1.2"},
      {"http://example.com", "https://127.0.0.1:1", "微信 iLink 域名必须使用 https（仅 localhost 调试可使用 http）"},
      {"ftp://example.com", "https://ilinkai.weixin.qq.com", "微信 iLink 域名必须以 https:// 开头（仅 localhost 调试可使用 http://）"},
      {"https://u:p@example.com", "https://ilinkai.weixin.qq.com", "微信 iLink 域名格式无效"},
  };
  for (const auto& c : cases) {
    auto r = check_moved_wechat_base_url(c.moved, c.from);
    EXPECT_EQ(r ? *r : r.error().message, c.result) << c.moved << " from " << c.from;
  }
}

TEST_F(WechatCalls, ImagesAreFetchedFromTheCdnAndDecryptedOrRefusedBeforeAnyTraffic) {
  const std::string key_hex = "000102030405060708090a0b0c0d0e0f";
  const std::string key_bytes = *hex_decode(key_hex);
  // 47 bytes, so the encrypted form is 48: three blocks with a single padding byte.
  const std::string plain = "\x89PNG fake image bytes, more than one block long";
  // The first parameter holds characters with a meaning of their own in a URL and must arrive
  // intact to find its entry. "big" is 52428800 + 32 bytes, 16 more than the limit with a full
  // block of padding.
  start(Json::object({{"cdn", Json::object({{"p+/=", Json::object({{"key_hex", key_hex}, {"plain_b64", core::base64_encode(plain)}})},
                                            {"big", Json::object({{"zeros", static_cast<std::int64_t>(kWechatMediaMaxBytes + 32)}})}})}}));
  auto item = [](std::optional<std::string> param, std::optional<std::string> media_key, std::optional<std::string> item_key) {
    WechatImageItem i;
    i.media = WechatCdnMedia{std::move(param), std::move(media_key), 0};
    i.aeskey = std::move(item_key);
    return i;
  };
  // The key in both forms, and the item's own key when the media's is empty.
  for (const auto& i : {item("p+/=", core::base64_encode(key_bytes), std::nullopt), item("p+/=", core::base64_encode(key_hex), "x"),
                        item("p+/=", "", core::base64_encode(key_bytes))}) {
    auto r = download_wechat_image(i);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(*r, plain);
  }
  const auto before = fake->find("http").size();
  struct Case {
    WechatImageItem item;
    std::string error;
  };
  // The fields are checked in order, media, parameter, key, so the key "k" is never reached in the
  // second row. In the last row the hex digits stand without base64 around them: they are valid
  // base64 letters themselves, and 32 of them decode to 24 bytes, neither 16 nor 32.
  std::vector<Case> refused = {
      {WechatImageItem{}, "image_item 缺少 media"},
      {item("", "k", std::nullopt), "image_item 缺少 encrypt_query_param"},
      {item("p", "", ""), "image_item 缺少 aes_key"},
      {item("p", key_hex, std::nullopt), "AES key 长度不合法: base64 解码后 24 字节"},
  };
  for (const auto& c : refused) {
    auto r = download_wechat_image(c.item);
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error().message, c.error);
  }
  // An unchanged count shows that the four refusals came before any request.
  EXPECT_EQ(fake->find("http").size(), before);
  auto missing = download_wechat_image(item("nope", core::base64_encode(key_bytes), std::nullopt));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "CDN 下载 HTTP 404");
  auto wrong_key = download_wechat_image(item("p+/=", core::base64_encode(std::string(16, 'k')), std::nullopt));
  ASSERT_FALSE(wrong_key);
  // A wrong key still decrypts, but to noise, and the padding check finds it. Two texts begin this
  // way, one for the padding length and one for its bytes, so only the start is compared.
  EXPECT_TRUE(wrong_key.error().message.starts_with("PKCS7")) << wrong_key.error().message;
  auto big = download_wechat_image(item("big", core::base64_encode(key_bytes), std::nullopt));
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().message, "CDN 读取响应体失败: 图片超过 50MB 限制");
}

TEST_F(WechatCalls, APrivateOrLoopbackPeerIsNeverReachedFromAPublicBase) {
  // The fake would answer getupdates with success, so a connection let through turns into a result
  // and fails the check in the loop.
  start(Json::object({{"/ilink/bot/getupdates", answers({ok(Json::object({{"ret", 0}}))})}}));
  // The loopback ones reach the fake's own port under a name or address that is no loopback
  // base: curl takes *.localhost to loopback, and a connection to 0.0.0.0 lands there too. A
  // connection let through would reach the fake.
  const std::string port = fake->base().substr(fake->base().rfind(':'));
  const std::vector<std::string> bases = {"https://10.1.2.3:9",          "https://192.168.0.1",
                                          "https://[fd00::1]",           "https://169.254.1.1",
                                          "https://wechat.localhost" + port, "https://0.0.0.0" + port,
                                          "https://[::ffff:127.0.0.1]" + port};
  for (const auto& base : bases) {
    auto r = wechat_get_updates(base, "tok", "", {});
    ASSERT_FALSE(r) << base;
    // The code is what matters: a private address that merely doesn't answer would fail too, but
    // with another code.
    EXPECT_EQ(r.error().code, core::ErrorKind::peer_refused) << base << ": " << r.error().message;
  }
  // The CDN base of the platform is public: the fake on loopback is not reachable from it.
  WechatImageItem i;
  // The item has to be complete with a key of 16 bytes, or the download would fail on its fields
  // before it came to connect.
  i.media = WechatCdnMedia{"p", core::base64_encode(std::string(16, 'k')), 0};
  for (const std::string& cdn : {std::string("https://10.0.0.7/c2c"), "https://cdn.localhost" + port + "/c2c", "https://0.0.0.0" + port + "/c2c",
                                "https://[::ffff:127.0.0.1]" + port + "/c2c"}) {
    // Holds for one pass of the loop, so each address is tried as the installed CDN base and then
    // taken out again.
    const zv_testing::ScopedInstall cdn_base(connectors_env, install_connectors_env, {.wechat_cdn_base = cdn});
    auto r = download_wechat_image(i);
    ASSERT_FALSE(r) << cdn;
    EXPECT_EQ(r.error().code, core::ErrorKind::peer_refused) << cdn << ": " << r.error().message;
  }
  EXPECT_TRUE(fake->find("http").empty()) << "no request reached the fake";
}

}  // namespace
}  // namespace connectors
