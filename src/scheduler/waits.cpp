#include "scheduler/waits.hpp"

#include "core/wait.hpp"

namespace scheduler {

namespace {

core::WaitObserverSlot<WaitKind>& observers() {
  static core::WaitObserverSlot<WaitKind> s;
  return s;
}

}  // namespace

void set_wait_observer(WaitObserver o) { observers().set(std::move(o)); }

bool wait_on_clock(WaitKind kind, std::chrono::milliseconds length, std::stop_token stop) {
  return core::wait_on_clock(length, {.stop = std::move(stop), .started = [&] { observers().started(kind, length); }}) !=
         core::WaitEnd::Cancelled;
}

}  // namespace scheduler
