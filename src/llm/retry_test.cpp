/*
 * Checks the retry rules in two layers: tables of texts and numbers for the functions that judge
 * an error and size a wait, then whole runs of retry_model_call on a clock that moves only when a
 * test moves it. A random source that repeats one number makes each back-off exact to the
 * millisecond. Clock and random source are process-wide, so a test that replaces one also resets
 * it. In the loop tests the hooks play the provider: they hand out scripted errors, record what
 * they are told and move the clock or fire the cancel at a chosen moment.
 */
#include "llm/retry.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <limits>
#include <string>
#include <vector>

#include "core/cancel.hpp"
#include "core/clock.hpp"
#include "testing/wait.hpp"

namespace llm {
namespace {

using std::chrono::milliseconds;

// The false rows guard against loose matching. 4290, 1503 and 5000 contain 429, 503 and 500 but
// have another digit beside them, while 400 and 401 stand alone and are simply not transient
// codes.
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

// In "14290 then 429." the first hit has a digit on both sides, so the search has to go on to the
// second. In "429429" each hit touches the other, so none counts. An empty code is not found,
// although a plain substring search would find it at position 0.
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
  // Writes the number with its highest byte first, so a big-endian read of the span gives v_ back:
  // 1249 ends in the bytes 04 E1. The shift stays in range for spans of up to eight bytes, the
  // width of v_.
  void fill(std::span<std::uint8_t> out) override {
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(v_ >> (8 * (out.size() - 1 - i)));
  }

 private:
  std::uint64_t v_;
};

// For attempt 0 the base is 5000 ms and the random part runs from 0 to 1249, so 1249 gives 6249
// while 1250 wraps round to 0. Attempt 6 would be 320 s and is cut to 300 s, and the random part
// still goes on top: 74999 gives 374999. The largest attempt number shows that the exponent is
// limited before the doubling, so nothing overflows.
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
  // The chat policy has an offset of 1, so its retry 2 waits as attempt 2 - 1 + 1 = 2: 20000 ms
  // plus the fixed 7.
  EXPECT_EQ(retry_wait(kChatCallRetry, "rate limit", 2), milliseconds(20007));
  core::set_random(nullptr);
}

// A wait of 0 is a real answer and differs from no answer. A number that can be read but is too
// long is capped, as 900 s becomes 300000 ms, whereas one that does not fit the integer gives no
// wait at all, not the cap.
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
      // ASSERT leaves the test here when the wait is absent, since the next line dereferences it.
      ASSERT_TRUE(d) << c.text;
      EXPECT_EQ(*d, milliseconds(*c.ms)) << c.text;
    } else {
      EXPECT_FALSE(d) << c.text;
    }
  }
  // A provider's wait has no random part and replaces the back-off.
  core::set_random(std::make_shared<FixedRandom>(999));
  // With this source the back-off would be 10999 ms, so exactly 3000 shows both that the
  // provider's wait won and that nothing random was added.
  EXPECT_EQ(retry_wait(kChatCallRetry, "HTTP 429 retry-after: 3", 1), milliseconds(3000));
  core::set_random(nullptr);
}

// The first two texts differ only in the sum at the end: the words about the context limit are not
// enough without the numbers. The last row shares the word "limit" with them and must stay a rate
// limit, which is waited out and not compressed.
TEST(RetryRules, PromptTooLongTexts) {
  EXPECT_TRUE(is_prompt_too_long_error("input length and max_tokens exceed context limit: 197000 + 21333 > 200000"));
  EXPECT_FALSE(is_prompt_too_long_error("input length and max_tokens exceed context limit"));
  EXPECT_TRUE(is_prompt_too_long_error("Request too large for model: 40000 tokens"));
  EXPECT_TRUE(is_prompt_too_long_error("Error: PROMPT IS TOO LONG"));
  EXPECT_FALSE(is_prompt_too_long_error("rate limit"));
}

// Each caller's row: which errors are retried, after which wait, and which are compressed first.
TEST(RetryPolicyTable, WhichErrorsRetryAndWhichWait) {
  // The fixed 7 ms marks where a wait came from: 10007 is a back-off, while a round 7000 was read
  // from the error text.
  core::set_random(std::make_shared<FixedRandom>(7));
  const struct {
    const char* who;
    RetryPolicy policy;
    const char* error;
    // Counts from 1, so the highest number a policy allows is max_tries - 1: 2 for the chat's
    // three tries and 4 for the background's five. The rows just above those limits expect no wait
    // even though the error is transient.
    std::uint32_t retry;
    std::optional<long long> wait_ms;
  } cases[] = {
      {"chat", kChatCallRetry, "HTTP 429 Too Many Requests", 1, 10007},  // the back-off of the retry number
      {"chat", kChatCallRetry, "HTTP 503", 2, 20007},
      {"chat", kChatCallRetry, "HTTP 503", 3, std::nullopt},  // two retries at most
      {"chat", kChatCallRetry, "429 Too Many Requests, retry-after: 7", 1, 7000},
      {"chat", kChatCallRetry, "overloaded, retry-after 900", 2, 300000},
      {"chat", kChatCallRetry, "retry-after: 3", 1, std::nullopt},  // a provider's wait alone is no transient error
      {"chat", kChatCallRetry, "HTTP 400 bad request", 1, std::nullopt},
      {"chat", kChatCallRetry, "prompt is too long", 1, std::nullopt},
      {"chat", kChatCallRetry, "", 1, std::nullopt},
      {"background", kBackgroundRetry, "HTTP 429", 1, 5007},  // the back-off of the retry before
      {"background", kBackgroundRetry, "timed out", 4, 40007},
      {"background", kBackgroundRetry, "timed out", 5, std::nullopt},  // four retries at most
      {"background", kBackgroundRetry, "429 Too Many Requests, retry-after: 7", 1, 5007},  // not read
      {"background", kBackgroundRetry, "HTTP 401 unauthorized", 1, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto wait = retry_wait(c.policy, c.error, c.retry);
    if (c.wait_ms)
      EXPECT_EQ(wait, milliseconds(*c.wait_ms)) << c.who << ": " << c.error << " / " << c.retry;
    else
      EXPECT_FALSE(wait) << c.who << ": " << c.error << " / " << c.retry;
  }
  core::set_random(nullptr);

  // A compression needs both an overflow text and a policy that compresses. The last row has the
  // text but the background policy, so the answer is no.
  const struct {
    RetryPolicy policy;
    const char* error;
    bool compress;
  } compressions[] = {
      {kChatCallRetry, "context_length_exceeded", true},
      {kChatCallRetry, "rate limit", false},
      {kBackgroundRetry, "prompt is too long", false},
  };
  for (const auto& c : compressions) EXPECT_EQ(compresses_for(c.policy, c.error), c.compress) << c.error;
}

// The loop on a fixed clock, each wait passed by moving the clock.
class RetryLoop : public ::testing::Test {
 protected:
  void SetUp() override {
    // The starting time does not matter, as only the distance the clock is moved counts.
    clock_ = std::make_shared<core::FixedClock>(std::chrono::system_clock::time_point{});
    core::set_clock(clock_);
    core::set_random(std::make_shared<FixedRandom>(7));
  }
  // GoogleTest runs this even when a failed ASSERT ends the test body early, so the fixed clock
  // and random source do not reach the next test.
  void TearDown() override {
    core::set_clock(nullptr);
    core::set_random(nullptr);
  }
  // The same object that core::set_clock was given, kept here so that a test can advance the time
  // the loop reads.
  std::shared_ptr<core::FixedClock> clock_;
};

TEST_F(RetryLoop, TriesCompressesWaitsAndEndsByThePolicy) {
  // The moment at which a row fires the cancel token; each hook below compares its own moment with
  // it.
  enum class Cancel { Never, InTheFirstTry, InACompression, InTheFirstWait };
  const struct {
    const char* name;
    RetryPolicy policy;
    // May hold more entries than the loop should use. "chat gives up" lists four errors but
    // expects three tries, so the loop has to stop by its own count and not because the script ran
    // out.
    std::vector<std::string> errors;  // what each try gives; "" is a success
    // One answer for each call of compress, in order. The background row offers a true that must
    // stay unused, as its count of compressions is 0.
    std::vector<bool> compressed;     // what each compression finds
    Cancel cancel;
    RetryEnd end;
    // A number that repeats marks a try made again after a compression: {0, 0} is one compression,
    // {0, 1} is one wait.
    std::vector<std::uint32_t> tries;  // the retry number each try was given
    std::vector<long long> waits_ms;
    std::size_t compressions;
  } cases[] = {
      {"background success", kBackgroundRetry, {"HTTP 503", "HTTP 429", ""}, {}, Cancel::Never,
       RetryEnd::Succeeded, {0, 1, 2}, {5007, 10007}, 0},
      {"background permanent", kBackgroundRetry, {"HTTP 503", "HTTP 400 bad request"}, {}, Cancel::Never,
       RetryEnd::Failed, {0, 1}, {5007}, 0},
      {"background gives up", kBackgroundRetry, {"HTTP 503", "HTTP 503", "HTTP 503", "HTTP 503", "HTTP 503", "HTTP 503"}, {},
       Cancel::Never, RetryEnd::Failed, {0, 1, 2, 3, 4}, {5007, 10007, 20007, 40007}, 0},
      {"background ignores retry-after", kBackgroundRetry, {"HTTP 429 retry-after: 2", ""}, {}, Cancel::Never,
       RetryEnd::Succeeded, {0, 1}, {5007}, 0},
      {"background never compresses", kBackgroundRetry, {"context_length_exceeded"}, {true}, Cancel::Never,
       RetryEnd::Failed, {0}, {}, 0},
      {"chat honours retry-after", kChatCallRetry, {"HTTP 429 retry-after: 2", "overloaded", ""}, {}, Cancel::Never,
       RetryEnd::Succeeded, {0, 1, 2}, {2000, 20007}, 0},
      {"chat gives up", kChatCallRetry, {"HTTP 503", "HTTP 503", "HTTP 503", "HTTP 503"}, {}, Cancel::Never,
       RetryEnd::Failed, {0, 1, 2}, {10007, 20007}, 0},
      {"chat compresses, same try", kChatCallRetry, {"context_length_exceeded", ""}, {true}, Cancel::Never,
       RetryEnd::Succeeded, {0, 0}, {}, 1},
      {"chat compresses nothing", kChatCallRetry, {"prompt is too long: 300000 tokens"}, {false}, Cancel::Never,
       RetryEnd::Failed, {0}, {}, 1},
      {"chat compresses nothing, then retries", kChatCallRetry, {"context_length_exceeded, HTTP 429", ""}, {false},
       Cancel::Never, RetryEnd::Succeeded, {0, 1}, {10007}, 1},
      // No count: the same try again after every compression that found something (five here),
      // and the first that finds nothing hands the overflow on.
      {"chat compresses while each finds something", kChatCallRetry,
       {"context_length_exceeded", "context_length_exceeded", "context_length_exceeded", "context_length_exceeded",
        "context_length_exceeded", ""},
       {true, true, true, true, true}, Cancel::Never, RetryEnd::Succeeded, {0, 0, 0, 0, 0, 0}, {}, 5},
      {"chat compresses until one finds nothing", kChatCallRetry,
       {"context_length_exceeded", "context_length_exceeded", "context_length_exceeded", "context_length_exceeded"},
       {true, true, true, false}, Cancel::Never, RetryEnd::Failed, {0, 0, 0, 0}, {}, 4},
      {"chat cancel marker", kChatCallRetry, {"stopped", ""}, {}, Cancel::Never, RetryEnd::Cancelled, {0}, {}, 0},
      {"chat cancel in a try", kChatCallRetry, {"HTTP 503", ""}, {}, Cancel::InTheFirstTry, RetryEnd::Cancelled, {0}, {}, 0},
      {"chat cancel in a compression", kChatCallRetry, {"context_length_exceeded", ""}, {true}, Cancel::InACompression,
       RetryEnd::Cancelled, {0}, {}, 1},
      {"chat cancel in a wait", kChatCallRetry, {"HTTP 503", ""}, {}, Cancel::InTheFirstWait, RetryEnd::Cancelled, {0},
       {10007}, 0},
  };
  for (const auto& c : cases) {
    core::CancelSource source;
    std::vector<std::uint32_t> tries;
    // waits is filled by wait_started and told by before_wait. Both are compared with the same
    // expected list, so the wait that is announced has to be the wait that is slept.
    std::vector<long long> waits, told;
    std::size_t compressions = 0;
    RetryHooks hooks;
    hooks.cancel = source.token();
    // Stands for a caller whose cancel arrives as an error text: the marker row ends Cancelled
    // although its token never fires.
    hooks.is_cancel_marker = [](std::string_view e) { return e == "stopped"; };
    hooks.attempt = [&](std::uint32_t retry) -> std::optional<std::string> {
      // The number of tries made so far picks the error, so this must be read before the push
      // below. A try beyond the script makes at() throw, which fails the test.
      const std::string& e = c.errors.at(tries.size());
      tries.push_back(retry);
      // The token fires while the try still returns its HTTP 503, so a transient error with tries
      // left must end as cancelled and not be retried.
      if (c.cancel == Cancel::InTheFirstTry) source.cancel();
      if (e.empty()) return std::nullopt;
      return e;
    };
    hooks.compress = [&] {
      // The compression still reports true afterwards, which shows that its success does not buy
      // another try once the cancel has fired.
      if (c.cancel == Cancel::InACompression) source.cancel();
      return c.compressed.at(compressions++);
    };
    hooks.before_wait = [&](std::uint32_t retry, milliseconds wait, const std::string& error) {
      // This equality holds only while no row waits after a successful compression. Errors of an
      // overflow, then HTTP 503, would make two tries before retry 1, and the check would fail.
      EXPECT_EQ(retry, tries.size()) << c.name;
      EXPECT_EQ(error, c.errors.at(tries.size() - 1)) << c.name;
      told.push_back(wait.count());
    };
    hooks.wait_started = [&](milliseconds wait) {
      waits.push_back(wait.count());
      // In the cancel row the clock stays put, so only the token can end the wait. In the others
      // the end of the wait is already fixed here, so advancing by exactly that length reaches it;
      // without the move the loop would wait on a clock that stands still.
      if (c.cancel == Cancel::InTheFirstWait) source.cancel();
      else clock_->advance(wait);
    };
    const RetryOutcome out = retry_model_call(c.policy, hooks);
    EXPECT_EQ(out.end, c.end) << c.name;
    // A cancelled call also reports the text of its last try; only a success has an empty error.
    EXPECT_EQ(out.error, c.end == RetryEnd::Succeeded ? "" : c.errors.at(tries.size() - 1)) << c.name;
    EXPECT_EQ(tries, c.tries) << c.name;
    EXPECT_EQ(waits, c.waits_ms) << c.name;
    EXPECT_EQ(told, c.waits_ms) << c.name;
    EXPECT_EQ(compressions, c.compressions) << c.name;
  }
}

TEST_F(RetryLoop, TheNextTryWaitsTillTheClockHasMovedTheWholeWait) {
  // Atomic because the loop's thread counts the tries while the test thread reads them.
  std::atomic<int> tries = 0;
  std::promise<void> started;
  RetryHooks hooks;
  hooks.attempt = [&](std::uint32_t) -> std::optional<std::string> {
    // One failure and then a success, so there is exactly one wait and the promise below is set
    // once; a second set_value would throw.
    if (tries++ == 0) return "HTTP 503";
    return std::nullopt;
  };
  hooks.wait_started = [&](milliseconds) { started.set_value(); };
  // The loop blocks in its wait, so it needs a thread of its own. A deferred task would not start
  // until its result was asked for, and the clock would never be moved.
  auto outcome = std::async(std::launch::async, [&] { return retry_model_call(kBackgroundRetry, hooks); });
  // Waits until the end of the wait is fixed. Moving the clock sooner could shift that end along
  // with it.
  ASSERT_TRUE(zv_testing::ready_within(started.get_future()));
  // The move returns once the wait has looked at the new time: 1 ms short, it still waits.
  clock_->advance(milliseconds(5006));
  // A timeout of zero only looks at the state. The wait is 5000 + 7 ms, so at 5006 the call must
  // still be running.
  EXPECT_EQ(outcome.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  EXPECT_EQ(tries.load(), 1);
  clock_->advance(milliseconds(1));
  // Bounds the wait for the thread, so that get() below is reached only with a result ready.
  ASSERT_TRUE(zv_testing::ready_within(outcome));
  EXPECT_EQ(outcome.get().end, RetryEnd::Succeeded);
  EXPECT_EQ(tries.load(), 2);
}

}  // namespace
}  // namespace llm
