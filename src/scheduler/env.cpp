#include "scheduler/env.hpp"

#include <mutex>

#include "chat/sync_turn.hpp"

namespace scheduler {

namespace {

std::mutex& env_mutex() {
  static std::mutex m;
  return m;
}
std::shared_ptr<const SchedulerEnv>& installed() {
  static std::shared_ptr<const SchedulerEnv> e = std::make_shared<const SchedulerEnv>();
  return e;
}

}  // namespace

chat::ChatReply SchedulerEnv::run_turn(const chat::ChatAssistantRequest& request) const {
  return turn ? turn(request) : chat::chat_assistant(request);
}

void SchedulerEnv::wait_started(WaitKind kind, std::chrono::milliseconds length) const {
  if (on_wait) on_wait(kind, length);
}

void install_scheduler_env(SchedulerEnv env) {
  auto next = std::make_shared<const SchedulerEnv>(std::move(env));
  std::lock_guard lock(env_mutex());
  installed() = std::move(next);
}

std::shared_ptr<const SchedulerEnv> scheduler_env() {
  std::lock_guard lock(env_mutex());
  return installed();
}

}  // namespace scheduler
