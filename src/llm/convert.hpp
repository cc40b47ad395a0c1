#pragma once
// LlmMessage lists turned into the message shapes of each wire protocol. The converters never
// fail; what a protocol cannot express (images of non-user turns, non-data-URL images for
// Anthropic and Gemini) is left out.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "llm/types.hpp"

namespace llm {

// An object whose members are put in ascending byte order of their keys: every request body
// and part of one that we build is written that way.
core::Json sorted_object(core::JsonObject members);

core::Json convert_messages_for_openai(const std::vector<LlmMessage>& messages);
// The input items of the Responses interface: messages with input_text / input_image parts,
// function_call items for the assistant's calls, function_call_output items for their results.
core::Json convert_messages_for_responses(const std::vector<LlmMessage>& messages);
// (system text, messages)
std::pair<std::string, core::Json> convert_messages_for_anthropic(const std::vector<LlmMessage>& messages);
// (system text, contents)
std::pair<std::string, core::Json> convert_messages_for_gemini(const std::vector<LlmMessage>& messages);

// The members of a request body that carry the conversation, or "对话消息不能为空" when nothing
// but system text is left: Gemini's contents and systemInstruction, Anthropic's messages and
// system (each system part only when its trimmed text is not empty).
core::Result<core::JsonObject> gemini_conversation(const std::vector<LlmMessage>& messages);
core::Result<core::JsonObject> anthropic_conversation(const std::vector<LlmMessage>& messages);

struct DataUrl {
  std::string media_type;
  std::string data;
};
std::optional<DataUrl> split_data_url(std::string_view text);

void flush_pending_user_blocks(core::Json& out, core::Json& pending);

// Tool-call arguments as a JSON value: the parse of the text, an empty object when it is not JSON.
core::Json parse_arguments(std::string_view text);

}  // namespace llm
