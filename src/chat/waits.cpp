#include "chat/waits.hpp"

namespace chat {

namespace {

core::WaitObserverSlot<WaitKind>& observers() {
  static core::WaitObserverSlot<WaitKind> s;
  return s;
}

}  // namespace

void set_wait_observer(WaitObserver observer) { observers().set(std::move(observer)); }

WaitEnd wait_on_clock(WaitKind kind, std::chrono::milliseconds length, const core::CancelToken& cancel,
                      const std::function<bool()>& ready, const core::WaitSignal& signal) {
  return core::wait_on_clock(length, {.ready = ready,
                                      .signal = &signal,
                                      .cancel = &cancel,
                                      .started = [&] { observers().started(kind, length); }});
}

WaitEnd sleep_on_clock(WaitKind kind, std::chrono::milliseconds length, const core::CancelToken& cancel) {
  return core::wait_on_clock(length, {.cancel = &cancel, .started = [&] { observers().started(kind, length); }});
}

}  // namespace chat
