/*
 * Keeps the installed chat environment and gives its optional hooks a defined outcome when null:
 * OCR returns an error, a wait notice is skipped.
 */
#include "chat/env.hpp"

#include "core/installed.hpp"

namespace chat {

namespace {

// Built on first use, so it is ready however early a caller arrives.
core::Installed<ChatEnv>& installed() {
  static core::Installed<ChatEnv> e;
  return e;
}

}  // namespace

core::Result<std::string> ChatEnv::read_image_text(const std::filesystem::path& path) const {
  if (!ocr) return core::fail("OCR 引擎初始化失败: 未提供内置 OCR 引擎");
  return ocr(path);
}

void ChatEnv::wait_started(WaitKind kind, std::chrono::milliseconds length) const {
  if (on_wait) on_wait(kind, length);
}

void install_chat_env(ChatEnv env) { installed().install(std::move(env)); }

std::shared_ptr<const ChatEnv> chat_env() { return installed().get(); }

}  // namespace chat
