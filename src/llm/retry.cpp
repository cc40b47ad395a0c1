/*
 * Decides from an error's text whether a model call is worth making again, how long to wait first,
 * and whether the conversation should be compressed instead. retry_model_call drives the loop:
 * attempt, look for a cancel, compress on an overlong prompt, otherwise ask retry_wait for a delay
 * and sleep on a cancellable clock. Errors are plain strings here, so the classification rests on
 * lowercased substrings and on status codes matched as whole numbers.
 */
#include "llm/retry.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <string>

#include "core/clock.hpp"
#include "core/strings.hpp"
#include "core/wait.hpp"

namespace llm {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Searched for in lowercased text, so a new entry must be lower case or it will never match.
constexpr std::array<std::string_view, 11> kTransientWords = {
    "too many requests", "rate limit", "usage_limit", "daily_limit", "quota",  "overloaded",
    "timeout",           "timed out",  "connection",  "econnreset",  "epipe"};
constexpr std::array<std::string_view, 7> kTransientCodes = {"429", "500", "502", "503", "529", "408", "409"};

bool has_text(std::string_view text, std::string_view word) { return text.find(word) != std::string_view::npos; }

// A + B > C with runs of digits that fit in 64 bits.
bool has_sum_over_limit(std::string_view t) {
  // Moves i past a run of digits and tells whether it was a usable number. 20 is the length of the
  // largest 64-bit value; a 20-digit run above that value makes stoull throw and is refused too.
  auto digits = [&](std::size_t& i) {
    const std::size_t start = i;
    while (i < t.size() && is_digit(t[i])) ++i;
    if (i == start || i - start > 20) return false;
    try {
      (void)std::stoull(std::string(t.substr(start, i - start)));
    } catch (...) {
      return false;
    }
    return true;
  };
  auto spaces = [&](std::size_t& i) {
    while (i < t.size() && t[i] == ' ') ++i;
  };
  for (std::size_t s = 0; s < t.size(); ++s) {
    // Tries only the first digit of a run; otherwise "1234" would be tried again as "234", "34"
    // and "4".
    if (!is_digit(t[s]) || (s > 0 && is_digit(t[s - 1]))) continue;
    std::size_t i = s;
    if (!digits(i)) continue;
    spaces(i);
    if (i >= t.size() || t[i] != '+') continue;
    ++i;
    spaces(i);
    if (!digits(i)) continue;
    spaces(i);
    if (i >= t.size() || t[i] != '>') continue;
    ++i;
    spaces(i);
    // Only the shape counts: "190000 + 20000 > 200000" matches, and the sum itself is not worked
    // out.
    if (digits(i)) return true;
  }
  return false;
}

}  // namespace

// The code must stand as a number of its own: "500" is found in "http 500:" but not in "1500" or
// "5003". The search goes on past a rejected hit, so "1500, then 500" matches.
bool contains_status_code(std::string_view text, std::string_view code) {
  // An empty word would be found at every position.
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

bool is_prompt_too_long_error(std::string_view error) {
  const std::string t = core::ascii_lower(error);
  if (has_text(t, "prompt is too long") || has_text(t, "maximum context length") ||
      has_text(t, "context_length_exceeded") || has_text(t, "prompt_too_long")) {
    return true;
  }
  if (has_text(t, "request too large") && has_text(t, "token")) return true;
  // "context" with "exceed" is too loose on its own, so this last rule also asks for the sum that
  // shows the limit being passed.
  return has_text(t, "context") && (has_text(t, "exceed") || has_text(t, "too long") || has_text(t, "too large")) &&
         has_sum_over_limit(t);
}

std::chrono::milliseconds retry_backoff_delay(std::uint32_t attempt, core::Random& random) {
  // Doubles from 5 s: attempts 0, 1 and 2 give 5, 10 and 20. Attempt 6 would give 320 and is held
  // to kMaxRetryWait. Clamping the shift to 6 also keeps a huge attempt number from shifting out
  // of range.
  const std::uint64_t base_secs =
      std::min<std::uint64_t>(5ull << std::min<std::uint32_t>(attempt, 6), kMaxRetryWait.count());
  // Adds less than a quarter of the base, so attempt 0 waits 5000 to 6249 ms. The jitter comes on
  // top of the cap, so the longest waits can exceed it.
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
  // Takes the first digit anywhere after the key, whatever stands between: "retry-after: 30" gives
  // 30000 ms. Without a digit there is no delay and the caller falls back to its own.
  const auto first = std::find_if(lower.begin() + static_cast<std::ptrdiff_t>(at), lower.end(), is_digit);
  if (first == lower.end()) return std::nullopt;
  std::uint64_t secs = 0;
  for (auto it = first; it != lower.end() && is_digit(*it); ++it) {
    const std::uint64_t d = static_cast<std::uint64_t>(*it - '0');
    // Checked before the multiplication, since unsigned arithmetic would wrap silently and turn a
    // huge number into a short wait.
    if (secs > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return std::nullopt;
    secs = secs * 10 + d;
  }
  // Capped before the conversion to milliseconds, so the product below stays small.
  secs = std::min<std::uint64_t>(secs, kMaxRetryWait.count());
  return std::chrono::milliseconds(static_cast<std::int64_t>(secs * 1000));
}

std::optional<std::chrono::milliseconds> retry_wait(const RetryPolicy& policy, std::string_view error,
                                                    std::uint32_t retry) {
  // retry counts from 1 and the first attempt is one of the tries: max_tries of 3 allows retries 1
  // and 2, then ends.
  if (retry == 0 || retry >= policy.max_tries || !is_retryable_llm_error(error)) return std::nullopt;
  if (policy.honour_retry_after)
    if (auto d = retry_after_delay(error)) return d;
  // The backoff counts from 0, so the first retry with no offset starts at the 5 s base.
  return retry_backoff_delay(retry - 1 + policy.backoff_offset);
}

bool compresses_for(const RetryPolicy& policy, std::string_view error) {
  return policy.compresses && is_prompt_too_long_error(error);
}

// hooks.attempt must be set, and hooks.compress too when the policy compresses; the other
// callbacks may be empty. attempt returns no value on success and the error text otherwise.
RetryOutcome retry_model_call(const RetryPolicy& policy, const RetryHooks& hooks) {
  const auto cancelled = [&](std::string_view error) {
    // Either sign is enough: an error text the caller recognises as a cancel, or the token itself,
    // which catches a stop that surfaced as some other error.
    return (hooks.is_cancel_marker && hooks.is_cancel_marker(error)) || hooks.cancel.cancelled();
  };
  for (std::uint32_t retry = 0;;) {
    std::optional<std::string> error = hooks.attempt(retry);
    if (!error) return {RetryEnd::Succeeded, {}};
    if (cancelled(*error)) return {RetryEnd::Cancelled, std::move(*error)};
    // No count of compressions: the call is made again as long as each one compressed something.
    if (compresses_for(policy, *error)) {
      const bool compressed = hooks.compress();
      // A stop during the compression ends the call here. Without this look, a compression that
      // the stop cut short (so nothing compressed) would hand the overflow to the rows below, and
      // a turn the user stopped would end as a model failure ("调用模型时出现错误").
      if (hooks.cancel.cancelled()) return {RetryEnd::Cancelled, std::move(*error)};
      // retry is left as it was, so a compression does not use up a try. If nothing was
      // compressed, the error is judged below like any other.
      if (compressed) continue;
    }
    const auto wait = retry_wait(policy, *error, retry + 1);
    if (!wait) return {RetryEnd::Failed, std::move(*error)};
    // Counted once a wait has been granted, so before_wait and the next attempt see the number of
    // the retry about to be made.
    ++retry;
    if (hooks.before_wait) hooks.before_wait(retry, *wait, *error);
    // A cancel ends the wait at once, not when it has run out: waiting out a retry-after of up to
    // 300 s would hold the user's stop that long.
    const core::WaitEnd end = core::wait_on_clock(*wait, {.cancel = &hooks.cancel, .started = [&] {
                                                            if (hooks.wait_started) hooks.wait_started(*wait);
                                                          }});
    if (end == core::WaitEnd::Cancelled) return {RetryEnd::Cancelled, std::move(*error)};
  }
}

}  // namespace llm
