#pragma once
// The WeChat iLink bot interface over HTTPS: the request conventions (headers, base_info, a fresh
// X-WECHAT-UIN), getupdates and its message records, text replies wrapped in typing, the QR-code
// login calls, and image downloads from the media CDN.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/cancel.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "core/record.hpp"
#include "net/http.hpp"
#include "relay/connector.hpp"

namespace connectors {

inline constexpr std::size_t kWechatUpdatesMaxBody = 8u << 20;
inline constexpr std::size_t kWechatMediaMaxBytes = 50u << 20;
inline constexpr std::size_t kWechatMaxImagesPerMessage = 10;

struct WechatCdnMedia {
  std::optional<std::string> encrypt_query_param;
  std::optional<std::string> aes_key;
  std::optional<std::int64_t> encrypt_type;
  static const core::RecordDesc& record();
};

struct WechatImageItem {
  std::optional<WechatCdnMedia> media;
  std::optional<std::string> aeskey;
  std::optional<std::string> url;
  static const core::RecordDesc& record();
};

struct WechatTextItem {
  std::optional<std::string> text;
  static const core::RecordDesc& record();
};

struct WechatMessageItem {
  std::optional<std::int64_t> type;
  std::optional<WechatTextItem> text_item;
  std::optional<WechatImageItem> image_item;
  static const core::RecordDesc& record();
};

struct WechatIncomingMessage {
  std::optional<std::int64_t> message_id;
  std::optional<std::string> from_user_id;
  std::optional<std::string> to_user_id;
  std::optional<std::int64_t> message_type;
  std::optional<std::string> session_id;
  std::optional<std::vector<WechatMessageItem>> item_list;
  std::optional<std::string> context_token;
  std::optional<std::int64_t> create_time_ms;  // when the user sent it, for the relay's age filter
  static const core::RecordDesc& record();
};

struct WechatGetUpdatesResponse {
  std::int64_t ret = 0;
  std::optional<std::int64_t> errcode;
  std::optional<std::string> errmsg;
  std::optional<std::vector<WechatIncomingMessage>> msgs;
  std::optional<std::string> get_updates_buf;
  static const core::RecordDesc& record();
};

struct WechatQrcodeStatusResponse {
  std::optional<std::string> status;
  std::optional<std::string> bot_token;
  std::optional<std::string> ilink_bot_id;
  std::optional<std::string> ilink_user_id;
  std::optional<std::string> baseurl;
  static const core::RecordDesc& record();
};

// ---- conventions ----------------------------------------------------------------------------

// Base64 of the decimal digits of a random u32.
std::string random_wechat_uin();
// "zelvik:{ms since 1970}-{8 hex digits}".
std::string new_client_message_id();
// POST of body (base_info added) to base_url + path with the four iLink headers.
net::HttpRequest ilink_request(std::string_view base_url, std::string_view path, std::string_view bot_token,
                               core::Json body);
// About 4 s for the first failure, doubling to 60 s, plus up to 1 s of jitter.
std::chrono::milliseconds wechat_backoff_delay(std::uint32_t failure_count);
// A 2xx iLink answer still refuses the call when its JSON object has a non-zero `ret` or `errcode`:
// "{what}返回错误：ret=…，errcode=…，{errmsg}" (secrets redacted), code "session_expired" for -14.
// A body that is no JSON object carries no codes and passes.
core::Status check_ilink_answer(std::string_view what, std::string_view body, const std::vector<std::string>& secrets);

// ---- long poll ------------------------------------------------------------------------------

// A JSON object of that record; anything else (an array, text after it, a key twice) fails.
core::Result<WechatGetUpdatesResponse> parse_wechat_updates(std::string_view body);

struct WechatConverted {
  relay::RemoteIncomingMessage message;
  std::vector<WechatImageItem> images;  // at most kWechatMaxImagesPerMessage
};
// None for the messages the loop skips (our own, no id, no context token, no usable item).
std::optional<WechatConverted> convert_wechat_message(const WechatIncomingMessage& m);

// One getupdates call; errors carry the HTTP client's code ("timeout" for a held poll) or
// check_ilink_answer's ("session_expired").
core::Result<WechatGetUpdatesResponse> wechat_get_updates(std::string_view base_url, std::string_view bot_token,
                                                          std::string_view cursor, const core::CancelToken& cancel);

// ---- sending --------------------------------------------------------------------------------

struct WechatTextSendRequest {
  std::string base_url;
  std::string bot_token;
  std::string to_user_id;
  std::string context_token;
  std::string text;
};

core::Status send_wechat_text(const WechatTextSendRequest& req, const std::string& client_id,
                              const core::CancelToken& cancel = {});
core::Status send_wechat_typing(const WechatTextSendRequest& req, bool typing_on, const core::CancelToken& cancel = {});
// Typing on, send, typing off; once more at once after a failure. Every send of one reply carries
// its one client id (also when the relay sends it again after a restart), so the platform can
// drop a duplicate.
core::Status send_wechat_reply_with_typing(const WechatTextSendRequest& req, const std::string& client_id,
                                           const core::CancelToken& cancel = {});

// ---- QR login -------------------------------------------------------------------------------

core::Result<relay::QrCode> request_wechat_qrcode(const std::string& base_url);
core::Result<WechatQrcodeStatusResponse> poll_wechat_qrcode_status(const std::string& base_url, const std::string& ticket);
// A `baseurl` the status reply moves the bot to, checked as the base it came from allows: a valid
// iLink address, https (http and loopback only from a loopback base), never a private,
// link-local or unique-local address written as such. The cleaned address, or the text why not.
core::Result<std::string> check_moved_wechat_base_url(std::string_view moved, std::string_view base_url);
// The token and ids of a confirmed scan with the base to use from now on (the reply's checked
// `baseurl`, else base_url), or the text why not.
core::Result<relay::QrLogin> confirm_wechat_qrcode(const std::string& base_url, const std::string& ticket);

// ---- CDN ------------------------------------------------------------------------------------

// The decrypted image, from the CDN of the installed environment (connectors/env.hpp); errors as
// their texts. Bodies past 50 MiB (plus the padding) stop with an error.
core::Result<std::string> download_wechat_image(const WechatImageItem& item, const core::CancelToken& cancel = {});

}  // namespace connectors
