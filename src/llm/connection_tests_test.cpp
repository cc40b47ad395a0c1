/*
 * Checks the connection tests end to end against a local HTTP server, mostly by sending JSON to
 * the registered commands and comparing the whole reply text. The usual order is to start a
 * TestServer, save a provider that points at its URL, bind tiers where a role is tested, make the
 * call, and then look at the requests the server recorded. Setup failures are expected to leave
 * that record empty, while failed model calls must still give an ok reply with success false.
 */
#include "llm/connection_tests.hpp"

#include <gtest/gtest.h>

#include "core/json.hpp"
#include "core/paths.hpp"
#include "llm/commands.hpp"
#include "testing/http_server.hpp"
#include "settings/credentials.hpp"
#include "settings/providers.hpp"
#include "testing/commands.hpp"
#include "testing/files.hpp"

namespace llm {
namespace {

using namespace zv_testing;
using settings::ProviderApiKind;

// Thirteen characters long; the cut-off cases in FailedCallsAreResultsWithTheKeyRedacted count on
// that length.
constexpr const char* kKey = "sk-secret-123";

// The text is deliberately more than the single word asked for, so the success cases also show
// that the answer's wording is not judged.
const std::string kCompletion = R"({"model":"m","choices":[{"message":{"content":"Sure, OK!"}}]})";

class ConnectionTest : public zv_testing::HomeTest {
 protected:
  void SetUp() override {
    register_commands(table_);
  }
  // One provider "p1" ("Local") with an OpenAI and an OpenAI Response endpoint on the server.
  void store_provider(const TestServer& server) {
    // Needs a running server, since its URL goes into the endpoints. The differing paths /v1 and
    // /r1 let a test see which endpoint was picked. The ASSERT at the end leaves only this helper:
    // after a failed save the test is marked as failed, but its body goes on.
    settings::ProviderConfig p;
    p.id = "p1";
    p.name = "Local";
    p.encrypted_key = *settings::encrypt_secret_v2(kKey);
    p.endpoints = {{ProviderApiKind::openai, server.url("/v1")}, {ProviderApiKind::openai_response, server.url("/r1")}};
    for (const char* m : {"listed", "gen-model", "pro-model"}) p.models.push_back({m, {settings::ModelModality::text}});
    p.custom_headers = {{"X-Org", "org-7"}};
    ASSERT_TRUE(settings::save_provider_store({p}));
  }
};

// The reply envelope of a command that failed: no data, and the message quoted as JSON.
std::string err(const std::string& text) { return R"({"ok":false,"data":null,"error":)" + core::json_quote(text) + "}"; }

TEST_F(ConnectionTest, BothRunAsTasks) {
  for (const char* n : {"test_provider_cmd", "test_role_cmd"}) {
    // An ASSERT, because the next line dereferences the pointer and must not run on null.
    ASSERT_NE(table_.find(n), nullptr) << n;
    EXPECT_EQ(table_.find(n)->mode, core::Mode::Task) << n;
  }
}

TEST_F(ConnectionTest, ProviderSuccessSendsTheTestMessageToTheChosenEndpoint) {
  // Each path answers with its own text, so "R-OK" or "Sure, OK!" in the result shows which
  // endpoint was called and that its reply format was parsed.
  TestServer server([](const std::string& req) {
    if (req.starts_with("POST /r1/responses"))
      return json_reply(200, R"({"output":[{"type":"message","content":[{"type":"output_text","text":"R-OK"}]}]})");
    return json_reply(200, kCompletion);
  });
  store_provider(server);
  // The model id is not checked against the provider's list.
  EXPECT_EQ(call("test_provider_cmd", R"({"req":{"provider_id":"p1","protocol":"OpenAI","model_id":"unlisted","extra":1}})"),
            R"({"ok":true,"data":{"success":true,"message":"连接成功","response_text":"Sure, OK!","error_detail":null},"error":null})");
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_TRUE(reqs[0].starts_with("POST /v1/chat/completions HTTP/1.1")) << reqs[0];
  EXPECT_EQ(body_of(reqs[0]),
            R"({"messages":[{"content":"Hello, please respond with a single word: OK","role":"user"}],"model":"unlisted"})");
  // Compares the full list of matching lines, so a header sent twice would fail as well as a
  // missing one.
  EXPECT_EQ(header_lines(reqs[0], "Authorization"), std::vector<std::string>{std::string("Authorization: Bearer ") + kKey});
  EXPECT_EQ(header_lines(reqs[0], "X-Org"), std::vector<std::string>{"X-Org: org-7"});

  // The display word of a protocol picks that protocol's endpoint.
  EXPECT_EQ(call("test_provider_cmd", R"({"req":{"provider_id":"p1","protocol":"OpenAI Response","model_id":"listed"}})"),
            R"({"ok":true,"data":{"success":true,"message":"连接成功","response_text":"R-OK","error_detail":null},"error":null})");
  // The server keeps the earlier request, so this call's is the second, at index 1.
  EXPECT_TRUE(server.requests().at(1).starts_with("POST /r1/responses HTTP/1.1"));
}

TEST_F(ConnectionTest, FailedCallsAreResultsWithTheKeyRedacted) {
  // The 200 case shows that an empty answer counts as a failure too. In the long one, 490
  // characters and the 13 of the key make 503, so a cut at 500 would leave 10 characters of the
  // key showing. Redacting first puts the 10 characters of [REDACTED] there, which fills the 500
  // exactly, and the trailing y's become the dots.
  struct Case {
    int status;
    std::string body;
    std::string detail;
  } cases[] = {
      {401, std::string(R"({"error":"bad key )") + kKey + "\"}",
       R"(OpenAI API 返回错误 (401 Unauthorized): {"error":"bad key [REDACTED]"})"},
      {200, R"({"choices":[{"message":{"content":""}}]})", "OpenAI 返回了空内容"},
      // The key straddles the 500-byte cut of the quoted body: redacted before the cut.
      {401, std::string(490, 'x') + kKey + std::string(50, 'y'),
       "OpenAI API 返回错误 (401 Unauthorized): " + std::string(490, 'x') + "[REDACTED]..."},
      // A body that ends in the key's beginning (the sender cut it off) hides that too.
      {429, std::string(20, 'x') + std::string(kKey).substr(0, 10),
       "OpenAI API 返回错误 (429 Too Many Requests): " + std::string(20, 'x') + "[REDACTED]"},
  };
  for (const auto& c : cases) {
    // A new server for each case, so store_provider has to run again to save the new URL over the
    // old one. The handler borrows c, which outlives the server within one pass of the loop.
    TestServer server([&](const std::string&) { return json_reply(c.status, c.body); });
    store_provider(server);
    EXPECT_EQ(call("test_provider_cmd", R"({"req":{"provider_id":"p1","protocol":"openai","model_id":"listed"}})"),
              R"({"ok":true,"data":{"success":false,"message":"连接失败","response_text":null,"error_detail":)" +
                  core::json_quote(c.detail) + R"(},"error":null})")
        << c.status;
  }
}

TEST_F(ConnectionTest, ProviderSetupFailures) {
  TestServer server([](const std::string&) { return json_reply(200, kCompletion); });
  store_provider(server);
  // The first four cases stop inside test_provider, at the protocol, the provider or the endpoint,
  // and come back in the error envelope. The last one fails while the arguments are decoded,
  // before the handler, so its reply is the bare text without an envelope.
  struct Case {
    std::string args, reply;
  } cases[] = {
      {R"({"req":{"provider_id":"p1","protocol":"grok","model_id":"m"}})", err("不支持的协议: grok")},
      {R"({"req":{"provider_id":"nope","protocol":"openai","model_id":"m"}})", err("供应商未找到: nope")},
      // Ids are taken as received, untrimmed.
      {R"({"req":{"provider_id":" p1","protocol":"openai","model_id":"m"}})", err("供应商未找到:  p1")},
      {R"({"req":{"provider_id":"p1","protocol":"anthropic","model_id":"m"}})", err("该供应商未配置此协议的端点")},
      {R"({"req":{"provider_id":"p1","protocol":"openai"}})",
       "invalid args `req` for command `test_provider_cmd`: missing field `model_id`"},
  };
  for (const auto& c : cases) EXPECT_EQ(call("test_provider_cmd", c.args), c.reply) << c.args;
  // Checked once after the loop, which covers all the cases: none of them reached the network.
  EXPECT_TRUE(server.requests().empty());
}

// The master key gone once a key was stored: the kind the credentials give that failure reaches
// both tests under the contexts of the layers between, and no request goes out.
TEST_F(ConnectionTest, AMissingMasterKeyReachesBothTestsAsItsKind) {
  TestServer server([](const std::string&) { return json_reply(200, kCompletion); });
  store_provider(server);
  settings::ActiveConfig active;
  // Binds the general tier so that test_role gets as far as the key, rather than stopping because
  // no model is configured.
  active.general = {"p1", ProviderApiKind::openai, "gen-model"};
  ASSERT_TRUE(settings::save_active_config(active));
  const auto key_file = settings::default_master_key_path();
  // remove returns true only if there was a file to delete, so this also proves that storing the
  // provider had created the key. It must come after store_provider, which encrypts with it.
  ASSERT_TRUE(std::filesystem::remove(key_file));
  const std::string missing = "master key missing: " + core::path_display_string(key_file);

  // Calls the functions directly, because the error's kind is checked here and the command's reply
  // shows only its message.
  auto provider = test_provider({"p1", "openai", "listed"});
  ASSERT_FALSE(provider);
  EXPECT_EQ(provider.error().message, "获取 API Key 失败: " + missing);
  EXPECT_TRUE(provider.error().is_master_key_missing());
  auto role = test_role({"general"});
  ASSERT_FALSE(role);
  // The prefix differs from the provider test's: test_role adds no context of its own and passes
  // on the error from resolve_role_model.
  EXPECT_EQ(role.error().message, "解密 API Key 失败: " + missing);
  EXPECT_TRUE(role.error().is_master_key_missing());
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(ConnectionTest, RoleTestsFollowRoutingAndItsFallback) {
  TestServer server([](const std::string&) { return json_reply(200, kCompletion); });
  // Nothing bound: the tier cannot be tested.
  EXPECT_EQ(call("test_role_cmd", R"({"req":{"role":"general"}})"), err("未配置模型，请先在设置中选择模型"));
  // The role word is checked before routing, so these two get their own message although nothing
  // is configured yet. The spaces around "max" remain, as the message quotes the raw text.
  EXPECT_EQ(call("test_role_cmd", R"({"req":{"role":" max "}})"), err("不支持的角色:  max "));
  EXPECT_EQ(call("test_role_cmd", R"({"req":{"role":""}})"), err("不支持的角色: "));

  store_provider(server);
  // Fast is left unbound on purpose, to make the first call below fall back to general, while pro
  // has a model of its own.
  settings::ActiveConfig active;
  active.general = {"p1", ProviderApiKind::openai, "gen-model"};
  active.pro = {"p1", ProviderApiKind::openai, "pro-model"};
  ASSERT_TRUE(settings::save_active_config(active));

  // Trimmed and lowered to "fast", which is served by general: the label stays Fast, the note
  // names both tiers and the model is gen-model.
  EXPECT_EQ(call("test_role_cmd", R"({"req":{"role":"  FAST "}})"),
            R"({"ok":true,"data":{"success":true,"message":"Fast 连接成功（Fast 未单独配置，已回退到 General） · Local / gen-model",)"
            R"("response_text":"Sure, OK!","error_detail":null},"error":null})");
  // "Strong" is another word for pro. That tier is bound, so the message carries no note.
  EXPECT_EQ(call("test_role_cmd", R"({"req":{"role":"Strong"}})"),
            R"({"ok":true,"data":{"success":true,"message":"Pro 连接成功 · Local / pro-model",)"
            R"("response_text":"Sure, OK!","error_detail":null},"error":null})");
  auto reqs = server.requests();
  // Exactly two: the three refused calls at the top sent nothing.
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_NE(body_of(reqs[0]).find(R"("model":"gen-model")"), std::string::npos);
  EXPECT_NE(body_of(reqs[1]).find(R"("model":"pro-model")"), std::string::npos);
}

TEST_F(ConnectionTest, RoleCallFailureNamesTheRoute) {
  // The body is plain text, not JSON, and repeats the key. It is still quoted in the detail, with
  // the key replaced.
  TestServer server([](const std::string&) { return json_reply(401, std::string("denied ") + kKey); });
  store_provider(server);
  settings::ActiveConfig active;
  active.general = {"p1", ProviderApiKind::openai, "gen-model"};
  ASSERT_TRUE(settings::save_active_config(active));
  // The provider and model are named on failure too, so the user can see which route was tried.
  EXPECT_EQ(call("test_role_cmd", R"({"req":{"role":"general"}})"),
            R"({"ok":true,"data":{"success":false,"message":"General 连接失败 · Local / gen-model","response_text":null,)"
            R"("error_detail":"OpenAI API 返回错误 (401 Unauthorized): denied [REDACTED]"},"error":null})");
}

}  // namespace
}  // namespace llm
