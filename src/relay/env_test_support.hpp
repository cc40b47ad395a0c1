#pragma once
// The relay environment of a test or benchmark, built up piece by piece and installed whole: a
// turn of its own, an OCR of its own, a hook on every wait (to move a fixed clock past it). A test
// that changes a piece installs the whole again; reset_relay_env() leaves the empty one.

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "relay/env.hpp"
#include "testing/wait.hpp"

namespace relay::testing {

inline RelayEnv& test_relay_env() {
  static RelayEnv e;
  return e;
}

inline void use_relay_turn(decltype(RelayEnv::turn) turn) {
  test_relay_env().turn = std::move(turn);
  install_relay_env(test_relay_env());
}

inline void use_image_ocr(decltype(RelayEnv::ocr) ocr) {
  test_relay_env().ocr = std::move(ocr);
  install_relay_env(test_relay_env());
}

inline void use_wait_observer(decltype(RelayEnv::on_wait) on_wait) {
  test_relay_env().on_wait = std::move(on_wait);
  install_relay_env(test_relay_env());
}

// Every wait of the relay, recorded as it starts, and passed at once by moving the test's fixed
// clock by its length; `then` (if set) runs after each move.
class RecordedWaits {
 public:
  template <class Clock>
  explicit RecordedWaits(Clock& clock, std::function<void()> then = {}) {
    use_wait_observer([this, &clock, then = std::move(then)](std::chrono::milliseconds d) {
      {
        std::lock_guard lock(mu_);
        waits_.push_back(d);
      }
      clock.advance(d);
      if (then) then();
    });
  }
  ~RecordedWaits() { use_wait_observer(nullptr); }
  RecordedWaits(const RecordedWaits&) = delete;
  RecordedWaits& operator=(const RecordedWaits&) = delete;
  std::vector<std::chrono::milliseconds> all() {
    std::lock_guard lock(mu_);
    return waits_;
  }

 private:
  std::mutex mu_;
  std::vector<std::chrono::milliseconds> waits_;
};

inline void reset_relay_env() {
  test_relay_env() = RelayEnv{};
  install_relay_env(RelayEnv{});
}

}  // namespace relay::testing
