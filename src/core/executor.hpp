#pragma once
// Where work runs: one command thread for sync commands (in arrival order), and an elastic
// pool for tasks that may block for long (async commands, model calls, file scans). Each owns
// its threads and joins them: at its destruction, or at a stop that gives the work under way a
// bound (the process's own executors are stopped so at exit, never destroyed).

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

namespace core {

using Job = std::function<void()>;

// Runs jobs one at a time, in the order they were posted, on one thread of its own.
class SerialExecutor {
 public:
  explicit SerialExecutor(std::string name);
  ~SerialExecutor();  // finishes the queued jobs, then joins
  SerialExecutor(const SerialExecutor&) = delete;
  SerialExecutor& operator=(const SerialExecutor&) = delete;
  // False once stopped: the job is dropped, unrun.
  bool post(Job job);
  // Takes no job from now on and waits, at most `limit` on core::clock(), for the queued ones to
  // be done; then joins the thread. False when a job still ran at the limit: the thread is left
  // to it, and joined by the destructor (or ends with the process).
  bool stop(std::chrono::nanoseconds limit);

 private:
  struct State;
  std::unique_ptr<State> s_;
};

// Runs each job on some worker. min_threads workers start with the pool. Idle workers are reused;
// when all are busy a new one starts (up to max_threads, then jobs queue). Workers idle for a
// while exit down to min_threads. The
// pool holds every worker's thread: one that exited is joined by the next post, a stop or the
// destructor. When a job ends with no other queued or running, the allocator's free pages are
// given back to the system (at most once a second across the process): what the job freed does
// not stay in its worker's memory.
class TaskPool {
 public:
  TaskPool(std::string name, std::size_t min_threads, std::size_t max_threads);
  ~TaskPool();  // finishes the queued jobs, then joins every worker
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;
  // False once stopped: the job is dropped, unrun (a PooledWork's waiter then runs its work).
  bool post(Job job);
  // Takes no job from now on and waits, at most `limit` on core::clock(), for the workers to
  // finish the running and queued jobs; joins those that ended. False when one was still in a job
  // at the limit: it is left to that job, and joined by the destructor (or ends with the process).
  bool stop(std::chrono::nanoseconds limit);
  std::size_t thread_count() const;  // the workers not yet ended

  struct State;

 private:
  std::unique_ptr<State> s_;
};

// Stops the pools in the order given (one whose jobs post into another comes before it), all
// within the one `limit`: what is left of it when a pool's turn comes. False when any was left
// with a worker in a job.
bool stop_pools(std::initializer_list<TaskPool*> pools, std::chrono::nanoseconds limit);

// The process-wide executors, created on first use and never destroyed: the program stops them at exit.
SerialExecutor& command_thread();
TaskPool& task_pool();
// The store writers' pool: syncs run side by side there, and a turn's start writes beside its
// model call. Its kStoreWorkers workers start with it and are kept, and it starts no other: each
// thread a process starts leaves its stack and its malloc arena behind, so a slow disk, which
// has more writes overlap, would otherwise grow the program by a thread's worth each time the
// overlap reached a new height. Work beyond them waits for one, or is run by its waiter
// (PooledWork), as the syncs of a round are.
inline constexpr std::size_t kStoreWorkers = 8;
TaskPool& store_pool();

// Work handed to a pool that its waiter can take back: get() runs it on the waiting thread when
// no worker has started it yet. So a wait never needs a free worker, and a job that waits for
// work of its own on the same pool cannot starve it. Exceptions reach get().
template <class R>
class PooledWork {
  static_assert(!std::is_void_v<R>, "work gives a value");

 public:
  PooledWork() = default;
  template <class F>
  PooledWork(TaskPool& pool, F&& work) : s_(std::make_shared<State>()) {
    s_->work = std::forward<F>(work);
    pool.post([s = s_] { run(*s); });
  }
  PooledWork(PooledWork&&) noexcept = default;
  PooledWork& operator=(PooledWork&& other) noexcept {
    finish();
    s_ = std::move(other.s_);
    return *this;
  }
  // As a std::async future does, waits for work nobody asked for (it may use what the caller
  // is about to free).
  ~PooledWork() { finish(); }
  bool valid() const { return s_ != nullptr; }
  // Runs the work here when no worker has begun it; returns at once otherwise.
  void run_if_waiting() {
    if (s_) run(*s_);
  }
  // The work's value, once: after it ran on a worker, or now on this thread.
  R get() {
    auto s = std::move(s_);
    run(*s);
    std::unique_lock lock(s->mu);
    s->changed.wait(lock, [&] { return s->done; });
    if (s->error) std::rethrow_exception(s->error);
    return std::move(*s->value);
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable changed;
    bool taken = false, done = false;
    std::function<R()> work;
    std::optional<R> value;
    std::exception_ptr error;
  };
  void finish() noexcept {
    if (!s_) return;
    run(*s_);
    std::unique_lock lock(s_->mu);
    s_->changed.wait(lock, [&] { return s_->done; });
    s_.reset();
  }
  // Runs the work unless another thread took it first.
  static void run(State& s) {
    {
      std::lock_guard lock(s.mu);
      if (s.taken) return;
      s.taken = true;
    }
    std::optional<R> value;
    std::exception_ptr error;
    try {
      value.emplace(s.work());
    } catch (...) {
      error = std::current_exception();
    }
    {
      std::lock_guard lock(s.mu);
      s.value = std::move(value);
      s.error = error;
      s.done = true;
      s.work = nullptr;
    }
    s.changed.notify_all();
  }
  std::shared_ptr<State> s_;
};

}  // namespace core
