#pragma once
// Where work runs: one command thread for sync commands (in arrival order), and an elastic
// pool for tasks that may block for long (async commands, model calls, file scans).

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

namespace core {

using Job = std::function<void()>;

// Runs jobs one at a time, in the order they were posted, on one thread of its own.
class SerialExecutor {
 public:
  explicit SerialExecutor(std::string name);
  ~SerialExecutor();  // finishes the queued jobs, then joins
  SerialExecutor(const SerialExecutor&) = delete;
  SerialExecutor& operator=(const SerialExecutor&) = delete;
  void post(Job job);

 private:
  struct State;
  std::unique_ptr<State> s_;
};

// Runs each job on some worker. Idle workers are reused; when all are busy a new one starts
// (up to max_threads, then jobs queue). Workers idle for a while exit down to min_threads.
class TaskPool {
 public:
  TaskPool(std::string name, std::size_t min_threads, std::size_t max_threads);
  ~TaskPool();  // finishes the queued jobs, then joins
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;
  void post(Job job);
  std::size_t thread_count() const;

  struct State;

 private:
  std::shared_ptr<State> s_;
};

// The process-wide executors, created on first use.
SerialExecutor& command_thread();
TaskPool& task_pool();

}  // namespace core
