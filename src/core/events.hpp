#pragma once
// Events to the page: a named event with a JSON payload, delivered by every transport that is
// attached (a window's bridge, a loopback event stream).

#include <chrono>
#include <cstddef>
#include <memory>
#include <string_view>

#include "core/cancel.hpp"
#include "core/json.hpp"

namespace core {

class EventSink {
 public:
  virtual ~EventSink() = default;
  // Called from any thread; must not block for long.
  virtual void emit(std::string_view name, const Json& payload) = 0;
  // Bytes of events it holds for readers that are still taking them (0 for a sink that hands each
  // on at once). Any thread. A reader that took nothing for kEventReaderStall is not counted: a
  // page that is gone or stopped reading holds nobody back.
  virtual std::size_t held_bytes() const { return 0; }
};

// A streaming turn waits (wait_for_event_room) while the sinks hold more than this for their
// readers: the provider's text then stays in its socket, not in frames queued for a slow page.
inline constexpr std::size_t kEventsHeldBound = std::size_t{4} << 20;
inline constexpr std::chrono::seconds kEventReaderStall{10};

void add_event_sink(std::shared_ptr<EventSink> sink);
void remove_event_sink(const EventSink* sink);
// Sends the event to every attached sink.
void emit_event(std::string_view name, const Json& payload);

// What the attached sinks hold for their readers (held_bytes, summed).
std::size_t events_held_bytes();
// Waits while events_held_bytes() is over `bound`, until it is not or `cancel` fires. Only from a
// thread that makes events and may wait (a turn's): never from the loop that writes them out.
// Ends after kEventReaderStall on core::clock() at most without a reader taking anything, as its
// sink then stops counting that reader.
void wait_for_event_room(const CancelToken& cancel, std::size_t bound = kEventsHeldBound);
// A sink's reader took some of its bytes, or went: wakes those waits.
void event_bytes_taken();

}  // namespace core
