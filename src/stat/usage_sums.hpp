#pragma once
// The usage rows pre-summed per hour, so that a statistics window costs the same at any hour of
// the day: a window reads the sums of its whole hours and days, and the rows of only the two
// hours its ends fall in. The sums live in memory beside the statistics connection and in a
// cache file of our own beside usage.sqlite3 ("usage_sums.cache" in the statistics folder);
// usage.sqlite3 itself holds nothing but what its schema defines.
//
// The sums cover the rows up to the highest usage_events id they have seen, and are brought up to
// date from the rows above it whenever they are read (rows this program wrote, and rows another
// program wrote into the same file). They are built again from every row when the cache file is
// missing, unreadable or not this database's, and when the rows they cover are no longer all
// there (rows removed or put back: the row count below their id no longer matches, or the row
// at their id is another). That count is taken when another program may have committed: the
// first time after another program wrote (its commit changed the database's files) and after
// each of its commits seen while running (the data version moved). Otherwise it comes from a
// small stamp file beside the cache, which says how many rows there were when this program last
// left the files. A row another program changes in place (its id kept) is not seen: this program
// only ever adds rows, and nothing short of reading every row would tell such a change apart.
// Apart from that they never give a figure the rows would not: a window holding a value SUM() would
// not add up as a plain integer or real (a text or real token count, a count whose sum could
// overflow, a stored time that is not text) is answered from the rows. Costs are summed
// exactly (two doubles) and rounded once, where SQLite's SUM() rounds after each row in the order
// it reads them: the nine decimals shown agree while that rounding stays below them, and over
// millions of rows it does not (about 1e-8 apart over 5,000,000 costs; the sums' is the exact one).
//
// Thread rule: everything here runs inside usage_db::with_usage_db, whose lock guards it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/sqlite.hpp"

namespace zv_stat {

// A grouping column's value, told apart and ordered as SQLite does: NULL first, then texts (by
// their bytes), then anything else (blobs).
struct SumKey {
  enum Kind : std::uint8_t { Null = 0, Text = 1, Blob = 2 };
  Kind kind = Null;
  std::string bytes;
  auto operator<=>(const SumKey&) const = default;
  bool operator==(const SumKey&) const = default;
};

// What a usage row is grouped by.
struct UsageGroup {
  SumKey provider, protocol, model, currency, character;
  auto operator<=>(const UsageGroup&) const = default;
  bool operator==(const UsageGroup&) const = default;
};

// Sums that no window's values can overflow (SQLite adds up 64-bit integers).
__extension__ typedef __int128 SumInt;
__extension__ typedef unsigned __int128 SumSize;

// One integer column summed over a window: what SUM() gives when no value was anything but an
// integer or NULL (`any`: some value was not NULL).
struct WindowIntSum {
  SumInt sum = 0;
  SumSize magnitude = 0;  // the sum of the values' sizes: no order of adding can pass it
  bool any = false;
};

// The buckets of the time series SQLite puts a stored time in: strftime of created_at with
// "%Y-%m-%d", "%Y-W%W", "%Y-%m" and "%Y"; none where it reads no time. (Its week can differ from
// its day's week: at 23:59:59.9995 and after it counts the next day's.)
struct UsageDates {
  std::optional<std::string> day, week, month, year;
  auto operator<=>(const UsageDates&) const = default;
  bool operator==(const UsageDates&) const = default;
};

// The rows of a window of one group and one set of time-series buckets, summed.
struct WindowCell {
  std::uint32_t group = 0;
  std::uint32_t dates = 0;
  std::int64_t events = 0;
  WindowIntSum prompt, completion, total;
  double cost_hi = 0, cost_lo = 0;  // the costs' sum, exactly, as two doubles
  std::int64_t cost_rows = 0;       // rows with a cost
  double cost() const { return cost_hi + cost_lo; }
};

struct WindowSums {
  std::vector<WindowCell> cells;
  // What the cells' ids stand for (valid until the next call).
  const std::vector<UsageGroup>* groups = nullptr;
  const std::vector<UsageDates>* dates = nullptr;
};

// Brings the sums up to date by at most max_rows rows (a first build takes several calls, each
// under its own hold of the lock, so usage rows and logs go in between). True once they are up to
// date, or when they cannot be (the rows answer then).
bool advance_usage_sums(core::Db& db, std::int64_t max_rows);

// The window [start_at, end_at] (texts in the stored time form; at least an hour apart) of the
// rows of one role (`character`, already trimmed; none: every role), from the sums and the edge
// hours' rows. None when the rows must answer: the sums cannot be brought up to date (a warning
// is logged), or the window holds a value only the rows add up as the statements do. An error
// is the database's, reading the edge rows.
core::Result<std::optional<WindowSums>> usage_window_sums(core::Db& db, std::string_view start_at,
                                                          std::string_view end_at,
                                                          const std::optional<std::string>& character);

// What the sums did in this process (for the tests and the benchmark): windows they answered,
// windows they left to the rows, cache files read whole, builds from the first row, and checks
// that counted every row (the stamp file could not tell).
struct UsageSumsCounts {
  std::uint64_t answered = 0, left_to_rows = 0, loaded = 0, rebuilt = 0, counted = 0;
};
UsageSumsCounts usage_sums_counts();

// The cache file's name in the statistics folder, and the stamp file's (what the rows were when
// this program last left the database's files).
std::string usage_sums_file_name();
std::string usage_sums_stamp_file_name();

}  // namespace zv_stat
