#pragma once
// Memory an engine's calls leave behind, given back once the engine has been idle a while: each
// call notes its end, and a watcher asks for the release when no call has come for the idle time
// (on core::clock(), so a test's clock drives it). The engine and its models stay loaded; only
// what a next call makes again goes.
//
// Any thread may note a use; run() is the watcher's loop, on a thread of its caller's (the
// program's: `zv-ocr-idle`, started at the first use of the built-in engine).

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>

#include "core/wait.hpp"

namespace ocr {

class IdleRelease {
 public:
  // `release` is handed a check that tells whether the engine is still idle (no call since the
  // one that started the wait): it asks that under whatever keeps calls out, and releases only
  // then.
  using Release = std::function<void(const std::function<bool()>& still_idle)>;
  IdleRelease(std::chrono::nanoseconds idle, Release release) : idle_(idle), release_(std::move(release)) {}

  // A call ended now: its memory is held, and the idle time starts again.
  void note_use();
  // Waits for uses and releases after each quiet spell, until the token asks it to stop.
  void run(std::stop_token stop);

 private:
  using TimePoint = std::chrono::steady_clock::time_point;
  const std::chrono::nanoseconds idle_;
  const Release release_;
  std::mutex mu_;
  std::optional<TimePoint> last_use_;  // the last call's end while its memory is held; under mu_
  core::WaitSignal signal_;
};

}  // namespace ocr
