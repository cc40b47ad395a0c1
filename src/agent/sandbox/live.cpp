// The sandboxes kept after their line, and the thread that starts every sandbox.

#include "agent/sandbox/live.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <future>
#include <mutex>
#include <vector>

#include "agent/sandbox_proxy.hpp"
#include "core/executor.hpp"
#include "file_manager/file_roots.hpp"
#include "session/session.hpp"

namespace agent {

namespace fs = std::filesystem;

namespace {

constexpr int kEndWaitMs = 2000;

struct Registry {
  std::mutex mu;
  std::vector<LiveSandbox> live;
};

Registry& live_registry() {
  static Registry r;
  return r;
}

// The bubblewrap's parent-death signal follows the thread that started it, so that thread must
// live as long as the process: a pool worker that retires would end the sandboxes it started.
core::SerialExecutor& sandbox_thread() {
  static core::SerialExecutor t("zv-sandbox");
  return t;
}

bool reap_if_ended(pid_t pid) {
  int status = 0;
  pid_t r;
  while ((r = ::waitpid(pid, &status, WNOHANG)) < 0 && errno == EINTR) {
  }
  return r == pid || (r < 0 && errno == ECHILD);
}

// Takes out the entries `pick` chooses, under the lock; they are ended outside it.
std::vector<LiveSandbox> take(const std::function<bool(const LiveSandbox&)>& pick) {
  auto& r = live_registry();
  std::lock_guard lock(r.mu);
  std::vector<LiveSandbox> out;
  for (auto it = r.live.begin(); it != r.live.end();) {
    if (pick(*it)) {
      out.push_back(std::move(*it));
      it = r.live.erase(it);
    } else {
      ++it;
    }
  }
  return out;
}

}  // namespace

int spawn_on_sandbox_thread(const std::function<int()>& spawn) {
  std::promise<int> done;
  auto result = done.get_future();
  sandbox_thread().post([&] { done.set_value(spawn()); });
  return result.get();
}

void end_sandbox(LiveSandbox& s) {
  // The init first, with bubblewrap still there to reap it: the init leaves only once the kernel
  // has ended every process of its namespace, and bubblewrap then exits by itself, so nothing is
  // left in the cgroup once bubblewrap is reaped.
  bool init_gone = false;
  if (s.init.get() >= 0 && ::syscall(SYS_pidfd_send_signal, s.init.get(), SIGKILL, nullptr, 0) == 0 && s.bwrap > 0) {
    pollfd p{s.init.get(), POLLIN, 0};
    int r;
    while ((r = ::poll(&p, 1, kEndWaitMs)) < 0 && errno == EINTR) {
    }
    init_gone = r > 0;
  }
  if (s.bwrap > 0 && !init_gone) ::kill(s.bwrap, SIGKILL);  // its init gets its parent-death signal too
  if (s.bwrap > 0) {
    int status = 0;
    while (::waitpid(s.bwrap, &status, 0) < 0 && errno == EINTR) {
    }
    s.bwrap = -1;
  }
  s.cgroup.release();
  if (!s.proxy_key.empty()) release_sandbox_proxy_socket(s.proxy_key);
  s.proxy_key.clear();
}

void keep_live_sandbox(LiveSandbox sandbox) {
  sweep_live_sandboxes();
  auto& r = live_registry();
  std::lock_guard lock(r.mu);
  r.live.push_back(std::move(sandbox));
}

void sweep_live_sandboxes() {
  auto ended = take([](const LiveSandbox& s) { return reap_if_ended(s.bwrap); });
  for (auto& s : ended) {
    s.bwrap = -1;
    end_sandbox(s);
  }
  remove_leaving_cgroups();
}

void end_sandboxes_in(const fs::path& folder) {
  auto picked = take([&](const LiveSandbox& s) {
    return s.working_dir && file_manager::path_within_roots(*s.working_dir, {folder});
  });
  for (auto& s : picked) end_sandbox(s);
}

void end_all_sandboxes() {
  auto picked = take([](const LiveSandbox&) { return true; });
  for (auto& s : picked) end_sandbox(s);
  remove_leaving_cgroups();
}

void end_session_sandboxes(std::string_view session_id) {
  if (!session::is_valid_session_id(session_id)) return;
  end_sandboxes_in(session::workspace_dir() / std::string(session_id));
}

std::size_t live_sandbox_count() {
  auto& r = live_registry();
  std::lock_guard lock(r.mu);
  return r.live.size();
}

}  // namespace agent
