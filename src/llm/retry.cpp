#include "llm/retry.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <string>

#include "core/strings.hpp"

#include "core/clock.hpp"

namespace llm {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

constexpr std::array<std::string_view, 11> kTransientWords = {
    "too many requests", "rate limit", "usage_limit", "daily_limit", "quota",  "overloaded",
    "timeout",           "timed out",  "connection",  "econnreset",  "epipe"};
constexpr std::array<std::string_view, 7> kTransientCodes = {"429", "500", "502", "503", "529", "408", "409"};

}  // namespace

bool contains_status_code(std::string_view text, std::string_view code) {
  if (code.empty()) return false;
  for (std::size_t at = text.find(code); at != std::string_view::npos; at = text.find(code, at + 1)) {
    const bool digit_before = at > 0 && is_digit(text[at - 1]);
    const std::size_t end = at + code.size();
    const bool digit_after = end < text.size() && is_digit(text[end]);
    if (!digit_before && !digit_after) return true;
  }
  return false;
}

bool is_retryable_llm_error(std::string_view error) {
  if (error.empty()) return false;
  const std::string lower = core::ascii_lower(error);
  for (std::string_view w : kTransientWords)
    if (lower.find(w) != std::string::npos) return true;
  return std::any_of(kTransientCodes.begin(), kTransientCodes.end(),
                     [&](std::string_view c) { return contains_status_code(lower, c); });
}

std::chrono::milliseconds retry_backoff_delay(std::uint32_t attempt, core::Random& random) {
  const std::uint64_t base_secs =
      std::min<std::uint64_t>(5ull << std::min<std::uint32_t>(attempt, 6), kMaxRetryWait.count());
  const std::uint64_t jitter_ms = random.next_u64() % (base_secs * 250);
  return std::chrono::milliseconds(static_cast<std::int64_t>(base_secs * 1000 + jitter_ms));
}

std::chrono::milliseconds retry_backoff_delay(std::uint32_t attempt) {
  return retry_backoff_delay(attempt, core::random());
}

std::optional<std::chrono::milliseconds> retry_after_delay(std::string_view error) {
  const std::string lower = core::ascii_lower(error);
  std::size_t at = std::string::npos;
  for (std::string_view key : {"retry-after", "retry_after", "retryafter"}) {
    at = lower.find(key);
    if (at != std::string::npos) break;
  }
  if (at == std::string::npos) return std::nullopt;
  const auto first = std::find_if(lower.begin() + static_cast<std::ptrdiff_t>(at), lower.end(), is_digit);
  if (first == lower.end()) return std::nullopt;
  std::uint64_t secs = 0;
  for (auto it = first; it != lower.end() && is_digit(*it); ++it) {
    const std::uint64_t d = static_cast<std::uint64_t>(*it - '0');
    if (secs > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return std::nullopt;
    secs = secs * 10 + d;
  }
  secs = std::min<std::uint64_t>(secs, kMaxRetryWait.count());
  return std::chrono::milliseconds(static_cast<std::int64_t>(secs * 1000));
}

std::chrono::milliseconds retry_delay_for_error(std::string_view error, std::uint32_t attempt) {
  if (auto d = retry_after_delay(error)) return *d;
  return retry_backoff_delay(attempt);
}

std::optional<std::string> retry_model_call(std::uint32_t max_tries, const RetryAttempt& attempt,
                                            const BeforeRetry& before_retry) {
  for (std::uint32_t n = 0;; ++n) {
    std::optional<std::string> error = attempt(n);
    if (!error || n + 1 >= max_tries || !is_retryable_llm_error(*error)) return error;
    if (!before_retry(n + 1, retry_backoff_delay(n), *error)) return error;
  }
}

}  // namespace llm
