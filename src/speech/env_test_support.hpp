#pragma once
// The speech environment of a test, built up piece by piece and installed whole: shorter limits,
// a hook on every wait between tries (to move a fixed clock past it), fake token services. A test that changes a piece
// installs the whole again; reset_speech_env() leaves the empty one.

#include "speech/env.hpp"

namespace speech::testing {

inline SpeechEnv& test_speech_env() {
  static SpeechEnv e;
  return e;
}

inline void use_speech_timeouts(SpeechTimeouts timeouts) {
  test_speech_env().timeouts = timeouts;
  install_speech_env(test_speech_env());
}

inline void use_token_services(TokenServices services) {
  test_speech_env().token_services = std::move(services);
  install_speech_env(test_speech_env());
}

inline void use_wait_observer(decltype(SpeechEnv::on_wait) on_wait) {
  test_speech_env().on_wait = std::move(on_wait);
  install_speech_env(test_speech_env());
}

inline void reset_speech_env() {
  test_speech_env() = SpeechEnv{};
  install_speech_env(SpeechEnv{});
}

}  // namespace speech::testing
