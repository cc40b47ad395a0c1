#include "core/events.hpp"

#include <mutex>
#include <vector>

namespace core {

namespace {
std::mutex g_sinks_mu;
std::vector<std::shared_ptr<EventSink>> g_sinks;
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
  std::vector<std::shared_ptr<EventSink>> sinks;
  {
    std::lock_guard lock(g_sinks_mu);
    sinks = g_sinks;
  }
  for (auto& s : sinks) s->emit(name, payload);
}

}  // namespace core
