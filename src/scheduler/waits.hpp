#pragma once
// The scheduler's waits (a cron pass, a heartbeat's start and check) on core::clock(), so a test
// moves a fixed clock past them instead of sleeping; each tells the installed scheduler
// environment (env.hpp) as it starts. The retry back-off is the retry loop's wait
// (llm::retry_model_call, from run.cpp), which tells the environment the same way.

#include <chrono>
#include <stop_token>

namespace scheduler {

enum class WaitKind { CronPass, HeartbeatStart, HeartbeatCheck, RetryBackoff };

// Waits until `length` has passed on core::clock().steady(); false when stop was requested first.
bool wait_on_clock(WaitKind kind, std::chrono::milliseconds length, std::stop_token stop = {});

}  // namespace scheduler
