#pragma once
// Cancellation: a CancelSource is held by whoever may stop the work; the work holds tokens.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

namespace core {

class CancelToken {
 public:
  CancelToken();  // a token that is never cancelled
  bool cancelled() const;
  // Registers fn to run once on cancel (at once, on this thread, when already cancelled).
  // Returns an id for remove_callback. Callbacks run on the cancelling thread: keep them short
  // (wake a poll loop, signal a condition).
  std::uint64_t on_cancel(std::function<void()> fn) const;
  // After this returns the callback is not running and never will: when cancel() is running it
  // on another thread at that moment, this waits for it to finish.
  void remove_callback(std::uint64_t id) const;
  // Waits until cancelled or the time is up; true when cancelled.
  bool wait_for(std::chrono::milliseconds timeout) const;

  struct State;

 private:
  friend class CancelSource;
  explicit CancelToken(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

class CancelSource {
 public:
  CancelSource();
  CancelToken token() const;
  void cancel();  // idempotent

 private:
  std::shared_ptr<CancelToken::State> s_;
};

}  // namespace core
