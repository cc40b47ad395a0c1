#pragma once
// The blocking model call: one conversation, the whole reply at once, no tools, no streaming.
// Each protocol's request and reply are in its own file; this is the transfer and its errors.

#include <chrono>
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/cancel.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "llm/types.hpp"
#include "settings/config.hpp"

namespace llm {

inline constexpr std::chrono::seconds kBlockingIdleLimit{180};
// A reply body larger than this is not a chat answer: the call stops reading it before it fills
// the memory ("读取 … 响应失败: 响应过大", kind too_large).
inline constexpr std::size_t kMaxReplyBodyBytes = 64u << 20;

struct BlockingOptions {
  std::chrono::milliseconds idle_limit = kBlockingIdleLimit;  // silence allowed while waiting and reading
  std::optional<settings::NetworkProxyConfig> proxy;          // absent: the saved proxy settings
};

// Runs on the calling thread. A cancelled call fails with "请求已取消" (code "cancelled"); an
// answer whose text passes kMaxAnswerBytes (stream.hpp) fails as a streamed one does (its text,
// kind too_large), as does a body past kMaxReplyBodyBytes. Error texts never hold the key.
core::Result<LlmReply> call_llm(const LlmEndpoint& endpoint, const std::vector<LlmMessage>& messages,
                                const core::CancelToken& cancel = {}, const BlockingOptions& options = {});

core::Result<LlmReply> call_llm_blocking(std::string base_url, std::string api_key, settings::ProviderApiKind protocol,
                                         std::string model_id, const std::vector<LlmMessage>& messages,
                                         std::map<std::string, std::string> custom_headers,
                                         settings::ProxyScope scope, const core::CancelToken& cancel = {});

}  // namespace llm
