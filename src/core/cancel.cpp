#include "core/cancel.hpp"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

namespace core {

struct CancelToken::State {
  std::mutex mu;
  std::condition_variable cv;
  bool cancelled = false;
  std::uint64_t next_id = 1;
  std::map<std::uint64_t, std::function<void()>> callbacks;
  std::uint64_t running = 0;  // the callback being run by cancel(), if any
  std::thread::id running_on;
  std::condition_variable callback_done;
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
  if (id == 0) return;  // on_cancel ran it at once: nothing registered
  std::unique_lock lock(s_->mu);
  if (s_->callbacks.erase(id)) return;
  // The callback may be running on the cancelling thread right now: once this returns, the
  // caller frees what the callback uses, so wait for it (unless we are that thread).
  if (s_->running == id && s_->running_on != std::this_thread::get_id())
    s_->callback_done.wait(lock, [&] { return s_->running != id; });
}

bool CancelToken::wait_for(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(s_->mu);
  return s_->cv.wait_for(lock, timeout, [this] { return s_->cancelled; });
}

CancelSource::CancelSource() : s_(std::make_shared<CancelToken::State>()) {}

CancelToken CancelSource::token() const { return CancelToken(s_); }

void CancelSource::cancel() {
  std::unique_lock lock(s_->mu);
  if (s_->cancelled) return;
  s_->cancelled = true;
  s_->cv.notify_all();
  // One callback at a time, each taken out under the lock, so remove_callback knows whether a
  // callback is still to come, running now, or done.
  while (!s_->callbacks.empty()) {
    auto it = s_->callbacks.begin();
    const std::uint64_t id = it->first;
    std::function<void()> fn = std::move(it->second);
    s_->callbacks.erase(it);
    s_->running = id;
    s_->running_on = std::this_thread::get_id();
    lock.unlock();
    try {
      fn();
    } catch (...) {
      // A callback only wakes something up; its failure must not stop the others.
    }
    lock.lock();
    s_->running = 0;
    s_->callback_done.notify_all();
  }
}

}  // namespace core
