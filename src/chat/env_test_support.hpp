#pragma once
// The chat environment of a test, built up piece by piece and installed whole: an OCR of its own,
// a hook on every timed wait (to move a fixed clock past it), a registry of running turns of its
// own. A test that changes a piece installs the whole again; reset_chat_env() leaves the empty one.

#include <memory>

#include "chat/env.hpp"
#include "chat/running_turns.hpp"

namespace chat::testing {

inline ChatEnv& test_chat_env() {
  static ChatEnv e;
  return e;
}

inline void use_image_ocr(decltype(ChatEnv::ocr) ocr) {
  test_chat_env().ocr = std::move(ocr);
  install_chat_env(test_chat_env());
}

inline void use_wait_observer(decltype(ChatEnv::on_wait) on_wait) {
  test_chat_env().on_wait = std::move(on_wait);
  install_chat_env(test_chat_env());
}

// A fresh registry of running turns: no turn, kept cancel or lately ended id of an earlier test.
inline void use_fresh_streams() {
  test_chat_env().streams = std::make_shared<StreamRegistry>();
  install_chat_env(test_chat_env());
}

inline void reset_chat_env() {
  test_chat_env() = ChatEnv{};
  install_chat_env(ChatEnv{});
}

}  // namespace chat::testing
