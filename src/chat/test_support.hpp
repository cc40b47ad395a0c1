#pragma once
// Test helpers of the chat engine: a fresh HOME per test with every store cache emptied, the
// events of the process captured, and small file helpers.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "character/memory_files.hpp"
#include "character/store.hpp"
#include "chat/env_test_support.hpp"
#include "core/clock.hpp"
#include "core/events.hpp"
#include "core/json.hpp"
#include "core/time.hpp"
#include "session/session.hpp"
#include "skills/installed.hpp"
#include "testing/files.hpp"
#include "testing/temp_home.hpp"
#include "testing/wait.hpp"

namespace chat::testing {

namespace fs = std::filesystem;

using zv_testing::read_file;
using zv_testing::write_file;
inline std::string slurp(const fs::path& p) { return read_file(p); }
inline void spit(const fs::path& p, std::string_view text) { write_file(p, text); }

inline core::Json parse(std::string_view text) {
  auto v = core::parse_json(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : core::Json();
}

inline void reset_caches() {
  session::drop_all_session_caches();
  character::clear_text_cache();
  skills::invalidate_installed_skills_cache();
}

// A fresh HOME per test (the test library's), with the stores' caches emptied on entry and exit,
// and a registry of running turns of the test's own.
class TempHome : public ::testing::Test {
 protected:
  void SetUp() override {
    home_box_.emplace(std::initializer_list<void (*)()>{reset_caches});
    home_ = home_box_->dir();
  }
  void TearDown() override { home_box_.reset(); }

  std::shared_ptr<core::FixedClock> fix_clock(std::string_view rfc3339 = "2026-01-02T03:04:05Z") {
    return home_box_->fix_clock(rfc3339);
  }

  fs::path data() const { return home_ / ".zelvik"; }
  fs::path work() const { return data() / "work"; }
  fs::path session_path(std::string_view id) const { return work() / "sessions" / std::string(id); }

  std::optional<zv_testing::TempHome> home_box_;
  fs::path home_;
  ChatEnvScope fresh_streams_ = use_fresh_streams();
};

// Every event the process emits while it lives, in order.
class EventLog : public core::EventSink {
 public:
  struct Event {
    std::string name;
    core::Json payload;
  };

  static std::shared_ptr<EventLog> attach() {
    auto log = std::make_shared<EventLog>();
    core::add_event_sink(log);
    return log;
  }
  ~EventLog() override = default;
  void detach() { core::remove_event_sink(this); }

  void emit(std::string_view name, const core::Json& payload) override {
    {
      std::lock_guard lock(mu_);
      events_.push_back({std::string(name), payload});
    }
    cv_.notify_all();
  }

  std::vector<Event> all() const {
    std::lock_guard lock(mu_);
    return events_;
  }
  std::vector<Event> named(std::string_view name) const {
    std::vector<Event> out;
    for (auto& e : all())
      if (e.name == name) out.push_back(e);
    return out;
  }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (auto& e : all()) out.push_back(e.name);
    return out;
  }
  // Waits (up to a generous bound, so a broken test fails instead of hanging) for an event.
  std::optional<Event> wait_for(std::string_view name, std::size_t nth = 0,
                                std::function<bool(const Event&)> match = nullptr) {
    std::unique_lock lock(mu_);
    std::optional<Event> found;
    cv_.wait_for(lock, zv_testing::kWaitLimit, [&] {
      std::size_t seen = 0;
      for (auto& e : events_) {
        if (e.name != name || (match && !match(e))) continue;
        if (seen++ == nth) {
          found = e;
          return true;
        }
      }
      return false;
    });
    return found;
  }
  void clear() {
    std::lock_guard lock(mu_);
    events_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Event> events_;
};

}  // namespace chat::testing
