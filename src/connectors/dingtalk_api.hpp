#pragma once
// DingTalk Stream mode over HTTPS and JSON: the gateway-open request, the stream URL with its
// ticket, the frames the platform pushes and our acknowledgements, robot messages and their
// conversion, replies through a message's session webhook, and the reconnect delay.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/cancel.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "core/record.hpp"
#include "relay/connector.hpp"

namespace connectors {

inline constexpr const char* kDingtalkRobotTopic = "/v1.0/im/bot/messages/get";
inline constexpr const char* kDingtalkUserAgent = "zelvik-work/remote-relay";

// Hosts (and their subdomains) a session webhook may point at, besides the configured open base
// URL's own host.
inline const std::vector<std::string>& dingtalk_webhook_domains() {
  static const std::vector<std::string> domains{"dingtalk.com"};
  return domains;
}

struct DingtalkStreamOpenResponse {
  std::string endpoint;
  std::string ticket;
  std::optional<std::int64_t> expireTime;
  std::optional<std::int64_t> expirationTime;
  std::optional<std::string> code;
  std::optional<std::string> message;
  static const core::RecordDesc& record();
};

struct DingtalkStreamFrame {
  std::string type;
  std::map<std::string, std::string> headers;
  core::Json data;
  static const core::RecordDesc& record();
};

core::Result<DingtalkStreamOpenResponse> open_dingtalk_stream_connection(const std::string& base_url,
                                                                         const std::string& client_id,
                                                                         const std::string& client_secret,
                                                                         const core::CancelToken& cancel = {});
core::Result<std::string> build_dingtalk_stream_url(std::string_view endpoint, std::string_view ticket);

// A text message of the stream; the error is "解析钉钉 Stream 帧失败：{text}".
core::Result<DingtalkStreamFrame> read_dingtalk_stream_frame(std::string_view text);
// The trimmed header; blank counts as absent.
std::string dingtalk_frame_header(const DingtalkStreamFrame& frame, const std::string& name);
bool is_dingtalk_disconnect_frame(const DingtalkStreamFrame& frame);
std::optional<std::string> dingtalk_frame_message_id(const DingtalkStreamFrame& frame);
std::string dingtalk_frame_reply(const DingtalkStreamFrame& frame);
std::string build_dingtalk_ack_frame(std::string_view message_id, std::uint32_t code, std::string_view message,
                                     std::string_view reply_data);
bool is_dingtalk_callback_frame(std::string_view type);
// A robot message, nothing (not one the relay handles), or an error text.
core::Result<std::optional<relay::RemoteIncomingMessage>> parse_dingtalk_callback(const DingtalkStreamFrame& frame);

// The smaller of 2^(counter+1) s and 60 s, plus 0–999 ms of jitter.
std::chrono::milliseconds reconnect_backoff_delay(std::uint32_t counter);

// https with a host of dingtalk_webhook_domains() or of the base URL; http and loopback only with
// a loopback base.
core::Status check_dingtalk_webhook_url(std::string_view url, std::string_view base_url);
std::string dingtalk_webhook_error_text(const core::Json& body);
core::Status post_dingtalk_webhook_reply(const std::string& base_url, const std::string& webhook, const std::string& text,
                                         const core::CancelToken& cancel = {});
// Two attempts at once; both failing: "{first}；重试仍失败：{second}".
core::Status send_dingtalk_reply_with_retry(const std::string& base_url, const std::string& webhook,
                                            const std::string& text, const core::CancelToken& cancel = {});

}  // namespace connectors
