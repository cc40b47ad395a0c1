/*
 * Builds the endpoint and message records used for model calls, filling just the fields that
 * belong to each role.
 */
#include "llm/types.hpp"

#include <utility>

namespace llm {

LlmEndpoint endpoint_for(const settings::ResolvedModelRoute& route, settings::ProxyScope scope) {
  // Positional, so the order must match the fields of LlmEndpoint; swapping two strings would
  // still compile.
  return LlmEndpoint{route.base_url, route.api_key, route.model_id, route.custom_headers, route.protocol, scope};
}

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
  // An empty list leaves tool_calls absent rather than present and empty.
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

}  // namespace llm
