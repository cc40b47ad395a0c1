#pragma once
// The Gemini protocol: contents in its shape (system text apart, tool results named after their
// calls, thought signatures sent back), its addresses, the streamed and the one-shot request, the
// reply and the stream's read state.

#include <cstdint>
#include <optional>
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

inline constexpr const char* kGeminiLabel = "Gemini";

// (system text, contents). Images go only as data URLs; the answers to one turn's parallel calls
// share one content.
std::pair<std::string, core::Json> convert_messages_for_gemini(const std::vector<LlmMessage>& messages);
// The members of a request body that carry the conversation: contents, and systemInstruction
// when its trimmed text is not empty; "对话消息不能为空" when nothing but system text is left.
core::Result<core::JsonObject> gemini_conversation(const std::vector<LlmMessage>& messages);

// The address of a model method ("generateContent", "streamGenerateContent?alt=sse"); the model
// id is one encoded path segment and the key travels in a header, never here.
std::string gemini_url(const LlmEndpoint& ep, std::string_view method);

// streamGenerateContent as server-sent events, with the thinking settings and the tools.
core::Result<BuiltRequest> build_gemini_stream_request(const LlmStreamRequest& request);
// generateContent with the conversation alone.
core::Result<BuiltRequest> build_gemini_request(const LlmEndpoint& endpoint, const std::vector<LlmMessage>& messages);
// The reply's model is the requested one; Gemini's own modelVersion is not kept.
core::Result<LlmReply> parse_gemini_reply(const core::Json& reply, const std::string& model);

// Read state of one Gemini stream. Tool-call ids are made here: "gemini-tc-1", "gemini-tc-2", ...
class GeminiStreamState final : public StreamReadState {
 public:
  GeminiStreamState(TextFn on_text, TextFn on_reasoning)
      : on_text_(std::move(on_text)), on_reasoning_(std::move(on_reasoning)) {}
  // false at an error payload; the stream has no end marker of its own.
  bool handle(std::string_view payload) override;
  core::Result<LlmStreamReply> finish() override;

 private:
  TextFn on_text_, on_reasoning_;
  std::string content_, reasoning_;
  std::vector<LlmToolCall> tool_calls_;
  std::uint32_t counter_ = 0;
  std::optional<std::uint64_t> prompt_, completion_;
  std::optional<std::string> finish_word_;
  std::optional<std::string> failure_;
};

}  // namespace llm
