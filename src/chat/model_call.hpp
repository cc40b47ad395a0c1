#pragma once
// The model calls of the streaming turn and of the sub-agents it runs. The turn's call has the
// chat engine's recovery: a preventive compression over the token threshold, then the retry
// policy llm::kChatCallRetry (llm/retry.hpp: a compression on "prompt too long" and the same try
// again, the retries of transient errors after the provider's retry-after or the back-off). A
// pet's call and a delegated task's are one request each, with none of that: their failure is
// the tool's result, which the turn's model sees and may answer by calling again. Not for other
// modules.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/cancel.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "llm/stream.hpp"
#include "llm/types.hpp"
#include "memory/summarize.hpp"
#include "settings/config.hpp"

namespace chat {

struct ModelCallOptions {
  std::string request_id;  // names the log lines: the turn's
  std::uint64_t round = 0;
  llm::LlmEndpoint endpoint;
  std::vector<core::Json> tools;
  std::optional<settings::ThinkingConfig> thinking;
  std::optional<settings::NetworkProxyConfig> proxy;
  core::CancelToken cancel;
  memory::CompactionSettings compaction;
  // Each try starts (the streamed text of the call starts empty), and each failed try ends.
  std::function<void()> on_try;
  std::function<void()> on_failed_try;
  llm::TextFn on_text;
  llm::TextFn on_reasoning;
  // The call's answer text when the caller keeps it itself from on_text (so it is held once:
  // llm::LlmStreamRequest::caller_keeps_text): read as the answer's content once the call
  // succeeded. Empty: the reply keeps it.
  std::function<std::string()> streamed_text;
  // What the turn already holds of its answer from its earlier calls: it counts against the
  // answer's bound (llm::kMaxAnswerBytes).
  std::size_t answer_kept = 0;
};

enum class CallEnd { Answer, Cancelled, Failed };

struct CallOutcome {
  CallEnd end = CallEnd::Failed;
  llm::LlmStreamReply answer;
  core::Error error;  // a failure's, with its kind
};

// How a compression ended. A cancel that came meanwhile wins over whatever the summariser
// answered: the turn is over.
enum class CompressEnd { Compressed, NotNeeded, Cancelled, Failed };

struct CompressOutcome {
  CompressEnd end = CompressEnd::NotNeeded;
  std::string error;  // the summariser's error text, when Failed
};

// A compression of the messages the caller waits for, with `o`'s settings (enabled when
// `force_enabled`), route, proxy and cancel; `tokens` replaces the estimate in its first test.
CompressOutcome compress_messages(std::vector<llm::LlmMessage>& messages, const ModelCallOptions& o,
                                  std::optional<std::uint64_t> tokens, bool force_enabled);

// The turn's call on `messages` (compressed in place when they grow too long).
CallOutcome call_model(std::vector<llm::LlmMessage>& messages, const ModelCallOptions& o);

// One request and nothing more: no compression and no retry. Cancelled when the error is the
// stream's cancel marker or the cancel has fired; otherwise a failure with the error.
CallOutcome call_model_once(const std::vector<llm::LlmMessage>& messages, const ModelCallOptions& o);

}  // namespace chat
