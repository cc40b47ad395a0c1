/*
 * Holds one constant table with a row per platform and answers lookups and input checks from it. A
 * lookup goes either by enum value, which indexes the table directly, or by a word, which is
 * trimmed, lowercased and matched against the row keys. The checks run on a row, so the same code
 * yields each platform's own error text. App id and secret share one helper, while the base URL is
 * normalised first and then judged by scheme and host. The table is const, so rows can be kept by
 * pointer or reference.
 */
#include "relay/platform.hpp"

#include <fmt/format.h>

#include "core/strings.hpp"
#include "net/url.hpp"

namespace relay {

namespace {

// Row order must follow the Platform enumerators, because row_of indexes this array by enum value:
// Dingtalk is 1, so its row is kRows[1]. Texts containing {} are format strings, so a reworded
// text must keep its placeholders.
const PlatformRow kRows[] = {
    {
        .id = Platform::Feishu,
        .key = "feishu",
        .label = "飞书",
        .section = "feishu_websocket",
        .default_base_url = "https://open.feishu.cn",
        .link = LinkKind::WebSocket,
        .login = BotLogin::AppSecret,
        .tells_repeats = true,
        .start = {"尚未完成飞书 WebSocket 接入，请先在本页完成接入配置", "飞书配置不完整，请重新接入",
                  // Fixed: it names DingTalk whatever platform runs.
                  "当前已运行钉钉远程处理，请先停止后再启动飞书", "读取已保存 App Secret 失败: {}", "解密 App Secret 失败: {}"},
        .url = {"飞书开放域名格式无效", "飞书开放域名必须使用 https（仅 localhost 调试可使用 http）",
                "飞书开放域名必须以 https:// 开头（仅 localhost 调试可使用 http://）"},
        .credentials = {"请输入飞书 App ID", "App ID 过长，最多 {} 字符", "请输入飞书 App Secret（首次接入必须填写）",
                        "App Secret 过长，最多 {} 字符"},
        .onboard = {"飞书远程处理运行中，请先停止后再更新接入配置", "读取已保存 App Secret 失败: {}", "加密 App Secret 失败: {}",
                    "加密 App Secret 失败: {}", "飞书 WebSocket 握手校验成功，配置已保存（长连接将在启动远程处理后建立）",
                    "飞书 WebSocket 握手校验成功，配置已保存"},
        .delivery = {"飞书回复失败（重试后仍失败）", "飞书回复失败（重试后仍失败）", {"", ""},
                     {"ack_deferred_retry", "回复投递失败，等待飞书重试后重新处理"},
                     {"ack_deferred_retry_pending", "回复投递失败，等待飞书重试后继续投递待重试回复"}, true},
    },
    {
        .id = Platform::Dingtalk,
        .key = "dingtalk",
        .label = "钉钉",
        .section = "dingtalk_stream",
        .default_base_url = "https://api.dingtalk.com",
        .link = LinkKind::WebSocket,
        .login = BotLogin::AppSecret,
        .tells_repeats = false,
        .start = {"尚未完成钉钉 Stream 接入，请先在本页完成接入配置", "钉钉配置不完整，请重新接入",
                  "当前已运行飞书远程处理，请先停止后再启动钉钉", "读取已保存 AppSecret（Client Secret）失败: {}",
                  "解密 AppSecret 失败: {}"},
        .url = {"钉钉开放域名格式无效", "钉钉开放域名必须使用 https（仅 localhost 调试可使用 http）",
                "钉钉开放域名必须以 https:// 开头（仅 localhost 调试可使用 http://）"},
        .credentials = {"请输入钉钉 AppKey（Client ID）", "钉钉 AppKey（Client ID）过长，最多 {} 字符",
                        "请输入钉钉 AppSecret（Client Secret，首次接入必须填写）", "钉钉 AppSecret（Client Secret）过长，最多 {} 字符"},
        .onboard = {"钉钉远程处理运行中，请先停止后再更新接入配置", "读取已保存 AppSecret 失败: {}",
                    "加密 AppSecret（Client Secret）失败: {}", "加密 AppSecret 失败: {}",
                    "钉钉 Stream 握手校验成功，配置已保存（长连接将在启动远程处理后建立）", "钉钉 Stream 握手校验成功，配置已保存"},
        .delivery = {"钉钉回复失败", "钉钉回复失败（重试后仍失败）",
                     {"reply_pending_recovery", "回复投递失败；已保留待补发记录（若收到重复推送将优先补发）"}, {"", ""},
                     {"pending_reply_delivery_failed", "回复投递失败；钉钉机器人消息为 fire-forgot，ACK 不会触发重推"}, false},
    },
    {
        .id = Platform::Wechat,
        .key = "wechat",
        .label = "微信",
        .section = "wechat_ilink",
        .default_base_url = "https://ilinkai.weixin.qq.com",
        .link = LinkKind::LongPoll,
        .login = BotLogin::QrCode,
        .tells_repeats = true,
        .start = {"尚未完成微信登录，请先扫码登录", "微信配置不完整，请重新扫码登录", "当前已运行{}远程处理，请先停止后再启动微信",
                  "读取已保存 bot_token 失败: {}", "解密 bot_token 失败: {}"},
        .url = {"微信 iLink 域名格式无效", "微信 iLink 域名必须使用 https（仅 localhost 调试可使用 http）",
                "微信 iLink 域名必须以 https:// 开头（仅 localhost 调试可使用 http://）"},
        .credentials = {"", "", "", ""},
        .onboard = {"微信远程处理运行中，请先停止后再重新登录", "", "", "", "", ""},
        .delivery = {"微信回复失败", "微信回复失败（重试后仍失败）", {"", ""}, {"", ""}, {"", ""}, false},
    },
};

// Both limits are inclusive and compared with core::char_count, not with the byte length: an id
// counted as 128 passes, one counted as 129 fails.
constexpr std::size_t kIdMax = 128;
constexpr std::size_t kSecretMax = 256;

// Trimming comes first, so surrounding blanks neither count towards max nor reach the result, and
// a value of blanks alone fails with the blank text.
core::Result<std::string> check_credential(std::string_view v, const char* blank, const char* too_long, std::size_t max) {
  const std::string_view t = core::trim(v);
  if (t.empty()) return core::fail(blank);
  // The format comes from the row, so fmt cannot check it at compile time; fmt::runtime defers
  // that to the call, where a malformed text would throw.
  if (core::char_count(t) > max) return core::fail(fmt::format(fmt::runtime(too_long), max));
  return std::string(t);
}

}  // namespace

std::span<const PlatformRow> platform_rows() { return kRows; }

// There is no bounds check: p must be one of the enumerators, not a number cast from outside.
const PlatformRow& row_of(Platform p) { return kRows[static_cast<std::size_t>(p)]; }

// Only the word is folded, not the key, so every key in the table must be lowercase ASCII. "
// FeiShu " becomes "feishu" and finds the first row.
const PlatformRow* find_platform(std::string_view word) {
  const std::string w = core::ascii_lower(core::trim(word));
  for (const auto& r : kRows)
    if (w == r.key) return &r;
  return nullptr;
}

const PlatformRow& platform_or_feishu(std::string_view word) {
  const PlatformRow* r = find_platform(word);
  return r ? *r : row_of(Platform::Feishu);
}

// A missing id is checked as an empty one, so both give the blank text.
core::Result<std::string> PlatformRow::check_app_id(const std::optional<std::string>& v) const {
  return check_credential(v.value_or(""), credentials.id_blank, credentials.id_too_long, kIdMax);
}

core::Result<std::string> PlatformRow::check_app_secret(std::string_view v) const {
  return check_credential(v, credentials.secret_blank, credentials.secret_too_long, kSecretMax);
}

core::Result<std::string> PlatformRow::check_base_url(const std::optional<std::string>& v) const {
  std::string text(v ? core::trim(*v) : std::string_view());
  // The default goes through the same checks below as a typed address, so a row's default must
  // pass them too.
  if (text.empty()) text = default_base_url;
  while (!text.empty() && text.back() == '/') text.pop_back();
  auto parsed = net::parse_url(text);
  if (!parsed) return core::fail(url.bad_format);
  // A base URL is stored and shown; credentials or tickets in it would leak with it.
  if (!parsed->username.empty() || !parsed->password.empty() || parsed->query) return core::fail(url.bad_format);
  if (parsed->scheme == "https") return text;
  if (parsed->scheme == "http") {
    const std::string host = core::ascii_lower(parsed->host);
    if (host == "localhost" || host == "127.0.0.1" || host == "[::1]") return text;
    return core::fail(url.http_other);
  }
  return core::fail(url.other_scheme);
}

}  // namespace relay
