#pragma once
// The line side of a server-sent event stream, kept free of any transport so that it can be fed
// byte chunks as they come.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace net {

// Cuts the body into lines and hands over the payload of every "data: " line. Each data line is
// one payload: a provider's JSON never spans lines, and joining them would glue two events.
class SseLineReader {
 public:
  // Return false to stop: the reader then drops everything still buffered and ignores later chunks.
  using PayloadFn = std::function<bool(std::string_view payload)>;
  // A line that grows past max_line bytes (0: no bound) stops the reader too, line_too_long().
  explicit SseLineReader(PayloadFn fn, std::size_t max_line = 0) : fn_(std::move(fn)), max_line_(max_line) {}
  // false once a payload handler (or a line too long) stopped the reader.
  bool feed(std::string_view chunk);
  bool stopped() const { return stopped_; }
  bool line_too_long() const { return too_long_; }
  // The body ended inside a line: the connection broke off in the middle of an event.
  bool ends_mid_line() const;
  // The bytes looked through for a line end so far: each byte fed once at the most, so a long
  // line costs its length, however many chunks it came in.
  std::size_t searched() const { return searched_; }

 private:
  PayloadFn fn_;
  std::size_t max_line_ = 0;
  std::string buf_;
  std::size_t searched_ = 0;
  bool stopped_ = false;
  bool too_long_ = false;
};

}  // namespace net
