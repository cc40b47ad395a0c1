#include "core/events.hpp"

#include <mutex>
#include <vector>

#include "core/wait.hpp"

namespace core {

namespace {
std::mutex g_sinks_mu;
std::vector<std::shared_ptr<EventSink>> g_sinks;

const WaitSignal& room_signal() {
  static const WaitSignal signal;
  return signal;
}

std::vector<std::shared_ptr<EventSink>> attached_sinks() {
  std::lock_guard lock(g_sinks_mu);
  return g_sinks;
}
}  // namespace

void add_event_sink(std::shared_ptr<EventSink> sink) {
  std::lock_guard lock(g_sinks_mu);
  g_sinks.push_back(std::move(sink));
}

void remove_event_sink(const EventSink* sink) {
  std::lock_guard lock(g_sinks_mu);
  std::erase_if(g_sinks, [sink](const auto& s) { return s.get() == sink; });
}

void emit_event(std::string_view name, const Json& payload) {
  for (auto& s : attached_sinks()) s->emit(name, payload);
}

std::size_t events_held_bytes() {
  std::size_t held = 0;
  for (const auto& s : attached_sinks()) held += s->held_bytes();
  return held;
}

void wait_for_event_room(const CancelToken& cancel, std::size_t bound) {
  // Each wait is one stall long: past it a reader that took nothing is no longer counted, and the
  // sum asked again lets the turn go on.
  while (!cancel.cancelled() && events_held_bytes() > bound)
    wait_on_clock(kEventReaderStall, {.ready = [bound] { return events_held_bytes() <= bound; },
                                      .signal = &room_signal(),
                                      .cancel = &cancel});
}

void event_bytes_taken() { room_signal().notify(); }

}  // namespace core
