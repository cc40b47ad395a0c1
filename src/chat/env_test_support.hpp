#pragma once
// The chat environment of a test, a piece at a time: an OCR of its own, a hook on every timed
// wait (to move a fixed clock past it), a registry of running turns of its own. Each piece holds
// for the scope of what installs it, with the rest as installed before; the environment before
// comes back when that scope ends.

#include <memory>

#include "chat/env.hpp"
#include "chat/running_turns.hpp"
#include "testing/scoped_install.hpp"

namespace chat::testing {

using ChatEnvScope = zv_testing::ScopedInstall<ChatEnv>;

[[nodiscard]] inline ChatEnvScope use_image_ocr(decltype(ChatEnv::ocr) ocr) {
  return {chat_env, install_chat_env, [&](ChatEnv& e) { e.ocr = std::move(ocr); }};
}

[[nodiscard]] inline ChatEnvScope use_wait_observer(decltype(ChatEnv::on_wait) on_wait) {
  return {chat_env, install_chat_env, [&](ChatEnv& e) { e.on_wait = std::move(on_wait); }};
}

// A fresh registry of running turns: no turn, kept cancel or lately ended id of an earlier test.
[[nodiscard]] inline ChatEnvScope use_fresh_streams() {
  return {chat_env, install_chat_env, [](ChatEnv& e) { e.streams = std::make_shared<StreamRegistry>(); }};
}

}  // namespace chat::testing
