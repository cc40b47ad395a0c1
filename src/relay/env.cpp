#include "relay/env.hpp"

#include "core/installed.hpp"
#include "core/wait.hpp"

namespace relay {

namespace {

core::Installed<RelayEnv>& installed() {
  static core::Installed<RelayEnv> e;
  return e;
}

}  // namespace

chat::TurnResult RelayEnv::run_turn(const chat::ChatAssistantRequest& req, const chat::StreamTurnOptions& options) const {
  return turn ? turn(req, options) : chat::run_stream_turn(req, options);
}

core::WaitEnd RelayEnv::wait(std::chrono::milliseconds length, const core::CancelToken& cancel, std::function<bool()> ready,
                             const core::WaitSignal* signal) const {
  return core::wait_on_clock(length, {.ready = std::move(ready), .signal = signal, .cancel = &cancel, .started = [&] {
                                        if (on_wait) on_wait(length);
                                      }});
}

void install_relay_env(RelayEnv env) { installed().install(std::move(env)); }

std::shared_ptr<const RelayEnv> relay_env() { return installed().get(); }

}  // namespace relay
