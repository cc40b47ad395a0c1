/*
 * Provides a fixture that registers the scheduler's commands and swaps the chat engine for a
 * recorder. Each chat turn is noted in FakeTurns under its mutex and then answered by the test's
 * own function or, when none is set, by a plain success. The store helpers take the store lock for
 * the length of one call, and StderrCapture redirects standard error for as long as it lives.
 */
#pragma once
// Shared by the scheduler's tests: a temporary home with the scheduler's commands and caches, a
// fixed clock, the task store at hand, and a chat turn of the test's own.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "character/store.hpp"
#include "core/json.hpp"
#include "core/strings.hpp"
#include "scheduler/commands.hpp"
#include "scheduler/env_test_support.hpp"
#include "scheduler/heartbeat.hpp"
#include "scheduler/run.hpp"
#include "scheduler/store.hpp"
#include "scheduler/waits.hpp"
#include "session/session.hpp"
#include "testing/commands.hpp"
#include "testing/files.hpp"
#include "testing/wait.hpp"

namespace scheduler::testing {

// Runs before and after each test, so that no session cached from one test's home is seen in the
// next.
inline void reset_scheduler_caches() {
  session::drop_all_session_caches();
}

// The turns a test's fake chat engine saw, and what it answers.
struct FakeTurns {
  // Guards seen and answer, so that turns may arrive on other threads while the test looks on.
  std::mutex mu;
  std::vector<chat::ChatAssistantRequest> seen;
  // The second argument is the number of turns seen before this one, so the first turn gets 0.
  std::function<chat::ChatReply(const chat::ChatAssistantRequest&, std::size_t)> answer;

  // Locks mu itself, so it must not be called with mu already held.
  std::size_t count() {
    std::lock_guard lock(mu);
    return seen.size();
  }
};

inline chat::ChatReply ok_reply(const std::string& session) {
  chat::ChatReply r;
  r.ok = true;
  r.data = chat::ChatAssistantResponse{};
  r.data->reply = "好的";
  r.data->mode = "chat";
  r.data->session_id = session;
  return r;
}

// data stays unset, so a test sees a failure that carries nothing but its error text.
inline chat::ChatReply failed_reply(const std::string& error) {
  chat::ChatReply r;
  r.ok = false;
  r.error = error;
  return r;
}

// This process's standard error, sent to a file while the capture lives (the scheduler's
// diagnostic lines go there), and put back when it ends.
class StderrCapture {
 public:
  explicit StderrCapture(std::filesystem::path file) : file_(std::move(file)) {
    // Flushed first, so that text written before the capture goes to the real standard error and
    // not into the file.
    std::fflush(stderr);
    saved_ = ::dup(STDERR_FILENO);
    // O_CLOEXEC applies to this descriptor only; the copy that dup2 makes does not inherit it, so
    // child processes also write to the file. If the open fails, standard error stays where it
    // was.
    const int fd = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    EXPECT_GE(fd, 0) << file_;
    if (fd >= 0) {
      ::dup2(fd, STDERR_FILENO);
      ::close(fd);
    }
  }
  ~StderrCapture() {
    // Whatever is still buffered belongs to the capture and must reach the file before the
    // descriptor is switched back.
    std::fflush(stderr);
    if (saved_ >= 0) {
      ::dup2(saved_, STDERR_FILENO);
      ::close(saved_);
    }
  }
  // A copy would restore and close the same saved descriptor a second time.
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;
  std::vector<std::string> lines() const {
    auto all = core::split(zv_testing::read_file(file_), "\n");
    // The last line's break leaves an empty piece at the end: "a\n" splits into "a" and "", which
    // is one line.
    if (!all.empty() && all.back().empty()) all.pop_back();
    return all;
  }

 private:
  std::filesystem::path file_;
  int saved_ = -1;
};

class SchedulerTest : public zv_testing::HomeTest {
 protected:
  void SetUp() override {
    reset_scheduler_caches();
    register_commands(table_);
    fake_turns_.emplace(use_chat_turn([this](const chat::ChatAssistantRequest& req) {
      std::size_t n;
      std::function<chat::ChatReply(const chat::ChatAssistantRequest&, std::size_t)> answer;
      {
        // The answer is copied under the lock and called after its release, so it may block or
        // call count() without a deadlock.
        std::lock_guard lock(turns_.mu);
        n = turns_.seen.size();
        turns_.seen.push_back(req);
        answer = turns_.answer;
      }
      return answer ? answer(req, n) : ok_reply("sess-" + std::to_string(n));
    }));
  }
  void TearDown() override { reset_scheduler_caches(); }

  core::Json parse(const std::string& text) {
    auto v = core::parse_json(text);
    EXPECT_TRUE(v) << text;
    return v ? *v : core::Json();
  }
  // The error text of a failed envelope.
  std::string error_of(const std::string& name, const std::string& args) {
    // Expects an envelope with an "ok" key. An error that is not a string comes back as empty
    // text.
    core::Json v = parse(call(name, args));
    EXPECT_FALSE(v.find("ok")->as_bool()) << v.dump();
    const core::Json* e = v.find("error");
    return e && e->is_string() ? e->as_string() : std::string();
  }
  std::vector<ScheduledTask> stored() {
    auto guard = lock_scheduled_task_store();
    auto s = load_scheduled_task_store();
    EXPECT_TRUE(s) << s.error().message;
    return s ? s->tasks : std::vector<ScheduledTask>{};
  }
  // Returns void because ASSERT_TRUE requires it; a failure there ends this helper, not the
  // calling test.
  void store_tasks(const std::vector<ScheduledTask>& tasks) {
    auto guard = lock_scheduled_task_store();
    ASSERT_TRUE(save_scheduled_task_store(ScheduledTaskStore{tasks}));
  }
  static ScheduledTask task(std::string id, std::string cron, std::string created_at) {
    ScheduledTask t;
    t.id = std::move(id);
    t.title = "t-" + t.id;
    t.cron = std::move(cron);
    t.prompt = "p-" + t.id;
    t.mode = "chat";
    t.created_at = created_at;
    t.updated_at = std::move(created_at);
    return t;
  }
  FakeTurns turns_;
  // Declared after turns_ and so destroyed before it: the lambda that uses turns_ is released
  // while turns_ still exists.
  std::optional<SchedulerEnvScope> fake_turns_;  // the turns answered from turns_
};

}  // namespace scheduler::testing
