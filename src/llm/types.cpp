#include "llm/types.hpp"

#include <utility>

namespace llm {

LlmMessage make_user_message(std::string text) {
  LlmMessage m;
  m.role = "user";
  m.content = std::move(text);
  return m;
}

LlmMessage make_assistant_tool_calls_message(std::string content, std::vector<LlmToolCall> calls) {
  LlmMessage m;
  m.role = "assistant";
  m.content = std::move(content);
  if (!calls.empty()) m.tool_calls = std::move(calls);
  return m;
}

LlmMessage make_tool_result_message(std::string tool_call_id, std::string content) {
  LlmMessage m;
  m.role = "tool";
  m.content = std::move(content);
  m.tool_call_id = std::move(tool_call_id);
  return m;
}

std::string make_stream_cancelled_error() { return kStreamCancelled; }

FinishReason map_finish_reason(const std::optional<std::string>& openai_word,
                               const std::optional<std::string>& anthropic_word) {
  using K = FinishReason::Kind;
  if (anthropic_word) {
    const std::string& w = *anthropic_word;
    if (w == "end_turn") return {K::Stop, {}};
    if (w == "max_tokens") return {K::Length, {}};
    if (w == "tool_use") return {K::ToolCalls, {}};
    return {K::Other, w};
  }
  if (!openai_word) return {K::Stop, {}};
  const std::string& w = *openai_word;
  if (w == "stop") return {K::Stop, {}};
  if (w == "length") return {K::Length, {}};
  if (w == "tool_calls" || w == "function_call") return {K::ToolCalls, {}};
  return {K::Other, w};
}

}  // namespace llm
