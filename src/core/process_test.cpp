#include "core/process.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// In a child, so the signal handling stays out of the test runner.
int in_child(void (*body)()) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    body();
    ::_exit(99);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace

TEST(QuitSignals, ASignalBeforeARestartIsKeptAndTheRestartRefused) {
  const int code = in_child([] {
    auto fd = core::watch_quit_signals();
    if (!fd) ::_exit(1);
    ::raise(SIGTERM);
    pollfd p{*fd, POLLIN, 0};
    if (::poll(&p, 1, 5000) != 1) ::_exit(2);  // the loop would wake and quit
    auto r = core::exec_self({"zelvik", "--version"});
    if (r || r.error().message != "程序正在退出，不再重启") ::_exit(3);
    ::_exit(0);
  });
  EXPECT_EQ(code, 0);
}
