#pragma once
// A fixed set of worker states (nets, tesseract instances) that concurrent recognitions borrow
// one at a time: neither a net's forward pass nor a tesseract instance is re-entrant.

#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

namespace ocr::engine {

template <class W>
class WorkerSet {
 public:
  // The first worker is lent first (it is the one made ready up front).
  explicit WorkerSet(std::vector<std::unique_ptr<W>> workers) : all_(std::move(workers)) {
    for (auto it = all_.rbegin(); it != all_.rend(); ++it) free_.push_back(it->get());
  }

  class Lease {
   public:
    Lease(WorkerSet& set, W* w) : set_(set), w_(w) {}
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease() { set_.give_back(w_); }
    W& operator*() const { return *w_; }
    W* operator->() const { return w_; }

   private:
    WorkerSet& set_;
    W* w_;
  };

  // Waits until a worker is free. Recognitions are finite, so the wait is bounded by them.
  Lease borrow() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !free_.empty(); });
    W* w = free_.back();
    free_.pop_back();
    return Lease(*this, w);
  }

  // Runs fn on every worker once none is lent, holding them all meanwhile (a borrower waits).
  template <class F>
  void with_every_worker(F&& fn) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return free_.size() == all_.size(); });
    for (auto& w : all_) fn(*w);
  }

 private:
  void give_back(W* w) {
    {
      std::lock_guard lock(mu_);
      free_.push_back(w);
    }
    cv_.notify_one();
  }

  std::vector<std::unique_ptr<W>> all_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<W*> free_;
};

}  // namespace ocr::engine
