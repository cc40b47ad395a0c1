#pragma once
// The cron thread: every 15 seconds one pass over the stored tasks ends runs left hanging for 6
// hours, records schedule errors on the tasks, marks the due ones running (each claimed first),
// saves once, and starts every due task on the scheduler's run pool.

#include <cstddef>
#include <stop_token>

#include "core/error.hpp"
#include "core/time.hpp"

namespace scheduler {

inline constexpr std::size_t kCronParseCacheLimit = 512;
// Recorded on a task whose expression matches no time in the five years the search looks at
// (say the 30th of February).
inline constexpr const char* kNoNextRunText = "该 Cron 表达式在未来 5 年内没有可执行的时间";

// One pass at core::clock()'s now; returns how many runs it started, or the error that failed it.
core::Result<std::size_t> run_cron_pass();

// Passes every 15 seconds (on core::clock()) until stop is requested; the first one at once.
void cron_scheduler_loop(std::stop_token stop);

// How many parsed expressions the cache holds (tests).
std::size_t cron_parse_cache_size();

}  // namespace scheduler
