// The statistics over 1,000,000 usage rows (spread over the last 60 days, 3 providers, 12
// models, 2 currencies, 4 roles), made here in a temporary home: get_token_usage_summary_cmd and
// get_token_usage_time_series_cmd for 30 days and for the whole span, from the per-day roll-up
// (as the commands answer) and straight from the rows (the plain queries), plus what writing the
// rows costs with the roll-up kept in the same statements, and rebuilding it on open.
//
//   build/bench/bench_usage_stats [rows] [runs] [--without-trigger]
//
// --without-trigger only writes the rows, with the roll-up's insert trigger dropped first (what
// the trigger adds to each write). After the in-process figures, the summary's first call of a
// fresh process on the same file (opening the database included), 30 days, 7 processes.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/clock.hpp"
#include "core/time.hpp"
#include "stat/queries.hpp"
#include "testing/temp_home.hpp"
#include "usage_db/usage_db.hpp"

namespace {

using Clock = std::chrono::steady_clock;

double time_once(const std::function<void()>& f) {
  const auto t0 = Clock::now();
  f();
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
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

// The first summary of this process (a child of main, HOME given), at the fixed instant.
int first_call(const char* instant) {
  auto parsed = core::parse_rfc3339(instant);
  if (!parsed) return 2;
  core::set_clock(std::make_shared<core::FixedClock>(*parsed));
  std::size_t models = 0;
  const double ms = time_once([&] {
    stats::UsageSummaryQuery q;
    q.days = 30;
    auto s = stats::get_token_usage_summary_cmd(q);
    if (!s) std::exit(1);
    models = s->models.size();
  });
  std::printf("first-ms %.3f models %zu\n", ms, models);
  return 0;
}

double child_first_call(const char* instant) {
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  const std::string cmd = fmt::format("'{}' first-call '{}'", self, instant);
  std::FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return -1;
  char line[256] = {};
  const bool got = std::fgets(line, sizeof line, p) != nullptr;
  if (::pclose(p) != 0 || !got) return -1;
  return std::strncmp(line, "first-ms ", 9) == 0 ? std::atof(line + 9) : -1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 2 && std::string(argv[1]) == "first-call") return first_call(argv[2]);
  const long rows = argc > 1 ? std::atol(argv[1]) : 1000000;
  const int runs = argc > 2 ? std::atoi(argv[2]) : 10;
  const bool without_trigger = argc > 3 && std::string(argv[3]) == "--without-trigger";
  zv_testing::TempHome home;
  home.fix_clock("2026-03-10T12:34:56.789Z");
  const std::time_t now = 1773146096;
  if (without_trigger) {
    check(usage_db::with_usage_db([](core::Db& db) { return db.exec("DROP TRIGGER usage_daily_after_insert"); }));
  }

  const double write_ms = time_once([&] {
    check(usage_db::with_usage_db([&](core::Db& db) -> core::Status {
      auto tx = db.transaction_immediate();
      if (!tx) return std::unexpected(tx.error());
      auto stmt = db.prepare(
          "INSERT INTO usage_events (event_id, created_at, source, status, provider_name, protocol, model_id, "
          "currency, prompt_tokens, completion_tokens, total_tokens, total_cost, character_id) "
          "VALUES (?1, ?2, 'chat', 'success', ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)");
      if (!stmt) return std::unexpected(stmt.error());
      const char* providers[] = {"openai", "anthropic", "deepseek"};
      const char* roles[] = {"zelvik", "alice", "bob", "carol"};
      std::uint64_t x = 42;
      for (long i = 0; i < rows; ++i) {
        x = x * 6364136223846793005ULL + 1442695040888963407ULL;
        // Rows arrive in time order, as they are written when each call ends.
        const std::time_t t = now - 60 * 86400 + static_cast<std::time_t>(60.0 * 86400 * i / rows);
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
  });
  std::printf("wrote %ld rows %s: %.0f ms (%.1f us per row)\n", rows,
              without_trigger ? "without the roll-up's trigger" : "with the roll-up kept by the insert trigger", write_ms,
              write_ms * 1000.0 / static_cast<double>(rows));
  if (without_trigger) return 0;

  const double rebuild_ms = time_once([] {
    check(usage_db::with_usage_db([](core::Db& db) -> core::Status {
      return db.exec("UPDATE usage_rollup_state SET stale = 1");
    }));
    check(usage_db::with_usage_db([](core::Db& db) { return usage_db::usage_rollup_ready(db); }));
  });
  std::printf("rebuilding the roll-up from every row (a file it has not seen): %.0f ms\n", rebuild_ms);
  {
    auto& slot = usage_db::usage_db_connection();
    std::lock_guard lock(slot.mutex);
    slot.db.reset();  // closing checkpoints the write-ahead log: not part of the open
  }
  const double open_ms = time_once([] { check(usage_db::with_usage_db([](core::Db&) { return core::ok(); })); });
  std::printf("opening the file with the roll-up current: %.1f ms\n", open_ms);

  for (const auto source : {stats::UsageReadFrom::RollUp, stats::UsageReadFrom::Rows}) {
    const char* name = source == stats::UsageReadFrom::RollUp ? "roll-up" : "rows";
    for (const std::uint32_t days : {30u, 3650u}) {
      std::vector<double> summary, series;
      std::size_t models = 0, points = 0;
      for (int r = 0; r < runs; ++r) {
        summary.push_back(time_once([&] {
          stats::UsageSummaryQuery q;
          q.days = days;
          auto s = stats::token_usage_summary(q, source);
          if (!s) std::exit(1);
          models = s->models.size();
        }));
        series.push_back(time_once([&] {
          stats::UsageTimeSeriesQuery q;
          q.days = days;
          auto s = stats::token_usage_time_series(q, source);
          if (!s) std::exit(1);
          points = s->points.size();
        }));
      }
      std::printf("%s, %u days: summary (%zu models) %s; time series (%zu points) %s\n", name, days, models,
                  figures(summary).c_str(), points, figures(series).c_str());
    }
  }
  {
    auto& slot = usage_db::usage_db_connection();
    std::lock_guard lock(slot.mutex);
    slot.db.reset();  // the children open the file as a new process does
  }
  std::vector<double> first;
  for (int r = 0; r < 7; ++r) {
    const double ms = child_first_call("2026-03-10T12:34:56.789Z");
    if (ms < 0) return 1;
    first.push_back(ms);
  }
  double load = -1;
  if (std::FILE* f = std::fopen("/proc/loadavg", "r")) {
    if (std::fscanf(f, "%lf", &load) != 1) load = -1;
    std::fclose(f);
  }
  std::printf("summary, 30 days, first call of a process (the database opened with it; load %.2f): %s\n", load,
              figures(first).c_str());
  return 0;
}
