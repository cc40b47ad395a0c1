// The ASR store, its commands, validation and the connectivity test against fake servers.
#include <gtest/gtest.h>

#include <fstream>

#include "core/strings.hpp"
#include "settings/credentials.hpp"
#include "speech/asr.hpp"
#include "speech/commands.hpp"
#include "speech/env_test_support.hpp"
#include "speech/ws_fake_test_support.hpp"
#include "testing/files.hpp"
#include "testing/commands.hpp"
#include "testing/http_server.hpp"

namespace speech {
namespace {

using zv_testing::http_reply;

// Runs the commands through a registered table, as a caller would, so argument decoding and the
// reply envelope are tested along with the logic.
class AsrTest : public zv_testing::HomeTest {
 protected:
  void SetUp() override {
    register_commands(table_);
    // Pins the time so that updated_at can be compared with an exact string.
    fix_clock("2025-06-01T12:34:56Z");
  }
  // The request is pasted in as it stands, so it must already be valid JSON. The result is the
  // whole reply text, which lets a test compare ok, data and error at once.
  std::string upsert(const std::string& req) { return call("upsert_asr_provider_cmd", "{\"req\":" + req + "}"); }
  core::Json view_of(const std::string& id) {
    const core::Json v = data("get_asr_settings");
    for (const auto& p : v.find("providers")->items())
      if (p.find("id")->as_string() == id) return p;
    // ADD_FAILURE() is used because the fatal ASSERT macros need a function that returns void. The
    // missing id goes into the failure message.
    ADD_FAILURE() << id;
    return {};
  }
  // An empty mode leaves the key out of the request altogether, so the command has to choose the
  // mode itself.
  core::Json test(const std::string& id, const std::string& mode = "") {
    return data("test_asr_provider_cmd", "{\"req\":{\"provider_id\":\"" + id + "\"" +
                                             (mode.empty() ? "" : ",\"mode\":\"" + mode + "\"") + "}}");
  }
};

// Covers what the loader tolerates, what a save cleans up, and which files are refused as a whole.
TEST_F(AsrTest, StoreTable) {
  EXPECT_EQ(data("get_asr_settings").dump(), R"({"active_provider_id":"","providers":[]})");
  // Version 0, an unknown key and two providers with the same id are all accepted. The first
  // provider also omits enabled and supported_modes, so the defaults apply.
  zv_testing::write_file(settings() / "asr_providers.toml",
             "version = 0\nunknown = 1\n[[providers]]\nid = \"a\"\nname = \"A\"\nvendor = \"custom\"\n"
             "[[providers]]\nid = \"a\"\nname = \"B\"\nvendor = \"baidu\"\nsupported_modes = [\"file\"]\n");
  auto s = load_asr_provider_store();
  ASSERT_TRUE(s) << s.error().message;
  EXPECT_EQ(s->version, 1u);
  ASSERT_EQ(s->providers.size(), 2u);
  EXPECT_TRUE(s->providers[0].enabled);
  // Writes the loaded records back. The unknown key has no field to live in and disappears,
  // version 0 comes back as 1, and the unset updated_at is not written.
  ASSERT_TRUE(save_asr_provider_store(*s));
  const std::string saved = zv_testing::read_file(settings() / "asr_providers.toml");
  EXPECT_EQ(saved.find("unknown"), std::string::npos);
  EXPECT_EQ(saved.find("updated_at"), std::string::npos);
  EXPECT_NE(saved.find("version = 1"), std::string::npos);
  // Each text is well-formed TOML and fails only when turned into records: a negative version, a
  // version given as a string, a capitalised vendor, a missing name and a capitalised mode. Words
  // in the file must match exactly, unlike those sent to the commands.
  for (const char* broken : {"version = -1\n", "version = \"7\"\n", "[[providers]]\nid = \"a\"\nname = \"A\"\nvendor = \"Tencent\"\n",
                             "[[providers]]\nid = \"a\"\nvendor = \"baidu\"\n",
                             "[[providers]]\nid = \"a\"\nname = \"A\"\nvendor = \"baidu\"\nsupported_modes = [\"Realtime\"]\n"}) {
    zv_testing::write_file(settings() / "asr_providers.toml", broken);
    EXPECT_EQ(call("get_asr_settings"), R"({"ok":false,"data":null,"error":"读取 ASR 配置失败: 解析 ASR 配置失败"})") << broken;
  }
  // Writing commands refuse a broken file; a save over one keeps it aside first.
  EXPECT_EQ(upsert(R"({"name":"x","vendor":"custom"})"), R"({"ok":false,"data":null,"error":"保存 ASR 供应商失败: 解析 ASR 配置失败"})");
  // Calls the store function directly, because the commands stop at the failed load. The last
  // broken text of the loop is still on disk at this point.
  ASSERT_TRUE(save_asr_provider_store(AsrProviderStore{}));
  // The end of the kept file's name depends on the time, so only the part before it is compared.
  bool kept = false;
  for (const auto& e : std::filesystem::directory_iterator(settings()))
    kept = kept || e.path().filename().string().starts_with("asr_providers.toml.broken-");
  EXPECT_TRUE(kept);
}

// Checks the pure helpers without a store. An all-Chinese name gives an empty slug, which is why
// unique_asr_provider_id() has a default base.
TEST(AsrHelpers, SlugsIdsAndModes) {
  EXPECT_EQ(provider_id_slug("Tencent ASR 2"), "tencent_asr_2");
  EXPECT_EQ(provider_id_slug("  --My__Provider!!  "), "my_provider");
  EXPECT_EQ(provider_id_slug("腾讯语音"), "");
  std::vector<AsrProviderConfig> taken(2);
  taken[0].id = "asr_provider";
  taken[1].id = "asr_provider_2";
  // The empty base becomes "asr_provider"; that and "asr_provider_2" are taken, so the count stops
  // at 3.
  EXPECT_EQ(unique_asr_provider_id(taken, ""), "asr_provider_3");
  EXPECT_EQ(unique_asr_provider_id(taken, "tencent"), "tencent");
  // Mode parsing trims, ignores case and accepts aliases. An unknown word is quoted in the error
  // in lowercase, so "ASR" comes back as "asr".
  EXPECT_EQ(*parse_asr_mode(" Streaming "), AsrMode::realtime);
  EXPECT_EQ(*parse_asr_mode("SHORT"), AsrMode::sentence);
  EXPECT_EQ(*parse_asr_mode("File_Transcribe"), AsrMode::file);
  EXPECT_EQ(parse_asr_mode("ASR").error().message, "不支持的 ASR 模式: asr");
  EXPECT_EQ(asr_mode_name(AsrMode::sentence), "sentence");
  // Keys and values are both trimmed, and an entry whose key is blank is dropped even though it
  // has a value.
  EXPECT_EQ(trim_text_map({{" a ", " x "}, {"   ", "y"}}), (TextMap{{"a", "x"}}));
}

TEST(AsrHelpers, EndpointCheckTable) {
  struct Case {
    const char* text;
    const char* error;  // nullptr: accepted
  } cases[] = {
      {"", "Endpoint 不能为空"},
      {" ", "Endpoint 格式无效"},
      {"asr.example/x", "Endpoint 格式无效"},
      {"ftp://asr.example/", "Endpoint 必须以 http(s):// 或 ws(s):// 开头"},
      {"HTTPS://asr.example/", nullptr},
      {"WSS://asr.example/", nullptr},
      {"http://asr.example/", "Endpoint 必须使用 https:// 或 wss://（http/ws 仅限本机地址）"},
      {"ws://10.1.2.3/", "Endpoint 必须使用 https:// 或 wss://（http/ws 仅限本机地址）"},
      {"http://127.0.0.1:8080/x", nullptr},
      {"ws://[::1]:9/", nullptr},
      {"http://localhost/", nullptr},
      {"https://u:p@asr.example/", "Endpoint 不能包含用户名或密码"},
  };
  for (const auto& c : cases) {
    auto r = validate_endpoint_url(c.text);
    // The conditional avoids asking a successful result for its error; an endpoint accepted by
    // mistake then shows up as "accepted" in the failure text.
    if (c.error) EXPECT_EQ(r ? std::string("accepted") : r.error().message, c.error) << c.text;
    else EXPECT_TRUE(r) << c.text << ": " << r.error().message;
  }
}

// Follows one store through a series of upserts, so later checks depend on the entries left by
// earlier ones.
TEST_F(AsrTest, UpsertNormalisesAndKeepsSecretsOneWay) {
  // Both the name and the vendor are wrong in this request and the next. The name's error is the
  // one expected, which fixes the order of the checks.
  EXPECT_EQ(upsert(R"({"name":"  ","vendor":"azure"})"), R"({"ok":false,"data":null,"error":"ASR 供应商名称不能为空"})");
  // 201 characters is one more than the limit of 200.
  EXPECT_EQ(upsert(R"({"name":")" + std::string(201, 'n') + R"(","vendor":"azure"})"),
            R"({"ok":false,"data":null,"error":"ASR 供应商名称过长（最多 200 个字符）"})");
  EXPECT_EQ(upsert(R"({"name":"x","vendor":" Azure "})"), R"({"ok":false,"data":null,"error":"不支持的 ASR 供应商: azure"})");
  EXPECT_EQ(upsert(R"({"name":"x","vendor":"baidu","supported_modes":["bogus"]})"),
            R"({"ok":false,"data":null,"error":"不支持的 ASR 模式: bogus"})");
  // "any" is not a mode, yet its address is still checked. The larger request below shows that a
  // valid address under an unknown key is dropped without an error.
  EXPECT_EQ(upsert(R"({"name":"x","vendor":"baidu","endpoints":{"any":"ftp://x"}})"),
            R"({"ok":false,"data":null,"error":"Endpoint 必须以 http(s):// 或 ws(s):// 开头"})");
  // Run without the helper because a missing required field is rejected while the arguments are
  // decoded: the outcome is not resolved, and the body names the field.
  core::Call no_vendor;
  no_vendor.args = *core::parse_json(R"({"req":{"name":"x"}})");
  core::Outcome refused = core::run_row(*table_.find("upsert_asr_provider_cmd"), no_vendor);
  EXPECT_FALSE(refused.resolved);
  EXPECT_NE(refused.body.find("missing field `vendor`"), std::string::npos) << refused.body;
  // "Alibaba" is an alias for aliyun, and "stream" and "realtime" merge into one mode. The
  // Realtime key is lowercased and its address trimmed, while the blank file address is dropped.
  // The Chinese name gives no slug, so the id is the vendor word alone.
  EXPECT_EQ(upsert(R"({"name":"阿里语音","vendor":"Alibaba","supported_modes":["stream","realtime","file"],)"
                   R"("endpoints":{"Realtime":"  wss://a.example/ws/v1  ","bogus":"https://b.example","file":"  "},)"
                   R"("auth":{"app_key":"ak","access_key_id":"LTAIkeyid1","access_key_secret":"alisecret1","token":"stsTOKEN1"}})"),
            R"({"ok":true,"data":"aliyun","error":null})");
  auto s = load_asr_provider_store();
  const auto& p = s->providers[0];
  EXPECT_EQ(p.supported_modes, (std::vector<AsrMode>{AsrMode::realtime, AsrMode::file}));
  EXPECT_EQ(p.endpoints, (TextMap{{"realtime", "wss://a.example/ws/v1"}}));
  EXPECT_EQ(p.updated_at.value_or(""), "2025-06-01T12:34:56Z");
  // The request did not ask for activation; the first provider in an empty store becomes the
  // active one.
  EXPECT_EQ(s->active_provider_id, "aliyun");
  // The view masks sensitive values; nothing secret appears anywhere the page or the disk shows.
  core::Json v = view_of("aliyun");
  // The mask has the same length for every sensitive value, so it does not reveal how long the
  // secret is. app_key is readable because its template field is not sensitive.
  EXPECT_EQ(v.find("auth")->dump(), R"({"access_key_id":"********","access_key_secret":"********","app_key":"ak","token":"********"})");
  const std::string everything = call("get_asr_settings") + zv_testing::read_file(settings() / "asr_providers.toml");
  for (const char* secret : {"LTAIkeyid1", "alisecret1", "stsTOKEN1"}) EXPECT_EQ(everything.find(secret), std::string::npos) << secret;
  // The mask or an empty value keeps the stored secret; a non-sensitive field not sent is gone.
  ASSERT_EQ(upsert(R"({"provider_id":" aliyun ","name":"A2","vendor":"aliyun","enabled":false,)"
                   R"("auth":{"app_key":"ak2","access_key_id":"********","access_key_secret":""}})"),
            R"({"ok":true,"data":"aliyun","error":null})");
  // token was not sent at all and still survives, because it is sensitive; app_key takes the new
  // value.
  auto auth = decrypt_asr_auth_fields(load_asr_provider_store()->providers[0].encrypted_auth);
  EXPECT_EQ(*auth, (TextMap{{"access_key_id", "LTAIkeyid1"}, {"access_key_secret", "alisecret1"}, {"app_key", "ak2"}, {"token", "stsTOKEN1"}}));
  // Another vendor keeps nothing.
  ASSERT_NE(upsert(R"({"provider_id":"aliyun","name":"A3","vendor":"baidu","auth":{"cuid":"c"}})").find("\"ok\":true"), std::string::npos);
  auth = decrypt_asr_auth_fields(load_asr_provider_store()->providers[0].encrypted_auth);
  EXPECT_EQ(*auth, (TextMap{{"cuid", "c"}}));
  // New ids from slugs.
  EXPECT_EQ(upsert(R"({"name":"腾讯","vendor":"Tencent_Cloud"})"), R"({"ok":true,"data":"tencent","error":null})");
  EXPECT_EQ(upsert(R"({"name":"腾讯","vendor":"tencent"})"), R"({"ok":true,"data":"tencent_2","error":null})");
  EXPECT_EQ(upsert(R"({"name":"Lab ASR","vendor":"custom"})"), R"({"ok":true,"data":"custom_lab_asr","error":null})");
  EXPECT_EQ(upsert(R"({"provider_id":"My ASR","name":"n","vendor":"ByteDance"})"), R"({"ok":true,"data":"my_asr","error":null})");
}

// One damaged entry must not hide the others: it stays in the list, is flagged, and can be
// overwritten.
TEST_F(AsrTest, UnreadableEntryIsListedAndCanBeReplaced) {
  ASSERT_NE(upsert(R"({"provider_id":"tencent","name":"t","vendor":"tencent","auth":{"app_id":"1","secret_id":"AKIDaaaa1","secret_key":"kkkkkkkk1"}})").find("ok\":true"), std::string::npos);
  ASSERT_NE(upsert(R"({"provider_id":"baidu","name":"b","vendor":"baidu"})").find("ok\":true"), std::string::npos);
  auto s = load_asr_provider_store();
  // The two entries fail at different stages. The first cannot be decrypted; the second decrypts,
  // but holds a number where a string is needed, so it fails in parsing.
  s->providers[0].encrypted_auth = "v2:AAAAAAAAAAAAAAAAAAAAAAAAAAAA";
  s->providers[1].encrypted_auth = *settings::encrypt_secret_v2(R"({"api_key":7})");
  ASSERT_TRUE(save_asr_provider_store(*s));
  core::Json t = view_of("tencent");
  EXPECT_FALSE(t.find("configured")->as_bool());
  // The flag is expected as the last member, so its position in the output is fixed as well.
  EXPECT_EQ(t.members().back().first, "unreadable");
  // With nothing readable, all required fields of the vendor are reported as missing.
  EXPECT_EQ(t.find("missing_auth_fields")->dump(), R"(["app_id","secret_id","secret_key"])");
  EXPECT_EQ(view_of("baidu").members().back().first, "unreadable");
  // The listing tolerates the damage, but a command that needs the credentials returns an error. A
  // parse failure is also wrapped in the decryption message.
  EXPECT_EQ(call("validate_asr_provider_cmd", R"({"req":{"provider_id":"baidu"}})"),
            R"({"ok":false,"data":null,"error":"解密 ASR 认证字段失败: 解析 ASR 认证字段失败"})");
  ASSERT_NE(upsert(R"({"provider_id":"tencent","name":"t","vendor":"tencent","auth":{"app_id":"1","secret_id":"s","secret_key":"k"}})").find("ok\":true"), std::string::npos);
  core::Json replaced = view_of("tencent");
  // For a readable entry the flag is absent, not false.
  EXPECT_EQ(replaced.find("unreadable"), nullptr);
  EXPECT_EQ(replaced.find("missing_auth_fields")->dump(), "[]");
}

// The second provider is disabled, which matters both for choosing a successor and for explicit
// activation.
TEST_F(AsrTest, DeleteAndActivate) {
  for (const char* req : {R"({"name":"A","vendor":"custom","provider_id":"a"})", R"({"name":"B","vendor":"custom","provider_id":"b","enabled":false})",
                          R"({"name":"C","vendor":"custom","provider_id":"c"})"})
    ASSERT_NE(upsert(req).find("ok\":true"), std::string::npos);
  EXPECT_EQ(load_asr_provider_store()->active_provider_id, "a");
  EXPECT_EQ(call("delete_asr_provider_cmd", R"({"providerId":" a "})"), R"({"ok":true,"data":null,"error":null})");
  // Deleting the active provider passes the role to c, skipping the disabled b that comes before
  // it.
  EXPECT_EQ(load_asr_provider_store()->active_provider_id, "c");
  EXPECT_EQ(call("delete_asr_provider_cmd", R"({"providerId":"zz"})"),
            R"({"ok":false,"data":null,"error":"删除 ASR 供应商失败: ASR 供应商未找到: zz"})");
  // An explicit request may activate a disabled provider, unlike the automatic choice after a
  // deletion.
  EXPECT_EQ(call("set_active_asr_provider_cmd", R"({"req":{"provider_id":"b"}})"), R"({"ok":true,"data":null,"error":null})");
  EXPECT_EQ(load_asr_provider_store()->active_provider_id, "b");
  EXPECT_EQ(call("set_active_asr_provider_cmd", R"({"req":{"provider_id":" "}})"), R"({"ok":false,"data":null,"error":"ASR 供应商 ID 不能为空"})");
}

// Uses xfyun because its template lacks file mode, which makes the last warning of the second case
// possible. The first case has all credentials and still fails, on a warning alone. In the second,
// missing fields decide the message although there are warnings too, and the blank app_id counts
// as missing. In the third, the mode is taken from the provider's supported modes because none was
// given.
TEST(AsrValidation, Table) {
  AsrProviderConfig p;
  p.vendor = AsrVendor::xfyun;
  struct Case {
    std::vector<AsrMode> modes;
    TextMap endpoints;
    TextMap auth;
    std::optional<AsrMode> mode;
    const char* json;
  } cases[] = {
      {{}, {}, {{"app_id", "1"}, {"api_key", "k"}, {"api_secret", "s"}}, std::nullopt,
       R"({"success":false,"mode":null,"message":"配置存在可用性风险，请根据提示修正","missing_fields":[],"warnings":["未配置 supported_modes，建议至少启用一个模式"]})"},
      {{}, {}, {{"app_id", " "}}, AsrMode::file,
       R"({"success":false,"mode":"file","message":"配置缺少必填认证字段：app_id, api_key, api_secret","missing_fields":["app_id","api_key","api_secret"],"warnings":["未配置 supported_modes，建议至少启用一个模式","模式 file 未在供应商的 supported_modes 中启用","模式 file 缺少 endpoint 配置","供应商模板 讯飞开放平台 不支持模式 file"]})"},
      {{AsrMode::sentence}, {{"sentence", " "}}, {{"app_id", "1"}, {"api_key", "k"}, {"api_secret", "s"}}, std::nullopt,
       R"({"success":true,"mode":"sentence","message":"配置校验通过，可用于语音输入","missing_fields":[],"warnings":[]})"},
  };
  for (const auto& c : cases) {
    p.supported_modes = c.modes;
    p.endpoints = c.endpoints;
    EXPECT_EQ(validate_asr_provider_config(p, c.auth, c.mode).to_json().dump(), c.json);
  }
}

// The numeric indexes tie these checks to the order of the template list.
TEST(AsrTemplates, ListAndSchema) {
  auto t = asr_vendor_templates();
  ASSERT_EQ(t.size(), 7u);
  EXPECT_EQ(t[4].vendor, "xfyun");
  EXPECT_EQ(t[4].endpoint_mapping.size(), 2u);
  EXPECT_EQ(t[0].endpoint_mapping[1].default_url, t[0].endpoint_mapping[2].default_url);
  EXPECT_TRUE(t[6].auth_fields[0].sensitive);
  EXPECT_FALSE(t[6].auth_fields[0].required);
  EXPECT_EQ(asr_provider_schema(), asr_provider_schema());
  // Seven vendors give six rules, since custom has no required credentials.
  EXPECT_EQ(asr_provider_schema().find("$defs")->find("provider")->find("allOf")->size(), 6u);
}

TEST(AsrTemplateFill, ValuesEncodedAndKeptOutOfTheAuthority) {
  // The slash in the value becomes %2F, so it cannot add a path segment. Values come from auth as
  // well as params, and a placeholder without a value stays in the text as written.
  EXPECT_EQ(*fill_endpoint_template("wss://h.example/asr/{app_id}?p={project_id}&x={ x }", {{"app_id", "a/b c"}}, {{"project_id", "p1"}}),
            "wss://h.example/asr/a%2Fb%20c?p=p1&x={ x }");
  // The placeholder is refused for where it stands, before the request could go to a host chosen
  // by the value.
  EXPECT_EQ(fill_endpoint_template("https://{region}.example/x", {{"region", "evil.example#"}}, {}).error().message,
            kTemplateInAuthority);
  // Names are trimmed and reported once, so "{ x }" and "{x}" count as the same. An empty pair of
  // braces and an unclosed one are ignored.
  EXPECT_EQ(find_unfilled_variables("a{ x }b{y}{x}{ }c{z"), (std::vector<std::string>{"x", "y"}));
}

// Adds a helper that saves under the fixed id "p", so a second call replaces the provider instead
// of adding one.
class AsrProbe : public AsrTest {
 protected:
  // extra is pasted directly behind the auth object and so has to begin with a comma. The ASSERT
  // inside leaves only this helper; the calling test carries on after a failure.
  void add(const std::string& endpoints_json, const std::string& vendor = "custom", const std::string& auth = "{}",
           const std::string& extra = "") {
    ASSERT_NE(upsert("{\"provider_id\":\"p\",\"name\":\"P\",\"vendor\":\"" + vendor + "\",\"supported_modes\":[\"realtime\",\"sentence\"],"
                     "\"endpoints\":" + endpoints_json + ",\"auth\":" + auth + extra + "}")
                  .find("ok\":true"),
              std::string::npos);
  }
};

// An answer from the server mostly counts as a connection: 401, 404 and 302 pass, and 502 fails.
// The redirect case points to port 1, so following it would not produce the expected pass.
TEST_F(AsrProbe, HttpStatusTable) {
  struct Case {
    int status;
    bool success;
    const char* message;
  } cases[] = {{401, true, "ASR 连通测试通过（服务端返回鉴权挑战）"}, {404, true, "ASR 连通测试通过"}, {502, false, "ASR 连通测试失败"},
               {302, true, "ASR 连通测试通过"}};
  for (const auto& c : cases) {
    // A new server for each case means that requests()[0] below belongs to this case.
    zv_testing::TestServer fake([&](const std::string&) -> std::optional<std::string> {
      return http_reply(c.status, "", c.status == 302 ? "Location: http://127.0.0.1:1/\r\n" : "");
    });
    // Two of the three headers are malformed, one through a space in its name and one through a
    // control character in its value. They are the two counted in the note checked below.
    add("{\"sentence\":\"" + fake.url("/asr/{app_id}") + "\"}", "volcengine", R"({"app_id":"app 9","access_token":"tok-secret-1"})",
        R"(,"headers":{"Bad Name":"x","x-ok":"1","x-bad":"a\u0001b"})");
    // "short" is an alias, so this tests the sentence endpoint.
    core::Json r = test("p", "short");
    EXPECT_EQ(r.find("success")->as_bool(), c.success) << r.dump();
    EXPECT_EQ(r.find("message")->as_string(), c.message);
    const std::string text = r.dump();
    // The report must not show the token, nor the substituted app_id in plain or encoded form; the
    // displayed address has *** in its place.
    EXPECT_EQ(text.find("tok-secret-1"), std::string::npos);
    EXPECT_EQ(text.find("app 9"), std::string::npos);
    EXPECT_EQ(text.find("app%209"), std::string::npos);
    EXPECT_NE(text.find("endpoint：" + fake.url("/asr/***")), std::string::npos) << text;
    const std::string req = fake.requests()[0];
    // The request itself does carry the encoded app_id and the token, so only the report is
    // masked.
    EXPECT_NE(req.find("GET /asr/app%209 "), std::string::npos);
    EXPECT_EQ(zv_testing::header_lines(req, "authorization")[0], "authorization: Bearer tok-secret-1");
    if (c.status == 401) {
      EXPECT_NE(text.find("；有 2 个自定义 Header 格式无效，已忽略；该厂商通常需要请求签名"), std::string::npos) << text;
    }
    if (c.status == 502) {
      EXPECT_EQ(r.find("error_detail")->as_string(), "HTTP 探测返回 502");
    }
  }
}

// A 401 shows that the server was reached and passes, but a 404 fails here, although the plain
// HTTP probe accepts one.
TEST_F(AsrProbe, WebSocketHandshakeTable) {
  // The probe waits 300 milliseconds, which keeps the silent case short. The message for it still
  // says 1 second, so the shown time is rounded up to a whole second.
  const auto timeouts = testing::use_speech_timeouts(
      {.xfyun_total = std::chrono::seconds(35), .asr_probe = std::chrono::milliseconds(300), .vendor_http = {}});
  speech_test::WsScript ok, challenge, missing, silent;
  challenge.status = 401;
  missing.status = 404;
  silent.silent = true;
  ok.read_first = false;
  struct Case {
    speech_test::WsScript script;
    bool success;
    const char* needle;
  } cases[] = {{ok, true, "状态码：101"},
               {challenge, true, "状态码：401"},
               {missing, false, "WebSocket 握手返回 HTTP 404"},
               {silent, false, "WebSocket 连接超时（1 秒）"}};
  for (const auto& c : cases) {
    speech_test::FakeWsServer fake(c.script);
    std::string url = fake.url("/ws");
    url.replace(0, 2, "WS");  // a scheme in capitals is still a WebSocket
    add("{\"realtime\":\"" + url + "\"}", "custom", R"({"api_key":"key-123456"})");
    core::Json r = test("p");
    EXPECT_EQ(r.find("success")->as_bool(), c.success) << r.dump();
    EXPECT_NE(r.dump().find(c.needle), std::string::npos) << r.dump();
    EXPECT_EQ(r.dump().find("key-123456"), std::string::npos);
    // The silent script is left out, since only the answering ones are expected to have a request
    // to inspect. The custom vendor sends its key as x-api-key, where volcengine used a bearer
    // token.
    if (!c.script.silent) {
      EXPECT_EQ(zv_testing::header_lines(fake.requests()[0], "x-api-key")[0], "x-api-key: key-123456");
    }
  }
}

// No fake server runs here: these results must be reached before a connection is tried. An unknown
// provider is a command error, while a configuration problem is a normal reply with success set to
// false.
TEST_F(AsrProbe, ConfigurationResults) {
  // The placeholder in the host name can be saved; it is refused only when the endpoint is filled
  // in for the test.
  add(R"({"sentence":"https://h.example/{missing}","file":"https://{app_id}.example/"})", "volcengine",
      R"({"app_id":"a","access_token":"t"})");
  EXPECT_EQ(test("p", "sentence").find("error_detail")->as_string(), "endpoint 模板变量未填充：missing");
  // file is not among the supported modes that add() writes, yet an explicit request for it still
  // reaches the template check.
  EXPECT_EQ(test("p", "file").find("error_detail")->as_string(), std::string(kTemplateInAuthority));
  // realtime is a supported mode of this provider but has no endpoint, and the report names the
  // mode.
  EXPECT_EQ(test("p", "realtime").find("response_text")->as_string(), "未配置 realtime 模式的 endpoint");
  EXPECT_EQ(call("test_asr_provider_cmd", R"({"req":{"provider_id":"nope"}})"), R"({"ok":false,"data":null,"error":"ASR 供应商未找到: nope"})");
  // Replaces the same provider with a disabled one. The credentials are empty as well, but being
  // disabled is the reason reported.
  add(R"({"sentence":"https://h.example/"})", "volcengine", "{}", R"(,"enabled":false)");
  EXPECT_EQ(test("p").dump(), R"({"success":false,"message":"当前 ASR 供应商已停用","response_text":null,"error_detail":"请先启用该供应商，再执行测试"})");
}

}  // namespace
}  // namespace speech
