// Synthesis through the dispatcher against fake vendors of our own on 127.0.0.1: each fake checks
// the signature of what was actually sent, plays audio, errors, silence and redirects.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include "core/commands.hpp"
#include "core/strings.hpp"
#include "net/url.hpp"
#include "speech/commands.hpp"
#include "speech/env_test_support.hpp"
#include "speech/tts_settings.hpp"
#include "speech/tts_store.hpp"
#include "speech/tts_synth.hpp"
#include "speech/tts_vendors/aliyun.hpp"
#include "speech/tts_vendors/baidu.hpp"
#include "speech/tts_vendors/huawei.hpp"
#include "speech/tts_vendors/tencent.hpp"
#include "speech/tts_vendors/volcengine.hpp"
#include "speech/ws_fake_test_support.hpp"
#include "testing/commands.hpp"
#include "testing/http_server.hpp"

namespace speech {
namespace {

using zv_testing::body_of;
using zv_testing::http_reply;
using zv_testing::TestServer;

// Gives the value of the first header line with that name, or empty text when there is none. The
// cut is at the first colon, so a Host value keeps its port.
std::string header(const std::string& request, std::string_view name) {
  auto lines = zv_testing::header_lines(request, name);
  if (lines.empty()) return {};
  return std::string(core::trim(std::string_view(lines[0]).substr(lines[0].find(':') + 1)));
}

// Takes what stands between the first two spaces of the request line: "GET /a?b=1 HTTP/1.1" gives
// "/a?b=1". The request must have both spaces.
std::string target_of(const std::string& request) {
  const auto sp = request.find(' ');
  return request.substr(sp + 1, request.find(' ', sp + 1) - sp - 1);
}

// Finds the first pair with that name and decodes its value as a form does, so "a+b%3D" gives "a
// b=". A missing query or name gives empty text. Names are compared without decoding.
std::string query_value(const std::string& target, std::string_view name) {
  const auto q = target.find('?');
  if (q == std::string::npos) return {};
  for (const auto& pair : core::split(target.substr(q + 1), "&")) {
    const auto eq = pair.find('=');
    if (pair.substr(0, eq) != name) continue;
    std::string v = pair.substr(eq + 1), out;
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (v[i] == '+') out.push_back(' ');
      else if (v[i] == '%' && i + 2 < v.size()) {
        out.push_back(static_cast<char>(std::stoi(v.substr(i + 1, 2), nullptr, 16)));
        i += 2;
      } else out.push_back(v[i]);
    }
    return out;
  }
  return {};
}

// Collects channel messages as the page would receive them, in order.
struct Recorder final : core::ChannelSender {
  // Returning false stands for a page that no longer listens, and the message is then not kept.
  // The expected id 7 comes from the __CHANNEL__:7 text that synth() sends. The lock is needed
  // because the stop test runs a synthesis on a thread of its own.
  bool send(std::uint64_t channel, const core::Json& message) override {
    std::lock_guard lock(mu);
    if (drop) return false;
    EXPECT_EQ(channel, 7u);
    events.push_back(message);
    return true;
  }
  // Shortens each message to its event name and try number, such as audio_chunk#3. The number is
  // left off when attempt is absent or null, as in the done that ends a total failure.
  std::vector<std::string> words() {
    std::lock_guard lock(mu);
    std::vector<std::string> out;
    for (const auto& e : events) {
      std::string w = e.find("event")->as_string();
      if (const core::Json* a = e.find("attempt"); a && !a->is_null()) w += "#" + std::to_string(a->as_uint());
      out.push_back(w);
    }
    return out;
  }
  std::mutex mu;
  // To be set before the synthesis starts; from then on every send fails.
  bool drop = false;
  std::vector<core::Json> events;
};

// Runs synthesis through the command table as the page would, so argument reading, settings,
// vendor calls and events are tested together. Each test has its own table, a clock that stands
// still unless moved, and a wait hook that records each wait and jumps the clock past it.
class SynthTest : public zv_testing::HomeTest {
 protected:
  void SetUp() override {
    register_commands(table_);
    // This instant is 1772600767 in epoch seconds, the value the signature tests below expect.
    fix_clock("2026-03-04T05:06:07Z");
  }
  // Saves a provider through the real update command, so the endpoint has to pass the same check
  // as one typed by a user. extra is spliced in as raw JSON after the credentials and must start
  // with a comma. A failed assertion here leaves only this helper; the calling test goes on.
  void configure(const std::string& id, const std::string& endpoint, const std::string& creds, const std::string& extra = "") {
    auto o = zv_testing::run_command(table_, "update_tts_provider_cmd",
                                     "{\"req\":{\"provider_id\":\"" + id + "\",\"endpoint\":\"" + endpoint +
                                         "\",\"credentials\":" + creds + extra + "}}");
    ASSERT_EQ(o.body, R"({"ok":true,"data":null,"error":null})");
  }
  // The reply's data, with the channel messages going to rec.
  core::Json synth(const std::string& req, Recorder* rec = nullptr) {
    core::Call call;
    call.name = rec ? "synthesize_tts_stream" : "synthesize_tts";
    // Passing a recorder selects the streaming command and adds the channel argument; without one
    // the plain command runs with the same request.
    call.args = *core::parse_json(rec ? "{\"req\":" + req + ",\"onEvent\":\"__CHANNEL__:7\"}" : "{\"req\":" + req + "}");
    // The empty deleter leaves ownership with the test, whose Recorder usually lives on the stack
    // and must outlast the call.
    if (rec) call.channels = std::shared_ptr<core::ChannelSender>(rec, [](auto*) {});
    core::Outcome o = core::run_row(*table_.find(call.name), call);
    EXPECT_TRUE(o.resolved) << o.body;
    auto reply = core::parse_json(o.body);
    // A refused request gives its error text and an accepted one its result object, even when
    // every vendor failed. Tests tell the two apart with is_string().
    if (!reply->find("ok")->as_bool()) return *reply->find("error");
    return *reply->find("data");
  }
  // Lengths in milliseconds, in order. Declared before the hook that writes to it, so the hook is
  // uninstalled before the vector is destroyed.
  std::vector<long long> waits;
  // Every wait between tries recorded and passed at once on the fixed clock.
  testing::SpeechEnvScope passed_waits_ = testing::use_wait_observer([this](std::chrono::milliseconds ms) {
    waits.push_back(ms.count());
    // The wait reads this clock, so without the advance it would not end by itself.
    clock().advance(ms);
  });
};

// Puts the audio directly in data as a string; the streaming test below uses the other accepted
// shape, data.audio.
std::string volc_ok(const std::string& audio) {
  return http_reply(200, "{\"code\":0,\"data\":\"" + core::base64_encode(audio) + "\"}",
                    "Content-Type: application/json\r\n");
}

// The fake answers with audio only when the token and the cluster are right. The cluster is not
// configured here, so volcano_tts has to come from the code's own default.
TEST_F(SynthTest, VolcengineStreamsEventsInOrderAndDoneBeforeReply) {
  TestServer fake([](const std::string& req) -> std::optional<std::string> {
    if (header(req, "Authorization") != "Bearer tok-abcdef") return http_reply(401, R"({"message":"bad token"})");
    auto body = core::parse_json(body_of(req));
    if (!body || body->find("app")->find("cluster")->as_string() != "volcano_tts") return http_reply(400, "{}");
    return http_reply(200, "{\"code\":0,\"data\":{\"audio\":\"" + core::base64_encode("ID3-audio") + "\"}}");
  });
  // The path is the WebSocket one on purpose; the check of the request target below shows that it
  // was rewritten to the plain HTTP path.
  configure("volcengine", fake.url("/api/v1/tts/ws_binary/"), R"({"app_id":"a1","access_token":"tok-abcdef"})");
  Recorder rec;
  core::Json r = synth(R"({"text":" 你好 ","provider_id":"volcengine","enable_fallback":false})", &rec);
  EXPECT_TRUE(r.find("success")->as_bool()) << r.dump();
  EXPECT_EQ(*core::base64_decode(r.find("audio_base64")->as_string()), "ID3-audio");
  EXPECT_EQ(r.find("audio_mime")->as_string(), "audio/mpeg");
  EXPECT_EQ(r.find("message")->as_string(), "语音合成成功（火山引擎语音合成）");
  EXPECT_EQ(rec.words(), (std::vector<std::string>{"attempt_started#1", "audio_chunk#1", "done#1"}));
  // Chunks are numbered from 1, not 0.
  EXPECT_EQ(rec.events[1].find("chunk_index")->as_uint(), 1u);
  EXPECT_EQ(target_of(fake.requests()[0]), "/api/v1/tts");
  // The spaces around the request text are gone by the time it is sent.
  EXPECT_EQ(core::parse_json(body_of(fake.requests()[0]))->find("request")->find("text")->as_string(), "你好");
}

// A vendor that keeps answering 503 is tried again with doubling waits, then the next candidate
// takes over. The failing fake echoes the access token, which lets the test see that it is
// redacted from the error detail.
TEST_F(SynthTest, RetriesWaitOnTheClockThenFallBack) {
  TestServer failing([](const std::string&) -> std::optional<std::string> {
    return http_reply(503, R"({"message":"busy tok-abcdef"})");
  });
  TestServer baidu([](const std::string& req) -> std::optional<std::string> {
    // One server plays both the token service and the synthesis endpoint, told apart by path.
    // Synthesis works only with the token handed out here.
    if (target_of(req).starts_with("/oauth")) {
      // The secret rides in the body, never in the address.
      if (target_of(req).find("client_secret") != std::string::npos) return http_reply(400, "{}");
      if (body_of(req).find("client_secret=bsecret99") == std::string::npos) return http_reply(401, R"({"error":"invalid_client"})");
      return http_reply(200, R"({"access_token":"24.tok"})");
    }
    if (body_of(req).find("tok=24.tok") == std::string::npos) return http_reply(403, "{}");
    return http_reply(200, "RIFFwave", "Content-Type: audio/wav\r\n");
  });
  // The token address is not part of the provider's settings, so it has to be replaced through the
  // environment, and the scope must stay alive during the synthesis.
  const auto tokens = testing::use_token_services({.baidu = baidu.url("/oauth/2.0/token")});
  configure("volcengine", failing.url("/api/v1/tts"), R"({"app_id":"a1","access_token":"tok-abcdef"})");
  configure("baidu", baidu.url("/text2audio"), R"({"api_key":"bkey","secret_key":"bsecret99"})");
  // The retry count of 7 is capped at 3, so volcengine gets four tries. In the fallback list "
  // baidu " is trimmed, while the repeated volcengine and the empty id add nothing: 4 + 1 = 5
  // attempts.
  core::Json r = synth(R"({"text":"hi","provider_id":"volcengine","retry_count":7,"fallback_provider_ids":[" baidu ","volcengine",""]})");
  // Three waits for four tries: none follows the last one, and moving on to baidu does not wait
  // either.
  EXPECT_EQ(waits, (std::vector<long long>{250, 500, 1000}));
  ASSERT_EQ(r.find("attempts")->size(), 5u) << r.dump();
  const auto& attempts = r.find("attempts")->items();
  EXPECT_EQ(attempts[0].find("error_detail")->as_string(), "火山引擎 TTS 请求失败: busy [REDACTED]");
  EXPECT_EQ(attempts[3].find("attempt")->as_uint(), 4u);
  EXPECT_EQ(attempts[4].find("provider_id")->as_string(), "baidu");
  EXPECT_TRUE(r.find("used_fallback")->as_bool());
  EXPECT_EQ(r.find("message")->as_string(), "语音合成成功（已从默认服务商回退到 百度语音合成）");
  EXPECT_EQ(r.find("audio_mime")->as_string(), "audio/wav");
}

// Covers three outcomes: a refusal with an error text, a call left unresolved because its
// arguments cannot be read, and an accepted request in which every provider fails.
TEST_F(SynthTest, RefusalsAndFailureSummary) {
  struct Case {
    const char* req;
    const char* expect;
  } refusals[] = {
      {R"({"text":"   "})", "播报文本不能为空"},
      {R"({"text":"hi","retry_count":256})", nullptr},
  };
  EXPECT_EQ(synth(refusals[0].req).as_string(), refusals[0].expect);
  std::string long_text;
  // 2000 characters take 6000 bytes in UTF-8, so passing this length shows that the limit counts
  // characters, not bytes.
  for (int i = 0; i < 2000; ++i) long_text += "语";
  // At exactly 2000 characters the text is accepted, and the unknown provider then gives a result
  // object instead of a refusal. One character more is refused.
  EXPECT_FALSE(synth("{\"text\":\"" + long_text + "\",\"provider_id\":\"x\",\"enable_fallback\":false}").is_string());
  EXPECT_EQ(synth("{\"text\":\"" + long_text + "语\"}").as_string(), "播报文本过长，建议控制在 2000 字以内");
  core::Call bad;
  bad.name = "synthesize_tts";
  bad.args = *core::parse_json(refusals[1].req == nullptr ? "{}" : std::string("{\"req\":") + refusals[1].req + "}");
  // A retry count of 256 leaves the call unresolved, whereas the 7 in the retry test is accepted
  // and capped.
  EXPECT_FALSE(core::run_row(*table_.find("synthesize_tts"), bad).resolved);
  core::Call not_channel;
  not_channel.name = "synthesize_tts_stream";
  not_channel.args = *core::parse_json(R"({"req":{"text":"hi"},"onEvent":"channel-7"})");
  EXPECT_FALSE(core::run_row(*table_.find("synthesize_tts_stream"), not_channel).resolved);

  // With fallback off, an unknown provider is the sole candidate and gives one attempt.
  core::Json r = synth(R"({"text":"hi","provider_id":"x","enable_fallback":false})");
  EXPECT_EQ(r.find("message")->as_string(), "语音合成失败：x#1: 服务商配置不存在");
  // Fallback through the defaults: every one lacks credentials; only the first six items are summed up.
  Recorder rec;
  // The active provider goes first, then the requested x and y, then the other default providers,
  // eight in all. The message names six and leaves out the last two.
  r = synth(R"({"text":"hi","fallback_provider_ids":["x","y"]})", &rec);
  EXPECT_EQ(r.find("attempts")->size(), 8u);
  EXPECT_EQ(r.find("message")->as_string(),
            "语音合成失败：aliyun#1: 缺少认证字段: access_key_id, access_key_secret, app_key | x#1: 服务商配置不存在 | "
            "y#1: 服务商配置不存在 | tencent#1: 缺少认证字段: secret_id, secret_key, app_id | xfyun#1: 缺少认证字段: "
            "app_id, api_key, api_secret | huawei#1: 缺少认证字段: access_key, secret_key, project_id, region");
  // A total failure still ends the stream with done. It names no provider, and its detail is the
  // reply's message without the leading prefix.
  EXPECT_EQ(rec.events.back().find("event")->as_string(), "done");
  EXPECT_TRUE(rec.events.back().find("provider_id")->is_null());
  EXPECT_EQ("语音合成失败：" + rec.events.back().find("error_detail")->as_string(), r.find("message")->as_string());
  // Missing settings or credentials are not retried, so no wait was started in any of the calls
  // above.
  EXPECT_TRUE(waits.empty());
}

// Events are extra: when each send fails, the synthesis still runs to its end and the reply
// carries the full audio.
TEST_F(SynthTest, ADroppedChannelStillGetsTheWholeReply) {
  TestServer fake([](const std::string&) -> std::optional<std::string> { return volc_ok("abc"); });
  configure("volcengine", fake.url("/api/v1/tts"), R"({"app_id":"a1","access_token":"tok-abcdef"})");
  Recorder rec;
  rec.drop = true;
  core::Json r = synth(R"({"text":"hi","provider_id":"volcengine"})", &rec);
  EXPECT_EQ(*core::base64_decode(r.find("audio_base64")->as_string()), "abc");
}

// The fake signs again from the Host, body and timestamp that arrived. A header changed after
// signing, or a body that differs from the signed one, would give another signature and a 401.
TEST_F(SynthTest, TencentSignsWhatItSends) {
  TestServer fake([](const std::string& req) -> std::optional<std::string> {
    const std::string ts = header(req, "X-TC-Timestamp");
    const auto sig = sign_tencent_tc3("AKIDid", "tsecret", header(req, "Host"), body_of(req),
                                      std::chrono::system_clock::time_point(std::chrono::seconds(std::stoll(ts))));
    if (header(req, "Authorization") != sig.authorization) return http_reply(401, R"({"Response":{"Error":{"Code":"AuthFailure"}}})");
    return http_reply(200, "{\"Response\":{\"Audio\":\"" + core::base64_encode("WAVE") + "\"}}");
  });
  // The configured path and query are dropped, since the request must go to the root; the target
  // check below confirms it. The default format is set to wav because the request names none.
  configure("tencent", fake.url("/some/path?x=1"), R"({"secret_id":"AKIDid","secret_key":"tsecret","app_id":"1"})",
            R"(,"default_format":"wav")");
  core::Json r = synth(R"({"text":"天气","provider_id":"tencent","enable_fallback":false})");
  ASSERT_TRUE(r.find("success")->as_bool()) << r.dump();
  EXPECT_EQ(r.find("audio_format")->as_string(), "wav");
  const std::string req = fake.requests()[0];
  // Host is part of what is signed and has to include the port, as this one is not the default.
  EXPECT_EQ(header(req, "Host"), "127.0.0.1:" + std::to_string(fake.port()));
  EXPECT_EQ(target_of(req), "/");
  // The fixture's fixed time in epoch seconds.
  EXPECT_EQ(header(req, "X-TC-Timestamp"), "1772600767");
  // The date in the credential scope is the UTC day of the same timestamp.
  EXPECT_NE(header(req, "Authorization").find("Credential=AKIDid/2026-03-04/tts/tc3_request"), std::string::npos);
}

// The fake signs the path it received, so signing one path and sending another would fail. It can
// use a constant signing time because the fixture's clock does not move.
TEST_F(SynthTest, HuaweiSignsTheSentPath) {
  TestServer fake([](const std::string& req) -> std::optional<std::string> {
    const std::string path = target_of(req);
    // X-Sdk-Date is the signing time; sign again from what arrived.
    const auto sig = sign_huawei_sdk_request(path, header(req, "Host"), body_of(req), "hak", "hsk",
                                             std::chrono::system_clock::time_point(std::chrono::seconds(1772600767)));
    if (header(req, "Authorization") != sig.authorization) return http_reply(401, R"({"error_msg":"sig"})");
    // The reply holds audio in two places, and the check below expects result.data to win over the
    // top-level data.
    return http_reply(200, "{\"data\":\"" + core::base64_encode("top") + "\",\"result\":{\"data\":\"" +
                               core::base64_encode("inner") + "\"}}");
  });
  // The ws scheme becomes http for the call, and the configured path gives way to one built from
  // the project id: /v1/p1/tts.
  configure("huawei", "ws://127.0.0.1:" + std::to_string(fake.port()) + "/v1/ignored",
            R"({"access_key":"hak","secret_key":"hsk","project_id":"p1","region":"cn-north-4"})");
  core::Json r = synth(R"({"text":"hi","provider_id":"huawei","enable_fallback":false})");
  ASSERT_TRUE(r.find("success")->as_bool()) << r.dump();
  EXPECT_EQ(*core::base64_decode(r.find("audio_base64")->as_string()), "inner");
  EXPECT_EQ(target_of(fake.requests()[0]), "/v1/p1/tts");
}

// Goes through the token request and then three synthesis replies with status 200, of which only
// the last is real audio. Status alone is therefore not enough to call a try successful.
TEST_F(SynthTest, AliyunFetchesASignedTokenAndStreamsOnlyAudio) {
  // Counts synthesis requests only; token requests return before the increment, so they do not
  // shift the scripted replies.
  int synth_calls = 0;
  TestServer fake([&](const std::string& req) -> std::optional<std::string> {
    const std::string target = target_of(req);
    if (target.starts_with("/token")) {
      // Rebuilds the parameters from the timestamp and nonce that arrived. The signature is the
      // last pair, hence back().
      const auto params = aliyun_token_params("LTAIid", "asecret", query_value(target, "Timestamp"),
                                              query_value(target, "SignatureNonce"));
      if (query_value(target, "Signature") != params.back().second) return http_reply(400, R"({"Message":"sig"})");
      return http_reply(200, R"({"Token":{"Id":"tok-from-pop"}})");
    }
    if (query_value(target, "token") != "tok-from-pop") return http_reply(403, "{}");
    ++synth_calls;
    // The first try gets JSON in place of audio, the second an empty audio body, the third real
    // bytes.
    if (synth_calls == 1) return http_reply(200, R"({"message":"quota exceeded"})", "Content-Type: application/json\r\n");
    if (synth_calls == 2) return http_reply(200, "", "Content-Type: audio/mpeg\r\n");
    return http_reply(200, "MP3DATA", "Content-Type: audio/mpeg\r\n");
  });
  const auto tokens = testing::use_token_services({.aliyun = fake.url("/token/")});
  configure("aliyun", fake.url("/ws/v1"), R"({"access_key_id":"LTAIid","access_key_secret":"asecret","app_key":"ak1"})");
  Recorder rec;
  // Two retries give three tries, one for each scripted reply.
  core::Json r = synth(R"({"text":"a b","provider_id":"aliyun","retry_count":2,"enable_fallback":false})", &rec);
  ASSERT_TRUE(r.find("success")->as_bool()) << r.dump();
  const auto& attempts = r.find("attempts")->items();
  EXPECT_EQ(attempts[0].find("error_detail")->as_string(), "阿里云 TTS 合成失败: quota exceeded");
  EXPECT_EQ(attempts[1].find("error_detail")->as_string(), "阿里云 TTS 合成失败: 未返回音频数据");
  // The JSON error never reached the page as audio.
  EXPECT_EQ(rec.words(), (std::vector<std::string>{"attempt_started#1", "attempt_failed#1", "attempt_started#2",
                                                   "attempt_failed#2", "attempt_started#3", "audio_chunk#3", "done#3"}));
  const std::string last = target_of(fake.requests().back());
  // The /ws/v1 path was rewritten, the space in the text travels as +, and the voice is a built-in
  // default, since neither the settings nor the request name one.
  EXPECT_TRUE(last.starts_with("/stream/v1/tts?appkey=ak1&token=tok-from-pop&text=a+b&voice=xiaoyun")) << last;
}

TEST_F(SynthTest, BadVendorRepliesFailTheAttempt) {
  // Each reply is paired with the exact detail it must produce. In the Base64 case, symbol 33 is
  // the byte value of "!". In the cut-short case the header promises 100 bytes and 4 arrive, which
  // leaves 96.
  struct Case {
    std::string reply;
    const char* detail;
  } cases[] = {
      {http_reply(200, "not json"), "解析火山引擎 TTS 响应失败: invalid JSON: invalid literal at line 1 column 1"},
      {http_reply(200, R"({"code":3001,"message":"bad voice"})"), "火山引擎 TTS 返回错误: bad voice"},
      {http_reply(200, R"({"code":0,"data":""})"), "火山引擎 TTS 未返回音频数据"},
      {http_reply(200, R"({"data":"!!notbase64"})"), "音频 Base64 解码失败: Invalid symbol 33, offset 0."},
      {http_reply(200, R"([1])"), "火山引擎响应缺少音频字段"},
      {http_reply(302, "", "Location: https://elsewhere.example/\r\n"), "火山引擎 TTS 请求失败: HTTP 302（不跟随重定向）"},
      {http_reply(502, "<html>gateway</html>"), R"(火山引擎 TTS 请求失败: {"raw":"<html>gateway</html>"})"},
      // A body cut short names the transport's reason.
      {"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"da", "火山引擎 TTS 请求失败: transfer closed with 96 bytes remaining to read"},
  };
  for (const auto& c : cases) {
    // Each case has a server of its own on a new address, so the provider is configured again
    // every time round.
    TestServer fake([&](const std::string&) -> std::optional<std::string> { return c.reply; });
    configure("volcengine", fake.url("/api/v1/tts"), R"({"app_id":"a1","access_token":"tok-abcdef"})");
    // No retries and no fallback leave exactly one attempt, whose detail is compared.
    core::Json r = synth(R"({"text":"hi","provider_id":"volcengine","retry_count":0,"enable_fallback":false})");
    ASSERT_EQ(r.find("attempts")->size(), 1u) << r.dump();
    EXPECT_EQ(r.find("attempts")->items()[0].find("error_detail")->as_string(), c.detail) << c.reply;
    EXPECT_FALSE(r.find("success")->as_bool());
  }
  // A long error body: the secret is redacted wherever it stands, then the text is cut near 1 KiB.
  const std::string long_body = R"({"message":"tok-abcdef )" + std::string(3000, 'y') + R"( tok-abcdef"})";
  TestServer verbose([&](const std::string&) -> std::optional<std::string> { return http_reply(500, long_body); });
  configure("volcengine", verbose.url("/api/v1/tts"), R"({"app_id":"a1","access_token":"tok-abcdef"})");
  core::Json r = synth(R"({"text":"hi","provider_id":"volcengine","retry_count":0,"enable_fallback":false})");
  const std::string detail = r.find("attempts")->items()[0].find("error_detail")->as_string();
  EXPECT_TRUE(detail.starts_with("火山引擎 TTS 请求失败: [REDACTED] yyy")) << detail.substr(0, 80);
  // The token stands at the start and again after 3000 filler letters, so neither the part that is
  // kept nor the cut may reveal it.
  EXPECT_EQ(detail.find("tok-abcdef"), std::string::npos);
  // Ending in filler plus dots shows that the text was cut inside the long run.
  EXPECT_TRUE(detail.ends_with("y...")) << detail.substr(detail.size() - 40);
  // The extra 40 bytes leave room for the prefix, 31 bytes in UTF-8, and the three dots. The lower
  // bound below catches a cut that comes far too early.
  EXPECT_LE(detail.size(), 1024u + 40u);
  EXPECT_GE(detail.size(), 1000u);
}

// The address a request goes to is checked again when it is sent: a store edited by hand to a
// plain-http address elsewhere is refused with the endpoint rule's text, not tried (a try would
// end in a transport error).
TEST_F(SynthTest, AHandEditedRemoteHttpEndpointIsRefusedBeforeAnyTraffic) {
  TestServer fake([](const std::string&) -> std::optional<std::string> { return volc_ok("AUDIO"); });
  // Saving a valid loopback address first gives a well-formed store to edit; the update command
  // would refuse the remote address itself.
  configure("volcengine", fake.url("/api/v1/tts"), R"({"app_id":"a1","access_token":"tok-abcdef"})");
  const auto path = tts_settings_path();
  std::string text;
  {
    std::ifstream in(path);
    text.assign(std::istreambuf_iterator<char>(in), {});
  }
  const std::string local = fake.url("/api/v1/tts");
  const auto at = text.find(local);
  // Stops the test if the address is not stored literally, because replace() at npos would throw.
  ASSERT_NE(at, std::string::npos) << text;
  text.replace(at, local.size(), "http://203.0.113.7/api/v1/tts");
  // The temporary stream is flushed and closed at the end of this statement, so the synthesis
  // below reads the complete file.
  std::ofstream(path, std::ios::trunc) << text;

  core::Json r = synth(R"({"text":"hi","provider_id":"volcengine","retry_count":0,"enable_fallback":false})");
  ASSERT_EQ(r.find("attempts")->size(), 1u) << r.dump();
  EXPECT_FALSE(r.find("success")->as_bool());
  EXPECT_EQ(r.find("attempts")->items()[0].find("error_detail")->as_string(),
            "火山引擎 TTS 请求失败: Endpoint 必须使用 https:// 或 wss://（http/ws 仅限本机地址）");
}

// Both vendors accept the request and never answer. The shortened limit has to end each call, and
// fallback has to go on after a timeout as after any other failure.
TEST_F(SynthTest, SilentVendorsRunIntoTheirLimit) {
  const auto timeouts = testing::use_speech_timeouts(
      {.xfyun_total = std::chrono::seconds(35), .asr_probe = std::chrono::seconds(10), .vendor_http = std::chrono::milliseconds(300)});
  // Returning nothing makes the fake stay silent.
  TestServer silent([](const std::string&) -> std::optional<std::string> { return std::nullopt; });
  configure("volcengine", silent.url("/api/v1/tts"), R"({"app_id":"a1","access_token":"tok-abcdef"})");
  // No fake token service is installed in this test, so the token is given with the credentials.
  configure("aliyun", silent.url("/stream/v1/tts"), R"({"access_key_id":"i","access_key_secret":"s","app_key":"k","token":"t"})");
  Recorder rec;
  core::Json r = synth(R"({"text":"hi","provider_id":"volcengine","retry_count":0,"fallback_provider_ids":["aliyun"]})", &rec);
  // At least two, because the other default providers may follow the requested fallback.
  ASSERT_GE(r.find("attempts")->size(), 2u) << r.dump();
  // Each detail says it was the time limit, not just which step failed.
  const std::string volc = r.find("attempts")->items()[0].find("error_detail")->as_string();
  EXPECT_TRUE(volc.starts_with("火山引擎 TTS 请求失败: Operation timed out after")) << volc;
  const std::string ali = r.find("attempts")->items()[1].find("error_detail")->as_string();
  // Either of two time limits may strike first, so both wordings are accepted. The limit of 300 ms
  // reads as 1 second in the text.
  EXPECT_TRUE(ali == "阿里云 TTS 请求失败: 1 秒内没有响应" || ali.starts_with("阿里云 TTS 请求失败: Operation timed out after"))
      << ali;
  // Without a number, because no attempt succeeded.
  EXPECT_EQ(rec.words().back(), "done");
}

TEST_F(SynthTest, StoppingEndsTheWaitBetweenTries) {
  // The clock stands still, so only the stop can end the wait; the wait is entered once the first
  // try has failed.
  std::mutex mu;
  // Tells the test thread that the wait has begun. Like the mutex and the flag, it is declared
  // outside the block so that it outlives the hook that refers to it.
  std::condition_variable cv;
  bool waiting = false;
  TestServer failing([](const std::string&) -> std::optional<std::string> { return http_reply(503, R"({"message":"busy"})"); });
  configure("volcengine", failing.url("/api/v1/tts"), R"({"app_id":"a1","access_token":"tok-abcdef"})");
  Recorder rec;
  core::Json r;
  {
    // Takes the place of the fixture's hook until the block ends. It records the wait but leaves
    // the clock alone, so the synthesis stays in its first wait.
    const auto held_wait = testing::use_wait_observer([&](std::chrono::milliseconds ms) {
      waits.push_back(ms.count());
      std::lock_guard lock(mu);
      waiting = true;
      cv.notify_all();
    });
    // The synthesis blocks until it is stopped, so it needs a thread of its own.
    std::thread run([&] { r = synth(R"({"text":"hi","provider_id":"volcengine","retry_count":3})", &rec); });
    {
      std::unique_lock lock(mu);
      // The flag covers a hook that fires before this line is reached, as well as spurious
      // wakeups.
      cv.wait(lock, [&] { return waiting; });
    }
    // Must come after the wait has begun: a stop ends only the syntheses under way, so an earlier
    // one could miss this synthesis and leave it waiting for good.
    stop_synthesis();
    // Joining first makes r, waits and rec readable here without a race, and ends the hook's last
    // use before its scope closes.
    run.join();
  }
  // Three retries were allowed, but the stop came during the first wait of 250 ms.
  EXPECT_EQ(waits, (std::vector<long long>{250}));
  EXPECT_EQ(failing.requests().size(), 1u);  // no further try, no fallback candidate
  EXPECT_FALSE(r.find("success")->as_bool()) << r.dump();
  // The summary keeps the failed try and adds that synthesis was stopped.
  EXPECT_EQ(r.find("message")->as_string(), "语音合成失败：volcengine#1: 火山引擎 TTS 请求失败: busy | 语音合成已停止");
  EXPECT_EQ(rec.words().back(), "done");

  // A later synthesis is not affected by the earlier stop (its waits pass on the clock again).
  r = synth(R"({"text":"hi","provider_id":"volcengine","retry_count":1,"enable_fallback":false})");
  // One try and one retry, so the second wait was neither cancelled nor skipped.
  EXPECT_EQ(r.find("attempts")->size(), 2u) << r.dump();
}

// Audio arrives in three frames, the middle one binary and the others Base64 inside JSON. Every
// frame must reach the page as a chunk of its own and also be joined, in order, into the reply.
TEST_F(SynthTest, XfyunSignedSocketSendsFramesToSinkAndResult) {
  speech_test::WsScript script;
  // The flag marks a binary frame. The last frame carries status 2 and the one before it in JSON
  // carries 1.
  script.frames = {{false, "{\"code\":0,\"data\":{\"audio\":\"" + core::base64_encode("one") + "\",\"status\":1}}"},
                   {true, "two"},
                   {false, "{\"code\":0,\"data\":{\"audio\":\"" + core::base64_encode("three") + "\",\"status\":2}}"}};
  speech_test::FakeWsServer fake(script);
  // The query already present is kept, and the signature parameters are appended after it, as the
  // target check below shows.
  configure("xfyun", fake.url("/v2/tts?x=1"), R"({"app_id":"xa","api_key":"xkey","api_secret":"xsecret"})");
  Recorder rec;
  // Asking for pcm shows up twice below: as the encoding raw in the request frame and as audio/L16
  // in the reply.
  core::Json r = synth(R"({"text":"hi","provider_id":"xfyun","enable_fallback":false,"format":"pcm"})", &rec);
  ASSERT_TRUE(r.find("success")->as_bool()) << r.dump();
  EXPECT_EQ(*core::base64_decode(r.find("audio_base64")->as_string()), "onetwothree");
  EXPECT_EQ(r.find("audio_mime")->as_string(), "audio/L16");
  EXPECT_EQ(rec.words(), (std::vector<std::string>{"attempt_started#1", "audio_chunk#1", "audio_chunk#1", "audio_chunk#1", "done#1"}));
  const std::string target = target_of(fake.requests()[0]);
  EXPECT_TRUE(target.starts_with("/v2/tts?x=1&authorization=")) << target;
  // The signed date is the fixture's time in HTTP date form, compared here after decoding the
  // query.
  EXPECT_EQ(query_value(target, "date"), "Wed, 04 Mar 2026 05:06:07 GMT");
  auto frame = core::parse_json(fake.messages()[0]);
  EXPECT_EQ(frame->find("business")->find("aue")->as_string(), "raw");
  EXPECT_EQ(frame->find("common")->find("app_id")->as_string(), "xa");
}

// Each case ends the socket exchange another way and expects one failed attempt with its own text.
// The whole exchange is limited to 300 ms, so the silent case ends soon.
TEST_F(SynthTest, XfyunErrorsSilenceAndCutSockets) {
  const auto timeouts = testing::use_speech_timeouts(
      {.xfyun_total = std::chrono::milliseconds(300), .asr_probe = std::chrono::seconds(10), .vendor_http = {}});
  // Builds a script that sends a single text frame and otherwise keeps the defaults.
  auto frames = [](std::string text) {
    speech_test::WsScript s;
    s.frames = {{false, std::move(text)}};
    return s;
  };
  speech_test::WsScript cut, silent, refused;
  // Drops the connection without a close frame. As no audio came before it, the detail is the same
  // as for a reply that lacks audio.
  cut.close_frame = false;
  // Accepts the socket and then says nothing, so only the total limit can end the call. The 300 ms
  // read as 1 second in the message.
  silent.silent = true;
  // Refuses the upgrade, so the failure is reported as one of connecting and not of synthesis.
  refused.status = 403;
  struct Case {
    speech_test::WsScript script;
    const char* detail;
  } cases[] = {
      {frames(R"({"code":10105,"message":"illegal access"})"), "讯飞 TTS 返回错误: illegal access"},
      {frames(R"({"code":0})"), "讯飞 TTS 未返回音频数据"},
      {frames("garbage"), "解析讯飞 TTS 响应失败: invalid JSON: expected value at line 1 column 1"},
      {cut, "讯飞 TTS 未返回音频数据"},
      {silent, "讯飞 TTS 超时（1 秒）"},
      {refused, "连接讯飞 TTS WebSocket 失败: 握手返回 HTTP 403"},
  };
  for (auto& c : cases) {
    speech_test::FakeWsServer fake(c.script);
    configure("xfyun", fake.url("/v2/tts"), R"({"app_id":"xa","api_key":"xkey","api_secret":"xsecret"})");
    core::Json r = synth(R"({"text":"hi","provider_id":"xfyun","retry_count":0,"enable_fallback":false})");
    ASSERT_EQ(r.find("attempts")->size(), 1u) << r.dump();
    EXPECT_EQ(r.find("attempts")->items()[0].find("error_detail")->as_string(), c.detail);
  }
}

// First checks how a request and the provider's defaults merge into effective values, then how
// each vendor maps the same values onto its own scale.
TEST(TtsParams, EffectiveValuesAndMappings) {
  TtsProviderConfig p;
  p.default_voice = "v0";
  p.default_format = " WAV ";
  SynthesizeTtsRequest r;
  r.text = " hi ";
  // A blank voice counts as none, so the provider's v0 is used.
  r.voice = "  ";
  // This and the next three values lie outside their ranges and are pulled to the nearest bound:
  // 4000 to 8000, 5.0 to 3.0, 0.0 to 0.1 and -1.0 to 0.0.
  r.sample_rate = 4000;
  r.speed = 5.0f;
  r.pitch = 0.0f;
  r.volume = -1.0f;
  auto e = effective_tts_params(p, r);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->voice, "v0");
  EXPECT_EQ(e->format, "wav");
  EXPECT_EQ(e->sample_rate, 8000u);
  EXPECT_EQ(e->speed, 3.0f);
  EXPECT_EQ(e->pitch, 0.1f);
  EXPECT_EQ(e->volume, 0.0f);
  // A format that is not supported falls back to mp3, not to the provider's default of wav.
  r.format = "flac";
  EXPECT_EQ(effective_tts_params(p, r)->format, "mp3");
  // Positions matter here: text, voice, format, sample rate, speed, pitch, volume.
  EffectiveTtsParams q{"t", "4", "mp3", 16000, 0.1f, 1.25f, 3.0f};
  const auto ali = aliyun_tts_query(q, "k", "t");
  // Speed and pitch become percentages away from normal: (0.1 - 1) * 100 = -90 and (1.25 - 1) *
  // 100 = 25. The volume of 3.0 stops at the upper bound of 100.
  EXPECT_EQ(ali[6].second, "-90");
  EXPECT_EQ(ali[7].second, "25");
  EXPECT_EQ(ali[8].second, "100");
  const auto baidu = baidu_tts_form(q, "t", "c");
  // The speed of 0.1 is scaled by 5, which gives the 0.5 that is rounded.
  EXPECT_EQ(baidu[5].second, "1");  // 0.5 rounds away from zero
  // A numeric voice is passed on as the speaker number, while a name such as xiaoyun gives 0.
  EXPECT_EQ(baidu[8].second, "4");
  q.voice = "xiaoyun";
  EXPECT_EQ(baidu_tts_form(q, "t", "c")[8].second, "0");
  q.voice = "-5";
  // Tencent takes a number as the voice, negative ones included; a name gives the default 101001,
  // as the full body below shows.
  EXPECT_NE(tencent_tts_body(q, "s").find("\"VoiceType\":-5"), std::string::npos);
  q.voice = "name";
  // Comparing the whole text also pins the order of the names and the number forms, so a change in
  // either fails here. The long Speed value is the 32-bit result (0.1 - 1) * 2 widened to a
  // double.
  EXPECT_EQ(tencent_tts_body(q, "s"),
            R"({"Codec":"mp3","ModelType":1,"PrimaryLanguage":1,"SampleRate":16000,"SessionId":"s","Speed":-1.7999999523162842,"Text":"t","VoiceType":101001,"Volume":8.0})");
  // The sample rate is a string in this body, while speed, pitch and volume are numbers.
  EXPECT_EQ(huawei_tts_body(q), R"({"config":{"audio_format":"mp3","pitch":25,"property":"name","sample_rate":"16000","speed":-90,"volume":100},"text":"t"})");
}

// Each vendor has its own way of turning a configured address into the one that is called. Aliyun
// maps its known paths to the HTTP one and keeps a custom path; Tencent reduces the address to its
// root but keeps the port; Volcengine replaces the ws_binary path. An address with a foreign
// scheme gives Aliyun's default.
TEST(TtsEndpoints, RewriteTable) {
  struct Case {
    std::string (*fn)(std::string_view);
    const char* in;
    const char* out;
  } cases[] = {
      {aliyun_tts_endpoint, "wss://gw.example/ws/v1", "https://gw.example/stream/v1/tts"},
      {aliyun_tts_endpoint, "https://gw.example/stream/v1/?q=1#f", "https://gw.example/stream/v1/tts"},
      {aliyun_tts_endpoint, "https://gw.example/custom", "https://gw.example/custom"},
      {aliyun_tts_endpoint, "ftp://gw.example/x", "https://nls-gateway-cn-shanghai.aliyuncs.com/stream/v1/tts"},
      {tencent_tts_endpoint, "wss://TTS.CLOUD.TENCENT.COM/x", "https://tts.tencentcloudapi.com/"},
      {tencent_tts_endpoint, "https://api.example:8443/a/b?c", "https://api.example:8443/"},
      {tencent_tts_endpoint, "https://api.example/stream_ws", "https://tts.tencentcloudapi.com/"},
      {volcengine_tts_endpoint, "wss://v.example/api/v1/tts/ws_binary/", "https://v.example/api/v1/tts"},
      {volcengine_tts_endpoint, "https://v.example/ws_binary?x=1", "https://v.example/api/v1/tts"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.fn(c.in), c.out) << c.in;
  // With no endpoint configured, the host is built from the region.
  EXPECT_EQ(huawei_tts_endpoint("", "cn-east-3"), "https://sis-ext.cn-east-3.myhuaweicloud.com");
  // A configured endpoint wins over the region. Only host and port survive, with https in place of
  // wss, because the path is added later.
  EXPECT_EQ(huawei_tts_endpoint("wss://h.example:444/v1/x", "r"), "https://h.example:444");
}

// Pins which part of a vendor's error reply is shown to the user.
TEST(TtsReplies, VendorErrorMessageRules) {
  auto text = [](const char* json) { return vendor_error_text(*core::parse_json(json)); };
  // A blank message is passed over as if it were missing, and msg is tried next.
  EXPECT_EQ(text(R"({"message":" ","msg":"from msg"})"), "from msg");
  // When error is an object without a message, its code is used.
  EXPECT_EQ(text(R"({"error":{"code":"E1"}})"), "E1");
  // An error given as plain text is not picked out; the whole reply is shown as JSON instead.
  EXPECT_EQ(text(R"({"error":"plain","x":1})"), R"({"error":"plain","x":1})");
  // A reply that is not JSON is wrapped under raw. The byte 0xFF is not valid UTF-8 and turns into
  // U+FFFD, so the result can still be written as JSON.
  EXPECT_EQ(vendor_error_text(parse_vendor_reply_json("oops\xff")), "{\"raw\":\"oops\xEF\xBF\xBD\"}");
  EXPECT_EQ(tts_mime_for_format("opus"), "audio/ogg");
  // The format name is matched without regard to case.
  EXPECT_EQ(tts_mime_for_format("MP3"), "audio/mpeg");
}

}  // namespace
}  // namespace speech
