#pragma once
// The scheduler environment of a test, built up piece by piece and installed whole: a chat turn
// of its own, a hook on every wait (to move a fixed clock past it). A test that changes a piece
// installs the whole again; reset_scheduler_env() leaves the empty one.

#include "scheduler/env.hpp"

namespace scheduler::testing {

inline SchedulerEnv& test_scheduler_env() {
  static SchedulerEnv e;
  return e;
}

inline void use_chat_turn(decltype(SchedulerEnv::turn) turn) {
  test_scheduler_env().turn = std::move(turn);
  install_scheduler_env(test_scheduler_env());
}

inline void use_wait_observer(decltype(SchedulerEnv::on_wait) on_wait) {
  test_scheduler_env().on_wait = std::move(on_wait);
  install_scheduler_env(test_scheduler_env());
}

inline void reset_scheduler_env() {
  test_scheduler_env() = SchedulerEnv{};
  install_scheduler_env(SchedulerEnv{});
}

}  // namespace scheduler::testing
