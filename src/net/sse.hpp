#pragma once
// The line side of a server-sent event stream, kept free of any transport so that it can be fed
// byte chunks as they come.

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
  explicit SseLineReader(PayloadFn fn) : fn_(std::move(fn)) {}
  // false once a payload handler stopped the reader.
  bool feed(std::string_view chunk);
  bool stopped() const { return stopped_; }
  // The body ended inside a line: the connection broke off in the middle of an event.
  bool ends_mid_line() const;

 private:
  PayloadFn fn_;
  std::string buf_;
  bool stopped_ = false;
};

}  // namespace net
