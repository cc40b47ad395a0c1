// The TTS store, its settings commands and synthesis through the dispatcher, against fake vendors
// on 127.0.0.1 and a real store file.
#include <gtest/gtest.h>

#include <fstream>
#include <mutex>

#include "core/commands.hpp"
#include "core/fs.hpp"
#include "core/strings.hpp"
#include "settings/credentials.hpp"
#include "speech/commands.hpp"
#include "speech/env_test_support.hpp"
#include "speech/tts_settings.hpp"
#include "speech/tts_synth.hpp"
#include "testing/commands.hpp"
#include "testing/files.hpp"
#include "testing/http_server.hpp"

namespace speech {
namespace {

using zv_testing::http_reply;

// Drives the commands through the table that SetUp fills anew for each test, so replies are
// checked in the JSON form the page gets. The helpers below cover the two common steps: change one
// provider, and look at one provider.
class TtsTest : public zv_testing::HomeTest {
 protected:
  void SetUp() override { register_commands(table_); }

  // Wraps the request and expects success. A failed ASSERT leaves just this helper, so the calling
  // test goes on and may report follow-up failures.
  void update(const std::string& req_json) {
    auto o = zv_testing::run_command(table_, "update_tts_provider_cmd", "{\"req\":" + req_json + "}");
    ASSERT_TRUE(o.resolved) << o.body;
    ASSERT_NE(o.body.find("\"ok\":true"), std::string::npos) << o.body;
  }
  // Reads the whole view again on each call, so it shows the state after the latest update.
  core::Json provider_view(const std::string& id) {
    const core::Json view = data("get_tts_settings");
    for (const auto& p : view.find("providers")->items())
      if (p.find("id")->as_string() == id) return p;
    // ADD_FAILURE instead of an ASSERT, which can be used in void functions only. The empty value
    // lets the function return.
    ADD_FAILURE() << "no provider " << id;
    return {};
  }
};

// Looking at the settings must not create the file, so the check for it comes last, after two
// views have been read.
TEST_F(TtsTest, MissingFileGivesTheSixDefaultsAndWritesNothing) {
  core::Json view = data("get_tts_settings");
  EXPECT_EQ(view.find("active_provider_id")->as_string(), "aliyun");
  std::vector<std::string> ids;
  for (const auto& p : view.find("providers")->items()) ids.push_back(p.find("id")->as_string());
  EXPECT_EQ(ids, (std::vector<std::string>{"aliyun", "tencent", "xfyun", "huawei", "volcengine", "baidu"}));
  core::Json huawei = provider_view("huawei");
  // Nothing is stored, so all four fields are missing, in the order that required_auth_fields
  // gives them.
  EXPECT_EQ(huawei.find("missing_auth_fields")->dump(), R"(["access_key","secret_key","project_id","region"])");
  EXPECT_FALSE(huawei.find("configured")->as_bool());
  EXPECT_FALSE(std::filesystem::exists(settings() / "tts_providers.toml"));
}

// The stored file names one provider and an active id that nobody has. The load must keep that
// record first, add the five others, and pick a new active id.
TEST_F(TtsTest, LoadCompletesDefaultsAndKeepsStoredFirst) {
  zv_testing::write_file(settings() / "tts_providers.toml",
             "active_provider_id = \"gone\"\n[[providers]]\nid = \"tencent\"\nprovider = \"tencent\"\nname = \"Mine\"\n"
             "endpoint = \"https://x.example\"\ndefault_voice = \"1\"\nspeed = 2\nenabled = false\n");
  auto s = load_tts_settings();
  ASSERT_TRUE(s) << s.error().message;
  ASSERT_EQ(s->providers.size(), 6u);
  EXPECT_EQ(s->providers[0].name, "Mine");
  EXPECT_EQ(s->providers[1].id, "aliyun");
  // The file has the integer 2, which shows that the float codec takes any number.
  EXPECT_FLOAT_EQ(s->providers[0].speed, 2.0f);
  // The first provider becomes active even though it is disabled.
  EXPECT_EQ(s->active_provider_id, "tencent");
}

// Each text breaks the load in its own way: a required field left out, a vendor word in the wrong
// case, a number where the id text belongs, and a line that is not TOML.
TEST_F(TtsTest, BrokenStoresFailTheLoadAndAreKeptBeforeASave) {
  struct Case {
    const char* text;
  } cases[] = {
      {"[[providers]]\nid = \"a\"\nprovider = \"tencent\"\nname = \"n\"\nendpoint = \"https://x\"\n"},  // no default_voice
      {"[[providers]]\nid = \"a\"\nprovider = \"Aliyun\"\nname = \"n\"\nendpoint = \"e\"\ndefault_voice = \"v\"\n"},
      {"active_provider_id = 1\n"},
      {"sample_rate = \n"},
  };
  for (const auto& c : cases) {
    zv_testing::write_file(settings() / "tts_providers.toml", c.text);
    auto s = load_tts_settings();
    ASSERT_FALSE(s) << c.text;
    // The message is the same for syntax and record errors, as both go through parse_tts_text; the
    // command then puts its own text in front.
    EXPECT_EQ(s.error().message, "解析 tts_providers.toml 失败");
    EXPECT_EQ(call("get_tts_settings"), R"({"ok":false,"data":null,"error":"读取 TTS 配置失败: 解析 tts_providers.toml 失败"})");
  }
  // init replaces the broken file, but what the user had is kept beside it.
  ASSERT_NE(call("init_tts_providers_cmd").find("\"ok\":true"), std::string::npos);
  // The name of the kept file ends in a time, so the test looks for the fixed start of it.
  bool kept = false;
  for (const auto& e : std::filesystem::directory_iterator(settings()))
    kept = kept || e.path().filename().string().starts_with("tts_providers.toml.broken-");
  EXPECT_TRUE(kept);
}

// 0.1 has no exact float. The file holds the float widened to a double, 0.10000000149011612, while
// the view shows the shortest text, 0.1. The blanks around the provider id check that it is
// trimmed.
TEST_F(TtsTest, FloatsRoundTripExactlyAndShowShortest) {
  update(R"({"provider_id":" volcengine ","speed":0.1,"pitch":3.0,"volume":0})");
  EXPECT_NE(zv_testing::read_file(settings() / "tts_providers.toml").find("speed = 0.10000000149011612"), std::string::npos);
  auto s = load_tts_settings();
  ASSERT_TRUE(s);
  // Compared exactly and not with EXPECT_FLOAT_EQ, because a small drift in each load and save is
  // what this guards against.
  EXPECT_EQ(s->providers[4].speed, 0.1f);
  core::Json v = provider_view("volcengine");
  EXPECT_EQ(v.find("speed")->dump(), "0.1");
  EXPECT_EQ(v.find("volume")->dump(), "0.0");
}

// The table goes through the refusals one by one. The second case has both a bad endpoint and a
// bad format and expects the endpoint message, which fixes the order of these checks. The numbers
// lie just outside their ranges, such as 7999 and 48001 for the sample rate.
TEST_F(TtsTest, UpdateChecksRunInOrderAndRefuseBeforeTheStoreIsRead) {
  struct Case {
    const char* req;
    const char* error;
  } cases[] = {
      {R"({"provider_id":"  "})", "TTS 服务商 ID 不能为空"},
      {R"({"provider_id":"aliyun","endpoint":"ftp://x","default_format":"aac"})", "Endpoint 必须以 http(s):// 或 ws(s):// 开头"},
      {R"({"provider_id":"aliyun","endpoint":"http://10.0.0.1/tts"})", "Endpoint 必须使用 https:// 或 wss://（http/ws 仅限本机地址）"},
      {R"({"provider_id":"aliyun","endpoint":"https://user:pw@x.example/"})", "Endpoint 不能包含用户名或密码"},
      {R"({"provider_id":"aliyun","endpoint":"x.example/tts"})", "Endpoint 格式无效"},
      {R"({"provider_id":"aliyun","default_format":"aac"})", "音频格式仅支持 mp3 / wav / pcm / ogg / opus"},
      {R"({"provider_id":"aliyun","sample_rate":7999})", "采样率必须在 8000 - 48000 之间"},
      {R"({"provider_id":"aliyun","sample_rate":48001})", "采样率必须在 8000 - 48000 之间"},
      {R"({"provider_id":"aliyun","speed":0.09})", "语速 必须在 [0.1, 3] 范围内"},
      {R"({"provider_id":"aliyun","pitch":3.01})", "音调 必须在 [0.1, 3] 范围内"},
      {R"({"provider_id":"aliyun","volume":3.1})", "音量 必须在 [0, 3] 范围内"},
      {R"({"provider_id":"nope"})", "更新 TTS 服务商失败: TTS 服务商未找到: nope"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(call("update_tts_provider_cmd", std::string("{\"req\":") + c.req + "}"),
              std::string(R"({"ok":false,"data":null,"error":")") + c.error + "\"}")
        << c.req;
  }
  // None of the refused updates may have written the store, not even the last one, whose request
  // is well formed but names an unknown provider.
  EXPECT_FALSE(std::filesystem::exists(settings() / "tts_providers.toml"));
  // Bounds and a blank format pass; a capital format is stored small.
  update(R"({"provider_id":"aliyun","sample_rate":8000,"speed":3.0,"volume":0,"default_format":"MP3","endpoint":"https://gw.example///"})");
  auto s = load_tts_settings();
  // All trailing slashes are cut off the stored endpoint, not just one.
  EXPECT_EQ(s->providers[0].endpoint, "https://gw.example");
  EXPECT_EQ(s->providers[0].default_format, "mp3");
}

// Follows one provider through three updates: set two fields, then keep one, remove one and add
// one, then remove what is left. In between it checks that no plain value can be found from
// outside.
TEST_F(TtsTest, CredentialsMergeAndNeverShowInAView) {
  update(R"({"provider_id":"tencent","credentials":{"secret_id":" AKIDsecret1 ","secret_key":"topsecretkey"}})");
  core::Json v = provider_view("tencent");
  EXPECT_EQ(v.find("configured_auth_fields")->dump(), R"(["secret_id","secret_key"])");
  EXPECT_EQ(v.find("missing_auth_fields")->dump(), R"(["app_id"])");
  // The mask keeps a value, an empty value removes one, others stay.
  update(R"({"provider_id":"tencent","credentials":{"secret_id":"********","secret_key":"","app_id":"125"}})");
  auto s = load_tts_settings();
  auto map = parse_credentials_json(s->providers[1].encrypted_credentials);
  ASSERT_TRUE(map);
  // The first value was sent with blanks around it and is stored without them. It also survived
  // the mask, so a page can send back what it was shown without overwriting the stored value.
  EXPECT_EQ(*map, (TextMap{{"app_id", "125"}, {"secret_id", "AKIDsecret1"}}));
  // The reply and the file are joined and searched together, as a plain value may show up in
  // neither.
  const std::string all = call("get_tts_settings") + zv_testing::read_file(settings() / "tts_providers.toml");
  EXPECT_EQ(all.find("AKIDsecret1"), std::string::npos);
  EXPECT_EQ(all.find("topsecretkey"), std::string::npos);
  // Removing the last fields leaves the stored text empty.
  update(R"({"provider_id":"tencent","credentials":{"secret_id":"","app_id":" "}})");
  // A value of just a blank counts as empty and removes its field too.
  EXPECT_EQ(load_tts_settings()->providers[1].encrypted_credentials, "");
}

// Two providers get credentials that cannot be used: one a text written by hand, the other
// properly encrypted but holding a JSON array where an object is needed. The view must still list
// both.
TEST_F(TtsTest, AnUnreadableEntryIsListedNotFatal) {
  update(R"({"provider_id":"baidu","credentials":{"api_key":"k1234567","secret_key":"s1234567"}})");
  auto s = load_tts_settings();
  s->providers[5].encrypted_credentials = "v2:AAAA";
  s->providers[4].encrypted_credentials = *settings::encrypt_secret_v2("[]");
  // Saved through the store itself, since the update command encrypts what it is given and could
  // not produce these entries.
  ASSERT_TRUE(save_tts_settings(*s));
  core::Json baidu = provider_view("baidu");
  EXPECT_FALSE(baidu.find("configured")->as_bool());
  EXPECT_EQ(baidu.members().back().first, "unreadable");
  EXPECT_EQ(provider_view("volcengine").members().back().first, "unreadable");
  // The key is left out for a readable entry, not set to false, so its presence is the sign.
  EXPECT_EQ(provider_view("aliyun").find("unreadable"), nullptr);
  // Validation does not gloss over such an entry as the view does: the command itself fails.
  EXPECT_EQ(call("validate_tts_provider_cmd", R"({"req":{"provider_id":"volcengine"}})"),
            R"({"ok":false,"data":null,"error":"解析 TTS 凭证失败: 凭证 JSON 结构无效"})");
  // New credentials replace the unreadable entry.
  update(R"({"provider_id":"baidu","credentials":{"api_key":"k2","secret_key":"s2"}})");
  EXPECT_TRUE(provider_view("baidu").find("configured")->as_bool());
}

// Shows which problem is named when several exist, and that the separate result fields are filled
// whichever message wins.
TEST_F(TtsTest, ValidationMessagesInOrder) {
  update(R"({"provider_id":"tencent","credentials":{"secret_id":"x"}})");
  // Missing fields are a finding, not a failed command: the reply has "success": false and lists
  // them in the required order.
  EXPECT_EQ(data("validate_tts_provider_cmd", R"({"req":{"provider_id":"tencent"}})").dump(),
            R"({"success":false,"message":"缺少认证字段：secret_key, app_id","endpoint_valid":true,"missing_auth_fields":["secret_key","app_id"]})");
  auto s = load_tts_settings();
  // The provider is now disabled, has a malformed endpoint and still lacks two fields. The message
  // names just the first of these.
  s->providers[1].enabled = false;
  s->providers[1].endpoint = "nonsense";
  ASSERT_TRUE(save_tts_settings(*s));
  EXPECT_EQ(data("validate_tts_provider_cmd", R"({"req":{"provider_id":"tencent"}})").dump(),
            R"({"success":false,"message":"当前服务商已停用，请先启用","endpoint_valid":false,"missing_auth_fields":["secret_key","app_id"]})");
  // A disabled provider can still be made active; an unknown one, further down, cannot.
  EXPECT_EQ(call("set_active_tts_provider_cmd", R"({"req":{"provider_id":"tencent"}})"), R"({"ok":true,"data":null,"error":null})");
  EXPECT_EQ(load_tts_settings()->active_provider_id, "tencent");
  EXPECT_EQ(call("set_active_tts_provider_cmd", R"({"req":{"provider_id":"x"}})"),
            R"({"ok":false,"data":null,"error":"切换 TTS 服务商失败: TTS 服务商未找到: x"})");
}

// Checks the parser without the commands. Keys and values are trimmed, while a number and a blank
// text are dropped without an error, so four entries become two.
TEST(TtsCredentials, ParseTable) {
  zv_testing::TempHome home;
  auto enc = [](std::string_view plain) { return *settings::encrypt_secret_v2(plain); };
  auto map = parse_credentials_json(enc(R"({" app_id ":" 123 ","access_token":42," secret_key ":"x","blank":"  "})"));
  ASSERT_TRUE(map);
  EXPECT_EQ(*map, (TextMap{{"app_id", "123"}, {"secret_key", "x"}}));
  // Valid JSON of the wrong shape and text that is not JSON give different messages, so the two
  // can be told apart.
  EXPECT_EQ(parse_credentials_json(enc("[]")).error().message, "凭证 JSON 结构无效");
  EXPECT_EQ(parse_credentials_json(enc("{nope")).error().message, "解析凭证 JSON 失败");
  // Blank stored text means that no credentials were set: an empty map, not an error.
  EXPECT_TRUE(parse_credentials_json("  ")->empty());
}

}  // namespace
}  // namespace speech
