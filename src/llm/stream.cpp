#include "llm/stream.hpp"

#include <fmt/format.h>

#include "llm/anthropic.hpp"
#include "llm/gemini.hpp"
#include "llm/openai_chat.hpp"
#include "llm/openai_responses.hpp"
#include "llm/stream_frame.hpp"

namespace llm {

std::string answer_too_long_text(std::size_t bound) {
  if (bound < (std::size_t{1} << 20)) return fmt::format("回答超过 {} 字节，已停止接收", bound);
  return fmt::format("回答超过 {} MB，已停止接收", bound >> 20);
}

core::Error answer_too_long_error(std::size_t bound) {
  return core::Error(answer_too_long_text(bound), core::ErrorKind::too_large);
}

namespace {

template <class StateT>
core::Result<LlmStreamReply> streamed(const LlmStreamRequest& request, const char* label,
                                      core::Result<BuiltRequest> (*build)(const LlmStreamRequest&)) {
  ZV_TRY(built, build(request));
  StateT state(request.on_text, request.on_reasoning);
  return run_stream(request, label, *built, state);
}

}  // namespace

core::Result<LlmStreamReply> stream_llm_turn(const LlmStreamRequest& request) {
  if (request.cancel.cancelled()) return std::unexpected(cancelled_error());
  using settings::ProviderApiKind;
  switch (request.endpoint.protocol) {
    case ProviderApiKind::openai:
      return streamed<OpenAiStreamState>(request, kOpenAiLabel, build_openai_stream_request);
    case ProviderApiKind::anthropic:
      return streamed<AnthropicStreamState>(request, kAnthropicLabel, build_anthropic_stream_request);
    case ProviderApiKind::gemini:
      return streamed<GeminiStreamState>(request, kGeminiLabel, build_gemini_stream_request);
    case ProviderApiKind::openai_response:
      // Not streamed: the Responses protocol is asked with one blocking call and its whole answer
      // handed on as one piece, without tools or reasoning, as its clients here have always asked it.
      break;
  }
  return responses_stream_turn(request);
}

}  // namespace llm
