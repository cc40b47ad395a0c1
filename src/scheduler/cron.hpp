#pragma once
// Cron schedules of our own: the 6-field form (second minute hour day-of-month month
// day-of-week) parsed into bit sets, and the search for the next occurrence in local time.
//
// Day of week as Vixie cron numbers it: 0-7, 0 and 7 Sunday, 1 Monday; names SUN-SAT and
// JAN-DEC in any case. When both day fields are restricted (neither starts with '*'), a day
// matches when either matches.
//
// Local time honours $TZ. A wall-clock time that a spring-forward change skips counts at the
// first instant after the gap; one that a fall-back change repeats counts once, at its first
// occurrence. The search looks at most five years ahead.

#include <bitset>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/time.hpp"

namespace scheduler {

struct CronSchedule {
  std::bitset<60> seconds;
  std::bitset<60> minutes;
  std::bitset<24> hours;
  std::bitset<32> days;      // 1..31
  std::bitset<13> months;    // 1..12
  std::bitset<7> weekdays;   // 0..6, Sunday 0 (a 7 is folded onto 0)
  bool dom_star = false;     // the day-of-month field starts with '*'
  bool dow_star = false;     // the day-of-week field starts with '*'
};

// Parses exactly six fields separated by single blanks. The error's message is the parser's own
// text, e.g. "Minutes must be less than 60. ('61' specified.)" or "Invalid cron expression.".
core::Result<CronSchedule> parse_cron_schedule(std::string_view six_fields);

// The first occurrence at or after the whole second that follows `after`'s whole second, as a
// UTC instant; none when nothing matches within five years.
std::optional<core::TimePoint> next_occurrence(const CronSchedule& schedule, core::TimePoint after);

// Re-reads the local zone ($TZ or the system's), once per batch of searches: the searches
// themselves use the zone as last read.
void refresh_local_zone();

}  // namespace scheduler
