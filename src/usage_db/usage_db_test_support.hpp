#pragma once
// Test helpers of the statistics database: the copies of its log back into the file held in the
// test's hands for a block (UsageDbConnection::run_checkpoint), and a row that takes the log
// towards its threshold.

#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "usage_db/usage_db.hpp"

namespace usage_db::testing {

// While it lives, a commit's handed-off copy waits in copies() until the test runs it. At its end
// the slot's test hooks (run_checkpoint, after_changes) are cleared and what is still held runs,
// so that no copy is left on its way.
class HeldLogCopies {
 public:
  HeldLogCopies() : slot_(usage_db_connection()) {
    std::lock_guard lock(slot_.mutex);
    slot_.run_checkpoint = [this](std::function<void()> copy) { copies_.push_back(std::move(copy)); };
  }
  ~HeldLogCopies() {
    {
      std::lock_guard lock(slot_.mutex);
      slot_.run_checkpoint = nullptr;
      slot_.after_changes = nullptr;
    }
    for (auto& copy : copies_) copy();
  }
  HeldLogCopies(const HeldLogCopies&) = delete;
  HeldLogCopies& operator=(const HeldLogCopies&) = delete;

  std::vector<std::function<void()>>& copies() { return copies_; }
  // Runs the copies held so far, as a worker that takes them up would.
  void run_all() {
    auto held = std::move(copies_);
    copies_.clear();
    for (auto& copy : held) copy();
  }

 private:
  UsageDbConnection& slot_;
  std::vector<std::function<void()>> copies_;
};

// One app_events row with `detail` as its detail (16 KiB of it are four pages and more).
inline core::Status add_event_row(const std::string& detail) {
  return with_usage_db([&](core::Db& db) -> core::Status {
    ZV_TRY(stmt, db.prepare("INSERT INTO app_events (created_at, level, message, detail) VALUES ('t', 'info', 'm', ?1)"));
    ZV_CHECK(stmt->bind(1, detail));
    return step_done(*stmt);
  });
}

}  // namespace usage_db::testing
