// A WeChat relay run end to end on the real connector and the fake iLink interface and CDN: a
// message with an image comes in by long poll, the image is fetched and decrypted, its OCR text
// reaches the chat turn, the reply goes out with typing to the sender's chat, and a stop ends it.
#include <gtest/gtest.h>

#include "connectors/wechat.hpp"
#include "connectors/wechat_fake.hpp"
#include "core/strings.hpp"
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

}  // namespace
}  // namespace connectors
