#include "chat/waits.hpp"

#include <algorithm>
#include <mutex>

#include "core/clock.hpp"

namespace chat {

namespace {

// How often a plain sleep looks at the clock again: a test's clock may jump at any moment.
constexpr std::chrono::milliseconds kClockSlice{20};

struct ObserverSlot {
  std::mutex mu;
  WaitObserver observer;
};

ObserverSlot& observer_slot() {
  static ObserverSlot s;
  return s;
}

void notify_start(WaitKind kind, std::chrono::milliseconds length) {
  WaitObserver o;
  {
    std::lock_guard lock(observer_slot().mu);
    o = observer_slot().observer;
  }
  if (o) o(kind, length);
}

}  // namespace

void set_wait_observer(WaitObserver observer) {
  std::lock_guard lock(observer_slot().mu);
  observer_slot().observer = std::move(observer);
}

WaitEnd poll_on_clock(WaitKind kind, std::chrono::milliseconds length, std::chrono::milliseconds poll,
                      const core::CancelToken& cancel, const std::function<bool()>& ready) {
  const auto until = core::clock().steady() + length;
  notify_start(kind, length);
  for (;;) {
    if (cancel.cancelled()) return WaitEnd::Cancelled;
    if (ready && ready()) return WaitEnd::Ready;
    const auto now = core::clock().steady();
    if (now >= until) return WaitEnd::TimedOut;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - now);
    cancel.wait_for(std::clamp(left, std::chrono::milliseconds(1), ready ? poll : std::min(poll, kClockSlice)));
  }
}

WaitEnd sleep_on_clock(WaitKind kind, std::chrono::milliseconds length, const core::CancelToken& cancel) {
  return poll_on_clock(kind, length, kClockSlice, cancel, nullptr);
}

}  // namespace chat
