// A WeChat relay run end to end on the real connector and the fake iLink interface and CDN: a
// message with an image comes in by long poll, the image is fetched and decrypted, its OCR text
// reaches the chat turn, the reply goes out with typing to the sender's chat, and a stop ends it.
// And the QR login commands on the real connector: which base they ask, and what they store.
#include <gtest/gtest.h>

#include "connectors/wechat.hpp"
#include "connectors/wechat_fake.hpp"
#include "core/strings.hpp"
#include "relay/service.hpp"
#include "relay/test_support.hpp"

namespace connectors {
namespace {

using core::Json;
using namespace connectors::testing;

class WechatRelay : public relay::testing::RelayTest {};

Json updates_of(Json msg) {
  return ok(Json::object({{"ret", 0}, {"msgs", Json(core::JsonArray{std::move(msg)})}, {"get_updates_buf", "c1"}}));
}

TEST_F(WechatRelay, AnImageMessageBecomesATurnWithItsOcrTextAndTheReplyGoesBack) {
  const std::string key_hex = "a0a1a2a3a4a5a6a7a8a9aaabacadaeaf";
  const std::string png = "\x89PNG\r\n pixels";
  zv_testing::TempDir dir{"wechat-relay"};
  Json msg = Json::object(
      {{"message_id", 77}, {"from_user_id", "u-1"}, {"context_token", "ctx-77"},
       {"item_list", Json(core::JsonArray{
                         Json::object({{"type", 1}, {"text_item", Json::object({{"text", "看看这张图"}})}}),
                         Json::object({{"type", 2}, {"image_item", Json::object({{"media", Json::object({{"encrypt_query_param", "pic"},
                                                                                                        {"aes_key", core::base64_encode(key_hex)}})}})}})})}});
  WechatFake fake(dir, Json::object({{"/ilink/bot/getupdates", answers({updates_of(msg), Json::object({{"hold", true}})})},
                                     {"/ilink/bot/getconfig", answers({ok(Json::object({{"typing_ticket", "tt"}}))})},
                                     {"/ilink/bot/sendtyping", answers({ok(Json::object())})},
                                     {"/ilink/bot/sendmessage", answers({ok(Json::object())})},
                                     {"cdn", Json::object({{"pic", Json::object({{"key_hex", key_hex}, {"plain_b64", core::base64_encode(png)}})}})}}));
  std::mutex mu;
  std::vector<std::string> contents, ocr_inputs;
  relay::set_image_ocr([&](const std::string& bytes) {
    std::lock_guard lock(mu);
    ocr_inputs.push_back(bytes);
    return core::Result<std::string>("图上写着 42");
  });
  relay::set_relay_turn([&](const chat::ChatAssistantRequest& req, const chat::StreamTurnOptions&) {
    {
      std::lock_guard lock(mu);
      contents.push_back(req.content);
    }
    chat::ChatReply r;
    r.ok = true;
    r.data = chat::ChatAssistantResponse{};
    r.data->reply = "图里是 42";
    r.data->session_id = "s1";
    return r;
  });
  relay::RelayRunContext ctx = context("r1", "wechat", "chat");
  ctx.secret = "bot-token-1";
  ctx.base_url = fake.base();
  core::CancelSource cancel;
  auto task = relay::launch_relay_run(ctx, std::make_shared<WechatConnector>(), cancel.token());
  ASSERT_TRUE(zv_testing::until([&] { return !fake.requests("/ilink/bot/sendmessage").empty(); }));
  cancel.cancel();
  task->abort_and_wait();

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

// A role's login asks the base its binding names and stores the base the platform moved the bot
// to; a moved base the asked one may not lead to stores nothing. The platform-wide login keeps a
// moved base in its section too.
TEST_F(WechatRelay, QrLoginAsksTheBindingsBaseAndKeepsTheBaseThePlatformMovedTo) {
  using namespace relay;
  register_connector("wechat", std::make_shared<WechatConnector>());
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
