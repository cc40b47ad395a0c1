#include "scheduler/waits.hpp"

#include <algorithm>
#include <mutex>
#include <thread>

#include "core/clock.hpp"

namespace scheduler {

namespace {

// How often a wait looks at the clock: a test's clock may jump at any moment.
constexpr std::chrono::milliseconds kSlice{50};

std::mutex& observer_mutex() {
  static std::mutex m;
  return m;
}
WaitObserver& observer() {
  static WaitObserver o;
  return o;
}

}  // namespace

void set_wait_observer(WaitObserver o) {
  std::lock_guard lock(observer_mutex());
  observer() = std::move(o);
}

bool wait_on_clock(WaitKind kind, std::chrono::milliseconds length, std::stop_token stop) {
  const auto until = core::clock().steady() + length;
  WaitObserver o;
  {
    std::lock_guard lock(observer_mutex());
    o = observer();
  }
  if (o) o(kind, length);
  for (;;) {
    if (stop.stop_requested()) return false;
    const auto now = core::clock().steady();
    if (now >= until) return true;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - now);
    std::this_thread::sleep_for(std::clamp(left, std::chrono::milliseconds(1), kSlice));
  }
}

}  // namespace scheduler
