#pragma once
// The streamed model call: one conversation sent with optional tools and thinking settings, the
// answer read as an event stream and handed to the caller piece by piece.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "core/cancel.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "llm/sse.hpp"
#include "llm/types.hpp"
#include "settings/config.hpp"

namespace llm {

inline constexpr std::chrono::seconds kStreamIdleLimit{180};

struct StreamOptions {
  std::chrono::milliseconds idle_limit = kStreamIdleLimit;
};

// Runs on the calling thread until the stream ends, fails or is cancelled. A cancelled call
// fails with the message kStreamCancelled (code "cancelled"). Error texts never hold the key.
core::Result<LlmStreamReply> stream_llm_turn(const LlmEndpoint& endpoint, const std::vector<LlmMessage>& messages,
                                             const TextFn& on_text, const TextFn& on_reasoning,
                                             const core::CancelToken& cancel,
                                             const std::optional<std::vector<core::Json>>& tools,
                                             const std::optional<settings::ThinkingConfig>& thinking,
                                             const StreamOptions& options = {});

// The request of each streamed protocol, for the caller's inspection and the tests.
struct BuiltRequest {
  std::string url;
  net::Headers headers;
  std::string body;
};
core::Result<BuiltRequest> build_openai_stream_request(const LlmEndpoint& endpoint,
                                                       const std::vector<LlmMessage>& messages,
                                                       const std::optional<std::vector<core::Json>>& tools,
                                                       const std::optional<settings::ThinkingConfig>& thinking);
core::Result<BuiltRequest> build_anthropic_stream_request(const LlmEndpoint& endpoint,
                                                          const std::vector<LlmMessage>& messages,
                                                          const std::optional<std::vector<core::Json>>& tools,
                                                          const std::optional<settings::ThinkingConfig>& thinking);
core::Result<BuiltRequest> build_gemini_stream_request(const LlmEndpoint& endpoint,
                                                       const std::vector<LlmMessage>& messages,
                                                       const std::optional<std::vector<core::Json>>& tools,
                                                       const std::optional<settings::ThinkingConfig>& thinking);

}  // namespace llm
