/*
 * Turns time points into RFC 3339 or local text and reads RFC 3339 text back. The writers first
 * divide the time into whole seconds and nanoseconds; UTC texts then go through gmtime_r, local
 * ones through local_tm and strftime_text. The parser works at fixed positions up to the seconds,
 * then steps through the fraction and the zone, and gives nullopt for text that does not fit.
 * Nothing is kept here between calls, but local texts depend on the C library's zone, which is set
 * again from $TZ each time.
 */
#include "core/time.hpp"

#include <fmt/format.h>

#include <ctime>
#include <vector>

namespace core {

namespace {

using std::chrono::duration_cast;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// Whole seconds (rounded down, also before 1970) and the nanoseconds past them.
struct SplitTime {
  std::time_t secs;
  std::int64_t nanos;
};

// Integer division rounds toward zero, so a negative remainder is moved up by one second: -1 ns
// gives s = 0 and rem = -1, which become -1 and 999999999. nanos is therefore 0 to 999999999 for
// every time, and callers can print it without a sign.
SplitTime split(TimePoint t) {
  const auto ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  std::int64_t s = ns / 1'000'000'000;
  std::int64_t rem = ns % 1'000'000'000;
  if (rem < 0) {
    rem += 1'000'000'000;
    s -= 1;
  }
  return {static_cast<std::time_t>(s), rem};
}

std::tm local_tm(std::time_t secs) {
  // localtime_r alone may keep a zone read earlier; tzset makes a changed $TZ count.
  tzset();
  std::tm tm{};
  localtime_r(&secs, &tm);
  return tm;
}

std::string strftime_text(const std::tm& tm, const char* format) {
  // strftime returns 0 for an empty result as well as for a full buffer, so an empty format is
  // answered before the loop could take it for a lack of room.
  if (!format || !*format) return {};
  std::vector<char> buf(128);
  // The sizes tried are 128, 512, 2048, 8192 and 32768; the next one, 131072, ends the loop.
  while (buf.size() <= (1u << 16)) {
    const std::size_t n = std::strftime(buf.data(), buf.size(), format, &tm);
    if (n > 0) return std::string(buf.data(), n);
    buf.resize(buf.size() * 4);
  }
  return {};  // the format only produces empty text
}

// Reads exactly count ASCII digits at pos; a sign or a blank fails. *out is written only on
// success.
bool parse_digits(std::string_view s, std::size_t pos, std::size_t count, int* out) {
  if (pos + count > s.size()) return false;
  int v = 0;
  for (std::size_t i = pos; i < pos + count; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  *out = v;
  return true;
}

}  // namespace

std::string rfc3339_utc(TimePoint t, int frac_digits) {
  const SplitTime st = split(t);
  std::tm tm{};
  gmtime_r(&st.secs, &tm);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1,
                                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  // More than nine digits are cut to nine, the length of the padded text below; zero or less
  // leaves the fraction out.
  if (frac_digits > 9) frac_digits = 9;
  if (frac_digits > 0) {
    // The padding keeps leading zeros: 5 ms is "005000000", so three digits give "005". Digits are
    // cut off, not rounded.
    std::string frac = fmt::format("{:09}", st.nanos);
    out += '.';
    out += frac.substr(0, static_cast<std::size_t>(frac_digits));
  }
  out += 'Z';
  return out;
}

std::string rfc3339_utc_exact(TimePoint t) {
  const std::int64_t nanos = split(t).nanos;
  // The first step that leaves no remainder wins: 125000000 gives 3 digits, 125456000 gives 6,
  // 125456789 gives 9. The digits that rfc3339_utc cuts off are thus all zero.
  const int digits = nanos == 0 ? 0 : nanos % 1'000'000 == 0 ? 3 : nanos % 1'000 == 0 ? 6 : 9;
  std::string text = rfc3339_utc(t, digits);
  text.pop_back();  // the "Z"
  return text + "+00:00";
}

std::optional<TimePoint> parse_rfc3339(std::string_view s) {
  // YYYY-MM-DD(T|t| )HH:MM:SS[.fraction](Z|z|+HH:MM|-HH:MM)
  int year, month, day, hour, minute, second;
  // The order of the tests matters: 19 is the length up to the seconds, and s[4] and later
  // positions may be read only once the size is known to reach it.
  if (!parse_digits(s, 0, 4, &year) || s.size() < 19 || s[4] != '-' || !parse_digits(s, 5, 2, &month) ||
      s[7] != '-' || !parse_digits(s, 8, 2, &day) || (s[10] != 'T' && s[10] != 't' && s[10] != ' ') ||
      !parse_digits(s, 11, 2, &hour) || s[13] != ':' || !parse_digits(s, 14, 2, &minute) || s[16] != ':' ||
      !parse_digits(s, 17, 2, &second)) {
    return std::nullopt;
  }
  const std::chrono::year_month_day ymd{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                                        std::chrono::day(static_cast<unsigned>(day))};
  // A leap second (:60) is counted as the last second of its minute.
  if (!ymd.ok() || hour > 23 || minute > 59 || second > 60) return std::nullopt;
  if (second == 60) second = 59;

  std::size_t pos = 19;
  std::int64_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    const std::size_t start = pos;
    std::int64_t scale = 100'000'000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      nanos += (s[pos] - '0') * scale;  // digits past nanoseconds add nothing
      scale /= 10;
      ++pos;
    }
    // A point needs at least one digit after it.
    if (pos == start) return std::nullopt;
  }
  if (pos >= s.size()) return std::nullopt;
  int offset_minutes = 0;
  if (s[pos] == 'Z' || s[pos] == 'z') {
    ++pos;
  } else if (s[pos] == '+' || s[pos] == '-') {
    int oh, om;
    // parse_digits has shown that the text reaches pos + 2; pos + 3 needs its own size test before
    // it is read.
    if (!parse_digits(s, pos + 1, 2, &oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !parse_digits(s, pos + 4, 2, &om) || oh > 23 || om > 59) {
      return std::nullopt;
    }
    // The offset is how far local time is ahead of UTC, so it is subtracted below: 16:30+08:00
    // gives 480 minutes and ends as 08:30 UTC.
    offset_minutes = (oh * 60 + om) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return std::nullopt;
  }
  // Anything after the zone makes the whole text invalid.
  if (pos != s.size()) return std::nullopt;

  const std::chrono::sys_days days{ymd};
  auto tp = std::chrono::time_point_cast<nanoseconds>(days) + std::chrono::hours(hour) +
            std::chrono::minutes(minute - offset_minutes) + seconds(second) + nanoseconds(nanos);
  // Where the system clock ticks more coarsely than nanoseconds, the finer digits are lost here.
  return std::chrono::time_point_cast<TimePoint::duration>(tp);
}

std::string format_local(TimePoint t, const char* strftime_format) {
  return strftime_text(local_tm(split(t).secs), strftime_format);
}

std::string local_stamp_millis(TimePoint t) {
  const SplitTime st = split(t);
  // Seconds and milliseconds come from the same split, so they agree before 1970 too: -1 ms is
  // second -1 and 999.
  return fmt::format("{}.{:03}", strftime_text(local_tm(st.secs), "%Y%m%d-%H%M%S"), st.nanos / 1'000'000);
}

std::string local_date(TimePoint t) { return strftime_text(local_tm(split(t).secs), "%Y-%m-%d"); }

}  // namespace core
