/*
 * Holds the process-wide speech environment in a function-local static built on first use; readers
 * share ownership of the one installed then.
 */
#include "speech/env.hpp"

#include "core/installed.hpp"

namespace speech {

namespace {

core::Installed<SpeechEnv>& installed() {
  static core::Installed<SpeechEnv> e;
  return e;
}

}  // namespace

void install_speech_env(SpeechEnv env) { installed().install(std::move(env)); }

std::shared_ptr<const SpeechEnv> speech_env() { return installed().get(); }

SpeechTimeouts speech_timeouts() { return speech_env()->timeouts; }

}  // namespace speech
