#pragma once
// What a chat turn takes from its surroundings: the OCR of an attached image sent to a model that
// cannot see, how its timed waits pass (a retry back-off, an approval, a clarification, a tool's
// hard limit) and the registry its stream is kept in. The program installs one at start-up; a
// test builds its own. Each use reads the one installed at that moment.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "core/error.hpp"

namespace chat {

class StreamRegistry;

enum class WaitKind { RetryBackoff, Approval, Clarification, ToolRun };

struct ChatEnv {
  // Reads the text in an image file; null: recognition fails with the engine's initialisation text.
  std::function<core::Result<std::string>(const std::filesystem::path&)> ocr;
  // Told on the turn's thread when a timed wait starts, with its length (every wait reads
  // core::clock(), so a test moves a fixed clock past it from here); null: nobody is told.
  std::function<void(WaitKind, std::chrono::milliseconds)> on_wait;
  // The running turns the stop button and a session's deletion reach (registry.hpp); null: the
  // process's own.
  std::shared_ptr<StreamRegistry> streams;

  core::Result<std::string> read_image_text(const std::filesystem::path& path) const;
  void wait_started(WaitKind kind, std::chrono::milliseconds length) const;
};

void install_chat_env(ChatEnv env);
// The one installed now (an empty one before any install).
std::shared_ptr<const ChatEnv> chat_env();

}  // namespace chat
