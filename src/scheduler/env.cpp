/*
 * Holds the process-wide scheduler environment and applies its defaults when a hook is empty, so
 * callers of run_turn and wait_started need no null checks of their own.
 */
#include "scheduler/env.hpp"

#include "chat/sync_turn.hpp"
#include "core/installed.hpp"

namespace scheduler {

namespace {

// A function-local static is built on first use, so installing during start-up doesn't depend on
// static initialisation order.
core::Installed<SchedulerEnv>& installed() {
  static core::Installed<SchedulerEnv> e;
  return e;
}

}  // namespace

chat::ChatReply SchedulerEnv::run_turn(const chat::ChatAssistantRequest& request) const {
  return turn ? turn(request) : chat::chat_assistant(request);
}

void SchedulerEnv::wait_started(WaitKind kind, std::chrono::milliseconds length) const {
  if (on_wait) on_wait(kind, length);
}

void install_scheduler_env(SchedulerEnv env) { installed().install(std::move(env)); }

std::shared_ptr<const SchedulerEnv> scheduler_env() { return installed().get(); }

}  // namespace scheduler
