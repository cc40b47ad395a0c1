#pragma once
// Events to the page: a named event with a JSON payload, delivered by every transport that is
// attached (a window's bridge, a loopback event stream).

#include <memory>
#include <string_view>

#include "core/json.hpp"

namespace core {

class EventSink {
 public:
  virtual ~EventSink() = default;
  // Called from any thread; must not block for long.
  virtual void emit(std::string_view name, const Json& payload) = 0;
};

void add_event_sink(std::shared_ptr<EventSink> sink);
void remove_event_sink(const EventSink* sink);
// Sends the event to every attached sink.
void emit_event(std::string_view name, const Json& payload);

}  // namespace core
