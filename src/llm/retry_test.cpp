#include "llm/retry.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "core/clock.hpp"

namespace llm {
namespace {

using std::chrono::milliseconds;

TEST(RetryRules, TransientErrorTexts) {
  const struct {
    const char* text;
    bool retryable;
  } cases[] = {
      {"HTTP 429 Too Many Requests", true},
      {"tOO mANY rEQUESTS", true},
      {"Rate limit reached for gpt-4.1", true},
      {"insufficient_quota", true},
      {"usage_limit exceeded", true},
      {"daily_limit hit", true},
      {"Overloaded", true},
      {"operation timeout", true},
      {"request timed out after 30 s", true},
      {"Connection refused", true},
      {"read ECONNRESET", true},
      {"write EPIPE", true},
      {"status: 503", true},
      {"upstream answered 502 bad gateway", true},
      {"529", true},
      {"code 408", true},
      {"HTTP 409: conflict", true},
      {"error500", true},  // letters around a code do not hide it
      {"", false},
      {"invalid API key", false},
      {"HTTP 400: bad request", false},
      {"HTTP 401 unauthorized", false},
      {"error code 4290", false},
      {"id 1503 not found", false},
      {"5000 tokens", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_retryable_llm_error(c.text), c.retryable) << c.text;
}

TEST(RetryRules, StatusCodeStandsAlone) {
  const struct {
    const char* text;
    const char* code;
    bool found;
  } cases[] = {
      {"429", "429", true},           {"429 at the start", "429", true}, {"at the end 429", "429", true},
      {"x4290", "429", false},        {"14290 then 429.", "429", true},  // a later occurrence counts
      {"429429", "429", false},       {"(503)", "503", true},            {"5030", "503", false},
      {"no digits here", "503", false}, {"503", "", false},
  };
  for (const auto& c : cases) EXPECT_EQ(contains_status_code(c.text, c.code), c.found) << c.text << " / " << c.code;
}

// A source that always gives the same number, so the random part is known.
class FixedRandom final : public core::Random {
 public:
  explicit FixedRandom(std::uint64_t v) : v_(v) {}
  void fill(std::span<std::uint8_t> out) override {
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(v_ >> (8 * (out.size() - 1 - i)));
  }

 private:
  std::uint64_t v_;
};

TEST(RetryRules, BackoffDoublesToItsCapWithABoundedRandomPart) {
  const struct {
    std::uint32_t attempt;
    std::uint64_t random;
    long long ms;
  } cases[] = {
      {0, 0, 5000},          {0, 1249, 6249},        {0, 1250, 5000},  // the random part stays below base/4
      {1, 2499, 12499},      {2, 0, 20000},          {5, 39999, 199999},
      {6, 0, 300000},        {40, 74999, 374999},    {std::numeric_limits<std::uint32_t>::max(), 75000, 300000},
  };
  for (const auto& c : cases) {
    FixedRandom r(c.random);
    EXPECT_EQ(retry_backoff_delay(c.attempt, r), milliseconds(c.ms)) << c.attempt << " " << c.random;
  }
  // The process source is the one used without an argument.
  core::set_random(std::make_shared<FixedRandom>(7));
  EXPECT_EQ(retry_backoff_delay(1), milliseconds(10007));
  EXPECT_EQ(retry_delay_for_error("rate limit", 2), milliseconds(20007));
  core::set_random(nullptr);
}

TEST(RetryRules, ProviderRetryAfter) {
  const struct {
    const char* text;
    std::optional<long long> ms;
  } cases[] = {
      {"429 Too Many Requests, retry-after: 7", 7000},
      {"Retry-After 900", 300000},  // capped
      {"retry_after=12s", 12000},
      {"RetryAfter: 0", 0},
      {"retry_after 5 and retry-after 9", 9000},  // "retry-after" is looked for first
      {"retry-after: soon, see 42", 42000},       // the first digits after the key, wherever they are
      {"retry-after: soon", std::nullopt},
      {"retry-after 99999999999999999999999", std::nullopt},
      {"rate limit, wait 7 s", std::nullopt},
  };
  for (const auto& c : cases) {
    auto d = retry_after_delay(c.text);
    if (c.ms) {
      ASSERT_TRUE(d) << c.text;
      EXPECT_EQ(*d, milliseconds(*c.ms)) << c.text;
    } else {
      EXPECT_FALSE(d) << c.text;
    }
  }
  // A provider's wait has no random part and replaces the back-off.
  core::set_random(std::make_shared<FixedRandom>(999));
  EXPECT_EQ(retry_delay_for_error("HTTP 429 retry-after: 3", 1), milliseconds(3000));
  core::set_random(nullptr);
}

TEST(RetryLoop, TriesUntilSuccessAPermanentErrorTheLastTryOrAStop) {
  const struct {
    std::vector<std::string> errors;  // what each try gives; "" is a success
    bool stop_at_first_wait;
    std::size_t tries;
    std::optional<std::string> last;
  } cases[] = {
      {{"HTTP 503", "HTTP 429", ""}, false, 3, std::nullopt},
      {{"HTTP 503", "HTTP 400 bad request"}, false, 2, "HTTP 400 bad request"},
      {{"HTTP 503", "HTTP 503", "HTTP 503", "HTTP 503", "HTTP 503", "HTTP 503"}, false, 5, "HTTP 503"},
      {{"HTTP 503", ""}, true, 1, "HTTP 503"},
  };
  for (const auto& c : cases) {
    std::vector<std::uint32_t> attempts, retries;
    std::vector<milliseconds> waits;
    const auto last = retry_model_call(
        5,
        [&](std::uint32_t n) -> std::optional<std::string> {
          attempts.push_back(n);
          const std::string& e = c.errors.at(n);
          if (e.empty()) return std::nullopt;
          return e;
        },
        [&](std::uint32_t retry, milliseconds wait, const std::string& error) {
          EXPECT_EQ(error, c.errors.at(retry - 1));
          retries.push_back(retry);
          waits.push_back(wait);
          return !c.stop_at_first_wait;
        });
    EXPECT_EQ(last, c.last) << c.errors.size();
    ASSERT_EQ(attempts.size(), c.tries) << c.errors.size();
    for (std::size_t i = 0; i < attempts.size(); ++i) EXPECT_EQ(attempts[i], i);
    for (std::size_t i = 0; i < retries.size(); ++i) {
      EXPECT_EQ(retries[i], i + 1);
      // The back-off of retry n: base 5 * 2^(n-1) seconds, at most a quarter more.
      const milliseconds base = std::chrono::seconds(5 << i);
      EXPECT_GE(waits[i], base);
      EXPECT_LT(waits[i], base + base / 4);
    }
  }
}

}  // namespace
}  // namespace llm
