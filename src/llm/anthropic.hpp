#pragma once
// The Anthropic messages protocol: messages in its shape (system text apart, tool results as user
// blocks, thinking blocks sent back), the streamed and the one-shot request, the reply and the
// stream's read state.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"
#include "llm/http_common.hpp"
#include "llm/stream.hpp"
#include "llm/stream_frame.hpp"
#include "llm/types.hpp"

namespace llm {

inline constexpr const char* kAnthropicLabel = "Anthropic";

// (system text, messages). Images go only as base64 data URLs; other roles count as user turns.
std::pair<std::string, core::Json> convert_messages_for_anthropic(const std::vector<LlmMessage>& messages);
// The members of a request body that carry the conversation: messages, and system when its
// trimmed text is not empty; "对话消息不能为空" when nothing but system text is left.
core::Result<core::JsonObject> anthropic_conversation(const std::vector<LlmMessage>& messages);

// POST {base}/v1/messages with "stream": true, the thinking settings and the tools.
core::Result<BuiltRequest> build_anthropic_stream_request(const LlmStreamRequest& request);
// The one-shot request: the conversation, the model and max_tokens 8192.
core::Result<BuiltRequest> build_anthropic_request(const LlmEndpoint& endpoint,
                                                   const std::vector<LlmMessage>& messages);
core::Result<LlmReply> parse_anthropic_reply(const core::Json& reply);

// Read state of one messages stream.
class AnthropicStreamState final : public StreamReadState {
 public:
  AnthropicStreamState(TextFn on_text, TextFn on_reasoning)
      : on_text_(std::move(on_text)), on_reasoning_(std::move(on_reasoning)) {}
  // false at message_stop or an error event.
  bool handle(std::string_view payload) override;
  core::Result<LlmStreamReply> finish() override;

 private:
  struct ToolBlock {
    std::string id, name, json;
    std::optional<core::Json> start_input;
  };
  void finish_block(ToolBlock b);

  TextFn on_text_, on_reasoning_;
  std::string content_, reasoning_;
  std::vector<LlmToolCall> tool_calls_;
  std::map<std::uint64_t, ToolBlock> pending_;
  std::set<std::uint64_t> reasoning_blocks_;
  std::map<std::uint64_t, LlmThinkingBlock> thinking_;
  std::optional<std::uint64_t> prompt_, completion_;
  std::optional<std::string> stop_word_;
  bool done_ = false;
  std::optional<std::string> failure_;
};

}  // namespace llm
