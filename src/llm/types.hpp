#pragma once
// The records every model call exchanges with its caller.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "settings/providers.hpp"
#include "settings/proxy.hpp"

namespace llm {

// The log target of the model clients.
inline constexpr const char* kTarget = "zelvik_work_lib::llm";

struct LlmToolCall {
  std::string id;
  std::string name;
  std::string arguments;  // JSON text exactly as received
  // Gemini: the part's thoughtSignature, which must go back with the call in the next turn.
  std::optional<std::string> thought_signature = std::nullopt;
  friend bool operator==(const LlmToolCall&, const LlmToolCall&) = default;
};

// An Anthropic thinking block of an assistant turn, kept so that it can be sent back (with its
// signature) before the tool_use blocks of that turn, as the API requires.
struct LlmThinkingBlock {
  bool redacted = false;
  std::string thinking;   // thinking text (empty for a redacted block)
  std::string signature;  // thinking: signature
  std::string data;       // redacted_thinking: the opaque data
  friend bool operator==(const LlmThinkingBlock&, const LlmThinkingBlock&) = default;
};

struct LlmMessage {
  std::string role;
  std::string content;
  std::vector<std::string> images;
  std::optional<std::vector<LlmToolCall>> tool_calls;
  std::optional<std::string> tool_call_id;
  std::vector<LlmThinkingBlock> thinking_blocks;  // assistant turns of Anthropic only
};

struct LlmEndpoint {
  std::string base_url;
  std::string api_key;  // plain: never log or show it
  std::string model;
  std::map<std::string, std::string> custom_headers;
  settings::ProviderApiKind protocol = settings::ProviderApiKind::openai;
  settings::ProxyScope proxy_scope = settings::ProxyScope::llm_chat;
};

// Where a resolved route's calls go: its address, key, model, headers and protocol.
LlmEndpoint endpoint_for(const settings::ResolvedModelRoute& route,
                         settings::ProxyScope scope = settings::ProxyScope::llm_chat);

struct LlmReply {
  std::string content;
  std::string model;
  std::optional<std::uint64_t> prompt_tokens;
  std::optional<std::uint64_t> completion_tokens;
};

LlmMessage make_user_message(std::string text);
LlmMessage make_assistant_tool_calls_message(std::string content, std::vector<LlmToolCall> calls);
LlmMessage make_tool_result_message(std::string tool_call_id, std::string content);

// ---- streamed replies ----------------------------------------------------------------------

struct FinishReason {
  enum class Kind : std::uint8_t { Stop, Length, ToolCalls, Other };
  Kind kind = Kind::Stop;
  std::string word;  // Other: the provider's word
  friend bool operator==(const FinishReason&, const FinishReason&) = default;
};

struct LlmStreamReply {
  std::optional<std::uint64_t> prompt_tokens;
  std::optional<std::uint64_t> completion_tokens;
  std::string content;
  std::vector<LlmToolCall> tool_calls;
  std::optional<std::string> reasoning;
  FinishReason finish_reason;
  std::vector<LlmThinkingBlock> thinking_blocks;  // Anthropic: to send back with the tool results
};

// Receives one piece of streamed text; may be empty.
using TextFn = std::function<void(std::string_view)>;

// The error text of a cancelled streamed call, and of no other failure.
inline constexpr const char* kStreamCancelled = "__ZELVIK_STREAM_CANCELLED__";
std::string make_stream_cancelled_error();

}  // namespace llm
