#pragma once
// The OpenAI chat-completions protocol (and every provider that speaks it): messages in its
// shape, the streamed and the one-shot request, the reply and the stream's read state.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"
#include "llm/http_common.hpp"
#include "llm/stream.hpp"
#include "llm/stream_frame.hpp"
#include "llm/types.hpp"

namespace llm {

inline constexpr const char* kOpenAiLabel = "OpenAI";

// Images go only with user turns, as image_url parts; a tool result carries its call's id.
core::Json convert_messages_for_openai(const std::vector<LlmMessage>& messages);

// POST {base}/chat/completions with "stream": true, the thinking effort and the tools.
core::Result<BuiltRequest> build_openai_stream_request(const LlmStreamRequest& request);
// The one-shot request: the messages and the model, nothing else.
BuiltRequest build_openai_request(const LlmEndpoint& endpoint, const std::vector<LlmMessage>& messages);
core::Result<LlmReply> parse_chat_completion_reply(const core::Json& reply);

// Read state of one chat-completions stream.
class OpenAiStreamState final : public StreamReadState {
 public:
  OpenAiStreamState(TextFn on_text, TextFn on_reasoning)
      : on_text_(std::move(on_text)), on_reasoning_(std::move(on_reasoning)) {}
  // false at "[DONE]" or an error payload.
  bool handle(std::string_view payload) override;
  core::Result<LlmStreamReply> finish() override;
  const std::optional<std::string>& failure() const { return failure_; }

 private:
  TextFn on_text_, on_reasoning_;
  std::string content_, reasoning_;
  ToolCallAccumulator tools_;
  std::optional<std::uint64_t> prompt_, completion_;
  std::optional<std::string> finish_word_;
  std::optional<std::string> failure_;
};

}  // namespace llm
