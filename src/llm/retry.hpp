#pragma once
// When a failed model call is worth another try, and how long to wait before it. Shared by the
// chat turn, the background memory work, the heartbeat and the scheduled tasks.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace core {
class Random;
}

namespace llm {

// The longest wait before a retry, whether it comes from the back-off or from the provider.
inline constexpr std::chrono::seconds kMaxRetryWait{300};

// True when the error text looks transient: with its ASCII letters lower-cased it mentions rate
// limits, quotas, overload, time-outs or a broken connection, or holds one of the status codes
// 429, 500, 502, 503, 529, 408, 409 as a number of its own. An empty text is not retryable.
bool is_retryable_llm_error(std::string_view error);

// True when the three-digit code stands in the text with no ASCII digit right before or after it
// ("HTTP 503: busy" holds 503; "4290" and "1503" do not hold 429 or 503).
bool contains_status_code(std::string_view text, std::string_view code);

// The wait before retry n (n counts from 0): a base of min(5 * 2^min(n, 6), 300) seconds plus a
// random 0 to base * 250 - 1 milliseconds, so never more than a quarter over the base.
std::chrono::milliseconds retry_backoff_delay(std::uint32_t attempt);
std::chrono::milliseconds retry_backoff_delay(std::uint32_t attempt, core::Random& random);

// The provider's own wait, read from an error text: the first run of digits after "retry-after"
// (else "retry_after", else "retryafter"; ASCII case ignored) as seconds, capped at 300 s, with
// no random part. Absent without such a key, without digits after it, or with a number too large
// to read.
std::optional<std::chrono::milliseconds> retry_after_delay(std::string_view error);

// What the chat turn waits before its retry numbered `attempt` (1 for the first retry): the
// provider's retry-after when the text has one, else retry_backoff_delay(attempt).
std::chrono::milliseconds retry_delay_for_error(std::string_view error, std::uint32_t attempt);

// The retry loop of a background model call (a scheduled task, a heartbeat). Runs `attempt`
// (given the try number, 0 for the first) until it gives no error, or gives up: the error is not
// retryable, `max_tries` tries ran, or `before_retry` (given the retry number from 1, the
// back-off wait retry_backoff_delay(retry - 1) and the error; it logs and waits) returns false.
// Returns the last try's error, none on success.
using RetryAttempt = std::function<std::optional<std::string>(std::uint32_t attempt)>;
using BeforeRetry = std::function<bool(std::uint32_t retry, std::chrono::milliseconds wait, const std::string& error)>;
std::optional<std::string> retry_model_call(std::uint32_t max_tries, const RetryAttempt& attempt,
                                            const BeforeRetry& before_retry);

}  // namespace llm
