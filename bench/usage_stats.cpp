// The statistics over N usage rows (default 1,000,000; spread in time order over the last 60
// days, 3 providers, 12 models, 2 currencies, 4 roles), made in a temporary home (or kept in the
// folder --home names, and reused there by later runs): get_token_usage_summary_cmd for 30 days
// at windows ending (and so starting) at every hour of a day, warm in this process and as the
// first call of a fresh process (the database opened and the sums' cache file read with it);
// the time series and the 10-year summary at a few hours; the same summary read from every row
// (the plain statements) at two hours for comparison; building the sums from every row, the cache
// file's size, and the memory the sums take. The costs are compared apart: SQLite's SUM() adds
// one by one, and over millions of rows its rounding reaches the ninth decimal, which the sums'
// exact addition does not follow.
//
//   build/bench/bench_usage_stats [rows] [runs] [--home DIR]
//
// 10,000,000 rows make a file of about 6.5 GB (and as much again of log while they go in): give
// --home a folder with room (a tmpfs such as /dev/shm keeps it out of the shared disk).

#include <sys/resource.h>

#include <algorithm>
#include <cmath>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/clock.hpp"
#include "core/json.hpp"
#include "core/time.hpp"
#include "stat/queries.hpp"
#include "stat/usage_sums.hpp"
#include "testing/temp_home.hpp"
#include "usage_db/usage_db.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char* kDay = "2026-03-10";

double time_once(const std::function<void()>& f) {
  const auto t0 = Clock::now();
  f();
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

double median(std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  return ms[ms.size() / 2];
}

std::string figures(std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  return fmt::format("median {:.1f} ms, min {:.1f}, max {:.1f} over {}", ms[ms.size() / 2], ms.front(), ms.back(),
                     ms.size());
}

void check(const core::Status& st) {
  if (!st) {
    std::fprintf(stderr, "%s\n", st.error().message.c_str());
    std::exit(1);
  }
}

double load_average() {
  double load = -1;
  if (std::FILE* f = std::fopen("/proc/loadavg", "r")) {
    if (std::fscanf(f, "%lf", &load) != 1) load = -1;
    std::fclose(f);
  }
  return load;
}

long resident_kib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

std::string instant_at(int hour) { return fmt::format("{}T{:02}:34:56.789Z", kDay, hour); }

void set_clock(const std::string& instant) {
  auto parsed = core::parse_rfc3339(instant);
  if (!parsed) std::exit(2);
  core::set_clock(std::make_shared<core::FixedClock>(*parsed));
}

void close_connection() {
  auto& slot = usage_db::usage_db_connection();
  std::lock_guard lock(slot.mutex);
  slot.db.reset();  // closing checkpoints the write-ahead log
}

zv_stat::UsageSummary summary(std::uint32_t days, zv_stat::UsageReadFrom from = zv_stat::UsageReadFrom::Sums) {
  zv_stat::UsageSummaryQuery q;
  q.days = days;
  auto s = zv_stat::token_usage_summary(q, from);
  if (!s) {
    std::fprintf(stderr, "summary: %s\n", s.error().message.c_str());
    std::exit(1);
  }
  return *s;
}

// Two replies alike but for their costs, and how far apart those are.
struct Compared {
  bool same = true;
  double cost_gap = 0;
};

void compare_into(const core::Json& a, const core::Json& b, std::string_view key, Compared& out) {
  if (key == "total_cost" && a.is_number() && b.is_number()) {
    out.cost_gap = std::max(out.cost_gap, std::abs(a.as_double() - b.as_double()));
  } else if (a.is_object() && b.is_object() && a.size() == b.size()) {
    for (std::size_t i = 0; i < a.size(); ++i) {
      const auto& [name, value] = a.members()[i];
      if (b.members()[i].first != name) {
        out.same = false;
        return;
      }
      compare_into(value, b.members()[i].second, name, out);
    }
  } else if (a.is_array() && b.is_array() && a.size() == b.size()) {
    for (std::size_t i = 0; i < a.size(); ++i) compare_into(a.items()[i], b.items()[i], key, out);
  } else if (a.dump() != b.dump()) {
    out.same = false;
  }
}

Compared compare(const core::Json& a, const core::Json& b) {
  Compared out;
  compare_into(a, b, "", out);
  return out;
}

// The first summary of this process (a child of main, HOME given), at the fixed instant.
int first_call(const std::string& instant) {
  set_clock(instant);
  std::int64_t events = 0;
  const double ms = time_once([&] {
    auto s = zv_stat::get_token_usage_summary_cmd(zv_stat::UsageSummaryQuery{});
    if (!s) std::exit(1);
    events = s->total_events;
  });
  const auto counts = zv_stat::usage_sums_counts();
  std::printf("first-ms %.3f events %lld sums %llu loaded %llu rebuilt %llu\n", ms, static_cast<long long>(events),
              static_cast<unsigned long long>(counts.answered), static_cast<unsigned long long>(counts.loaded),
              static_cast<unsigned long long>(counts.rebuilt));
  return 0;
}

struct FirstCall {
  double ms = -1;
  bool from_sums = false;
};

FirstCall child_first_call(const std::string& instant) {
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  const std::string cmd = fmt::format("'{}' first-call '{}'", self, instant);
  std::FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return {};
  char line[256] = {};
  const bool got = std::fgets(line, sizeof line, p) != nullptr;
  if (::pclose(p) != 0 || !got || std::strncmp(line, "first-ms ", 9) != 0) return {};
  FirstCall out;
  out.ms = std::atof(line + 9);
  const char* sums = std::strstr(line, " sums ");
  const char* loaded = std::strstr(line, " loaded ");
  const char* rebuilt = std::strstr(line, " rebuilt ");
  out.from_sums = sums && loaded && rebuilt && std::atoi(sums + 6) == 1 && std::atoi(loaded + 8) == 1 &&
                  std::atoi(rebuilt + 9) == 0;
  return out;
}

std::int64_t row_count() {
  auto n = usage_db::with_usage_db([](core::Db& db) -> core::Result<std::int64_t> {
    ZV_TRY(stmt, db.prepare("SELECT count(*) FROM usage_events"));
    ZV_TRY(row, stmt->step());
    return *row ? stmt->column_int64(0) : 0;
  });
  check(n ? core::ok() : core::Status(std::unexpected(n.error())));
  return *n;
}

// The rows in time order over the 60 days before the day's end, as they are written when each
// call ends.
void write_rows(long rows) {
  const std::time_t end = 1773187200;  // 2026-03-11T00:00:00Z
  check(usage_db::with_usage_db([&](core::Db& db) -> core::Status {
    ZV_TRY(tx, db.transaction_immediate());
    ZV_TRY(stmt, db.prepare(
        "INSERT INTO usage_events (event_id, created_at, source, status, provider_name, protocol, model_id, "
        "currency, prompt_tokens, completion_tokens, total_tokens, total_cost, character_id) "
        "VALUES (?1, ?2, 'chat', 'success', ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)"));
    const char* providers[] = {"openai", "anthropic", "deepseek"};
    const char* roles[] = {"zelvik", "alice", "bob", "carol"};
    std::uint64_t x = 42;
    for (long i = 0; i < rows; ++i) {
      x = x * 6364136223846793005ULL + 1442695040888963407ULL;
      const std::time_t t = end - 60 * 86400 + static_cast<std::time_t>(60.0 * 86400 * i / rows);
      std::tm tm{};
      gmtime_r(&t, &tm);
      const int model = static_cast<int>((x >> 50) % 12);
      stmt->reset();
      core::Status st = stmt->bind(1, fmt::format("ev-{}", i));
      if (st) st = stmt->bind(2, fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}+00:00", tm.tm_year + 1900,
                                             tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, i % 1000000));
      if (st) st = stmt->bind(3, providers[model % 3]);
      if (st) st = stmt->bind(4, model % 3 == 1 ? "anthropic" : "openai");
      if (st) st = stmt->bind(5, fmt::format("model-{}", model));
      if (st) st = stmt->bind(6, model % 3 == 2 ? "CNY" : "USD");
      if (st) st = stmt->bind(7, static_cast<std::int64_t>(100 + (x >> 40) % 4000));
      if (st) st = stmt->bind(8, static_cast<std::int64_t>(50 + (x >> 30) % 2000));
      if (st) st = stmt->bind(9, static_cast<std::int64_t>(150 + (x >> 40) % 4000 + (x >> 30) % 2000));
      if (st) st = stmt->bind(10, static_cast<double>((x >> 24) % 100000) / 1e6);
      if (st) st = stmt->bind(11, roles[(x >> 45) % 4]);
      if (st) st = usage_db::step_done(*stmt);
      if (!st) return st;
    }
    return tx->commit();
  }));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 2 && std::string(argv[1]) == "first-call") return first_call(argv[2]);
  std::vector<std::string> args(argv + 1, argv + argc);
  std::optional<fs::path> keep;
  for (std::size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == "--home") {
      keep = fs::absolute(args[i + 1]);
      args.erase(args.begin() + static_cast<std::ptrdiff_t>(i), args.begin() + static_cast<std::ptrdiff_t>(i + 2));
      break;
    }
  }
  const long rows = !args.empty() ? std::atol(args[0].c_str()) : 1000000;
  const int runs = args.size() > 1 ? std::atoi(args[1].c_str()) : 5;

  std::optional<zv_testing::TempHome> temp;
  if (keep) {
    fs::create_directories(*keep);
    setenv("HOME", keep->c_str(), 1);
  } else {
    temp.emplace();
  }
  set_clock(instant_at(12));
  std::printf("load average at the start %.2f\n", load_average());

  const std::int64_t present = row_count();
  if (present != rows) {
    if (present != 0) {
      std::fprintf(stderr, "the home holds %lld rows, not %ld: give another --home\n", static_cast<long long>(present), rows);
      return 1;
    }
    const double write_ms = time_once([&] { write_rows(rows); });
    std::printf("wrote %ld rows: %.0f ms\n", rows, write_ms);
  } else {
    std::printf("reusing the %ld rows of %s\n", rows, keep->c_str());
  }
  const fs::path cache = usage_db::stat_dir() / zv_stat::usage_sums_file_name();

  // The sums taken from every row, as a first summary after an upgrade (or a lost cache) does.
  fs::remove(cache);
  close_connection();
  const long rss_before = resident_kib();
  const double build_ms = time_once([] { (void)summary(30); });
  const long rss_after = resident_kib();
  std::printf("first summary building the sums from every row: %.0f ms; cache file %.1f MiB; resident +%.1f MiB\n",
              build_ms, static_cast<double>(fs::file_size(cache)) / 1048576.0,
              static_cast<double>(rss_after - rss_before) / 1024.0);

  // Warm, at every hour of the day.
  std::vector<double> hour_medians;
  std::string per_hour;
  const auto before = zv_stat::usage_sums_counts();
  for (int h = 0; h < 24; ++h) {
    set_clock(instant_at(h));
    std::vector<double> ms;
    for (int r = 0; r < runs; ++r) ms.push_back(time_once([] { (void)summary(30); }));
    hour_medians.push_back(median(ms));
    per_hour += fmt::format(" {:02}h {:.1f}", h, hour_medians.back());
  }
  const auto after = zv_stat::usage_sums_counts();
  std::printf("summary, 30 days, warm, median of %d runs at each hour:%s\n", runs, per_hour.c_str());
  std::printf("summary, 30 days, warm, over the 24 hours: %s (sums answered %llu of %d; load %.2f)\n",
              figures(hour_medians).c_str(), static_cast<unsigned long long>(after.answered - before.answered), 24 * runs,
              load_average());
  for (int h : {0, 12, 23}) {
    set_clock(instant_at(h));
    std::vector<double> series, decade;
    std::size_t points = 0;
    for (int r = 0; r < runs; ++r) {
      series.push_back(time_once([&] {
        zv_stat::UsageTimeSeriesQuery q;
        q.days = 30;
        auto s = zv_stat::token_usage_time_series(q);
        if (!s) std::exit(1);
        points = s->points.size();
      }));
      decade.push_back(time_once([] { (void)summary(3650); }));
    }
    std::printf("at %02dh: time series, 30 days (%zu points) %s; summary, 10 years %s\n", h, points,
                figures(series).c_str(), figures(decade).c_str());
  }
  for (int h : {1, 13}) {
    set_clock(instant_at(h));
    zv_stat::UsageSummary from_sums, from_rows;
    const double sums_ms = time_once([&] { from_sums = summary(30); });
    const double rows_ms = time_once([&] { from_rows = summary(30, zv_stat::UsageReadFrom::Rows); });
    const Compared c = compare(core::to_json(from_sums), core::to_json(from_rows));
    std::printf("at %02dh: the same summary from every row %.0f ms (sums %.1f ms); same counts and tokens: %s; "
                "costs %s\n", h, rows_ms, sums_ms, c.same ? "yes" : "NO",
                c.cost_gap == 0 ? "the same" : fmt::format("differ by up to {:.1e}", c.cost_gap).c_str());
  }

  // The first call of a fresh process at every hour: the database opened, the cache file read
  // and caught up, the edge rows read, the answer made. Closing the connection writes the log
  // into the file, as another program's write would change it: the first process after that
  // counts the rows once (and notes what it counted for the next ones).
  close_connection();
  const FirstCall counting = child_first_call(instant_at(12));
  if (counting.ms < 0) return 1;
  std::printf("summary, 30 days, first call of a process after the files changed (rows counted): %.1f ms\n",
              counting.ms);
  std::vector<double> first;
  std::string first_per_hour;
  bool all_sums = true;
  for (int h = 0; h < 24; ++h) {
    const FirstCall c = child_first_call(instant_at(h));
    if (c.ms < 0) return 1;
    all_sums = all_sums && c.from_sums;
    first.push_back(c.ms);
    first_per_hour += fmt::format(" {:02}h {:.1f}", h, c.ms);
  }
  std::printf("summary, 30 days, first call of a process at each hour:%s\n", first_per_hour.c_str());
  std::printf("summary, 30 days, first call of a process, over the 24 hours: %s (%s; load %.2f)\n",
              figures(first).c_str(), all_sums ? "each from the cache file" : "NOT all from the cache file",
              load_average());
  return 0;
}
