// The three platform rows, one table: the texts a start of the platform-wide bot answers when its
// section is missing or incomplete or another platform runs, the checks of what the user types
// (App ID, secret, base URL) and the kind of link the registered connector makes.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "connectors/register.hpp"
#include "relay/connection.hpp"
#include "relay/platform.hpp"
#include "relay/registry.hpp"
#include "relay/remote_chat_store.hpp"
#include "relay/service.hpp"
#include "testing/files.hpp"
#include "testing/temp_home.hpp"

namespace connectors {
namespace {

using relay::LinkKind;
using relay::Platform;

// Expected values for one platform, held apart from the registry so that a changed text, flag or
// link kind there fails the test.
struct Row {
  Platform platform;
  const char* key;
  const char* label;
  const char* section;
  LinkKind link;
  bool tells_repeats;
  // Expected when the config has no section for the platform; `incomplete` is expected when the
  // section exists but its credentials are blank.
  const char* missing;
  const char* incomplete;
  const char* other_running;  // another platform's relay runs (WeChat: the running one's word)
  const char* bad_url;        // "ftp://x"
  const char* http_url;       // "http://example.com"
  // Also selects the login kind: null makes the test expect QrCode and skip the App ID and secret
  // checks.
  const char* id_blank;       // none: a QR-code login
  const char* id_too_long;
  const char* secret_blank;
};

// The order is free, as each entry is looked up by its platform, but the number of entries has to
// match relay::platform_rows().
const Row kRows[] = {
    {Platform::Feishu, "feishu", "飞书", "feishu_websocket", LinkKind::WebSocket, true,
     "尚未完成飞书 WebSocket 接入，请先在本页完成接入配置", "飞书配置不完整，请重新接入", "当前已运行钉钉远程处理，请先停止后再启动飞书",
     "飞书开放域名必须以 https:// 开头（仅 localhost 调试可使用 http://）", "飞书开放域名必须使用 https（仅 localhost 调试可使用 http）",
     "请输入飞书 App ID", "App ID 过长，最多 128 字符", "请输入飞书 App Secret（首次接入必须填写）"},
    {Platform::Dingtalk, "dingtalk", "钉钉", "dingtalk_stream", LinkKind::WebSocket, false,
     "尚未完成钉钉 Stream 接入，请先在本页完成接入配置", "钉钉配置不完整，请重新接入", "当前已运行飞书远程处理，请先停止后再启动钉钉",
     "钉钉开放域名必须以 https:// 开头（仅 localhost 调试可使用 http://）", "钉钉开放域名必须使用 https（仅 localhost 调试可使用 http）",
     "请输入钉钉 AppKey（Client ID）", "钉钉 AppKey（Client ID）过长，最多 128 字符", "请输入钉钉 AppSecret（Client Secret，首次接入必须填写）"},
    {Platform::Wechat, "wechat", "微信", "wechat_ilink", LinkKind::LongPoll, true, "尚未完成微信登录，请先扫码登录",
     "微信配置不完整，请重新扫码登录", "当前已运行feishu远程处理，请先停止后再启动微信",
     "微信 iLink 域名必须以 https:// 开头（仅 localhost 调试可使用 http://）", "微信 iLink 域名必须使用 https（仅 localhost 调试可使用 http）",
     nullptr, nullptr, nullptr},
};

// The switch has no default, and Feishu breaks out to the last return, so every path yields a
// result.
core::Result<relay::RemoteRelayStatus> start(Platform p) {
  switch (p) {
    case Platform::Dingtalk: return relay::start_dingtalk_remote_relay_cmd(nullptr, {});
    case Platform::Wechat: return relay::start_wechat_remote_relay_cmd(nullptr, {});
    case Platform::Feishu: break;
  }
  return relay::start_feishu_remote_relay_cmd(nullptr, {});
}

// The passes share one config file. Each removes what the pass before wrote and checks the missing
// text before it writes its own incomplete section, so this order matters.
TEST(PlatformRows, StartTextsChecksAndLinkKindOfEachPlatform) {
  zv_testing::TempHome home;
  register_connectors();
  // Stops at once when a platform was registered without an entry in kRows, which the loop would
  // otherwise pass over unnoticed.
  ASSERT_EQ(relay::platform_rows().size(), std::size(kRows));
  for (const Row& want : kRows) {
    SCOPED_TRACE(want.key);
    const relay::PlatformRow& row = relay::row_of(want.platform);
    EXPECT_EQ(row.id, want.platform);
    // Compares addresses: the lookup has to ignore the blanks around the key and return the
    // registry's own row, not an equal copy.
    EXPECT_EQ(relay::find_platform(std::string(" ") + want.key + " "), &row);
    EXPECT_STREQ(row.label, want.label);
    EXPECT_EQ(row.tells_repeats, want.tells_repeats);

    // Start texts, through the start command of the platform-wide bot.
    std::filesystem::remove(relay::remote_chat_config_path());
    EXPECT_EQ(start(want.platform).error().message, want.missing);
    // The fields follow the login kind: an App ID and secret for Feishu and DingTalk, a bot token
    // for WeChat.
    const std::string blank = want.id_blank ? "app_id = \"\"\nencrypted_app_secret = \" \"\n" : "encrypted_bot_token = \" \"\n";
    zv_testing::write_file(relay::remote_chat_config_path(), std::string("[") + want.section + "]\n" + blank);
    EXPECT_EQ(start(want.platform).error().message, want.incomplete);
    // Only WeChat's text takes the argument; the other two name the running platform in fixed
    // words. fmt ignores an unused argument, so one call serves all three.
    EXPECT_EQ(fmt::format(fmt::runtime(row.start.other_running), "feishu"), want.other_running);

    // What the user types.
    EXPECT_EQ(row.check_base_url(std::nullopt).value_or(""), row.default_base_url);
    // The blanks and both trailing slashes go, so a path with a leading slash can be appended
    // directly.
    EXPECT_EQ(row.check_base_url(std::string(" https://h.example// ")).value_or(""), "https://h.example");
    EXPECT_EQ(row.check_base_url(std::string("ftp://x")).error().message, want.bad_url);
    EXPECT_EQ(row.check_base_url(std::string("http://example.com")).error().message, want.http_url);
    // A loopback address may use plain http, also with a port, unlike example.com above.
    EXPECT_TRUE(row.check_base_url(std::string("http://127.0.0.1:9")));
    if (want.id_blank) {
      EXPECT_EQ(row.login, relay::BotLogin::AppSecret);
      EXPECT_EQ(row.check_app_id(std::string(" ")).error().message, want.id_blank);
      // One character over the limit of 128 that the message names.
      EXPECT_EQ(row.check_app_id(std::string(129, 'a')).error().message, want.id_too_long);
      EXPECT_EQ(row.check_app_id(std::string(" cli_1 ")).value_or(""), "cli_1");
      EXPECT_EQ(row.check_app_secret("").error().message, want.secret_blank);
      // Only the refusal is checked here, not its text.
      EXPECT_FALSE(row.check_app_secret(std::string(257, 's')));
    } else {
      EXPECT_EQ(row.login, relay::BotLogin::QrCode);
    }

    // The link the platform's connector makes.
    auto connector = relay::find_connector(want.platform);
    ASSERT_TRUE(connector);
    // Declared before the link and so destroyed after it: WechatLink keeps a reference to the
    // context, not a copy.
    relay::RelayRunContext ctx;
    ctx.platform = want.platform;
    auto link = connector->make_link(ctx);
    ASSERT_TRUE(link);
    EXPECT_EQ(link->kind(), want.link);
    // The row and the link state the kind separately, so both are held to the same expected value.
    EXPECT_EQ(row.link, want.link);
  }
  // An unknown key gives null here, while platform_or_feishu falls back to the Feishu row.
  EXPECT_EQ(relay::find_platform("slack"), nullptr);
  EXPECT_EQ(&relay::platform_or_feishu("slack"), &relay::row_of(Platform::Feishu));
}

}  // namespace
}  // namespace connectors
