/*
 * Checks the time texts in both directions, using one sample moment whose nine fractional digits
 * make any cut visible. The UTC tests compare fixed texts and parse some of them back; the parser
 * has one table of accepted forms and one list of rejected ones. The local tests set TZ inside the
 * process and expect the next call to follow it.
 */
#include "core/time.hpp"

#include <gtest/gtest.h>

#include <ctime>
#include <string>

#include "testing/scoped_env.hpp"

namespace {

using namespace std::chrono_literals;
using core::TimePoint;

// 2025-06-01T08:30:00Z plus 125 456 789 ns.
const TimePoint kSample = TimePoint(std::chrono::duration_cast<TimePoint::duration>(
    std::chrono::seconds(1748766600) + std::chrono::nanoseconds(125456789)));

TEST(Time, Rfc3339UtcDigits) {
  EXPECT_EQ(core::rfc3339_utc(kSample, 0), "2025-06-01T08:30:00Z");
  // The digits are cut, not rounded: with six digits the sample ends in 125456, where rounding
  // 125456789 would give 125457.
  EXPECT_EQ(core::rfc3339_utc(kSample, 3), "2025-06-01T08:30:00.125Z");
  EXPECT_EQ(core::rfc3339_utc(kSample), "2025-06-01T08:30:00.125456Z");
  EXPECT_EQ(core::rfc3339_utc(kSample, 9), "2025-06-01T08:30:00.125456789Z");
  // Before 1970 the second rounds down, not toward zero.
  EXPECT_EQ(core::rfc3339_utc(TimePoint(-1ns), 9), "1969-12-31T23:59:59.999999999Z");
  // A requested fraction is printed even when it is zero, unlike in the exact form.
  EXPECT_EQ(core::rfc3339_utc(TimePoint(), 3), "1970-01-01T00:00:00.000Z");
}

// As many fractional digits as the time needs, in steps of three, before 1970 too.
TEST(Time, Rfc3339UtcExactKeepsTheFewestDigits) {
  // Taking nanoseconds off the sample clears its lowest digits: minus 789 leaves 125456000, which
  // needs six. Adding 1 us and taking 456789 ns leaves 125001000, whose inner zeros must not
  // shorten the text to three.
  const struct {
    TimePoint t;
    const char* text;
  } cases[] = {
      {kSample, "2025-06-01T08:30:00.125456789+00:00"},
      {kSample - 789ns, "2025-06-01T08:30:00.125456+00:00"},
      {kSample - 456789ns, "2025-06-01T08:30:00.125+00:00"},
      {kSample - 125456789ns, "2025-06-01T08:30:00+00:00"},
      {kSample + 1us - 456789ns, "2025-06-01T08:30:00.125001+00:00"},
      {TimePoint(), "1970-01-01T00:00:00+00:00"},
      {TimePoint(-1ms), "1969-12-31T23:59:59.999+00:00"},
      {TimePoint(-1ns), "1969-12-31T23:59:59.999999999+00:00"},
  };
  for (const auto& c : cases) EXPECT_EQ(core::rfc3339_utc_exact(c.t), c.text);
  // An empty optional never equals a time point, so this also fails when parsing does.
  EXPECT_EQ(core::parse_rfc3339(core::rfc3339_utc_exact(kSample)), kSample);
}

TEST(Time, ParseRfc3339Accepts) {
  // The rows with offsets name the same moment as the first: 16:30 less 8 hours and 03:00 plus
  // 5:30 are both 08:30 UTC.
  struct Case {
    const char* text;
    TimePoint expected;
  } cases[] = {
      {"2025-06-01T08:30:00Z", TimePoint(1748766600s)},
      {"2025-06-01t08:30:00z", TimePoint(1748766600s)},
      {"2025-06-01 08:30:00Z", TimePoint(1748766600s)},
      {"2025-06-01T16:30:00+08:00", TimePoint(1748766600s)},
      {"2025-06-01T03:00:00-05:30", TimePoint(1748766600s)},
      {"2025-06-01T08:30:00.125456789Z", kSample},
      {"2025-06-01T08:30:00.1254567891234Z", kSample},  // digits past nanoseconds are dropped
      {"2025-06-01T08:30:00.5Z", TimePoint(1748766600s + 500ms)},
      {"1969-12-31T23:59:59.999999999Z", TimePoint(-1ns)},
      {"2024-02-29T00:00:00Z", TimePoint(1709164800s)},
      {"2016-12-31T23:59:60Z", TimePoint(1483228799s)},  // leap second: last second of the minute
  };
  for (const auto& c : cases) {
    auto got = core::parse_rfc3339(c.text);
    ASSERT_TRUE(got) << c.text;
    EXPECT_EQ(*got, c.expected) << c.text;
  }
  // Nine digits are needed for this round trip; the default of six would lose the last 789 ns.
  EXPECT_EQ(core::parse_rfc3339(core::rfc3339_utc(kSample, 9)), kSample);
}

TEST(Time, ParseRfc3339Rejects) {
  // The rows cover missing parts (seconds, zone), values out of range (month 13, 29 February in a
  // common year, offset hour 24) and wrong form. A sign, a leading blank or a one-digit month
  // fails because the fields are read at fixed positions with fixed widths.
  for (const char* bad : {"", "2025-06-01", "2025-06-01T08:30:00", "2025-06-01T08:30Z", "2025-13-01T00:00:00Z",
                          "2025-02-29T00:00:00Z", "2025-06-31T00:00:00Z", "2025-06-01T24:00:00Z",
                          "2025-06-01T08:60:00Z", "2025-06-01T08:30:61Z", "2025-06-01T08:30:00.Z",
                          "2025-06-01T08:30:00+0800", "2025-06-01T08:30:00+24:00", "2025-06-01T08:30:00Zjunk",
                          "2025-06-01X08:30:00Z", "+2025-06-01T08:30:00Z", "2025-6-01T08:30:00Z",
                          " 2025-06-01T08:30:00Z"}) {
    EXPECT_FALSE(core::parse_rfc3339(bad)) << bad;
  }
}

TEST(Time, LocalTextsFollowTzChangesInProcess) {
  {
    // In a POSIX TZ text the number is what must be added to local time to reach UTC, hence -8 for
    // a zone east of Greenwich.
    zv_testing::ScopedEnvOverride tz("TZ", "CST-8");  // UTC+8, needs no zone database
    EXPECT_EQ(core::local_stamp_millis(kSample), "20250601-163000.125");
    EXPECT_EQ(core::format_local(kSample, "%Y-%m-%d %H:%M"), "2025-06-01 16:30");
    EXPECT_EQ(core::local_date(TimePoint(1748793600s)), "2025-06-02");  // 16:00Z is past local midnight
  }
  {
    zv_testing::ScopedEnvOverride tz("TZ", "UTC0");
    EXPECT_EQ(core::local_stamp_millis(kSample), "20250601-083000.125");
    // The same moment as in the block above is still 1 June here, so a zone kept from there would
    // show as the wrong date.
    EXPECT_EQ(core::local_date(TimePoint(1748793600s)), "2025-06-01");
    // One millisecond before 1970 belongs to the second before it, with 999 as its milliseconds.
    EXPECT_EQ(core::local_stamp_millis(TimePoint(-1ms)), "19691231-235959.999");
    EXPECT_EQ(core::format_local(kSample, ""), "");
  }
}

}  // namespace
