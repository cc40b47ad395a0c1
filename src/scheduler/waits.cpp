/*
 * Waits on the core clock, telling the scheduler environment at the start, and returns false for a
 * cancelled wait.
 */
#include "scheduler/waits.hpp"

#include "core/wait.hpp"
#include "scheduler/env.hpp"

namespace scheduler {

bool wait_on_clock(WaitKind kind, std::chrono::milliseconds length, std::stop_token stop) {
  return core::wait_on_clock(length, {.stop = std::move(stop), .started = [&] { scheduler_env()->wait_started(kind, length); }}) !=
         core::WaitEnd::Cancelled;
}

}  // namespace scheduler
