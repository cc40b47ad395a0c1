#pragma once
// The file search tools' walk of a folder tree. Not for other modules.
//
// Folders are listed through their own descriptors with the entry type the directory gives
// (a file system that gives none is asked with fstatat), names copied into one block and sorted
// as bytes. The work of a large tree is spread over several threads while its results come out
// in the one order a walk on a single thread gives: glob_files keeps the first 401 matches of
// that order and grep_files cuts its lines after max_results, so the order decides what is kept.
//
// So the walk is a tree of tasks. A task, when run, writes its results and its sub-tasks in
// order into a list of its own; the calling thread reads those lists depth first, running each
// task it comes to itself unless a helper has taken it already (it then waits for that one), and
// stops as soon as it has what it needs. Helpers join only after the caller has run
// kSpreadAfter tasks, so a small tree costs no thread; they take the newest tasks first, which
// lie just ahead of where the caller reads.
//
// Threads: run() is called by one thread, which owns the walk. Each task runs once, on that
// thread or on a helper of the `zv-search` pool; a task reads only what its parent gave it when
// it was made. Every helper has left the walk when run() returns.

#include <dirent.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "agent/tools.hpp"
#include "core/error.hpp"
#include "core/executor.hpp"

namespace agent {

// A folder's entries without "." and "..", in byte order of their names. An entry whose type
// the file system leaves unknown is read with fstatat (a link stays a link); one gone meanwhile
// is left out.
class Listing {
 public:
  struct Entry {
    const char* name;  // NUL-terminated, in the listing's own block
    std::uint32_t size;
    unsigned char type;  // DT_REG, DT_DIR, DT_LNK, ...
    std::string_view view() const { return {name, size}; }
    bool is_dir() const { return type == DT_DIR; }
  };
  static core::Result<Listing> read(int dirfd);
  const std::vector<Entry>& entries() const { return entries_; }

 private:
  std::vector<char> names_;
  std::vector<Entry> entries_;
};

// An entry's path below the walk's root: the folder's own ("" for the root), a slash, the name.
inline std::string join_rel(std::string_view rel, std::string_view name) {
  std::string out;
  out.reserve(rel.size() + 1 + name.size());
  if (!rel.empty()) {
    out += rel;
    out += '/';
  }
  out += name;
  return out;
}

// The helpers' pool: at most this many threads beside the caller's.
core::TaskPool& search_pool();
std::size_t search_helpers();

template <class Result>
class OrderedWalk {
 public:
  class Out;
  class Task {
   public:
    virtual ~Task() = default;
    // Writes this task's results and sub-tasks, in their order, to `out`.
    virtual void run(Out& out) = 0;

   private:
    friend class OrderedWalk;
    struct Step {
      std::unique_ptr<Task> task;  // a sub-task, or else a result
      Result result{};
    };
    std::atomic<unsigned char> state_{0};  // 0 waiting, 1 taken, 2 done
    std::vector<Step> steps_;
  };

  class Out {
   public:
    void result(Result r) { task_.steps_.push_back({nullptr, std::move(r)}); }
    void task(std::unique_ptr<Task> t) { task_.steps_.push_back({std::move(t), Result{}}); }
    // The walk ended, or was cancelled: whatever the task still writes is not read.
    bool stopping() const { return walk_.stopping(); }

   private:
    friend class OrderedWalk;
    Out(OrderedWalk& walk, Task& task) : walk_(walk), task_(task) {}
    OrderedWalk& walk_;
    Task& task_;
  };

  explicit OrderedWalk(CancelFlag cancel = {}, std::size_t spread_after = kSpreadAfter)
      : cancel_(std::move(cancel)), spread_after_(spread_after) {}
  ~OrderedWalk() { end(); }
  OrderedWalk(const OrderedWalk&) = delete;
  OrderedWalk& operator=(const OrderedWalk&) = delete;

  // Walks from `root`, handing each result in order to `take`, until the tree is done, `take`
  // answers false, or the walk is cancelled. False when it did not reach the end.
  bool run(std::unique_ptr<Task> root, const std::function<bool(Result&)>& take) {
    root_ = std::move(root);
    struct Frame {
      Task* task;
      std::size_t next;
    };
    std::vector<Frame> stack;
    bool whole = true;
    ensure(root_.get());
    stack.push_back({root_.get(), 0});
    while (!stack.empty()) {
      if (is_cancelled(cancel_)) {
        whole = false;
        break;
      }
      Frame& f = stack.back();
      if (f.next == f.task->steps_.size()) {
        stack.pop_back();
        continue;
      }
      auto& step = f.task->steps_[f.next++];
      if (step.task) {
        Task* t = step.task.get();
        ensure(t);
        stack.push_back({t, 0});
      } else if (!take(step.result)) {
        whole = false;
        break;
      }
    }
    end();
    return whole;
  }

  static constexpr std::size_t kSpreadAfter = 24;

 private:
  bool stopping() const { return stop_.load(std::memory_order_relaxed) || is_cancelled(cancel_); }

  static bool claim(Task* t) {
    unsigned char waiting = 0;
    return t->state_.compare_exchange_strong(waiting, 1, std::memory_order_acq_rel);
  }

  void execute(Task* t) {
    Out out(*this, *t);
    t->run(out);
    if (spread_.load(std::memory_order_acquire)) offer(*t);
    t->state_.store(2, std::memory_order_release);
    t->state_.notify_all();
  }

  // The task's steps are there to read once this returns.
  void ensure(Task* t) {
    if (claim(t)) {
      execute(t);
      if (++ran_ == spread_after_) spread();
      return;
    }
    for (unsigned char s = t->state_.load(std::memory_order_acquire); s != 2; s = t->state_.load(std::memory_order_acquire))
      t->state_.wait(s, std::memory_order_acquire);
  }

  // A finished task's sub-tasks go to the helpers, the first of them on top: helpers take from
  // the top, so they work just ahead of where the caller reads.
  void offer(Task& t) {
    std::size_t n = 0;
    {
      std::lock_guard lock(mu_);
      for (auto it = t.steps_.rbegin(); it != t.steps_.rend(); ++it)
        if (it->task) {
          pending_.push_back(it->task.get());
          ++n;
        }
    }
    if (n == 1) cv_.notify_one();
    else if (n > 1) cv_.notify_all();
  }

  // From here on the sub-tasks of every finished task are offered; those made before and not
  // yet run are handed over now, in the same order (no task runs meanwhile: before this only
  // the caller ran them, and it is here).
  void spread() {
    const std::size_t helpers = search_helpers();
    if (helpers == 0) return;
    {
      std::lock_guard lock(mu_);
      collect_waiting(root_.get(), pending_);
      std::reverse(pending_.begin(), pending_.end());
      spread_.store(true, std::memory_order_release);
    }
    for (std::size_t i = 0; i < helpers; ++i) helpers_.emplace_back(search_pool(), [this] { return help(); });
  }

  static void collect_waiting(Task* t, std::vector<Task*>& into) {
    if (t->state_.load(std::memory_order_acquire) == 0) {
      into.push_back(t);
      return;
    }
    for (auto& s : t->steps_)
      if (s.task) collect_waiting(s.task.get(), into);
  }

  int help() {
    for (;;) {
      Task* t = nullptr;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return ended_ || !pending_.empty(); });
        if (ended_) return 0;
        t = pending_.back();
        pending_.pop_back();
      }
      if (stopping()) continue;
      if (claim(t)) execute(t);
    }
  }

  void end() {
    stop_.store(true, std::memory_order_relaxed);
    {
      std::lock_guard lock(mu_);
      ended_ = true;
    }
    cv_.notify_all();
    for (auto& h : helpers_) h.get();
    helpers_.clear();
  }

  CancelFlag cancel_;
  std::size_t spread_after_;
  std::unique_ptr<Task> root_;
  std::size_t ran_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<bool> spread_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Task*> pending_;  // under mu_: tasks offered to helpers, some taken meanwhile
  bool ended_ = false;          // under mu_
  std::vector<core::PooledWork<int>> helpers_;
};

}  // namespace agent
