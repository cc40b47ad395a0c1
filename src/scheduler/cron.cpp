/*
 * Turns a six-field cron expression into bit sets and finds the next instant that matches them in
 * the local time zone. Parsing checks each field against its bounds and names, then narrows the
 * bits into a CronSchedule. The search runs on wall-clock time, field by field, and each match is
 * then converted to an instant, since clock changes can repeat or skip a wall-clock time. A match
 * that converts to an instant too early sends the search on from the next second. The only state
 * outside the arguments is the process's time zone.
 */
#include "scheduler/cron.hpp"

#include <fmt/format.h>

#include <array>
#include <cctype>
#include <chrono>
#include <ctime>
#include <vector>

#include "core/strings.hpp"

namespace scheduler {

namespace {

// Both bounds are inclusive, name appears in the error texts, and names picks the table read_value
// searches.
struct FieldSpec {
  const char* name;
  int min;
  int max;
  enum Names { None, Months, Weekdays } names;
};

// In the order of the expression's fields: parse_cron_schedule uses one index for the spec, the
// text and the bits.
constexpr std::array<FieldSpec, 6> kFields{{
    {"Seconds", 0, 59, FieldSpec::None},
    {"Minutes", 0, 59, FieldSpec::None},
    {"Hours", 0, 23, FieldSpec::None},
    {"Days of Month", 1, 31, FieldSpec::None},
    {"Months", 1, 12, FieldSpec::Months},
    {"Days of Week", 0, 7, FieldSpec::Weekdays},
}};

constexpr std::array<const char*, 12> kMonthNames{"JAN", "FEB", "MAR", "APR", "MAY", "JUN",
                                                  "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"};
constexpr std::array<const char*, 7> kDayNames{"SUN", "MON", "TUE", "WED", "THU", "FRI", "SAT"};

constexpr const char* kInvalid = "Invalid cron expression.";

bool all_digits(std::string_view s) {
  // Empty text must not pass: std::stol and std::stoi throw on it.
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

bool has_letter(std::string_view s) {
  for (char c : s)
    if (std::isalpha(static_cast<unsigned char>(c))) return true;
  return false;
}

// One value of a field: a number, or a name where the field has names. `named` tells which.
core::Result<int> read_value(const FieldSpec& f, std::string_view text, bool& named) {
  named = false;
  if (all_digits(text)) {
    // Longer than any bound: reported as too large without overflowing.
    const long v = text.size() > 6 ? 9999999 : std::stol(std::string(text));
    // The message gives the first value refused: 75 in Minutes must be "less than 60".
    if (v > f.max)
      return core::fail(fmt::format("{} must be less than {}. ('{}' specified.)", f.name, f.max + 1, text));
    if (v < f.min)
      return core::fail(
          fmt::format("{} must be greater than or equal to {}. ('{}' specified.)", f.name, f.min, text));
    return static_cast<int>(v);
  }
  if (!has_letter(text)) return core::fail(kInvalid);
  if (f.names == FieldSpec::None)
    return core::fail(fmt::format("The '{}' field does not support using names. '{}' specified.", f.name, text));
  // Names match in any letter case. Months count from 1 and days from 0, so "jan" gives 1 and
  // "sun" gives 0.
  const std::string upper = core::ascii_upper(text);
  named = true;
  if (f.names == FieldSpec::Months) {
    for (std::size_t i = 0; i < kMonthNames.size(); ++i)
      if (upper == kMonthNames[i]) return static_cast<int>(i + 1);
    return core::fail(fmt::format("'{}' is not a valid month name.", text));
  }
  for (std::size_t i = 0; i < kDayNames.size(); ++i)
    if (upper == kDayNames[i]) return static_cast<int>(i);
  return core::fail(fmt::format("'{}' is not a valid day of the week.", text));
}

// Bits min..max of the field (a day of week 7 is kept as 7 here and folded later).
core::Result<std::bitset<64>> parse_field(const FieldSpec& f, std::string_view field) {
  std::bitset<64> bits;
  // The items of a comma list add up in one set, so overlaps such as "1-5,3" do no harm.
  for (const std::string& item : core::split(field, ",")) {
    if (item.empty()) return core::fail(kInvalid);
    std::string_view base = item;
    int step = 1;
    bool stepped = false;
    if (auto slash = base.find('/'); slash != std::string_view::npos) {
      const std::string_view step_text = base.substr(slash + 1);
      base = base.substr(0, slash);
      // At most six digits, so std::stoi cannot overflow; a step of zero is refused below because
      // the loop that sets the bits would never end.
      if (!all_digits(step_text) || step_text.size() > 6) return core::fail(kInvalid);
      step = std::stoi(std::string(step_text));
      if (step <= 0) return core::fail(kInvalid);
      stepped = true;
    }
    int lo = 0, hi = 0;
    if (base == "*") {
      lo = f.min;
      hi = f.max;
      // "*" alone in the day-of-week field: 0-6 is enough, 7 is Sunday again.
      if (f.names == FieldSpec::Weekdays) hi = 6;
    } else if (auto dash = base.find('-'); dash != std::string_view::npos) {
      const std::string_view a = base.substr(0, dash), b = base.substr(dash + 1);
      if (a.empty() || b.empty()) return core::fail(kInvalid);
      bool named_a = false, named_b = false;
      ZV_TRY(va, read_value(f, a, named_a));
      ZV_TRY(vb, read_value(f, b, named_b));
      // A range never wraps. FRI-MON is 5 to 1 and fails, and so does SAT-SUN, as SUN is 0; 6-7
      // passes and means Saturday and Sunday.
      if (*va > *vb) {
        if (named_a || named_b) return core::fail(fmt::format("Invalid named range for {}: {}-{}", f.name, a, b));
        return core::fail(fmt::format("Invalid range for {}: {}-{}", f.name, a, b));
      }
      lo = *va;
      hi = *vb;
    } else {
      bool named = false;
      ZV_TRY(v, read_value(f, base, named));
      lo = *v;
      // "a/n" runs from a to the end of the field.
      hi = stepped ? (f.names == FieldSpec::Weekdays ? 6 : f.max) : *v;
      // Reached by a stepped day of week 7: "7/2" has lo 7 and hi 6, and is kept as Sunday alone.
      if (hi < lo) hi = lo;
    }
    // Steps count from lo, not from zero: "1-10/4" sets 1, 5 and 9.
    for (int v = lo; v <= hi; v += step) bits.set(static_cast<std::size_t>(v));
  }
  return bits;
}

// Bits from N up are dropped silently, so a day of week 7 has to be folded by the caller.
template <std::size_t N>
std::bitset<N> narrow(const std::bitset<64>& b) {
  std::bitset<N> out;
  for (std::size_t i = 0; i < N; ++i) out[i] = b[i];
  return out;
}

// ---- civil time ----------------------------------------------------------------------------

struct Civil {
  int y, mo, d, h, mi, s;
};

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's algorithm).
long long days_from_civil(long long y, unsigned m, unsigned d) {
  // Years are counted from March, which puts the leap day last: 1 March is day 0 of its year and
  // 29 February day 365.
  y -= m <= 2;
  const long long era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<long long>(doe) - 719468;
}

bool is_leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int days_in_month(int y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && is_leap(y) ? 29 : kDays[m - 1];
}

// Seconds of the wall-clock time read as if it were UTC.
long long civil_seconds(const Civil& c) {
  return days_from_civil(c.y, static_cast<unsigned>(c.mo), static_cast<unsigned>(c.d)) * 86400LL + c.h * 3600LL +
         c.mi * 60LL + c.s;
}

int weekday(const Civil& c) {
  const long long z = days_from_civil(c.y, static_cast<unsigned>(c.mo), static_cast<unsigned>(c.d));
  // The second branch keeps the remainder from going negative: day -5, 27 December 1969, gives 0 +
  // 6, a Saturday.
  return static_cast<int>(z >= -4 ? (z + 4) % 7 : (z + 5) % 7 + 6);  // 1970-01-01 was a Thursday
}

bool day_matches(const CronSchedule& s, const Civil& c) {
  const bool dom = s.days[static_cast<std::size_t>(c.d)];
  const bool dow = s.weekdays[static_cast<std::size_t>(weekday(c))];
  if (s.dom_star || s.dow_star) return dom && dow;
  return dom || dow;
}

template <std::size_t N>
int next_bit(const std::bitset<N>& b, int from) {
  // Gives -1 when no bit is set from here on; callers then carry into the next larger unit.
  for (int i = from; i < static_cast<int>(N); ++i)
    if (b[static_cast<std::size_t>(i)]) return i;
  return -1;
}

void next_day(Civil& c) {
  c.h = c.mi = c.s = 0;
  if (++c.d > days_in_month(c.y, c.mo)) {
    c.d = 1;
    if (++c.mo > 12) {
      c.mo = 1;
      ++c.y;
    }
  }
}

// The first wall-clock time at or after c that the schedule matches, up to the end of last_year.
std::optional<Civil> next_civil_match(const CronSchedule& s, Civil c, int last_year) {
  // Works from the month down to the second. Each move forward resets the smaller units, and each
  // carry starts again at the month, since it may have changed the day or month. For 09:30:00, a
  // start at 10:00:00 finds no hour left and goes to midnight of the next day. A date that never
  // comes, such as 30 February, ends at the year bound.
  for (;;) {
    if (c.y > last_year) return std::nullopt;
    if (!s.months[static_cast<std::size_t>(c.mo)]) {
      const int m = next_bit(s.months, c.mo + 1);
      if (m < 0) {
        c = Civil{c.y + 1, next_bit(s.months, 1), 1, 0, 0, 0};
      } else {
        c = Civil{c.y, m, 1, 0, 0, 0};
      }
      continue;
    }
    if (!day_matches(s, c)) {
      next_day(c);
      continue;
    }
    const int h = next_bit(s.hours, c.h);
    if (h < 0) {
      next_day(c);
      continue;
    }
    if (h != c.h) {
      c.h = h;
      c.mi = c.s = 0;
    }
    const int mi = next_bit(s.minutes, c.mi);
    if (mi < 0) {
      c.mi = c.s = 0;
      // The hour may be 24 for a moment here; next_day sets it back to 0.
      if (++c.h > 23) next_day(c);
      continue;
    }
    if (mi != c.mi) {
      c.mi = mi;
      c.s = 0;
    }
    const int sec = next_bit(s.seconds, c.s);
    if (sec < 0) {
      c.s = 0;
      if (++c.mi > 59) {
        c.mi = 0;
        if (++c.h > 23) next_day(c);
      }
      continue;
    }
    c.s = sec;
    return c;
  }
}

void add_second(Civil& c) {
  if (++c.s < 60) return;
  c.s = 0;
  if (++c.mi < 60) return;
  c.mi = 0;
  if (++c.h < 24) return;
  next_day(c);
}

// ---- the local zone ------------------------------------------------------------------------

long long offset_at(long long t) {
  std::time_t tt = static_cast<std::time_t>(t);
  std::tm tm{};
  // Zero agrees with local_civil, which reads such a time as UTC.
  if (!::localtime_r(&tt, &tm)) return 0;
  return tm.tm_gmtoff;
}

Civil local_civil(long long t) {
  std::time_t tt = static_cast<std::time_t>(t);
  std::tm tm{};
  // Out of the C library's range: read it as UTC.
  if (!::localtime_r(&tt, &tm)) ::gmtime_r(&tt, &tm);
  return Civil{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec};
}

// The instant of a wall-clock time: its first occurrence when it happens twice, the first
// instant after the gap when a change skips it.
long long resolve_local(const Civil& c) {
  const long long u = civil_seconds(c);
  // The offsets a day either side catch a clock change near c. One counts only if it is in force
  // at the instant it yields. With offsets of -4 h then -5 h, a repeated 01:30 gives u + 4 h and u
  // + 5 h, both valid, and the earlier wins.
  const long long offsets[3] = {offset_at(u - 86400), offset_at(u), offset_at(u + 86400)};
  std::optional<long long> best;
  long long lo_off = offsets[0], hi_off = offsets[0];
  for (long long o : offsets) {
    lo_off = std::min(lo_off, o);
    hi_off = std::max(hi_off, o);
    const long long t = u - o;
    if (offset_at(t) == o && (!best || t < *best)) best = t;
  }
  if (best) return *best;
  // In a gap: the first instant whose wall-clock time is at or past c.
  long long lo = u - hi_off, hi = u - lo_off;
  // Bisects between the instants the largest and smallest offsets give. When 02:00 jumps to 03:00,
  // a skipped 02:30 ends at the instant of the change, which reads 03:00.
  while (lo < hi) {
    const long long mid = lo + (hi - lo) / 2;
    if (mid + offset_at(mid) >= u) hi = mid;
    else lo = mid + 1;
  }
  return lo;
}

}  // namespace

core::Result<CronSchedule> parse_cron_schedule(std::string_view six_fields) {
  const std::vector<std::string> parts = core::split(six_fields, " ");
  if (parts.size() != 6) return core::fail(kInvalid);
  std::array<std::bitset<64>, 6> bits;
  for (std::size_t i = 0; i < 6; ++i) {
    ZV_TRY(b, parse_field(kFields[i], parts[i]));
    bits[i] = *b;
  }
  // Each set is one larger than its highest value, so a value is its own bit index; bit 0 of days
  // and months stays clear.
  CronSchedule s;
  s.seconds = narrow<60>(bits[0]);
  s.minutes = narrow<60>(bits[1]);
  s.hours = narrow<24>(bits[2]);
  s.days = narrow<32>(bits[3]);
  s.months = narrow<13>(bits[4]);
  s.weekdays = narrow<7>(bits[5]);
  // Done after narrowing, which dropped bit 7: Sunday may be written 0 or 7.
  if (bits[5][7]) s.weekdays.set(0);
  s.dom_star = parts[3].front() == '*';
  s.dow_star = parts[5].front() == '*';
  return s;
}

std::optional<core::TimePoint> next_occurrence(const CronSchedule& schedule, core::TimePoint after) {
  using namespace std::chrono;
  // The cast rounds toward zero, so a fractional time before 1970 needs one less to round down:
  // -0.5 s becomes -1. The search starts a second later, which keeps the result strictly after the
  // given time.
  const long long after_s = duration_cast<seconds>(after.time_since_epoch()).count() -
                            (after.time_since_epoch() % seconds(1) < system_clock::duration::zero() ? 1 : 0);
  const long long start = after_s + 1;
  Civil c = local_civil(start);
  const int last_year = c.y + 5;
  // Each round moves c forward, so the year bound ends the search.
  for (;;) {
    auto m = next_civil_match(schedule, c, last_year);
    if (!m) return std::nullopt;
    const long long t = resolve_local(*m);
    if (t >= start) {
      // The year bound alone would allow nearly six years. After 29 February 2096 the next one is
      // in 2104, so there is no result.
      if (t - start > 5LL * 366 * 86400) return std::nullopt;
      return core::TimePoint(duration_cast<system_clock::duration>(seconds(t)));
    }
    // The match lies in a repeated hour and its first pass is already over, so the search goes on
    // from the following wall-clock second.
    c = *m;
    add_second(c);
  }
}

// localtime_r need not look at the zone setting again by itself, so a change made while the
// program runs may go unseen until this is called.
void refresh_local_zone() { ::tzset(); }

}  // namespace scheduler
