#pragma once
// The scheduler's waits (a cron pass, a heartbeat check, a retry back-off) on core::clock(), so
// a test moves a fixed clock past them instead of sleeping.

#include <chrono>
#include <functional>
#include <stop_token>

namespace scheduler {

enum class WaitKind { CronPass, HeartbeatStart, HeartbeatCheck, RetryBackoff };

// Called on the waiting thread when a wait starts; tests install one. Empty: none.
using WaitObserver = std::function<void(WaitKind, std::chrono::milliseconds)>;
void set_wait_observer(WaitObserver observer);

// Waits until `length` has passed on core::clock().steady(); false when stop was requested first.
bool wait_on_clock(WaitKind kind, std::chrono::milliseconds length, std::stop_token stop = {});

}  // namespace scheduler
