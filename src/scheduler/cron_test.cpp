// The cron parser and the next-occurrence search: refusal texts, occurrences from fixed reference
// times in several zones (daylight-saving days included), and Python's croniter as a second
// reader of the same expressions.

#include "scheduler/cron.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "core/strings.hpp"
#include "core/time.hpp"
#include "scheduler/validate.hpp"
#include "testing/scoped_env.hpp"
#include "testing/temp_home.hpp"

namespace scheduler {
namespace {

// TZ for the scope, with the searches' zone read again at both ends.
class ZoneScope {
 public:
  // The override is built in the initialiser list, so $TZ already holds the new value when the
  // body runs. next_occurrence works on the zone as last read, and without the refresh it would go
  // on using the previous case's zone.
  explicit ZoneScope(const char* tz) : tz_(std::in_place, "TZ", tz) { refresh_local_zone(); }
  ~ZoneScope() {
    // The override is ended by hand because a member's own destructor runs after this body. Left
    // to that, the refresh below would read $TZ while it still named the test's zone, and that
    // zone would carry over into whatever searches next.
    tz_.reset();
    refresh_local_zone();
  }

 private:
  std::optional<zv_testing::ScopedEnvOverride> tz_;
};

// Turns a fixture's text into an instant. A text that does not parse marks the test failed and
// yields the epoch instead of stopping, since gtest's ASSERT macros cannot be used in a function
// that returns a value.
core::TimePoint at(const std::string& rfc3339) {
  auto t = core::parse_rfc3339(rfc3339);
  EXPECT_TRUE(t) << rfc3339;
  return t ? *t : core::TimePoint{};
}

// Runs an expression through the same three steps as the cron pass: normalise to six fields, parse
// to bit sets, search. The result depends on the zone last read, so callers keep a ZoneScope alive
// around the call.
std::optional<core::TimePoint> next(const std::string& expr, const std::string& after) {
  auto six = normalize_cron_fields(expr);
  EXPECT_TRUE(six) << expr;
  auto s = parse_cron_schedule(*six);
  EXPECT_TRUE(s) << expr << ": " << (s ? "" : s.error().message);
  // A refused expression also comes back as "no occurrence", but the check above has marked the
  // test failed by then, so a case that wants none cannot pass on a parse error.
  if (!s) return std::nullopt;
  return next_occurrence(*s, at(after));
}

// The table pins whole messages, since they are what a user gets to read. Numbers are quoted back
// as typed even when they are too large for 32 bits: 99999999999 as a weekday is still refused as
// not less than 8, with its digits intact.
TEST(CronValidation, RefusesWithTheParserTexts) {
  // One character over the limit of 120. It is also a single field, so the expected text shows
  // that the length is judged before the number of fields.
  const std::string too_long(121, '1');
  struct Case {
    std::string expr;
    std::string error;  // empty: accepted
  } cases[] = {
      {"0 9 * * 1", ""},
      {"  0  9 *\t* 1 ", ""},
      {"0\u30009 * * 1", ""},  // the ideographic space separates fields too
      {"*/5,10-20/3 * * * *", ""},
      {"30 0 9 * jan-Mar sun,SAT", ""},
      {"0 0 * * 7", ""},
      {"0 0 1/10 * *", ""},
      {"", "Cron 表达式不能为空"},
      {" \t ", "Cron 表达式不能为空"},
      {too_long, "Cron 表达式过长，请控制在 120 字以内"},
      {"*", "Cron 表达式格式错误：请使用 5 段（分 时 日 月 周）或 6 段（秒 分 时 日 月 周）"},
      {"@daily", "Cron 表达式格式错误：请使用 5 段（分 时 日 月 周）或 6 段（秒 分 时 日 月 周）"},
      {"* * * *", "Cron 表达式格式错误：请使用 5 段（分 时 日 月 周）或 6 段（秒 分 时 日 月 周）"},
      {"* * * * * * *", "Cron 表达式格式错误：请使用 5 段（分 时 日 月 周）或 6 段（秒 分 时 日 月 周）"},
      {"61 * * * *", "Cron 表达式无效: Minutes must be less than 60. ('61' specified.)"},
      {"60 * * * * *", "Cron 表达式无效: Seconds must be less than 60. ('60' specified.)"},
      {"0 24 * * *", "Cron 表达式无效: Hours must be less than 24. ('24' specified.)"},
      {"0 0 0 * *", "Cron 表达式无效: Days of Month must be greater than or equal to 1. ('0' specified.)"},
      {"0 0 32 * *", "Cron 表达式无效: Days of Month must be less than 32. ('32' specified.)"},
      {"0 0 * 0 *", "Cron 表达式无效: Months must be greater than or equal to 1. ('0' specified.)"},
      {"0 0 * 13 *", "Cron 表达式无效: Months must be less than 13. ('13' specified.)"},
      {"0 0 * * 8", "Cron 表达式无效: Days of Week must be less than 8. ('8' specified.)"},
      {"0 0 * * 99999999999", "Cron 表达式无效: Days of Week must be less than 8. ('99999999999' specified.)"},
      {"0 5-2 * * *", "Cron 表达式无效: Invalid range for Hours: 5-2"},
      {"0 0 * * FRI-MON", "Cron 表达式无效: Invalid named range for Days of Week: FRI-MON"},
      {"0 0 * DEC-1 *", "Cron 表达式无效: Invalid named range for Months: DEC-1"},
      {"0 0 * FOO *", "Cron 表达式无效: 'FOO' is not a valid month name."},
      {"0 0 * * FUN", "Cron 表达式无效: 'FUN' is not a valid day of the week."},
      {"0 0 * * JAN", "Cron 表达式无效: 'JAN' is not a valid day of the week."},
      {"0 0 * MON *", "Cron 表达式无效: 'MON' is not a valid month name."},
      {"0 MON * * *", "Cron 表达式无效: The 'Hours' field does not support using names. 'MON' specified."},
      {"H * * * *", "Cron 表达式无效: The 'Minutes' field does not support using names. 'H' specified."},
      {"0 0 L * *", "Cron 表达式无效: The 'Days of Month' field does not support using names. 'L' specified."},
      {"0 0 15W * *", "Cron 表达式无效: The 'Days of Month' field does not support using names. '15W' specified."},
      {"0 0 * * 5L", "Cron 表达式无效: '5L' is not a valid day of the week."},
      {"0 0 * * 5#2", "Cron 表达式无效: Invalid cron expression."},
      {"0 0 ? * *", "Cron 表达式无效: Invalid cron expression."},
      {"*/0 * * * *", "Cron 表达式无效: Invalid cron expression."},
      {"1-2-3 * * * *", "Cron 表达式无效: Invalid cron expression."},
      {"1,,2 * * * *", "Cron 表达式无效: Invalid cron expression."},
      {"-5 * * * *", "Cron 表达式无效: Invalid cron expression."},
      {"5/ * * * *", "Cron 表达式无效: Invalid cron expression."},
  };
  for (const auto& c : cases) {
    auto r = validate_cron_expression(c.expr);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.expr << ": " << r.error().message;
      // What comes back is the input trimmed at its ends and otherwise untouched: "  0  9 *\t* 1 "
      // gives "0  9 *\t* 1", with the double blank and the tab kept. Reducing the separators to
      // single blanks is left to normalize_cron_fields.
      EXPECT_EQ(*r, std::string(core::trim(c.expr)));
    } else {
      ASSERT_FALSE(r) << c.expr;
      EXPECT_EQ(r.error().message, c.error) << c.expr;
    }
  }
}

// parse_cron_schedule wants exactly six fields with single blanks between them, and this is the
// step that provides them. Five fields get a leading "0", so they fire at second 0 of the minute;
// six fields keep their own seconds.
TEST(CronValidation, FiveFieldsGainASecondsField) {
  EXPECT_EQ(*normalize_cron_fields("0  9 *\t* 1"), "0 0 9 * * 1");
  EXPECT_EQ(*normalize_cron_fields("1 2 3 4 5 6"), "1 2 3 4 5 6");
}

// Times may be written with any offset, as they are compared as instants. The zone is the one the
// expression's fields are read in, and need not match the offset of the two times.
struct OccurrenceCase {
  const char* zone;
  const char* expr;
  const char* after;
  const char* want;  // nullptr: no occurrence within five years
};

void check_cases(const std::vector<OccurrenceCase>& cases) {
  for (const auto& c : cases) {
    // Built anew for each row, so that rows with different zones can share a table and $TZ is put
    // back before the next row begins.
    ZoneScope zone(c.zone);
    auto got = next(c.expr, c.after);
    if (!c.want) {
      EXPECT_FALSE(got) << c.zone << " " << c.expr << " after " << c.after << ": " << core::rfc3339_utc(*got, 0);
      continue;
    }
    ASSERT_TRUE(got) << c.zone << " " << c.expr << " after " << c.after;
    // Both sides are rendered in UTC, so a wanted time written with a local offset compares by
    // instant: 2025-06-02T09:00:00+08:00 becomes 01:00:00Z on the same day. A mismatch then prints
    // as two readable times.
    EXPECT_EQ(core::rfc3339_utc(*got, 0), core::rfc3339_utc(at(c.want), 0)) << c.zone << " " << c.expr << " after " << c.after;
  }
}

TEST(CronOccurrence, FollowsTheFieldsInUtcAndShanghai) {
  check_cases({
      {"UTC", "0 9 * * 1", "2025-06-01T12:00:00Z", "2025-06-02T09:00:00Z"},  // 1 is Monday
      {"UTC", "0 9 * * 0", "2025-06-02T10:00:00Z", "2025-06-08T09:00:00Z"},
      {"UTC", "0 9 * * 7", "2025-06-02T10:00:00Z", "2025-06-08T09:00:00Z"},  // 7 is Sunday too
      {"UTC", "0 9 * * sun", "2025-06-02T10:00:00Z", "2025-06-08T09:00:00Z"},
      {"UTC", "0 9 * * 1-5", "2025-06-06T10:00:00Z", "2025-06-09T09:00:00Z"},  // Friday to Monday
      {"UTC", "0 0 31 * *", "2025-04-01T00:00:00Z", "2025-05-31T00:00:00Z"},   // April has no 31st
      {"UTC", "0 0 29 2 *", "2025-03-01T00:00:00Z", "2028-02-29T00:00:00Z"},   // the next leap day
      {"UTC", "0 0 29 2 *", "2096-03-01T00:00:00Z", nullptr},  // 2100 is no leap year: 2104 is beyond five years
      {"UTC", "0 0 30 2 *", "2025-03-01T00:00:00Z", nullptr},
      {"UTC", "0 0 31 4,6,9,11 *", "2025-03-01T00:00:00Z", nullptr},
      {"UTC", "*/15 * * * *", "2025-06-01T10:07:30Z", "2025-06-01T10:15:00Z"},
      {"UTC", "*/15 * * * *", "2025-06-01T10:45:00Z", "2025-06-01T11:00:00Z"},
      {"UTC", "30 */5 * * * *", "2025-06-01T10:00:31Z", "2025-06-01T10:05:30Z"},
      {"UTC", "0 10-20/5 * * *", "2025-06-01T15:01:00Z", "2025-06-01T20:00:00Z"},
      {"UTC", "0 0 1 1 *", "2025-12-31T23:59:59Z", "2026-01-01T00:00:00Z"},
      {"UTC", "0 9 * * *", "2025-06-01T09:00:00Z", "2025-06-02T09:00:00Z"},       // strictly after
      {"UTC", "0 9 * * *", "2025-06-01T08:59:59.5Z", "2025-06-01T09:00:00Z"},     // the next whole second
      {"UTC", "* * * * *", "2025-06-01T10:20:30Z", "2025-06-01T10:21:00Z"},
      {"UTC", "0 0 0 13 * 5", "2025-06-01T00:00:00Z", "2025-06-06T00:00:00Z"},   // 13th or Friday
      {"UTC", "0 0 0 13 * 5", "2025-06-06T00:00:00Z", "2025-06-13T00:00:00Z"},
      {"UTC", "0 0 0 12 * 5", "2025-06-06T00:00:00Z", "2025-06-12T00:00:00Z"},
      {"UTC", "0 0 13 * *", "2025-06-01T00:00:00Z", "2025-06-13T00:00:00Z"},      // a star day: only the 13th
      {"UTC", "0 0 * * 2", "2025-06-01T00:00:00Z", "2025-06-03T00:00:00Z"},
      {"UTC", "0 0 13 * */2", "2025-06-01T00:00:00Z", "2025-07-13T00:00:00Z"},    // "*/2" counts as a star (Vixie)
      {"UTC", "0 12 * JAN,jul SUN", "2025-06-01T00:00:00Z", "2025-07-06T12:00:00Z"},
      {"Asia/Shanghai", "0 9 * * 1", "2025-06-01T12:00:00+08:00", "2025-06-02T09:00:00+08:00"},
      {"Asia/Shanghai", "0 0 * * *", "2025-06-01T23:59:59+08:00", "2025-06-02T00:00:00+08:00"},
  });
}

TEST(CronOccurrence, DaylightSavingDaysRunEachScheduleTimeOnce) {
  check_cases({
      // Spring forward: the skipped time runs at the first instant after the gap.
      {"America/New_York", "30 2 * * *", "2025-03-09T00:00:00-05:00", "2025-03-09T03:00:00-04:00"},
      {"America/New_York", "30 2 * * *", "2025-03-09T03:00:10-04:00", "2025-03-10T02:30:00-04:00"},
      {"America/New_York", "0 * * * *", "2025-03-09T01:30:00-05:00", "2025-03-09T03:00:00-04:00"},
      {"America/New_York", "0 * * * *", "2025-03-09T03:00:05-04:00", "2025-03-09T04:00:00-04:00"},
      // Fall back: the repeated time runs once, at its first occurrence.
      {"America/New_York", "30 1 * * *", "2025-11-02T00:00:00-04:00", "2025-11-02T01:30:00-04:00"},
      {"America/New_York", "30 1 * * *", "2025-11-02T01:30:05-04:00", "2025-11-03T01:30:00-05:00"},
      {"America/New_York", "*/30 * * * *", "2025-11-02T01:45:00-04:00", "2025-11-02T02:00:00-05:00"},
      {"Europe/London", "30 1 * * *", "2025-03-30T00:00:00+00:00", "2025-03-30T02:00:00+01:00"},
      {"Europe/London", "30 1 * * *", "2025-10-26T00:00:00+01:00", "2025-10-26T01:30:00+01:00"},
      {"Europe/London", "30 1 * * *", "2025-10-26T01:30:01+01:00", "2025-10-27T01:30:00+00:00"},
      // Lord Howe moves its clocks by half an hour.
      {"Australia/Lord_Howe", "15 2 * * *", "2025-10-05T00:00:00+10:30", "2025-10-05T02:30:00+11:00"},
      {"Australia/Lord_Howe", "45 1 * * *", "2025-04-06T01:00:00+11:00", "2025-04-06T01:45:00+11:00"},
      {"Australia/Lord_Howe", "45 1 * * *", "2025-04-06T01:45:05+11:00", "2025-04-07T01:45:00+10:30"},
  });
}

// Every day of a year, in every zone, for times that fall in gaps, overlaps and neither: each
// local date gets exactly one run and none is skipped.
TEST(CronOccurrence, NoDayIsSkippedOrRunTwiceAcrossAYear) {
  // Santiago and Havana change their clocks at midnight; São Paulo did so in 2018.
  const std::pair<const char*, const char*> zones[] = {
      {"America/New_York", "2025-01-01T00:00:00Z"}, {"Europe/London", "2025-01-01T00:00:00Z"},
      {"Australia/Lord_Howe", "2025-01-01T00:00:00Z"}, {"Asia/Shanghai", "2025-01-01T00:00:00Z"},
      {"America/Santiago", "2025-01-01T00:00:00Z"}, {"America/Havana", "2025-01-01T00:00:00Z"},
      {"America/Sao_Paulo", "2018-01-01T00:00:00Z"}};
  for (const auto& [zone, start] : zones) {
    ZoneScope scope(zone);
    // These are already in six-field form with single blanks, so they go straight to the parser.
    // Seven zones, six expressions and 366 steps make 15372 searches.
    for (const char* expr : {"0 30 2 * * *", "0 0 1 * * *", "0 45 1 * * *", "0 0 0 * * *", "0 30 0 * * *", "0 59 23 * * *"}) {
      auto s = parse_cron_schedule(expr);
      ASSERT_TRUE(s);
      core::TimePoint t = at(start);
      // Empty for the first occurrence, which has nothing to be compared with. The start is
      // midnight UTC, which in New York is still 19:00 on 31 December, so the first local date
      // differs by zone and expression.
      std::optional<std::string> last_date;
      for (int i = 0; i < 366; ++i) {
        auto n = next_occurrence(*s, t);
        ASSERT_TRUE(n) << zone << " " << expr;
        const std::string date = core::local_date(*n);
        if (last_date) {
          // Noon UTC is used because it falls on the same calendar date in these zones: in Lord
          // Howe at +11:00 it is 23:00, in New York at -05:00 it is 07:00. Midnight UTC would
          // already be the previous day in New York. Adding 24 hours then lands on the following
          // local date even when the clocks change in between.
          const std::string expected = core::local_date(at(*last_date + "T12:00:00Z") + std::chrono::hours(24));
          ASSERT_EQ(date, expected) << zone << " " << expr << " after " << core::rfc3339_utc(t, 0);
        }
        last_date = date;
        // Searching on from just after the run is what exposes a repeated hour: if the second
        // 01:45 of a fall-back day counted, the next search would return it and the date would not
        // advance.
        t = *n + std::chrono::seconds(7);  // a run's start, a little after the occurrence
      }
    }
  }
}

// Python's croniter reads the same expressions (5 fields, or with its seconds field last). It is
// asked only where it follows the same rules: fixed-offset zones (its daylight-saving handling with
// zoneinfo differs), and no day-of-week step beside a restricted day of month (croniter ORs
// "13 * */2"; Vixie, and we, treat a field that starts with '*' as a star). croniter also takes
// "L" in the day of month, which we refuse.
TEST(CronOccurrence, AgreesWithCroniter) {
  // Writes one line for each input line, "none" when croniter raises, so that the output can be
  // matched to the cases by position. The reference is moved into the named zone first, because
  // croniter reads the fields in the zone of the time it is given.
  const char* script = R"PY(
import sys, zoneinfo
from datetime import datetime
from croniter import croniter
for line in open(sys.argv[1], encoding='utf-8'):
    zone, expr, after = line.rstrip('\n').split('\t')
    ref = datetime.fromisoformat(after).astimezone(zoneinfo.ZoneInfo(zone))
    try:
        print(croniter(expr, ref).get_next(datetime).isoformat())
    except Exception as e:
        print('none')
)PY";
  struct Case {
    const char* zone;
    const char* expr;  // ours, 5 or 6 fields
    const char* after;
  };
  const std::vector<Case> cases = {
      {"UTC", "0 9 * * 1", "2025-06-01T12:00:00+00:00"},
      {"UTC", "0 9 * * 0", "2025-06-02T10:00:00+00:00"},
      {"UTC", "0 9 * * 7", "2025-06-02T10:00:00+00:00"},
      {"UTC", "0 9 * * mon-fri", "2025-06-06T10:00:00+00:00"},
      {"UTC", "0 0 31 * *", "2025-04-01T00:00:00+00:00"},
      {"UTC", "0 0 29 2 *", "2025-03-01T00:00:00+00:00"},
      {"UTC", "*/15 * * * *", "2025-06-01T10:07:30+00:00"},
      {"UTC", "*/7 */5 * * *", "2025-06-01T23:59:00+00:00"},
      {"UTC", "0 10-20/5 * * *", "2025-06-01T15:01:00+00:00"},
      {"UTC", "0 0 1 1 *", "2025-12-31T23:59:59+00:00"},
      {"UTC", "0 9 * * *", "2025-06-01T09:00:00+00:00"},
      {"UTC", "0 0 13 * 5", "2025-06-01T00:00:00+00:00"},
      {"UTC", "0 0 13 * 5", "2025-06-06T00:00:00+00:00"},
      {"UTC", "0 0 13 * *", "2025-06-01T00:00:00+00:00"},
      {"UTC", "5,10,50 1-3 */3 jan,jul *", "2025-02-01T00:00:00+00:00"},
      {"UTC", "30 */5 * * * *", "2025-06-01T10:00:31+00:00"},
      {"UTC", "0 0 30 2 *", "2025-03-01T00:00:00+00:00"},  // never: neither finds one
      {"Asia/Shanghai", "0 9 * * 1", "2025-06-01T12:00:00+08:00"},
      {"Asia/Shanghai", "59 23 28-31 2 *", "2025-01-01T00:00:00+08:00"},
      {"Asia/Shanghai", "0 0 29 2 1", "2025-01-01T00:00:00+08:00"},
  };
  zv_testing::TempDir dir("croniter");
  const auto input = dir.path() / "cases.tsv";
  const auto script_path = dir.path() / "next.py";
  {
    // The first stream is a temporary and closes at the end of this statement; the second closes
    // with the enclosing block. Both files must be flushed before Python starts, or it could read
    // a script or a case list that is cut short.
    std::ofstream(script_path) << script;
    std::ofstream out(input);
    for (const auto& c : cases) {
      std::string expr = c.expr;
      auto six = normalize_cron_fields(expr);
      if (six && split_words(expr).size() == 6) {  // croniter's seconds field comes last
        auto w = split_words(expr);
        expr = w[1] + " " + w[2] + " " + w[3] + " " + w[4] + " " + w[5] + " " + w[0];
      }
      out << c.zone << '\t' << expr << '\t' << c.after << '\n';
    }
  }
  const std::string cmd = "/usr/bin/python3 " + script_path.string() + " " + input.string();
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::vector<std::string> theirs;
  char buf[256];
  while (std::fgets(buf, sizeof buf, p)) {
    std::string line(buf);
    // The newline that fgets keeps has to go, or "none" would not compare equal and the times
    // would not parse.
    if (!line.empty() && line.back() == '\n') line.pop_back();
    theirs.push_back(line);
  }
  // The output is read to its end before this call, which waits for the child and gives its exit
  // status. A failed import ends the script before its loop, so it shows up here and not as a pile
  // of mismatches.
  ASSERT_EQ(::pclose(p), 0) << "python3-croniter is missing";
  // The loop below pairs results by index, so a missing or extra line would compare each later
  // case with the wrong answer.
  ASSERT_EQ(theirs.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    ZoneScope zone(c.zone);
    std::string ours = "none";
    if (auto six = normalize_cron_fields(c.expr)) {
      if (auto s = parse_cron_schedule(*six)) {
        if (auto n = next_occurrence(*s, at(c.after))) ours = core::rfc3339_utc(*n, 0);
      }
    }
    // croniter's time carries the zone's own offset, so it is parsed and rendered in UTC to match
    // our side. The word "none" passes through as it is, which lets the 30 February row agree.
    const std::string want = theirs[i] == "none" ? "none" : core::rfc3339_utc(at(theirs[i]), 0);
    EXPECT_EQ(ours, want) << c.zone << " " << c.expr << " after " << c.after;
  }
}

}  // namespace
}  // namespace scheduler
