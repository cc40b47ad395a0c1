#pragma once
// What every streamed protocol shares, apart from the protocols themselves: the read-state
// interface that the transfer loop feeds, the loop with its idle limit, cancel and status texts,
// the tool-call accumulator by index, the finish-reason words and the in-stream error text.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"
#include "llm/http_common.hpp"
#include "llm/stream.hpp"
#include "llm/types.hpp"

namespace llm {

// What is left of an answer's bound (kMaxAnswerBytes): every piece of text, thinking, tool-call
// arguments or signature an answer keeps is taken through it, by its weight (answer_weight).
class AnswerBound {
 public:
  AnswerBound() = default;
  AnswerBound(std::size_t bound, std::size_t kept) : left_(kept < bound ? bound - kept : 0) {}
  // What of `piece` fits in what is left, cut on a character boundary; passed() from the first
  // piece that did not fit whole.
  std::string_view take(std::string_view piece);
  bool passed() const { return passed_; }

 private:
  std::size_t left_ = kMaxAnswerBytes;
  bool passed_ = false;
};

// The read state of one streamed reply, fed the payload of each data line as it arrives.
class StreamReadState {
 public:
  virtual ~StreamReadState() = default;
  // false: stop reading (the protocol's end marker, an error payload, the answer's bound passed).
  virtual bool handle(std::string_view payload) = 0;
  // The reply once the stream ended, or its error.
  virtual core::Result<LlmStreamReply> finish() = 0;

  // What the error texts built while reading must not show (the call's key, the proxy's
  // credentials); set by the transfer before the first payload.
  void set_secrets(std::vector<std::string> secrets) { secrets_ = std::move(secrets); }
  // The answer's bound; set by the transfer before the first payload.
  void set_bound(AnswerBound bound) { bound_ = bound; }
  // The caller keeps the answer's text from on_text (LlmStreamRequest::caller_keeps_text); set
  // by the transfer.
  void set_caller_keeps_text(bool keeps) { caller_keeps_ = keeps; }
  // A piece of the answer did not fit: the state kept what did and stopped reading.
  bool passed_bound() const { return bound_.passed(); }

 protected:
  const std::vector<std::string>& secrets() const { return secrets_; }
  AnswerBound& bound() { return bound_; }
  // A piece of answer text kept in `own` (the reply's content to be), unless the caller keeps it.
  void keep_text(std::string& own, std::string_view piece) {
    if (!caller_keeps_) own += piece;
    if (!piece.empty()) any_text_ = true;
  }
  // Whether the answer has text, wherever it was kept.
  bool has_text(const std::string& own) const { return any_text_ || !own.empty(); }

 private:
  std::vector<std::string> secrets_;
  AnswerBound bound_;
  bool caller_keeps_ = false;
  bool any_text_ = false;
};

// A tool call streamed in pieces (OpenAI chat completions), gathered by index; the arguments'
// pieces are taken through the answer's bound.
class ToolCallAccumulator {
 public:
  void merge(const core::Json& piece, AnswerBound& bound);
  std::vector<LlmToolCall> collect_in_order() const;
  bool empty() const { return calls_.empty(); }

 private:
  std::map<std::uint64_t, LlmToolCall> calls_;
};

// The arguments of a tool call whose JSON came in pieces: the trimmed pieces, else the start
// input written compactly, else "{}".
std::string tool_arguments_text(std::string_view gathered, const std::optional<core::Json>& start_input);

FinishReason map_finish_reason(const std::optional<std::string>& openai_word,
                               const std::optional<std::string>& anthropic_word);

// The provider's error inside a stream, as the call's error text, the secrets redacted.
std::string stream_error_text(std::string_view label, const core::Json& error, const std::vector<std::string>& secrets);

// kStreamCancelled with the code "cancelled".
core::Error cancelled_error();

// Sends built with the request's client settings and cancel token, feeds every data line of the
// body to state and finishes it. The loop's own error texts name label; no error text holds the
// endpoint's key.
core::Result<LlmStreamReply> run_stream(const LlmStreamRequest& request, std::string_view label,
                                        const BuiltRequest& built, StreamReadState& state);

}  // namespace llm
