#pragma once
// The OpenAI Responses protocol: messages as input items, the one-shot request and its reply. The
// streamed call does not stream it: it makes the one-shot call and hands the answer over whole.

#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"
#include "llm/http_common.hpp"
#include "llm/stream.hpp"
#include "llm/types.hpp"

namespace llm {

// Its errors name the provider as those of chat completions do.
inline constexpr const char* kResponsesLabel = "OpenAI";

// The input items of the Responses interface: messages with input_text / input_image parts,
// function_call items for the assistant's calls, function_call_output items for their results.
core::Json convert_messages_for_responses(const std::vector<LlmMessage>& messages);

// POST {base}/responses with the input items and the model; no tools, no thinking settings.
BuiltRequest build_responses_request(const LlmEndpoint& endpoint, const std::vector<LlmMessage>& messages);
core::Result<LlmReply> parse_responses_reply(const core::Json& reply);

// The streamed call's branch for this protocol: the whole answer in one piece to on_text, no tool
// calls, no reasoning.
core::Result<LlmStreamReply> responses_stream_turn(const LlmStreamRequest& request);

}  // namespace llm
