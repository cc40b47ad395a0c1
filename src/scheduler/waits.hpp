#pragma once
// The scheduler's waits (a cron pass, a heartbeat check, a retry back-off) on core::clock(), so
// a test moves a fixed clock past them instead of sleeping; each tells the installed scheduler
// environment (env.hpp) as it starts.

#include <chrono>
#include <stop_token>

namespace scheduler {

enum class WaitKind { CronPass, HeartbeatStart, HeartbeatCheck, RetryBackoff };

// Waits until `length` has passed on core::clock().steady(); false when stop was requested first.
bool wait_on_clock(WaitKind kind, std::chrono::milliseconds length, std::stop_token stop = {});

}  // namespace scheduler
