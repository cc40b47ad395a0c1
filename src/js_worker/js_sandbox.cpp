// The client of the JavaScript worker processes: spawning, a small pool of idle workers, one
// request per run, and the guard that kills a worker which outlives its deadline.

#include "js_worker/js_sandbox.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "core/unique_fd.hpp"
#include "js_worker/env.hpp"
#include "js_worker/js_limits.hpp"
#include "js_worker/worker_protocol.hpp"

namespace js_worker {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kMaxIdle = 2;
// A worker gets this long past its deadline to answer before it is killed.
constexpr auto kGuardGrace = std::chrono::seconds(3);
constexpr auto kPollSlice = std::chrono::milliseconds(50);

class Worker {
 public:
  Worker(pid_t pid, core::UniqueFd fd) : pid_(pid), fd_(std::move(fd)) {}
  ~Worker() {
    fd_.reset();
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;
  int fd() const { return fd_.get(); }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_;
  core::UniqueFd fd_;
};

std::mutex g_mu;
std::vector<std::unique_ptr<Worker>> g_idle;

fs::path worker_path() {
  if (const auto env = js_worker_env(); !env->program.empty()) return env->program;
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::path("zelvik-js-worker") : self.parent_path() / "zelvik-js-worker";
}

core::Result<std::unique_ptr<Worker>> spawn_worker() {
  const fs::path exe = worker_path();
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return core::fail(core::errno_text(errno));
  core::UniqueFd own_end(sv[0]);
  core::UniqueFd child_end(sv[1]);
  // The child's end goes to fd 3; dup2 onto itself would keep close-on-exec set.
  if (child_end.get() == 3) {
    const int copy = ::fcntl(child_end.get(), F_DUPFD_CLOEXEC, 10);
    const int e = errno;
    child_end.reset(copy);
    if (!child_end) return core::fail(fmt::format("{}: {}", exe.string(), core::errno_text(e)));
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, child_end.get(), 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // The worker starts with default signal handling whatever this process set up.
  sigset_t all;
  sigfillset(&all);
  posix_spawnattr_setsigdefault(&attr, &all);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  const std::string exe_text = exe.string();
  char* argv[] = {const_cast<char*>(exe_text.c_str()), nullptr};
  // Nothing of this process's environment (keys, tokens) reaches the worker.
  char* envp[] = {nullptr};
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, exe_text.c_str(), &fa, &attr, argv, envp);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  // The child has its copy now (or there is no child).
  child_end.reset();
  if (rc != 0) return core::fail(fmt::format("{}: {}", exe_text, core::errno_text(rc)));
  return std::make_unique<Worker>(pid, std::move(own_end));
}

std::unique_ptr<Worker> take_idle() {
  std::lock_guard lock(g_mu);
  if (g_idle.empty()) return nullptr;
  auto w = std::move(g_idle.back());
  g_idle.pop_back();
  return w;
}

void give_back(std::unique_ptr<Worker> w) {
  std::unique_ptr<Worker> extra;
  {
    std::lock_guard lock(g_mu);
    if (g_idle.size() < kMaxIdle) g_idle.push_back(std::move(w));
    else extra = std::move(w);
  }
}

SandboxResult make_result(std::string stderr_text, std::int32_t code = 1, std::string stdout_text = {}) {
  SandboxResult r;
  r.stdout_text = std::move(stdout_text);
  r.stderr_text = std::move(stderr_text);
  r.exit_code = code;
  return r;
}

std::optional<Clock::time_point> guard_after(std::uint64_t secs) {
  const auto now = Clock::now();
  const auto room = std::chrono::duration_cast<std::chrono::seconds>(Clock::time_point::max() - now - kGuardGrace);
  if (secs >= static_cast<std::uint64_t>(room.count())) return std::nullopt;
  return now + std::chrono::seconds(secs) + kGuardGrace;
}

enum class Wait { Readable, Cancelled, Overdue, Broken };

Wait wait_readable(int fd, const std::optional<Clock::time_point>& guard, const core::CancelToken& cancel) {
  for (;;) {
    if (cancel.cancelled()) return Wait::Cancelled;
    auto slice = kPollSlice;
    if (guard) {
      const auto now = Clock::now();
      if (now >= *guard) return Wait::Overdue;
      slice = std::min(slice, std::chrono::duration_cast<std::chrono::milliseconds>(*guard - now) +
                                  std::chrono::milliseconds(1));
    }
    pollfd p{fd, POLLIN, 0};
    const int n = ::poll(&p, 1, static_cast<int>(slice.count()));
    if (n < 0 && errno != EINTR) return Wait::Broken;
    if (n > 0) return (p.revents & POLLIN) ? Wait::Readable : Wait::Broken;
  }
}

}  // namespace

void shut_down_js_workers() {
  std::vector<std::unique_ptr<Worker>> idle;
  {
    std::lock_guard lock(g_mu);
    idle.swap(g_idle);
  }
}

std::vector<int> idle_js_worker_pids() {
  std::lock_guard lock(g_mu);
  std::vector<int> out;
  for (const auto& w : g_idle) out.push_back(w->pid());
  return out;
}

SandboxResult run_javascript_sandbox(std::string_view code, std::uint64_t timeout_secs,
                                     const core::CancelToken& cancel) {
  const std::string request = protocol::encode(protocol::RunRequest{std::string(code), timeout_secs});
  std::unique_ptr<Worker> worker = take_idle();
  // An idle worker may have died since its last run: then one fresh worker is tried.
  if (!worker || !protocol::write_frame(worker->fd(), request)) {
    worker.reset();
    auto fresh = spawn_worker();
    if (!fresh) return make_result(kRuntimeFailedPrefix + fresh.error().message);
    worker = std::move(*fresh);
    // A fresh worker that closed while taking the request died in the run, as one that closes
    // before its answer does (which of the two a crash meets depends on the scheduler).
    if (!protocol::write_frame(worker->fd(), request)) return make_result(kWorkerExitedText);
  }
  const auto started = Clock::now();
  // A worker that died after the script's time was up ran out of time first (its memory cap can
  // win the race against the watchdog on a busy machine); before that, it crashed.
  auto died = [&] {
    if (Clock::now() - started >= std::chrono::seconds(timeout_secs))
      return make_result(fmt::format("执行超时（{}秒限制）", timeout_secs), kExitTimedOut);
    return make_result(kWorkerExitedText);
  };
  switch (wait_readable(worker->fd(), guard_after(timeout_secs), cancel)) {
    case Wait::Readable:
      break;
    case Wait::Cancelled:
      return make_result("JS 沙箱执行异常: 已取消");
    case Wait::Overdue:
      return make_result(fmt::format("执行超时（{}秒限制）", timeout_secs), kExitTimedOut);
    case Wait::Broken:
      return died();
  }
  auto frame = protocol::read_frame(worker->fd());
  // A worker that died in the run (the address-space cap, a crash of the engine) failed the
  // script, whatever the script was doing; the next run starts a fresh one.
  if (!frame) return died();
  auto reply = protocol::decode_reply(*frame);
  if (!reply) return make_result(kFaultText);
  if (!reply->retire) give_back(std::move(worker));
  return make_result(std::move(reply->stderr_text), reply->exit_code, std::move(reply->stdout_text));
}

}  // namespace js_worker
