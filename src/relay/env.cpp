#include "relay/env.hpp"

#include <mutex>

#include "core/wait.hpp"

namespace relay {

namespace {

std::mutex& env_mutex() {
  static std::mutex m;
  return m;
}
std::shared_ptr<const RelayEnv>& installed() {
  static std::shared_ptr<const RelayEnv> e = std::make_shared<const RelayEnv>();
  return e;
}

}  // namespace

chat::ChatReply RelayEnv::run_turn(const chat::ChatAssistantRequest& req, const chat::StreamTurnOptions& options) const {
  return turn ? turn(req, options) : chat::chat_assistant_stream(req, options);
}

void RelayEnv::wait(std::chrono::milliseconds length, const core::CancelToken& cancel) const {
  core::wait_on_clock(length, {.cancel = &cancel, .started = [&] {
                                 if (on_wait) on_wait(length);
                               }});
}

void install_relay_env(RelayEnv env) {
  auto next = std::make_shared<const RelayEnv>(std::move(env));
  std::lock_guard lock(env_mutex());
  installed() = std::move(next);
}

std::shared_ptr<const RelayEnv> relay_env() {
  std::lock_guard lock(env_mutex());
  return installed();
}

}  // namespace relay
