#include "core/cancel.hpp"

#include <condition_variable>
#include <map>
#include <mutex>

namespace core {

struct CancelToken::State {
  std::mutex mu;
  std::condition_variable cv;
  bool cancelled = false;
  std::uint64_t next_id = 1;
  std::map<std::uint64_t, std::function<void()>> callbacks;
};

CancelToken::CancelToken() : s_(std::make_shared<State>()) {}

bool CancelToken::cancelled() const {
  std::lock_guard lock(s_->mu);
  return s_->cancelled;
}

std::uint64_t CancelToken::on_cancel(std::function<void()> fn) const {
  {
    std::lock_guard lock(s_->mu);
    if (!s_->cancelled) {
      auto id = s_->next_id++;
      s_->callbacks.emplace(id, std::move(fn));
      return id;
    }
  }
  fn();
  return 0;
}

void CancelToken::remove_callback(std::uint64_t id) const {
  std::lock_guard lock(s_->mu);
  s_->callbacks.erase(id);
}

bool CancelToken::wait_for(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(s_->mu);
  return s_->cv.wait_for(lock, timeout, [this] { return s_->cancelled; });
}

CancelSource::CancelSource() : s_(std::make_shared<CancelToken::State>()) {}

CancelToken CancelSource::token() const { return CancelToken(s_); }

void CancelSource::cancel() {
  std::map<std::uint64_t, std::function<void()>> callbacks;
  {
    std::lock_guard lock(s_->mu);
    if (s_->cancelled) return;
    s_->cancelled = true;
    callbacks.swap(s_->callbacks);
  }
  s_->cv.notify_all();
  for (auto& [id, fn] : callbacks) fn();
}

bool CancelSource::cancelled() const {
  std::lock_guard lock(s_->mu);
  return s_->cancelled;
}

}  // namespace core
