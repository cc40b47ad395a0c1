#pragma once
// Time texts. Stored times are RFC 3339 in UTC; local times honour $TZ through the C library.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace core {

using TimePoint = std::chrono::system_clock::time_point;

// "2025-06-01T08:30:00.125000Z" with frac_digits (0, 3, 6 or 9) fractional digits.
std::string rfc3339_utc(TimePoint t, int frac_digits = 6);
// The time exactly, in the fewest of 0, 3, 6 or 9 fractional digits that hold it, and "+00:00"
// for the zone ("2025-06-01T08:30:00.125+00:00"): the form of the stores that keep times so.
std::string rfc3339_utc_exact(TimePoint t);
// Any RFC 3339 text (Z or an offset, optional fraction) to a time point.
std::optional<TimePoint> parse_rfc3339(std::string_view text);
// Local time with strftime's format; "%f" is not supported, use local_stamp_millis for that.
std::string format_local(TimePoint t, const char* strftime_format);
// Local "%Y%m%d-%H%M%S.mmm" (the run stamp and the broken-file suffix use it).
std::string local_stamp_millis(TimePoint t);
// Local calendar date "%Y-%m-%d".
std::string local_date(TimePoint t);

}  // namespace core
