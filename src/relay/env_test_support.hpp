#pragma once
// The relay environment of a test or benchmark, a piece at a time: a turn of its own (and the
// result of one that succeeded), an OCR of its own, a hook on every wait (to move a fixed clock
// past it). Each piece holds for the scope of
// what installs it, with the rest as installed before; the environment before comes back when
// that scope ends.

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "relay/env.hpp"
#include "testing/scoped_install.hpp"
#include "testing/wait.hpp"

namespace relay::testing {

using RelayEnvScope = zv_testing::ScopedInstall<RelayEnv>;

[[nodiscard]] inline RelayEnvScope use_relay_turn(decltype(RelayEnv::turn) turn) {
  return {relay_env, install_relay_env, [&](RelayEnv& e) { e.turn = std::move(turn); }};
}

// A turn that succeeded with `reply` (its session: `session_id`).
inline chat::TurnResult answered_turn(std::string reply, std::string session_id = "") {
  chat::TurnResult r;
  r.response = chat::ChatAssistantResponse{};
  r.response->reply = std::move(reply);
  r.response->session_id = std::move(session_id);
  return r;
}

[[nodiscard]] inline RelayEnvScope use_image_ocr(decltype(RelayEnv::ocr) ocr) {
  return {relay_env, install_relay_env, [&](RelayEnv& e) { e.ocr = std::move(ocr); }};
}

[[nodiscard]] inline RelayEnvScope use_wait_observer(decltype(RelayEnv::on_wait) on_wait) {
  return {relay_env, install_relay_env, [&](RelayEnv& e) { e.on_wait = std::move(on_wait); }};
}

// Every wait of the relay while it lives, recorded as it starts, and passed at once by moving the
// test's fixed clock by its length; `then` (if set) runs after each move.
class RecordedWaits {
 public:
  template <class Clock>
  explicit RecordedWaits(Clock& clock, std::function<void()> then = {})
      : scope_(use_wait_observer([this, &clock, then = std::move(then)](std::chrono::milliseconds d) {
          {
            std::lock_guard lock(mu_);
            waits_.push_back(d);
          }
          clock.advance(d);
          if (then) then();
        })) {}
  RecordedWaits(const RecordedWaits&) = delete;
  RecordedWaits& operator=(const RecordedWaits&) = delete;
  std::vector<std::chrono::milliseconds> all() {
    std::lock_guard lock(mu_);
    return waits_;
  }

 private:
  std::mutex mu_;
  std::vector<std::chrono::milliseconds> waits_;
  RelayEnvScope scope_;  // last: the observer goes before what it records into
};

}  // namespace relay::testing
