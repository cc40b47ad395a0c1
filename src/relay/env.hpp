#pragma once
// What a relay run takes from its surroundings: the chat turn it runs, the OCR of images, and how
// its waits pass (the 300 ms gathering pause, a link's back-off, the start's 200 ms polls, 800 ms
// of steady connection and 12 s limit). The program installs one at start-up; a test builds its
// own. A run keeps the one installed when it started.

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "chat/request.hpp"
#include "chat/stream_turn.hpp"
#include "core/cancel.hpp"
#include "core/error.hpp"
#include "core/wait.hpp"

namespace relay {

struct RelayEnv {
  // The chat turn of a relayed message; null: the chat engine's.
  std::function<chat::TurnResult(const chat::ChatAssistantRequest&, const chat::StreamTurnOptions&)> turn;
  // Reads the text in an image; null: images get a note instead.
  std::function<core::Result<std::string>(const std::string& bytes)> ocr;
  // Told of each wait as it starts, with its length (every wait reads core::clock(), so a test
  // moves a fixed clock past it from here); null: nobody is told.
  std::function<void(std::chrono::milliseconds)> on_wait;

  chat::TurnResult run_turn(const chat::ChatAssistantRequest& req, const chat::StreamTurnOptions& options) const;
  // Waits `length` on core::clock(); the cancel ends it early, and so does `ready` once it holds
  // (asked again whenever `signal` is notified).
  core::WaitEnd wait(std::chrono::milliseconds length, const core::CancelToken& cancel, std::function<bool()> ready = {},
                     const core::WaitSignal* signal = nullptr) const;
};

void install_relay_env(RelayEnv env);
// The one installed now (an empty one before any install).
std::shared_ptr<const RelayEnv> relay_env();

}  // namespace relay
