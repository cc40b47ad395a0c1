// A WeChat relay run end to end on the real connector and the fake iLink interface and CDN: a
// message with an image comes in by long poll, the image is fetched and decrypted, its OCR text
// reaches the chat turn, the reply goes out with typing to the sender's chat, and a stop ends it.
// And the QR login commands on the real connector: which base they ask, and what they store.
#include <gtest/gtest.h>

#include <latch>

#include "agent/tool.hpp"
#include "chat/turn_test_support.hpp"
#include "connectors/wechat.hpp"
#include "connectors/wechat_fake_test_support.hpp"
#include "connectors/wechat_media.hpp"
#include "core/strings.hpp"
#include "relay/service.hpp"
#include "relay/test_support.hpp"

namespace connectors {
namespace {

using core::Json;
using namespace connectors::testing;

class WechatRelay : public relay::testing::RelayTest {};

// The WeChat connector, with the ids of the turns it was told of.
class SpyConnector final : public relay::Connector {
 public:
  std::unique_ptr<relay::Link> make_link(const relay::RelayRunContext& ctx) override { return real_.make_link(ctx); }
  std::string new_send_id() override { return real_.new_send_id(); }
  core::Status send_reply(const relay::RelayRunContext& ctx, const relay::RemoteIncomingMessage& to, const std::string& text,
                          const std::string& send_id) override {
    return real_.send_reply(ctx, to, text, send_id);
  }
  core::Result<relay::OnboardProof> prove_credentials(const relay::PlatformRow& p, const std::string& b, const std::string& a,
                                                      const std::string& s) override {
    return real_.prove_credentials(p, b, a, s);
  }
  core::Result<relay::QrCode> qr_login_start(const std::string& b) override { return real_.qr_login_start(b); }
  core::Result<relay::QrLogin> qr_login_confirm(const std::string& b, const std::string& t) override {
    return real_.qr_login_confirm(b, t);
  }
  void turn_started(const relay::RelayRunContext& ctx, const relay::RemoteIncomingMessage& first,
                    const std::string& id) override {
    started.push_back(id);
    real_.turn_started(ctx, first, id);
  }
  void turn_ended(const std::string& id) override {
    ended.push_back(id);
    real_.turn_ended(id);
  }
  std::vector<std::string> started, ended;

 private:
  WechatConnector real_;
};

Json cdn_stored() {
  return Json::object({{"status", 200}, {"body", ""}, {"headers", Json::object({{"x-encrypted-param", "dl-param"}})}});
}

TEST_F(WechatRelay, AnAgentTurnSendsAnImageIntoItsOwnChat) {
  register_wechat_tools();
  chat::testing::use_fake_provider("wechat_media_turn", settings::ProviderApiKind::openai);
  zv_testing::TempDir dir{"wechat-media-turn"};
  const std::filesystem::path ws = dir.path() / "ws", img = ws / "cat.png";
  zv_testing::write_file(img, std::string(20, 'p'));
  const std::string args = Json::object({{"path", img.string()}}).dump();
  chat::testing::FakeProvider::instance().script(
      "wechat_media_turn",
      chat::testing::replies({chat::testing::tool_reply("call_1", "wechat_send_image", args), chat::testing::text_reply("发好了")}));
  WechatFake fake(dir, Json::object({{"/ilink/bot/getuploadurl", answers({ok(Json::object({{"upload_param", "up"}}))})},
                                     {"/c2c/upload", answers({cdn_stored()})},
                                     {"/ilink/bot/getconfig", answers({ok(Json::object({{"typing_ticket", "tt"}}))})},
                                     {"/ilink/bot/sendtyping", answers({ok(Json::object())})},
                                     {"/ilink/bot/sendmessage", answers({ok(Json::object())})}}));
  relay::RelayRunContext ctx = context("r1", relay::Platform::Wechat, "agent");
  ctx.secret = "bot-token-1";
  ctx.base_url = fake.base();
  ctx.workspace_dir = ws.string();
  auto spy = std::make_shared<SpyConnector>();
  auto w = relay::make_worker_state(ctx, spy);
  relay::RemoteIncomingMessage m = relay::testing::msg("m1", "u-1", "把猫图发给我");
  m.reply_target = "ctx-9";
  relay::testing::take_in_and_answer(*w, {m});

  // The model was offered the tool, and was told the image went out.
  const auto reqs = chat::testing::FakeProvider::instance().requests("wechat_media_turn");
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_NE(reqs[0].find("body")->find("tools")->dump().find("\"wechat_send_image\""), std::string::npos);
  EXPECT_NE(reqs[1].dump().find("图片已发送：cat.png"), std::string::npos) << reqs[1].dump();
  // The CDN got the image (Node decrypts it), then the chat's user got the image message and the
  // reply, both in the turn's conversation.
  const auto uploads = fake.find("upload");
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(*core::base64_decode(uploads[0].find("plain_b64")->as_string()), std::string(20, 'p'));
  const auto sent = fake.bodies("/ilink/bot/sendmessage");
  ASSERT_EQ(sent.size(), 2u);
  const Json& image = *sent[0].find("msg");
  EXPECT_EQ(image.find("to_user_id")->as_string(), "u-1");
  EXPECT_EQ(image.find("context_token")->as_string(), "ctx-9");
  EXPECT_EQ(image.find("item_list")->items()[0].find("type")->as_int(), 2);
  EXPECT_EQ(sent[1].find("msg")->find("item_list")->items()[0].find("text_item")->find("text")->as_string(), "发好了");
  // The context lived for the turn only, under the turn's id: one such as any turn has (the relay
  // makes it only to publish the chat under it first).
  ASSERT_EQ(spy->started.size(), 1u);
  EXPECT_EQ(spy->ended, spy->started);
  EXPECT_FALSE(find_wechat_active_context(spy->started[0]));
  const std::string& id = spy->started[0];
  ASSERT_EQ(id.size(), 36u) << id;
  for (std::size_t i = 0; i < id.size(); ++i)
    EXPECT_TRUE(i == 8 || i == 13 || i == 18 || i == 23 ? id[i] == '-' : std::isxdigit(static_cast<unsigned char>(id[i]))) << id;
}

TEST_F(WechatRelay, AFailedOrThrowingTurnClearsItsContextToo) {
  for (const bool throws : {false, true}) {
    SCOPED_TRACE(throws ? "throws" : "fails");
    std::optional<WechatActiveContext> during;
    const auto turn = relay::testing::use_relay_turn([&](const chat::ChatAssistantRequest& r, const chat::StreamTurnOptions&) {
      during = find_wechat_active_context(*r.request_id);
      if (throws) throw std::runtime_error("turn failed");
      return chat::TurnResult{std::nullopt, core::Error("模型不可用")};
    });
    relay::RelayRunContext ctx = context("r1", relay::Platform::Wechat, "agent");
    ctx.secret = "tok";
    ctx.base_url = "https://127.0.0.1:9";
    auto spy = std::make_shared<SpyConnector>();
    auto w = relay::make_worker_state(ctx, spy);
    relay::RemoteIncomingMessage m = relay::testing::msg(throws ? "m2" : "m1", "u-1", "hi");
    m.reply_target = "ctx-1";
    try {
      relay::testing::take_in_and_answer(*w, {m});
    } catch (const std::runtime_error&) {
    }
    ASSERT_TRUE(during);
    EXPECT_EQ(during->to_user_id, "u-1");
    EXPECT_EQ(during->context_token, "ctx-1");
    ASSERT_EQ(spy->started.size(), 1u);
    EXPECT_EQ(spy->ended, spy->started);
    EXPECT_FALSE(find_wechat_active_context(spy->started[0]));
  }
}

TEST_F(WechatRelay, TwoTurnsAtOnceEachSendIntoTheirOwnChat) {
  register_wechat_tools();
  zv_testing::TempDir dir{"wechat-two-turns"};
  const std::filesystem::path ws = dir.path() / "ws", doc = ws / "a.txt";
  zv_testing::write_file(doc, "hello");
  WechatFake fake(dir, Json::object({{"/ilink/bot/getuploadurl", answers({ok(Json::object({{"upload_param", "up"}}))})},
                                     {"/c2c/upload", answers({cdn_stored()})},
                                     {"/ilink/bot/sendmessage", answers({ok(Json::object())})}}));
  WechatConnector connector;
  relay::RelayRunContext ctx = context("r1", relay::Platform::Wechat, "agent");
  ctx.secret = "tok";
  ctx.base_url = fake.base();
  ctx.workspace_dir = ws.string();
  const agent::Tool* row = agent::find_tool("wechat_send_file");
  ASSERT_NE(row, nullptr);
  // Both contexts are published before either turn's call runs.
  std::latch both_started(2);
  std::vector<agent::ToolResult> results(2);
  auto turn = [&](int i) {
    const std::string id = fmt::format("turn-{}", i);
    relay::RemoteIncomingMessage first = relay::testing::msg(fmt::format("m{}", i), fmt::format("user-{}", i), "x");
    first.reply_target = fmt::format("ctx-{}", i);
    connector.turn_started(ctx, first, id);
    both_started.arrive_and_wait();
    agent::ToolExecutionContext tc;
    tc.turn_id = id;
    results[static_cast<std::size_t>(i)] = agent::run_tool_row(*row, Json::object({{"path", doc.string()}}).dump(), tc);
    connector.turn_ended(id);
  };
  std::thread a(turn, 0), b(turn, 1);
  a.join();
  b.join();
  for (const auto& r : results) EXPECT_TRUE(r.success) << r.error.value_or("");
  std::map<std::string, std::string> token_of_user;
  for (const auto& body : fake.bodies("/ilink/bot/sendmessage"))
    token_of_user[body.find("msg")->find("to_user_id")->as_string()] = body.find("msg")->find("context_token")->as_string();
  EXPECT_EQ(token_of_user, (std::map<std::string, std::string>{{"user-0", "ctx-0"}, {"user-1", "ctx-1"}}));
  EXPECT_FALSE(find_wechat_active_context("turn-0"));
  EXPECT_FALSE(find_wechat_active_context("turn-1"));
}

Json updates_of(Json msg) {
  return ok(Json::object({{"ret", 0}, {"msgs", Json(core::JsonArray{std::move(msg)})}, {"get_updates_buf", "c1"}}));
}

Json text_item(const char* text) { return Json::object({{"type", 1}, {"text_item", Json::object({{"text", text}})}}); }

// A message of u-1 in its chat context ctx-<id>.
Json message_from_u1(int id, core::JsonArray items) {
  return Json::object({{"message_id", id}, {"from_user_id", "u-1"}, {"context_token", fmt::format("ctx-{}", id)},
                       {"item_list", Json(std::move(items))}});
}

// The fake's script for a relay run that gets `msg` from its first poll (the next poll is held)
// and answers with typing, and the test's own routes beside.
Json polled_once(Json msg, std::initializer_list<std::pair<std::string, Json>> more = {}) {
  Json script = Json::object({{"/ilink/bot/getupdates", answers({updates_of(std::move(msg)), Json::object({{"hold", true}})})},
                              {"/ilink/bot/getconfig", answers({ok(Json::object({{"typing_ticket", "tt"}}))})},
                              {"/ilink/bot/sendtyping", answers({ok(Json::object())})},
                              {"/ilink/bot/sendmessage", answers({ok(Json::object())})}});
  for (const auto& [route, answer] : more) script.set(route, answer);
  return script;
}

// A chat relay run of the real connector against the fake (bot token "bot-token-1"), stopped once
// it sent its first reply.
void run_until_first_reply(WechatFake& fake, const relay::RelayRunContext& base_ctx) {
  relay::RelayRunContext ctx = base_ctx;
  ctx.secret = "bot-token-1";
  ctx.base_url = fake.base();
  core::CancelSource cancel;
  auto task = relay::launch_relay_run(ctx, std::make_shared<WechatConnector>(), cancel.token());
  ASSERT_TRUE(zv_testing::until([&] { return !fake.requests("/ilink/bot/sendmessage").empty(); }));
  cancel.cancel();
  task->abort_and_wait();
}

TEST_F(WechatRelay, AnImageMessageBecomesATurnWithItsOcrTextAndTheReplyGoesBack) {
  const std::string key_hex = "a0a1a2a3a4a5a6a7a8a9aaabacadaeaf";
  const std::string png = "\x89PNG\r\n pixels";
  zv_testing::TempDir dir{"wechat-relay"};
  const Json image = Json::object(
      {{"type", 2}, {"image_item", Json::object({{"media", Json::object({{"encrypt_query_param", "pic"},
                                                                          {"aes_key", core::base64_encode(key_hex)}})}})}});
  WechatFake fake(dir, polled_once(message_from_u1(77, {text_item("看看这张图"), image}),
                                   {{"cdn", Json::object({{"pic", Json::object({{"key_hex", key_hex}, {"plain_b64", core::base64_encode(png)}})}})}}));
  std::mutex mu;
  std::vector<std::string> contents, ocr_inputs;
  const auto ocr = relay::testing::use_image_ocr([&](const std::string& bytes) {
    std::lock_guard lock(mu);
    ocr_inputs.push_back(bytes);
    return core::Result<std::string>("图上写着 42");
  });
  const auto turn = relay::testing::use_relay_turn([&](const chat::ChatAssistantRequest& req, const chat::StreamTurnOptions&) {
    {
      std::lock_guard lock(mu);
      contents.push_back(req.content);
    }
    return relay::testing::answered_turn("图里是 42", "s1");
  });
  ASSERT_NO_FATAL_FAILURE(run_until_first_reply(fake, context("r1", relay::Platform::Wechat, "chat")));

  {
    std::lock_guard lock(mu);
    EXPECT_EQ(ocr_inputs, (std::vector<std::string>{png}));
    ASSERT_EQ(contents.size(), 1u);
    EXPECT_TRUE(contents[0].starts_with("看看这张图")) << contents[0];
    EXPECT_NE(contents[0].find("图上写着 42"), std::string::npos) << contents[0];
  }
  const Json sent = *fake.bodies("/ilink/bot/sendmessage")[0].find("msg");
  EXPECT_EQ(sent.find("to_user_id")->as_string(), "u-1");
  EXPECT_EQ(sent.find("context_token")->as_string(), "ctx-77");
  EXPECT_EQ(sent.find("item_list")->items()[0].find("text_item")->find("text")->as_string(), "图里是 42");
  EXPECT_EQ(fake.requests("/ilink/bot/sendtyping").size(), 2u);
  // The token is never written to the relay log.
  EXPECT_EQ(zv_testing::read_file(relay::relay_log_file_path()).find("bot-token-1"), std::string::npos);
}

// A turn that fails on this machine (its session cannot be written: the sessions folder is a file)
// reaches the platform as the fallback text alone, naming nothing of the machine; the relay log
// keeps the whole error, path and all.
TEST_F(WechatRelay, ALocalFailureReachesThePlatformAsTheFallbackOnly) {
  chat::testing::use_fake_provider("wechat_local_failure", settings::ProviderApiKind::openai);
  chat::testing::FakeProvider::instance().script("wechat_local_failure",
                                                 chat::testing::replies({chat::testing::text_reply("到不了这里")}), true);
  zv_testing::write_file(core::work_root_dir() / "sessions", "not a folder");
  zv_testing::TempDir dir{"wechat-local-failure"};
  WechatFake fake(dir, polled_once(message_from_u1(78, {text_item("你好")})));
  ASSERT_NO_FATAL_FAILURE(run_until_first_reply(fake, context("r1", relay::Platform::Wechat, "chat")));

  const Json sent = *fake.bodies("/ilink/bot/sendmessage")[0].find("msg");
  EXPECT_EQ(sent.find("item_list")->items()[0].find("text_item")->find("text")->as_string(),
            "抱歉，我暂时无法处理这条消息，请稍后重试。");
  const std::string home = core::home_dir().string();
  for (const auto& body : fake.bodies("/ilink/bot/sendmessage")) EXPECT_EQ(body.dump().find(home), std::string::npos);
  auto log = relay::read_relay_log_file();
  ASSERT_TRUE(log);
  EXPECT_TRUE(std::ranges::any_of(*log, [&](const auto& e) {
    return e.preview.starts_with("本地处理失败：") && e.preview.find(home) != std::string::npos;
  })) << zv_testing::read_file(relay::relay_log_file_path());
}

// A role's login asks the base its binding names and stores the base the platform moved the bot
// to; a moved base the asked one may not lead to stores nothing. The platform-wide login keeps a
// moved base in its section too.
TEST_F(WechatRelay, QrLoginAsksTheBindingsBaseAndKeepsTheBaseThePlatformMovedTo) {
  using namespace relay;
  register_connector(Platform::Wechat, std::make_shared<WechatConnector>());
  zv_testing::TempDir dir{"wechat-login"};
  auto confirmed = [](const char* moved) {
    return ok(Json::object({{"status", "confirmed"}, {"bot_token", "tok-9"}, {"ilink_bot_id", "bot-9"}, {"ilink_user_id", "owner-9"},
                            {"baseurl", moved}}));
  };
  WechatFake fake(dir, Json::object({{"/ilink/bot/get_bot_qrcode", answers({ok(Json::object({{"qrcode", "t9"}, {"qrcode_img_content", "https://img/9"}}))})},
                                     {"/ilink/bot/get_qrcode_status",
                                      answers({ok(Json::object({{"status", "wait"}})), confirmed(" https://localhost:7443/ "),
                                               confirmed("http://example.com"), confirmed("https://10.0.0.5"),
                                               confirmed("https://localhost:7444")})}}));
  auto bind = [&](std::optional<std::string> mode) {
    SaveRemoteBindingRequest req;
    req.character_id = "r1";
    req.platform = "wechat";
    req.relay_mode = std::move(mode);
    req.open_base_url = fake.base();
    return save_remote_binding(req);
  };
  ASSERT_TRUE(bind("chat"));

  // No base in the request: the binding's.
  auto qr = wechat_get_qrcode_for_character(WechatQrcodeForCharacterRequest{"r1", std::nullopt, std::nullopt});
  ASSERT_TRUE(qr) << qr.error().message;
  EXPECT_EQ(qr->find("base_url")->as_string(), fake.base());
  EXPECT_EQ(fake.requests("/ilink/bot/get_bot_qrcode").size(), 1u);
  auto confirm = [&] { return wechat_confirm_login_for_character(WechatConfirmLoginForCharacterRequest{"r1", "t9", std::nullopt, std::nullopt}); };
  auto early = confirm();
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().message, "扫码尚未完成，当前状态：wait。请用微信扫描二维码后确认。");
  auto done = confirm();
  ASSERT_TRUE(done) << done.error().message;
  EXPECT_EQ(done->find("message")->as_string(), "微信扫码登录成功，配置已保存");
  EXPECT_EQ(done->find("base_url")->as_string(), "https://localhost:7443");
  EXPECT_EQ(done->find("relay_mode")->as_string(), "chat");  // the binding's, as the request named none
  EXPECT_EQ(fake.requests("/ilink/bot/get_qrcode_status").size(), 2u);
  auto b = find_remote_binding("r1");
  ASSERT_TRUE(b && *b);
  EXPECT_EQ((*b)->wechat_base_url, "https://localhost:7443");
  EXPECT_EQ((*b)->bot_id, "bot-9");

  // From the loopback base a plain public address or a private one is refused and nothing is
  // stored (the next login would ask the moved base, so it names the fake again).
  ASSERT_TRUE(bind(std::nullopt));
  const std::string before = relay::testing::slurp(settings() / "remote_chat_bindings.toml");
  for (const char* why : {"微信 iLink 域名必须使用 https（仅 localhost 调试可使用 http）", "微信 iLink 地址不允许访问: https://10.0.0.5"}) {
    auto r = confirm();
    ASSERT_FALSE(r) << why;
    EXPECT_EQ(r.error().message, why);
  }
  EXPECT_EQ(relay::testing::slurp(settings() / "remote_chat_bindings.toml"), before);

  auto platform = wechat_ilink_confirm_login(WechatConfirmRequest{"t9", fake.base(), std::nullopt});
  ASSERT_TRUE(platform) << platform.error().message;
  auto store = load_remote_chat_config();
  ASSERT_TRUE(store && store->wechat_ilink);
  EXPECT_EQ(store->wechat_ilink->base_url, "https://localhost:7444");
  EXPECT_EQ(store->wechat_ilink->bot_id, "bot-9");
}

}  // namespace
}  // namespace connectors
