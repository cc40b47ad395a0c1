#include "core/executor.hpp"

#include <malloc.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <list>
#include <mutex>
#include <system_error>
#include <thread>

#include "core/clock.hpp"
#include "core/wait.hpp"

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
  bool ended = false;
  WaitSignal ended_signal;  // a stop's wait on the clock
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
        if (s->queue.empty()) break;
        job = std::move(s->queue.front());
        s->queue.pop_front();
      }
      run_guarded(job);
    }
    {
      std::lock_guard lock(s->mu);
      s->ended = true;
    }
    // The state outlives this: whoever frees it joins the thread first.
    s->ended_signal.notify();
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

bool SerialExecutor::post(Job job) {
  {
    std::lock_guard lock(s_->mu);
    if (s_->stopping) return false;
    s_->queue.push_back(std::move(job));
  }
  s_->cv.notify_one();
  return true;
}

bool SerialExecutor::stop(std::chrono::nanoseconds limit) {
  {
    std::lock_guard lock(s_->mu);
    s_->stopping = true;
  }
  s_->cv.notify_all();
  auto ended = [s = s_.get()] {
    std::lock_guard lock(s->mu);
    return s->ended;
  };
  wait_on_clock(limit, {.ready = ended, .signal = &s_->ended_signal});
  if (!ended()) return false;
  if (s_->thread.joinable()) s_->thread.join();
  return true;
}

struct TaskPool::State {
  std::string name;
  std::size_t min_threads;
  std::size_t max_threads;
  std::mutex mu;
  std::condition_variable cv;        // a job came, or the stop
  std::condition_variable ended_cv;  // a worker ended (the destructor's wait)
  WaitSignal ended_signal;           // the same, for a stop's wait on the clock
  std::deque<Job> queue;
  // Each running worker's own thread, and those of the workers that ended, not yet joined. A
  // worker moves its own from the first list to the second as the last thing it does under the
  // lock, so whoever takes it from there joins a thread that is returning.
  std::list<std::thread> workers;
  std::list<std::thread> ended;
  std::size_t idle = 0;
  std::size_t starting = 0;  // workers started that have not looked at the queue yet
  bool stopping = false;
};

namespace {
constexpr auto kIdleExit = std::chrono::seconds(30);

// A pool gone quiet gives the allocator's free pages back to the system, at most this often
// across the process. What a job frees stays in the arena of the thread that ran it, so a worker
// that ran one busy turn would otherwise hold that turn's peak for good.
constexpr auto kGiveBackEvery = std::chrono::seconds(1);

bool give_back_is_due() {
  static std::atomic<std::int64_t> next{0};
  const std::int64_t now = std::chrono::steady_clock::now().time_since_epoch().count();
  std::int64_t due = next.load(std::memory_order_relaxed);
  if (now < due) return false;
  const std::int64_t after = now + std::chrono::duration_cast<std::chrono::steady_clock::duration>(kGiveBackEvery).count();
  return next.compare_exchange_strong(due, after, std::memory_order_relaxed);
}

void pool_worker(TaskPool::State* s, std::list<std::thread>::iterator self) {
  name_thread(s->name);
  std::unique_lock lock(s->mu);
  --s->starting;
  for (;;) {
    if (!s->queue.empty()) {
      Job job = std::move(s->queue.front());
      s->queue.pop_front();
      lock.unlock();
      run_guarded(job);
      job = nullptr;
      lock.lock();
      if (s->queue.empty() && s->idle + 1 == s->workers.size() && give_back_is_due()) {
        // Counted idle meanwhile, so a job posted now starts no worker: this one takes it after.
        ++s->idle;
        lock.unlock();
        malloc_trim(0);
        lock.lock();
        --s->idle;
      }
      continue;
    }
    if (s->stopping) break;
    ++s->idle;
    bool woke = s->cv.wait_for(lock, kIdleExit, [&] { return s->stopping || !s->queue.empty(); });
    --s->idle;
    if (!woke && s->workers.size() > s->min_threads) break;
  }
  s->ended.splice(s->ended.end(), s->workers, self);
  s->ended_cv.notify_all();
  lock.unlock();
  // The state outlives this: whoever frees it joins every worker first.
  s->ended_signal.notify();
}

// Starts a worker under the pool's lock; the new thread waits for that lock, by when its handle
// is in place.
void start_worker(TaskPool::State& s) {
  auto slot = s.workers.emplace(s.workers.end());
  try {
    *slot = std::thread(pool_worker, &s, slot);
    ++s.starting;
  } catch (const std::system_error&) {
    // No thread to be had: the job waits for a worker that is running already (or for a
    // PooledWork's waiter to take it back).
    s.workers.erase(slot);
  }
}

void join_all(std::list<std::thread>& threads) {
  for (auto& t : threads) t.join();
  threads.clear();
}
}  // namespace

TaskPool::TaskPool(std::string name, std::size_t min_threads, std::size_t max_threads)
    : s_(std::make_unique<State>()) {
  s_->name = std::move(name);
  s_->min_threads = min_threads;
  s_->max_threads = max_threads < 1 ? 1 : max_threads;
  // The workers it keeps start with it, and take jobs in turn: each is warm (its stack and the
  // allocator's arena it took) from the first jobs on, instead of the first time jobs overlap.
  std::lock_guard lock(s_->mu);
  for (std::size_t i = 0; i < std::min(s_->min_threads, s_->max_threads); ++i) start_worker(*s_);
}

TaskPool::~TaskPool() {
  std::list<std::thread> ended;
  {
    std::unique_lock lock(s_->mu);
    s_->stopping = true;
    s_->cv.notify_all();
    s_->ended_cv.wait(lock, [this] { return s_->workers.empty(); });
    ended.swap(s_->ended);
  }
  join_all(ended);
}

bool TaskPool::post(Job job) {
  std::list<std::thread> ended;
  {
    std::lock_guard lock(s_->mu);
    if (s_->stopping) return false;
    ended.swap(s_->ended);
    s_->queue.push_back(std::move(job));
    // A worker still starting takes a job as it comes up, as an idle one does.
    if (s_->idle + s_->starting >= s_->queue.size()) s_->cv.notify_one();
    else if (s_->workers.size() < s_->max_threads) start_worker(*s_);
  }
  join_all(ended);
  return true;
}

bool TaskPool::stop(std::chrono::nanoseconds limit) {
  {
    std::lock_guard lock(s_->mu);
    s_->stopping = true;
  }
  s_->cv.notify_all();
  auto all_ended = [s = s_.get()] {
    std::lock_guard lock(s->mu);
    return s->workers.empty();
  };
  wait_on_clock(limit, {.ready = all_ended, .signal = &s_->ended_signal});
  std::list<std::thread> ended;
  bool all;
  {
    std::lock_guard lock(s_->mu);
    ended.swap(s_->ended);
    all = s_->workers.empty();
  }
  join_all(ended);
  return all;
}

std::size_t TaskPool::thread_count() const {
  std::lock_guard lock(s_->mu);
  return s_->workers.size();
}

bool stop_pools(std::initializer_list<TaskPool*> pools, std::chrono::nanoseconds limit) {
  const auto until = clock().steady() + limit;
  bool all = true;
  for (TaskPool* pool : pools) {
    const auto left = std::max<std::chrono::nanoseconds>(until - clock().steady(), std::chrono::nanoseconds(0));
    all = pool->stop(left) && all;
  }
  return all;
}

SerialExecutor& command_thread() {
  // Never destroyed: a sync command may still run while the process exits (the program stops it first).
  static auto* e = new SerialExecutor("zv-commands");
  return *e;
}

TaskPool& task_pool() {
  // Four kept: a turn, the command beside it and the statistics' log copy overlap now and then,
  // and a worker started for the third took half a MiB for good (what a turn leaves in a thread:
  // its malloc arena, its thread-local caches), as often as that first happened after start.
  static auto* p = new TaskPool("zv-tasks", 4, 64);
  return *p;
}

TaskPool& store_pool() {
  // Never destroyed, as the other pools: a write may still be under way past the stop at exit.
  static auto* p = new TaskPool("zv-store", kStoreWorkers, kStoreWorkers);
  return *p;
}

}  // namespace core
