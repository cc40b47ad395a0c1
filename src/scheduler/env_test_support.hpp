#pragma once
// The scheduler environment of a test, a piece at a time: a chat turn of its own, a hook on every
// wait (to move a fixed clock past it). Each piece holds for the scope of what installs it, with
// the rest as installed before; the environment before comes back when that scope ends.

#include "scheduler/env.hpp"
#include "testing/scoped_install.hpp"

namespace scheduler::testing {

using SchedulerEnvScope = zv_testing::ScopedInstall<SchedulerEnv>;

[[nodiscard]] inline SchedulerEnvScope use_chat_turn(decltype(SchedulerEnv::turn) turn) {
  return {scheduler_env, install_scheduler_env, [&](SchedulerEnv& e) { e.turn = std::move(turn); }};
}

[[nodiscard]] inline SchedulerEnvScope use_wait_observer(decltype(SchedulerEnv::on_wait) on_wait) {
  return {scheduler_env, install_scheduler_env, [&](SchedulerEnv& e) { e.on_wait = std::move(on_wait); }};
}

}  // namespace scheduler::testing
