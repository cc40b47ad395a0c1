#include "core/executor.hpp"

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace core {

namespace {
void name_thread(const std::string& name) {
  // Linux thread names are at most 15 bytes.
  pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}

void run_guarded(Job& job) {
  try {
    job();
  } catch (...) {
    // A job must not take its worker down with it; callers report their own failures.
  }
}
}  // namespace

struct SerialExecutor::State {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<Job> queue;
  bool stopping = false;
  std::thread thread;
};

SerialExecutor::SerialExecutor(std::string name) : s_(std::make_unique<State>()) {
  s_->thread = std::thread([s = s_.get(), name] {
    name_thread(name);
    for (;;) {
      Job job;
      {
        std::unique_lock lock(s->mu);
        s->cv.wait(lock, [s] { return s->stopping || !s->queue.empty(); });
        if (s->queue.empty()) return;
        job = std::move(s->queue.front());
        s->queue.pop_front();
      }
      run_guarded(job);
    }
  });
}

SerialExecutor::~SerialExecutor() {
  {
    std::lock_guard lock(s_->mu);
    s_->stopping = true;
  }
  s_->cv.notify_all();
  if (s_->thread.joinable()) s_->thread.join();
}

void SerialExecutor::post(Job job) {
  {
    std::lock_guard lock(s_->mu);
    s_->queue.push_back(std::move(job));
  }
  s_->cv.notify_one();
}

struct TaskPool::State {
  std::string name;
  std::size_t min_threads;
  std::size_t max_threads;
  std::mutex mu;
  std::condition_variable cv;
  std::condition_variable done_cv;
  std::deque<Job> queue;
  std::size_t threads = 0;
  std::size_t idle = 0;
  bool stopping = false;
};

namespace {
constexpr auto kIdleExit = std::chrono::seconds(30);

void pool_worker(std::shared_ptr<TaskPool::State> s);
}  // namespace

TaskPool::TaskPool(std::string name, std::size_t min_threads, std::size_t max_threads)
    : s_(std::make_shared<State>()) {
  s_->name = std::move(name);
  s_->min_threads = min_threads;
  s_->max_threads = max_threads < 1 ? 1 : max_threads;
}

TaskPool::~TaskPool() {
  std::unique_lock lock(s_->mu);
  s_->stopping = true;
  s_->cv.notify_all();
  s_->done_cv.wait(lock, [this] { return s_->threads == 0; });
}

void TaskPool::post(Job job) {
  std::lock_guard lock(s_->mu);
  s_->queue.push_back(std::move(job));
  if (s_->idle >= s_->queue.size()) {
    s_->cv.notify_one();
    return;
  }
  if (s_->threads < s_->max_threads) {
    ++s_->threads;
    try {
      std::thread(pool_worker, s_).detach();
    } catch (const std::system_error&) {
      // No thread to be had: the job waits for a worker that is running already (or for a
      // PooledWork's waiter to take it back).
      --s_->threads;
    }
  }
}

std::size_t TaskPool::thread_count() const {
  std::lock_guard lock(s_->mu);
  return s_->threads;
}

namespace {
void pool_worker(std::shared_ptr<TaskPool::State> s) {
  name_thread(s->name);
  std::unique_lock lock(s->mu);
  for (;;) {
    if (!s->queue.empty()) {
      Job job = std::move(s->queue.front());
      s->queue.pop_front();
      lock.unlock();
      run_guarded(job);
      job = nullptr;
      lock.lock();
      continue;
    }
    if (s->stopping) break;
    ++s->idle;
    bool woke = s->cv.wait_for(lock, kIdleExit, [&] { return s->stopping || !s->queue.empty(); });
    --s->idle;
    if (!woke && s->threads > s->min_threads) break;
  }
  --s->threads;
  s->done_cv.notify_all();
}
}  // namespace

SerialExecutor& command_thread() {
  // Never destroyed: sync commands may still be queued while the process exits.
  static auto* e = new SerialExecutor("zv-commands");
  return *e;
}

TaskPool& task_pool() {
  static auto* p = new TaskPool("zv-tasks", 2, 64);
  return *p;
}

TaskPool& store_pool() {
  // Never destroyed, as the other pools: a write may still be under way while the process exits.
  static auto* p = new TaskPool("zv-store", 4, 32);
  return *p;
}

}  // namespace core
