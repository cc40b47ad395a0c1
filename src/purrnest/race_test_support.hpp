#pragma once
// Races between processes: each child opens its own connection on the game file and runs one
// command there, so only the database (its locks, the claim SQL, the transactions) keeps them
// apart, not the one game mutex of a process. The parent holds the write lock until every child
// sleeps in SQLite's busy wait (or has finished), so each child has read its checks before any of
// them writes.
//
//   auto results = race_in_processes(table_, db_path, 6, "purrnest_redeem_code", args);
//   EXPECT_EQ(resolved_count(results), 1);

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/commands.hpp"
#include "core/sqlite.hpp"
#include "core/clock.hpp"
#include "core/unique_fd.hpp"
#include "purrnest_store/db.hpp"
#include "testing/commands.hpp"
#include "testing/wait.hpp"

namespace purrnest::testing {

// Blocked in a sleep: SQLite's busy handler sleeps between its tries for a lock.
inline bool sleeps(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/syscall");
  long nr = -1;
  return (f >> nr) && (nr == SYS_nanosleep || nr == SYS_clock_nanosleep);
}

inline bool finished(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string pid_text, comm, state;
  // The name is in parentheses and has no blank for a test binary.
  return !(f >> pid_text >> comm >> state) || state == "Z";
}

inline void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

inline std::string read_all(int fd) {
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  return out;
}

struct RaceCall {
  std::string name, args = "{}";
};

// The outcome of each call, each run once in a process of its own, in the calls' order. With
// own_random each child draws from a generator of its own (a forked copy would repeat the
// parent's draws, and with them the new cats' ids).
inline std::vector<core::Outcome> race_in_processes(const core::CommandTable& table, const std::filesystem::path& db,
                                                    const std::vector<RaceCall>& calls, bool own_random = false) {
  purrnest_store::GameEnv env = purrnest_store::purrnest_db().env();
  struct Child {
    pid_t pid;
    core::UniqueFd go, out;
  };
  std::vector<Child> children;
  const auto open_pipe = [](core::UniqueFd& read_end, core::UniqueFd& write_end) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return false;
    read_end.reset(ends[0]);
    write_end.reset(ends[1]);
    return true;
  };
  for (std::size_t i = 0; i < calls.size(); ++i) {
    core::UniqueFd ready_in, ready_out, go_in, go_out, out_in, out_out;
    if (!open_pipe(ready_in, ready_out) || !open_pipe(go_in, go_out) || !open_pipe(out_in, out_out)) {
      ADD_FAILURE() << "pipe";
      break;
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
      ready_in.reset();
      go_out.reset();
      out_in.reset();
      if (own_random) env.random = std::make_shared<core::SeededRandom>(1000 + i);
      // Its own connection in this process's slot, waiting longer than the parent holds the lock.
      const bool opened = static_cast<bool>(purrnest_store::init_purrnest_database(purrnest_store::purrnest_db(), db,
                                                                                   env, 60'000));
      char b = opened ? 1 : 0;
      write_all(ready_out.get(), std::string_view(&b, 1));
      if (!opened || ::read(go_in.get(), &b, 1) != 1) ::_exit(3);
      const core::Outcome o = zv_testing::run_command(table, calls[i].name, calls[i].args);
      write_all(out_out.get(), (o.resolved ? "1" : "0") + o.body);
      ::_exit(0);
    }
    ready_out.reset();
    go_in.reset();
    out_out.reset();
    char b = 0;
    const bool opened = ::read(ready_in.get(), &b, 1) == 1 && b == 1;
    EXPECT_TRUE(opened) << "child " << i << " could not open the game file";
    children.push_back({pid, std::move(go_out), std::move(out_in)});
  }
  {
    auto blocker = core::Db::open(db);
    EXPECT_TRUE(blocker);
    auto lock = blocker->transaction_immediate();
    EXPECT_TRUE(lock);
    for (auto& c : children) {
      write_all(c.go.get(), "g");
      c.go.reset();
    }
    for (const auto& c : children)
      EXPECT_TRUE(zv_testing::until([&] { return sleeps(c.pid) || finished(c.pid); }))
          << "child " << c.pid << " never reached the lock";
  }  // the lock rolls back: the children go on
  std::vector<core::Outcome> outcomes;
  for (auto& c : children) {
    const std::string text = read_all(c.out.get());
    c.out.reset();
    int status = 0;
    ::waitpid(c.pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child " << c.pid << " status " << status;
    outcomes.push_back({!text.empty() && text[0] == '1', text.empty() ? "" : text.substr(1)});
  }
  return outcomes;
}

// n processes making the same call.
inline std::vector<core::Outcome> race_in_processes(const core::CommandTable& table, const std::filesystem::path& db,
                                                    int n, std::string_view name, std::string_view args = "{}") {
  return race_in_processes(table, db, std::vector<RaceCall>(static_cast<std::size_t>(n), {std::string(name), std::string(args)}));
}

inline int resolved_count(const std::vector<core::Outcome>& outcomes) {
  int n = 0;
  for (const auto& o : outcomes) n += o.resolved ? 1 : 0;
  return n;
}

}  // namespace purrnest::testing
