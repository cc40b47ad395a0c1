#pragma once
// The event-stream side of a streamed model call, kept free of any transport so that it can be
// fed the payloads of net::SseLineReader as they come: the read state of each protocol.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"
#include "llm/types.hpp"
#include "net/sse.hpp"

namespace llm {

using net::SseLineReader;

using TextFn = std::function<void(std::string_view)>;

// A tool call streamed in pieces (OpenAI chat completions), gathered by index.
class ToolCallAccumulator {
 public:
  void merge(const core::Json& piece);
  std::vector<LlmToolCall> collect_in_order() const;
  bool empty() const { return calls_.empty(); }

 private:
  std::map<std::uint64_t, LlmToolCall> calls_;
};

// The arguments of a tool call whose JSON came in pieces: the trimmed pieces, else the start
// input written compactly, else "{}".
std::string tool_arguments_text(std::string_view gathered, const std::optional<core::Json>& start_input);

// A count when the value is a non-negative integer.
std::optional<std::uint64_t> json_count(const core::Json* v);

// The failures of a stream that a protocol's state reports itself.
struct StreamFailure {
  std::string message;
};

// Read state of one OpenAI chat-completions stream.
class OpenAiStreamState {
 public:
  OpenAiStreamState(TextFn on_text, TextFn on_reasoning)
      : on_text_(std::move(on_text)), on_reasoning_(std::move(on_reasoning)) {}
  // false: stop reading ("[DONE]" or an error payload).
  bool handle(std::string_view payload);
  // The reply once the stream ended, or its error.
  core::Result<LlmStreamReply> finish();
  const std::optional<std::string>& failure() const { return failure_; }

 private:
  TextFn on_text_, on_reasoning_;
  std::string content_, reasoning_;
  ToolCallAccumulator tools_;
  std::optional<std::uint64_t> prompt_, completion_;
  std::optional<std::string> finish_word_;
  std::optional<std::string> failure_;
};

// Read state of one Anthropic messages stream.
class AnthropicStreamState {
 public:
  AnthropicStreamState(TextFn on_text, TextFn on_reasoning)
      : on_text_(std::move(on_text)), on_reasoning_(std::move(on_reasoning)) {}
  bool handle(std::string_view payload);
  core::Result<LlmStreamReply> finish();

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

// Read state of one Gemini stream. Tool-call ids are made here: "gemini-tc-1", "gemini-tc-2", ...
class GeminiStreamState {
 public:
  GeminiStreamState(TextFn on_text, TextFn on_reasoning)
      : on_text_(std::move(on_text)), on_reasoning_(std::move(on_reasoning)) {}
  bool handle(std::string_view payload);
  core::Result<LlmStreamReply> finish();

 private:
  TextFn on_text_, on_reasoning_;
  std::string content_, reasoning_;
  std::vector<LlmToolCall> tool_calls_;
  std::uint32_t counter_ = 0;
  std::optional<std::uint64_t> prompt_, completion_;
  std::optional<std::string> finish_word_;
  std::optional<std::string> failure_;
};

// The provider's error inside a stream, as the call's error text.
std::string stream_error_text(std::string_view label, const core::Json& error);

}  // namespace llm
