#include "speech/env.hpp"

#include <mutex>

namespace speech {

namespace {

std::mutex& env_mutex() {
  static std::mutex m;
  return m;
}
std::shared_ptr<const SpeechEnv>& installed() {
  static std::shared_ptr<const SpeechEnv> e = std::make_shared<const SpeechEnv>();
  return e;
}

}  // namespace

void install_speech_env(SpeechEnv env) {
  auto next = std::make_shared<const SpeechEnv>(std::move(env));
  std::lock_guard lock(env_mutex());
  installed() = std::move(next);
}

std::shared_ptr<const SpeechEnv> speech_env() {
  std::lock_guard lock(env_mutex());
  return installed();
}

}  // namespace speech
