#pragma once
// The Feishu open platform over HTTPS: the WebSocket endpoint request, the connection settings
// the server sends, the message event records and their conversion, the tenant token with its
// cache, and message replies.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/cancel.hpp"
#include "core/error.hpp"
#include "core/record.hpp"
#include "relay/connector.hpp"

namespace connectors {

struct FeishuWsClientConfig {
  std::optional<std::int64_t> ReconnectCount;
  std::optional<std::int64_t> ReconnectInterval;
  std::optional<std::int64_t> ReconnectNonce;
  std::optional<std::int64_t> PingInterval;
  static const core::RecordDesc& record();
};

struct FeishuWsEndpoint {
  std::string ws_url;
  std::optional<FeishuWsClientConfig> client_config;
};

struct FeishuClientSettings {
  std::int64_t ping_interval = 120;
  std::int64_t reconnect_interval = 120;
  std::int64_t reconnect_nonce = 30;
  std::int32_t reconnect_count = -1;
  bool server_config_received = false;
};

// Clamps and merges; true when a value changed.
bool apply_feishu_client_config(FeishuClientSettings& s, const FeishuWsClientConfig& c);
// Attempt 1 of a series: random below the nonce; later ones: the interval (at least 1 s).
std::chrono::milliseconds feishu_reconnect_jitter(std::int64_t interval, std::int64_t nonce, std::uint32_t attempt);
std::optional<FeishuWsClientConfig> read_feishu_client_config(std::string_view payload);

core::Result<FeishuWsEndpoint> fetch_feishu_ws_endpoint(const std::string& base_url, const std::string& app_id,
                                                        const std::string& secret, const core::CancelToken& cancel = {});
// The value of the first "service_id" query parameter as int32; 0 when there is none.
std::int32_t feishu_service_id(std::string_view ws_url);

// A message, nothing (not a user message the relay handles), or an error text.
core::Result<std::optional<relay::RemoteIncomingMessage>> parse_feishu_message_event(std::string_view payload);

// Only ids of this form reach a reply URL.
bool is_feishu_message_id(std::string_view id);

struct FeishuTokenCache {
  std::optional<std::string> token;
  std::chrono::steady_clock::time_point expires_at{};
};

core::Result<std::string> fetch_feishu_tenant_token(const relay::RelayRunContext& ctx, FeishuTokenCache& cache,
                                                    const core::CancelToken& cancel = {});
core::Status post_feishu_reply(const relay::RelayRunContext& ctx, const std::string& token, const std::string& message_id,
                               const std::string& text, const core::CancelToken& cancel = {});
// One retry with a fresh token; the request uuid is derived from the message id and the text, so a
// retry and a later redelivery carry the same one.
core::Status send_feishu_reply(const relay::RelayRunContext& ctx, FeishuTokenCache& cache, const std::string& message_id,
                               const std::string& text, const core::CancelToken& cancel = {});
std::string feishu_reply_uuid(std::string_view message_id, std::string_view text);

}  // namespace connectors
