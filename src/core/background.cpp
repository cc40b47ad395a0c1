/*
 * Keeps named threads in one process-wide list guarded by a mutex. Starting appends, so the list
 * stays in start order. Stopping takes the whole list out, then walks it backwards, asking and
 * joining one thread at a time.
 */
#include "core/background.hpp"

#include <pthread.h>

#include <cstdio>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace core {

namespace {

struct Running {
  std::string name;
  std::jthread thread;
};

struct Threads {
  std::mutex mu;
  std::vector<Running> running;
};

Threads& threads() {
  static Threads t;
  return t;
}

}  // namespace

bool start_background_thread(std::string name, std::function<void(std::stop_token)> body) {
  auto& t = threads();
  std::lock_guard lock(t.mu);
  try {
    std::jthread thread([name, body = std::move(body)](std::stop_token stop) {
      // Linux refuses a thread name longer than 15 bytes plus its terminator, so a 20-byte name is
      // cut to its first 15.
      pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
      body(stop);
    });
    t.running.push_back({std::move(name), std::move(thread)});
    return true;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "无法启动后台线程 %s: %s\n", name.c_str(), e.what());
    return false;
  }
}

// Not to be called from a background thread, which would end up joining itself.
void stop_background_threads() {
  std::vector<Running> stopping;
  {
    auto& t = threads();
    std::lock_guard lock(t.mu);
    // From here background_thread_names no longer lists these, though they may still be running.
    stopping = std::move(t.running);
    t.running.clear();
  }
  // Outside the lock: a stopping thread may still start or list others.
  for (auto it = stopping.rbegin(); it != stopping.rend(); ++it) {
    it->thread.request_stop();
    if (it->thread.joinable()) it->thread.join();
  }
}

std::vector<std::string> background_thread_names() {
  auto& t = threads();
  std::lock_guard lock(t.mu);
  std::vector<std::string> names;
  for (const auto& r : t.running) names.push_back(r.name);
  return names;
}

}  // namespace core
