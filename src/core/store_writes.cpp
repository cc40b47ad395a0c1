#include "core/store_writes.hpp"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/executor.hpp"
#include "core/installed.hpp"

namespace core {

namespace {

// The jobs of one key not yet ended. It leaves the map when its last job ends, so keys come and
// go with their writes and the map holds only stores with writes under way.
struct KeyQueue {
  std::deque<std::function<void()>> jobs;
  std::uint64_t posted = 0, ended = 0;
};

struct StoreWrites {
  std::mutex mu;
  std::condition_variable changed;
  std::unordered_map<std::string, std::shared_ptr<KeyQueue>> queues;
};

StoreWrites& store_writes() {
  static auto* w = new StoreWrites;  // never destroyed: jobs may run as the process exits
  return *w;
}

Installed<StoreWritesEnv>& installed_store_writes_env() {
  static Installed<StoreWritesEnv> e;
  return e;
}

void tell_wait(const std::string& key) {
  const auto env = store_writes_env();
  if (env->on_wait) env->on_wait(key);
}

// The key whose jobs this thread runs now.
thread_local const std::string* draining_key = nullptr;

// Runs the key's jobs until none is left, then lets the key go.
void drain(const std::string& key, const std::shared_ptr<KeyQueue>& q) {
  auto& w = store_writes();
  const std::string* outer = draining_key;
  draining_key = &key;
  for (;;) {
    std::function<void()> job;
    {
      std::lock_guard lock(w.mu);
      if (q->jobs.empty()) {
        if (auto it = w.queues.find(key); it != w.queues.end() && it->second == q) w.queues.erase(it);
        break;
      }
      job = std::move(q->jobs.front());
      q->jobs.pop_front();
    }
    try {
      job();
    } catch (...) {
      // A job reports its own failures; the ones behind it still run.
    }
    {
      std::lock_guard lock(w.mu);
      ++q->ended;
    }
    w.changed.notify_all();
  }
  draining_key = outer;
}

bool drains_here(const std::string& key) { return draining_key && *draining_key == key; }

}  // namespace

void install_store_writes_env(StoreWritesEnv env) { installed_store_writes_env().install(std::move(env)); }

std::shared_ptr<const StoreWritesEnv> store_writes_env() { return installed_store_writes_env().get(); }

void post_store_write(const std::string& key, std::function<void()> job) {
  auto& w = store_writes();
  std::shared_ptr<KeyQueue> start;
  bool behind = false;
  {
    std::lock_guard lock(w.mu);
    auto& q = w.queues[key];
    if (!q) start = q = std::make_shared<KeyQueue>();
    behind = !start && !drains_here(key);
    q->jobs.push_back(std::move(job));
    ++q->posted;
  }
  if (behind) tell_wait(key);
  if (!start) return;
  if (!store_pool().post([key, start] { drain(key, start); })) drain(key, start);
}

void await_store_writes(const std::string& key) {
  auto& w = store_writes();
  std::unique_lock lock(w.mu);
  const auto it = w.queues.find(key);
  if (it == w.queues.end() || drains_here(key)) return;
  const std::shared_ptr<KeyQueue> q = it->second;
  const std::uint64_t target = q->posted;
  lock.unlock();
  tell_wait(key);
  lock.lock();
  w.changed.wait(lock, [&] { return q->ended >= target; });
}

void await_all_store_writes() {
  std::vector<std::string> keys;
  {
    auto& w = store_writes();
    std::lock_guard lock(w.mu);
    for (const auto& [key, q] : w.queues) keys.push_back(key);
  }
  for (const auto& key : keys) await_store_writes(key);
}

}  // namespace core
