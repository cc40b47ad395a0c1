// Scheduler figures: the next occurrence of 10,000 mixed cron expressions, and a cron pass over
// 1,000 stored tasks of which none is due. Run by hand: bench_scheduler [runs].

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/clock.hpp"
#include "core/time.hpp"
#include "scheduler/cron.hpp"
#include "scheduler/cron_thread.hpp"
#include "scheduler/store.hpp"
#include "scheduler/validate.hpp"
#include "testing/temp_home.hpp"

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

struct Stats {
  double median, p90, max;
};

// Takes its own copy, so sorting leaves the caller's samples in the order they were taken. The
// list must not be empty. Both ranks are plain indexes with no interpolation: for 30 samples the
// median is v[15], the 16th smallest, and the p90 is v[27], while a single sample gives all three
// figures.
Stats stats(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v[v.size() / 2], v[v.size() * 9 / 10], v.back()};
}

// The fixed seed gives the same list on each run, so figures from different runs compare the same
// work. The twelve shapes take turns by index, which keeps the mix even in any long stretch of the
// list.
std::vector<std::string> mixed_expressions(std::size_t n) {
  core::SeededRandom r(17);
  auto pick = [&](int lo, int hi) { return static_cast<int>(r.uniform(static_cast<std::uint64_t>(lo), static_cast<std::uint64_t>(hi))); };
  std::vector<std::string> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    // These four are drawn for each shape, used or not, so adding, dropping or moving a draw
    // changes the expressions that come after it.
    const int m = pick(0, 59), h = pick(0, 23), d = pick(1, 28), s = pick(0, 59);
    switch (i % 12) {
      case 0: out.push_back("*/" + std::to_string(pick(2, 30)) + " * * * *"); break;
      case 1: out.push_back(std::to_string(m) + " " + std::to_string(h) + " * * *"); break;
      case 2: out.push_back(std::to_string(m) + " " + std::to_string(h) + " * * 1-5"); break;
      case 3: out.push_back(std::to_string(m) + " " + std::to_string(h) + " " + std::to_string(d) + " * *"); break;
      // A date found only in leap years: from March 2025 the search has to reach 2028.
      case 4: out.push_back("0 0 29 2 *"); break;
      // The one shape with six fields, the seconds first.
      case 5: out.push_back(std::to_string(s) + " " + std::to_string(m) + " " + std::to_string(h) + " * * sun"); break;
      case 6: out.push_back(std::to_string(m) + " " + std::to_string(h) + " 13 * 5"); break;
      case 7: out.push_back(std::to_string(m) + " */" + std::to_string(pick(2, 12)) + " * * *"); break;
      case 8: out.push_back("0 9 * jan,jul mon"); break;
      case 9: out.push_back(std::to_string(m) + " " + std::to_string(h) + " 31 * *"); break;
      case 10: out.push_back("30 2 * * *"); break;  // skipped on a spring-forward day
      default: out.push_back(std::to_string(m) + " 1 * 3,11 0"); break;  // near the change days
    }
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  // At least one run, as stats() indexes into its samples; text that is not a number counts as 0
  // and becomes 1.
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 30;

  // 1. Next occurrences.
  const auto exprs = mixed_expressions(10000);
  std::vector<scheduler::CronSchedule> parsed;
  parsed.reserve(exprs.size());
  // Parsed once, ahead of the clock, so the timings below hold only the search for the next
  // occurrence.
  for (const auto& e : exprs) parsed.push_back(*scheduler::parse_cron_schedule(*scheduler::normalize_cron_fields(e)));
  for (const char* zone : {"UTC", "America/New_York", "Australia/Lord_Howe"}) {
    ::setenv("TZ", zone, 1);
    scheduler::refresh_local_zone();
    std::vector<double> times;
    std::size_t found = 0;
    for (int run = 0; run < runs; ++run) {
      // Starts hours before New York's clocks go forward on 9 March 2025 and moves 37 hours a run,
      // which also shifts the hour of day. Run 29 starts at 2025-04-22T13:00Z.
      const core::TimePoint after = *core::parse_rfc3339("2025-03-08T20:00:00Z") + std::chrono::hours(run * 37);
      const auto t0 = Clock::now();
      // The sum runs over all the runs of a zone, so 30 runs can reach 300,000.
      for (const auto& s : parsed) found += scheduler::next_occurrence(s, after).has_value();
      times.push_back(ms_since(t0));
    }
    const Stats st = stats(times);
    std::printf("next occurrence, 10,000 expressions, %s: median %.2f ms, p90 %.2f ms, max %.2f ms (%zu found)\n", zone,
                st.median, st.p90, st.max, found);
  }

  // 2. A pass over 1,000 tasks, none due, store unchanged (served from the cache).
  ::setenv("TZ", "Asia/Shanghai", 1);
  zv_testing::TempHome home;
  // With the clock fixed, no task comes due however long the passes take.
  home.fix_clock("2025-06-01T10:00:00Z");
  scheduler::ScheduledTaskStore store;
  for (int i = 0; i < 1000; ++i) {
    scheduler::ScheduledTask t;
    t.id = core::uuid_v4();
    t.title = "task " + std::to_string(i);
    t.cron = exprs[static_cast<std::size_t>(i)];
    t.prompt = "写一份周报";
    t.mode = "chat";
    t.created_at = "2025-06-01T10:00:00+00:00";
    t.updated_at = t.created_at;
    t.last_triggered_at = t.created_at;  // each ran at the pass's now: the next run lies ahead
    store.tasks.push_back(std::move(t));
  }
  {
    // Held for the save only: the block ends before the first timed pass.
    auto guard = scheduler::lock_scheduled_task_store();
    if (auto r = scheduler::save_scheduled_task_store(store); !r) {
      std::fprintf(stderr, "save failed: %s\n", r.error().message.c_str());
      return 1;
    }
  }
  std::vector<double> times;
  std::size_t started = 0;
  // The argument can raise the number of passes but not take it below 100.
  for (int run = 0; run < std::max(runs, 100); ++run) {
    const auto t0 = Clock::now();
    auto r = scheduler::run_cron_pass();
    times.push_back(ms_since(t0));
    if (!r) {
      std::fprintf(stderr, "pass failed: %s\n", r.error().message.c_str());
      return 1;
    }
    started += *r;
  }
  const Stats st = stats(times);
  std::printf("cron pass over 1,000 tasks, none due: median %.3f ms, p90 %.3f ms, max %.3f ms (%zu started)\n", st.median,
              st.p90, st.max, started);
  // A started task means the passes did more than look, so the figure is not the one named and the
  // exit status says so.
  return started == 0 ? 0 : 1;
}
