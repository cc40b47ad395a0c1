/*
 * Turns SIGINT and SIGTERM into a readable pipe and restarts the program in place by exec. The
 * handler and exec_self share two atomic flags, so that a signal either stops the restart or ends
 * the process. The restart hook runs first, then the arguments are rebuilt around a new secrets
 * pipe.
 */
#include "core/process.hpp"

#include <fcntl.h>
#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <mutex>
#include <string>

#include "core/launch_env.hpp"

namespace core {

namespace {

std::atomic<bool> g_quit_signalled{false};
std::atomic<bool> g_restarting{false};
// Stays -1 until watch_quit_signals has made the pipe; the handler then writes nothing.
std::atomic<int> g_quit_write_fd{-1};

std::mutex& before_restart_mutex() {
  static std::mutex m;
  return m;
}
std::function<void()>& before_restart() {
  static std::function<void()> hook;
  return hook;
}

void on_quit_signal(int) {
  // Stored before g_restarting is read, while exec_self stores and reads in the opposite order:
  // whichever way they interleave, one side sees the other.
  g_quit_signalled.store(true);
  if (g_restarting.load()) ::_exit(0);
  const int fd = g_quit_write_fd.load();
  if (fd >= 0) {
    const char c = 1;
    // With the pipe full this fails instead of blocking, and the bytes already there keep it
    // readable.
    [[maybe_unused]] const ssize_t n = ::write(fd, &c, 1);
  }
}

}  // namespace

void unblock_quit_signals() {
  sigset_t quit;
  sigemptyset(&quit);
  sigaddset(&quit, SIGINT);
  sigaddset(&quit, SIGTERM);
  ::pthread_sigmask(SIG_UNBLOCK, &quit, nullptr);
}

Result<int> watch_quit_signals() {
  static int read_fd = -1;
  if (read_fd < 0) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return fail("pipe2: " + errno_text(errno));
    read_fd = fds[0];
    g_quit_write_fd.store(fds[1]);
  }
  struct sigaction sa {};
  sa.sa_handler = on_quit_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (int sig : {SIGINT, SIGTERM})
    if (::sigaction(sig, &sa, nullptr) != 0) return fail("sigaction: " + errno_text(errno));
  // Taken first, then let in: one held back before now comes to the handler.
  unblock_quit_signals();
  return read_fd;
}

void set_before_restart(std::function<void()> hook) {
  std::lock_guard lock(before_restart_mutex());
  before_restart() = std::move(hook);
}

Status exec_self(const std::vector<std::string>& given) {
  std::function<void()> hook;
  {
    std::lock_guard lock(before_restart_mutex());
    // Copied so that the hook runs without the lock and may itself call set_before_restart.
    hook = before_restart();
  }
  if (hook) hook();
  std::vector<std::string> argv;
  for (std::size_t i = 0; i < given.size(); ++i) {
    // Drops the old pair: "--secrets-fd 5 --serve" leaves "--serve". A last "--secrets-fd" without
    // a value is kept.
    if (given[i] == "--secrets-fd" && i + 1 < given.size()) {
      ++i;
      continue;
    }
    argv.push_back(given[i]);
  }
  ZV_TRY(fd, launch_secrets_pipe());
  argv.push_back("--secrets-fd");
  argv.push_back(std::to_string(fd->get()));
  std::vector<char*> raw;
  raw.reserve(argv.size() + 1);
  // These pointers lead into argv's strings, so argv must stay unchanged until the exec.
  for (const auto& a : argv) raw.push_back(const_cast<char*>(a.c_str()));
  raw.push_back(nullptr);
  std::fflush(nullptr);
  // The new start keeps this thread's signal mask: the quit signals go in unblocked.
  unblock_quit_signals();
  // From here a quit signal ends the process instead of being lost to the exec.
  g_restarting.store(true);
  if (g_quit_signalled.load()) {
    g_restarting.store(false);
    return fail("程序正在退出，不再重启");
  }
  ::execv("/proc/self/exe", raw.data());
  // Saved before reset, which may change errno.
  const int e = errno;
  g_restarting.store(false);
  fd->reset();
  return fail("重启失败: " + errno_text(e));
}

void tune_allocator() {
  ::mallopt(M_TRIM_THRESHOLD, 4 << 20);
  ::mallopt(M_MMAP_THRESHOLD, 4 << 20);
}

}  // namespace core
