#pragma once
// Waits that read core::clock(). Every wait has a length on that clock; it ends early when its
// condition holds (whoever changes what the condition reads notifies its WaitSignal), when its
// cancel token fires or its stop is requested. Moving a FixedClock wakes every wait at once, and
// returns only after each has looked at the new time, so a test that moves the clock knows what
// the waits made of it.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>

#include "core/cancel.hpp"

namespace core {

enum class WaitEnd { Ready, TimedOut, Cancelled };

struct WaitFor;

// Wakes the waits that name it, so they ask their condition again.
class WaitSignal {
 public:
  WaitSignal();
  ~WaitSignal();
  WaitSignal(const WaitSignal&) = delete;
  WaitSignal& operator=(const WaitSignal&) = delete;
  // Call after the change (not needed under the lock that guards it).
  void notify() const;

  struct Waiters;

 private:
  friend WaitEnd wait_on_clock(std::chrono::nanoseconds length, const WaitFor& what);
  std::unique_ptr<Waiters> w_;
};

struct WaitFor {
  std::function<bool()> ready{};       // empty: only the time, the cancel or the stop end it
  const WaitSignal* signal = nullptr;  // notified when what `ready` reads changes
  const CancelToken* cancel = nullptr;
  std::stop_token stop{};
  std::function<void()> started{};     // called once the end is fixed, before the first sleep
};

// Cancelled wins over Ready, Ready over TimedOut (the condition is asked once more at the end).
WaitEnd wait_on_clock(std::chrono::nanoseconds length, const WaitFor& what = {});

// How many waits are under way in the process (tests: a wait that should still run is counted).
std::size_t pending_clock_waits();

// Called by FixedClock::advance after the time moved.
void wake_clock_waits();

}  // namespace core
