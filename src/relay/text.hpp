#pragma once
// The relay's small shared helpers: platform words, the mode word, the checks of what the user
// types for a bot, preview cuts, the time text and the relay commands a chat can send.

#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace relay {

inline constexpr const char* kLegacyKey = "__legacy__";
inline constexpr const char* kDefaultRoleId = "zelvik";

// The public API hosts used when nothing is stored.
inline constexpr const char* kFeishuDefaultBaseUrl = "https://open.feishu.cn";
inline constexpr const char* kDingtalkDefaultBaseUrl = "https://api.dingtalk.com";
inline constexpr const char* kWechatDefaultBaseUrl = "https://ilinkai.weixin.qq.com";

// "feishu", "dingtalk" or "wechat" for those words (trimmed, ASCII case ignored); else none.
std::optional<std::string> normalize_platform_name(std::string_view text);
std::string platform_name_or_unknown(const std::optional<std::string>& text);
// Any text to one of the three words; "feishu" for everything else.
std::string platform_key(std::string_view text);
std::string platform_label(std::string_view key);  // "飞书", "钉钉", "微信"

// "chat" only for the word chat; everything else (and none) is "agent".
std::string parse_relay_mode(const std::optional<std::string>& text);

// Trimmed, cut to max characters with "..." after.
std::string truncate_preview_text(std::string_view text, std::size_t max_chars);
// Trimmed, "(空回复)" when blank, cut after 3200 characters with "…".
std::string prepare_reply_text(std::string_view reply);
std::string message_preview_text(std::string_view text, std::string_view message_type);

// UTC, offset +00:00, 0/3/6/9 fraction digits as needed.
std::string now_rfc3339();

enum class RelayCommand { None, Reset, Compress };
RelayCommand classify_relay_command(std::string_view text);

// Credential checks: the trimmed value or the page's message.
core::Result<std::string> validate_feishu_app_id(const std::optional<std::string>& v);
core::Result<std::string> validate_feishu_app_secret(std::string_view v);
core::Result<std::string> validate_dingtalk_app_key(const std::optional<std::string>& v);
core::Result<std::string> validate_dingtalk_app_secret(std::string_view v);
// Base URLs: https anywhere, http only to loopback; trailing "/" removed; default when blank.
// Userinfo and queries are refused: a stored base URL must never carry a secret.
core::Result<std::string> validate_feishu_open_base_url(const std::optional<std::string>& v);
core::Result<std::string> validate_dingtalk_open_base_url(const std::optional<std::string>& v);
core::Result<std::string> validate_wechat_ilink_base_url(const std::optional<std::string>& v);
core::Result<std::string> validate_base_url_for(std::string_view platform, const std::optional<std::string>& v);
std::string default_base_url(std::string_view platform);

// A role id as relay keys and file names take it: trimmed, one plain name, not the reserved key,
// at most 128 bytes. "character_id 不能为空" for blank.
core::Result<std::string> check_role_id(std::string_view raw);

// Userinfo replaced by "***" and the query dropped, in every URL found in the text.
std::string redact_urls(std::string_view text);

}  // namespace relay
