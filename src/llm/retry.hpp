#pragma once
// The one retry policy of a model call: which failures are tried again and how (a compression of
// the context, a back-off or the provider's retry-after, the wait on the clock). Shared by the
// chat turn, the scheduled tasks, the heartbeat and the background memory work.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/cancel.hpp"

namespace core {
class Random;
}

namespace llm {

// ---- what an error text says ---------------------------------------------------------------

// The longest wait before a retry, whether it comes from the back-off or from the provider.
inline constexpr std::chrono::seconds kMaxRetryWait{300};

// True when the error text looks transient: with its ASCII letters lower-cased it mentions rate
// limits, quotas, overload, time-outs or a broken connection, or holds one of the status codes
// 429, 500, 502, 503, 529, 408, 409 as a number of its own. An empty text is not retryable.
bool is_retryable_llm_error(std::string_view error);

// True when the three-digit code stands in the text with no ASCII digit right before or after it
// ("HTTP 503: busy" holds 503; "4290" and "1503" do not hold 429 or 503).
bool contains_status_code(std::string_view text, std::string_view code);

// A provider's way of saying the conversation no longer fits the model's context.
bool is_prompt_too_long_error(std::string_view error);

// The wait before retry n (n counts from 0): a base of min(5 * 2^min(n, 6), 300) seconds plus a
// random 0 to base * 250 - 1 milliseconds, so never more than a quarter over the base.
std::chrono::milliseconds retry_backoff_delay(std::uint32_t attempt);
std::chrono::milliseconds retry_backoff_delay(std::uint32_t attempt, core::Random& random);

// The provider's own wait, read from an error text: the first run of digits after "retry-after"
// (else "retry_after", else "retryafter"; ASCII case ignored) as seconds, capped at 300 s, with
// no random part. Absent without such a key, without digits after it, or with a number too large
// to read.
std::optional<std::chrono::milliseconds> retry_after_delay(std::string_view error);

// ---- the policy ------------------------------------------------------------------------------
//
// A failed try goes on by the first row that fits:
//
//   failure                                        next
//   the caller's cancel (its token, or its marker) the call ends cancelled
//   "prompt too long", where the policy compresses the context is compressed and the same try is
//                                                  made again at once, as often as each compression
//                                                  finds something; when nothing was compressed,
//                                                  the rows below decide
//   transient, a try left                          retry_wait on the clock, then the next try
//   anything else                                  the call ends with the error
//
// and each caller's RetryPolicy gives the numbers.
struct RetryPolicy {
  std::uint32_t max_tries = 1;       // tries of a transient failure, the first included
  bool compresses = false;           // "prompt too long" is met with a compression (no count)
  std::uint32_t backoff_offset = 0;  // retry r (from 1) waits retry_backoff_delay(r - 1 + offset)
  bool honour_retry_after = false;   // the provider's retry-after, when the text has one, replaces it
};

// The chat turn: two retries, each after the provider's retry-after, else 10 s and 20 s of
// back-off; a compression after every overflow while the last one compressed something. (The
// turn's pets and delegated tasks make one call and no retry of their own.)
inline constexpr RetryPolicy kChatCallRetry{.max_tries = 3, .compresses = true, .backoff_offset = 1,
                                            .honour_retry_after = true};
// Scheduled tasks, heartbeats and memory maintenance: four retries after 5, 10, 20 and 40 s of
// back-off; a retry-after in the text is not read, and the context is never compressed.
inline constexpr RetryPolicy kBackgroundRetry{.max_tries = 5};

// The wait before retry `retry` (1 for the first) after a try failed with `error`; none when the
// policy does not retry it (not transient, or no try left).
std::optional<std::chrono::milliseconds> retry_wait(const RetryPolicy& policy, std::string_view error,
                                                    std::uint32_t retry);

// True when the policy meets `error` with a compression.
bool compresses_for(const RetryPolicy& policy, std::string_view error);

// ---- the loop --------------------------------------------------------------------------------

struct RetryHooks {
  // One try; its error, none on success. Given 0 for the first try, then the retry number (a try
  // made again after a compression keeps its number).
  std::function<std::optional<std::string>(std::uint32_t retry)> attempt;
  // A failure while it fired ends the call; it also ends a wait at once (a stop is never held
  // for the rest of a wait of up to 300 s).
  core::CancelToken cancel;
  // The caller's own text for "cancelled" (empty: none).
  std::function<bool(std::string_view error)> is_cancel_marker;
  // The compression of the context; true when it made the messages smaller. Needed when the
  // policy compresses; a cancel that fired meanwhile ends the call.
  std::function<bool()> compress;
  // Told of each retry before its wait (it logs): the retry number from 1, the wait, the error.
  std::function<void(std::uint32_t retry, std::chrono::milliseconds wait, const std::string& error)> before_wait;
  // Told once a wait's end is fixed, before it sleeps (the caller's environment hears of it).
  std::function<void(std::chrono::milliseconds wait)> wait_started;
};

enum class RetryEnd { Succeeded, Cancelled, Failed };

struct RetryOutcome {
  RetryEnd end = RetryEnd::Failed;
  std::string error;  // the last try's (empty on success)
};

// Runs tries by the policy's rows until one succeeds or a row ends the call. Every wait reads
// core::clock() (core::wait_on_clock), so a test moves a fixed clock past it.
RetryOutcome retry_model_call(const RetryPolicy& policy, const RetryHooks& hooks);

}  // namespace llm
