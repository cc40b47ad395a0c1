#pragma once
// The streamed model call: one conversation sent with optional tools and thinking settings, the
// answer read as an event stream and handed to the caller piece by piece. Each protocol's side
// lives in its own file (openai_chat, openai_responses, anthropic, gemini); what they share is in
// stream_frame.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/cancel.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "llm/blocking.hpp"
#include "llm/types.hpp"
#include "settings/config.hpp"

namespace llm {

inline constexpr std::chrono::seconds kStreamIdleLimit{180};

// The most one answer may hold: its text, its thinking and its tool calls' arguments together, in
// bytes. A provider can stream any of them without end; past this the call stops reading, hands
// on what fitted (cut on a character boundary) and fails with answer_too_long_text() (kind
// too_large). The blocking call's bound on a whole reply is the other limit, whichever is lower.
inline constexpr std::size_t kMaxAnswerBytes = std::min<std::size_t>(kMaxReplyBodyBytes, 16u << 20);
// "回答超过 16 MB，已停止接收" for that bound (a bound under 1 MiB is named in bytes).
// What a piece of an answer weighs against its bound: the bytes it takes in the session's log
// line, where it is written as JSON (a control character six, `\u0001`; a line feed, tab, quote
// or backslash two; any other byte one). A bound by raw bytes let 16 MiB of control characters make
// a line past the log reader's 64 MiB, which then skipped the whole answer.
std::size_t answer_weight(std::string_view piece);
std::string answer_too_long_text(std::size_t bound = kMaxAnswerBytes);
core::Error answer_too_long_error(std::size_t bound = kMaxAnswerBytes);

// One streamed model call: where it goes, what it sends, and who hears the answer as it comes.
// A chat turn can keep one of these for all its rounds and append to messages between them.
// Every member has an initializer, so that designated initializers may leave any of them out.
struct LlmStreamRequest {
  LlmEndpoint endpoint{};
  std::vector<LlmMessage> messages{};  // the conversation, system messages included
  // Tool schemas already in the shape of the endpoint's protocol; none when empty.
  std::vector<core::Json> tools{};
  std::optional<settings::ThinkingConfig> thinking{};  // absent: thinking off
  // The proxy settings for this call's client; absent: the saved ones, read when it is built.
  std::optional<settings::NetworkProxyConfig> proxy{};
  TextFn on_text{};       // each piece of answer text as it arrives; may be empty
  // When true, the answer's text goes to on_text only, and the reply's content is left empty: a
  // caller that keeps the streamed text itself (to show what came when the call stops) holds it
  // once, not beside the reply's own copy.
  bool caller_keeps_text = false;
  TextFn on_reasoning{};  // each piece of reasoning text as it arrives; may be empty
  core::CancelToken cancel{};
  std::chrono::milliseconds idle_limit = kStreamIdleLimit;  // silence allowed between chunks
  // The answer's bound, and what the caller already holds of the same answer from calls before
  // (a turn's earlier rounds), which counts against it.
  std::size_t answer_bound = kMaxAnswerBytes;
  std::size_t answer_kept = 0;
};

// Runs on the calling thread until the stream ends, fails or is cancelled. A cancelled call
// fails with the message kStreamCancelled (code "cancelled"); one whose answer passed its bound
// with answer_too_long_error(), its text until then handed to on_text and on_reasoning. Error
// texts never hold the key.
core::Result<LlmStreamReply> stream_llm_turn(const LlmStreamRequest& request);

}  // namespace llm
