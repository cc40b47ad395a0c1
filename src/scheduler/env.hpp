#pragma once
// What the scheduler takes from its surroundings: the chat turn that runs a task or a heartbeat,
// and how its waits pass (a cron pass, a heartbeat's start and check, a retry back-off). The
// program runs on the empty one; a test builds its own. Each use reads the one installed then.

#include <chrono>
#include <functional>
#include <memory>

#include "chat/request.hpp"
#include "scheduler/waits.hpp"

namespace scheduler {

struct SchedulerEnv {
  // The chat turn of a task or a heartbeat; null: chat::chat_assistant.
  std::function<chat::ChatReply(const chat::ChatAssistantRequest&)> turn;
  // Told on the waiting thread when a wait starts, with its length (every wait reads
  // core::clock(), so a test moves a fixed clock past it from here); null: nobody is told.
  std::function<void(WaitKind, std::chrono::milliseconds)> on_wait;

  chat::ChatReply run_turn(const chat::ChatAssistantRequest& request) const;
  void wait_started(WaitKind kind, std::chrono::milliseconds length) const;
};

void install_scheduler_env(SchedulerEnv env);
// The one installed now (an empty one before any install).
std::shared_ptr<const SchedulerEnv> scheduler_env();

}  // namespace scheduler
