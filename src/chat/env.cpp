#include "chat/env.hpp"

#include <mutex>

namespace chat {

namespace {

std::mutex& env_mutex() {
  static std::mutex m;
  return m;
}
std::shared_ptr<const ChatEnv>& installed() {
  static std::shared_ptr<const ChatEnv> e = std::make_shared<const ChatEnv>();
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

void install_chat_env(ChatEnv env) {
  auto next = std::make_shared<const ChatEnv>(std::move(env));
  std::lock_guard lock(env_mutex());
  installed() = std::move(next);
}

std::shared_ptr<const ChatEnv> chat_env() {
  std::lock_guard lock(env_mutex());
  return installed();
}

}  // namespace chat
