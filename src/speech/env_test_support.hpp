#pragma once
// The speech environment of a test, a piece at a time: shorter limits, a hook on every wait
// between tries (to move a fixed clock past it), fake token services. Each piece holds for the
// scope of what installs it, with the rest as installed before; the environment before comes back
// when that scope ends.

#include "speech/env.hpp"
#include "testing/scoped_install.hpp"

namespace speech::testing {

using SpeechEnvScope = zv_testing::ScopedInstall<SpeechEnv>;

[[nodiscard]] inline SpeechEnvScope use_speech_timeouts(SpeechTimeouts timeouts) {
  return {speech_env, install_speech_env, [&](SpeechEnv& e) { e.timeouts = timeouts; }};
}

[[nodiscard]] inline SpeechEnvScope use_token_services(TokenServices services) {
  return {speech_env, install_speech_env, [&](SpeechEnv& e) { e.token_services = std::move(services); }};
}

[[nodiscard]] inline SpeechEnvScope use_wait_observer(decltype(SpeechEnv::on_wait) on_wait) {
  return {speech_env, install_speech_env, [&](SpeechEnv& e) { e.on_wait = std::move(on_wait); }};
}

}  // namespace speech::testing
