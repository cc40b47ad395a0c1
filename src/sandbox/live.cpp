// The sandboxes running now and the end of each.

#include "sandbox/live.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <vector>

#include "core/executor.hpp"
#include "core/wait.hpp"
#include "file_manager/file_roots.hpp"
#include "sandbox/proxy.hpp"
#include "sandbox/sandbox.hpp"

namespace sandbox {

namespace fs = std::filesystem;

namespace {

constexpr int kEndWaitMs = 2000;
constexpr auto kSandboxesEndLimit = std::chrono::seconds(10);

}  // namespace

struct RunningSandbox::Entry {
  std::optional<fs::path> working_dir;
  std::atomic<bool> stop{false};
};

namespace {

struct Registry {
  std::mutex mu;
  std::vector<std::shared_ptr<RunningSandbox::Entry>> running;
  std::size_t ending = 0;  // handed to the end thread, not yet ended
  core::WaitSignal changed;
};

Registry& live_registry() {
  static Registry r;
  return r;
}

core::SerialExecutor& end_thread() {
  static core::SerialExecutor t("zv-sandbox-end");
  return t;
}

// Asks the picked lines to end and waits until none of them is registered any more.
bool end_picked(bool (*pick)(const RunningSandbox::Entry&, const fs::path*), const fs::path* folder) {
  auto& r = live_registry();
  std::vector<std::shared_ptr<RunningSandbox::Entry>> picked;
  {
    std::lock_guard lock(r.mu);
    for (const auto& e : r.running)
      if (pick(*e, folder)) picked.push_back(e);
  }
  if (picked.empty()) return true;
  for (const auto& e : picked) e->stop.store(true, std::memory_order_release);
  core::WaitFor what;
  what.ready = [&] {
    std::lock_guard lock(r.mu);
    for (const auto& e : picked)
      for (const auto& live : r.running)
        if (live == e) return false;
    return true;
  };
  what.signal = &r.changed;
  return core::wait_on_clock(kSandboxesEndLimit, what) == core::WaitEnd::Ready;
}

}  // namespace

RunningSandbox::RunningSandbox(std::optional<fs::path> working_dir) : entry_(std::make_shared<Entry>()) {
  entry_->working_dir = std::move(working_dir);
  auto& r = live_registry();
  std::lock_guard lock(r.mu);
  r.running.push_back(entry_);
}

RunningSandbox::~RunningSandbox() {
  auto& r = live_registry();
  {
    std::lock_guard lock(r.mu);
    std::erase(r.running, entry_);
  }
  r.changed.notify();
}

bool RunningSandbox::stop_asked() const { return entry_->stop.load(std::memory_order_acquire); }

void end_sandbox(SandboxEnd& s) {
  // The init first, with bubblewrap still there to reap it: the init leaves only once the kernel
  // has ended every process of its namespace, and bubblewrap then exits by itself, so nothing is
  // left in the cgroup once bubblewrap is reaped.
  bool init_gone = false;
  if (s.init.get() >= 0) {
    (void)::syscall(SYS_pidfd_send_signal, s.init.get(), SIGKILL, nullptr, 0);  // fails once it has left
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
  s.init.reset();
  s.cgroup.release();
  if (!s.proxy_key.empty()) release_sandbox_proxy_socket(s.proxy_key);
  s.proxy_key.clear();
}

void end_sandbox_later(SandboxEnd sandbox) {
  auto& r = live_registry();
  {
    std::lock_guard lock(r.mu);
    ++r.ending;
  }
  auto held = std::make_shared<SandboxEnd>(std::move(sandbox));
  auto finish = [held] {
    end_sandbox(*held);
    auto& reg = live_registry();
    {
      std::lock_guard lock(reg.mu);
      --reg.ending;
    }
    reg.changed.notify();
  };
  if (!end_thread().post(finish)) finish();  // the end thread has stopped (the process is leaving)
}

bool end_running_lines_in(const fs::path* folder) {
  return end_picked(
      [](const RunningSandbox::Entry& e, const fs::path* f) {
        return !f || (e.working_dir && file_manager::path_within_roots(*e.working_dir, {*f}));
      },
      folder);
}

std::size_t live_sandbox_count_for_testing() {
  auto& r = live_registry();
  std::lock_guard lock(r.mu);
  return r.running.size() + r.ending;
}

bool wait_for_ended_sandboxes(std::chrono::milliseconds limit) {
  auto& r = live_registry();
  core::WaitFor what;
  what.ready = [&] {
    std::lock_guard lock(r.mu);
    return r.ending == 0;
  };
  what.signal = &r.changed;
  return core::wait_on_clock(limit, what) == core::WaitEnd::Ready;
}

}  // namespace sandbox
