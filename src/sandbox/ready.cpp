// The sandbox made ready ahead of its line, and the thread that keeps it.

#include "sandbox/ready.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdint>
#include <mutex>
#include <stop_token>
#include <string_view>

#include "core/background.hpp"
#include "core/clock.hpp"
#include "core/log.hpp"
#include "core/paths.hpp"
#include "core/wait.hpp"
#include "file_manager/file_roots.hpp"
#include "sandbox/env.hpp"
#include "sandbox/live.hpp"
#include "sandbox/sandbox.hpp"

namespace sandbox {

namespace fs = std::filesystem;

namespace {

constexpr auto kWaitForMaking = std::chrono::seconds(2);
constexpr auto kEndLimit = std::chrono::seconds(10);
// The settings' files a plan reads (atomic writes: a new file renamed into place).
constexpr std::string_view kSettingsFiles[] = {"config.toml", "file_roots.toml"};

struct Place {
  std::optional<fs::path> working_dir;
  std::optional<fs::path> start_dir;
  bool operator==(const Place&) const = default;
};

struct Keeper {
  std::mutex mu;
  std::optional<ReadySandbox> ready;  // waiting for its line
  std::chrono::steady_clock::time_point ready_since{};
  std::optional<Place> wanted;        // asked for, not begun
  std::optional<Place> busy;          // being made or looked at again, out of `ready` meanwhile
  bool discard = false;               // what is busy is ended once done
  bool recheck = false;
  bool closed = false;
  bool thread_started = false;
  core::UniqueFd wake{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
  core::WaitSignal changed;
  std::atomic<std::size_t> used{0};
};

// Never destroyed: its thread may be stopped at exit after the statics made before it are gone
// (the threads' owner joins it then), and its wake-up must still be there to end the wait.
Keeper& keeper() {
  static Keeper& k = *new Keeper;
  return k;
}

void wake_keeper(Keeper& k) {
  const std::uint64_t one = 1;
  if (k.wake) (void)!::write(k.wake.get(), &one, sizeof one);
}

bool within(const Place& p, const fs::path* folder) {
  return !folder || (p.working_dir && file_manager::path_within_roots(*p.working_dir, {*folder}));
}

Place place_of(const ReadySandbox& r) { return {r.plan.working_dir, r.plan.start_dir}; }

bool fits(const ReadySandbox& r, const SandboxPlan& plan, const std::vector<std::string>& environment,
          const SandboxBounds& bounds, const ProcessCapPlan& cap) {
  return r.plan.same_sandbox(plan) && r.environment == environment && r.bounds == bounds && r.cap == cap &&
         r.sandbox.program == command_sandbox_program() && r.sandbox.init == sandbox_init_path();
}

// Ends it here and now: the init killed, bubblewrap reaped, the cgroups and the entrance gone.
void end_now(ReadySandbox& r) {
  r.sandbox.process.hand_over();
  r.sandbox.end.bwrap = r.sandbox.process.pid();
  r.sandbox.line.reset();
  end_sandbox(r.sandbox.end);
}

void end_later(ReadySandbox&& r) {
  r.sandbox.process.hand_over();
  r.sandbox.end.bwrap = r.sandbox.process.pid();
  r.sandbox.line.reset();
  end_sandbox_later(std::move(r.sandbox.end));
}

// The program's mount table as the kernel shows it: a sandbox copies it when it is made.
std::string host_mount_table() {
  std::string out;
  const core::UniqueFd fd(::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC));
  if (!fd) return out;
  char buf[16384];
  for (ssize_t n; (n = ::read(fd.get(), buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  return out;
}

// The sandbox of a line there as it would start now, made ready; none when no line of that place
// could run unasked now, or it did not come up.
std::optional<ReadySandbox> make_ready(const Place& place) {
  if (!command_sandbox_available()) return std::nullopt;
  auto cap = process_cap_plan();
  if (!cap) return std::nullopt;
  std::string host_mounts = host_mount_table();  // before bubblewrap copies it
  const SandboxBounds bounds = sandbox_bounds();
  SandboxPlan plan = plan_command_sandbox(place.working_dir, place.start_dir, bounds, core::kFirstExtraFd);
  if (plan.refusal) return std::nullopt;
  std::vector<std::string> environment = sandbox_line_environment(plan);
  auto launched = launch_sandbox(plan, bounds, *cap, environment, nullptr);
  if (!launched) {
    core::log::debug("zelvik_work_lib::agent::sandbox", "预备沙箱未能启动", {{"error", launched.error().message}});
    return std::nullopt;
  }
  ReadySandbox r{std::move(*launched), std::move(plan), std::move(environment), bounds, *cap, std::move(host_mounts)};
  if (!r.sandbox.up) {
    end_now(r);
    return std::nullopt;
  }
  return r;
}

// Whether the waiting sandbox is still the one a line of its place would get now.
bool still_fits(const ReadySandbox& r) {
  auto cap = process_cap_plan();
  if (!cap || !command_sandbox_available()) return false;
  const SandboxBounds bounds = sandbox_bounds();
  const SandboxPlan plan = plan_command_sandbox(r.plan.working_dir, r.plan.start_dir, bounds, core::kFirstExtraFd);
  return fits(r, plan, sandbox_line_environment(plan), bounds, *cap);
}

// Hands `r` back to keeping after it was busy, or ends it when that was asked meanwhile.
void settle(Keeper& k, std::optional<ReadySandbox> r, bool fresh) {
  {
    std::lock_guard lock(k.mu);
    k.busy.reset();
    if (r && !k.discard && !k.closed && !k.ready) {
      if (fresh) k.ready_since = core::clock().steady();
      k.ready.emplace(std::move(*r));
      r.reset();
    }
    k.discard = false;
  }
  if (r) end_now(*r);  // not kept
  k.changed.notify();
}

// Reads the settings watch; true when a settings file of the plan changed.
bool settings_changed(int fd) {
  alignas(inotify_event) char buf[4096];
  bool changed = false;
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) {
    for (ssize_t at = 0; at < n;) {
      const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
      at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
      if (e->mask & IN_Q_OVERFLOW) changed = true;
      if (!e->len) continue;
      const std::string_view name = e->name;
      changed = changed || std::find(std::begin(kSettingsFiles), std::end(kSettingsFiles), name) != std::end(kSettingsFiles);
    }
  }
  return changed;
}

void keep(std::stop_token stop) {
  Keeper& k = keeper();
  // The program's mount table: poll() says POLLPRI once per change.
  const core::UniqueFd mounts(::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC));
  const core::UniqueFd settings(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  const std::stop_callback on_stop(stop, [&k] { wake_keeper(k); });
  for (;;) {
    // The folders as they are now (a data reset makes them anew; the same folder again is the
    // same watch).
    if (settings)
      for (const fs::path& dir : {core::data_dir(), core::settings_dir()})
        (void)::inotify_add_watch(settings.get(), dir.c_str(), IN_CLOSE_WRITE | IN_MOVED_TO | IN_CREATE | IN_DELETE | IN_ONLYDIR);
    int timeout = -1;
    int init_fd = -1;
    {
      std::lock_guard lock(k.mu);
      if (k.ready) {
        const auto idle = sandbox_env()->ready_idle;
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(k.ready_since + idle - core::clock().steady());
        timeout = static_cast<int>(std::clamp<long long>(left.count(), 0, INT_MAX));
        init_fd = k.ready->sandbox.end.init.get();
      }
    }
    pollfd fds[4] = {{k.wake.get(), POLLIN, 0}, {mounts.get(), POLLPRI, 0}, {settings.get(), POLLIN, 0}, {init_fd, POLLIN, 0}};
    (void)::poll(fds, 4, timeout);
    std::uint64_t count = 0;
    while (::read(k.wake.get(), &count, sizeof count) > 0) {
    }
    const bool mounts_changed = (fds[1].revents & (POLLPRI | POLLERR)) != 0;
    const bool recheck = settings && (fds[2].revents & POLLIN) && settings_changed(settings.get());
    const bool init_gone = init_fd >= 0 && (fds[3].revents & POLLIN);

    std::optional<ReadySandbox> drop, look_at;
    std::optional<Place> make;
    {
      std::lock_guard lock(k.mu);
      const bool stopping = stop.stop_requested();
      if (stopping) k.closed = true;
      if (k.ready) {
        const bool idle = core::clock().steady() >= k.ready_since + sandbox_env()->ready_idle;
        if (stopping || k.closed || mounts_changed || init_gone || idle || k.wanted) {
          drop = std::move(k.ready);
          k.ready.reset();
        } else if (recheck || k.recheck) {
          look_at = std::move(k.ready);
          k.ready.reset();
          k.busy = place_of(*look_at);
        }
      }
      k.recheck = false;
      if (!stopping && !k.closed && k.wanted && !look_at) {
        make = std::move(k.wanted);
        k.wanted.reset();
        k.busy = make;
      }
    }
    if (drop) end_now(*drop);
    if (drop) k.changed.notify();
    if (look_at) {
      if (!still_fits(*look_at)) {
        end_now(*look_at);
        look_at.reset();
      }
      settle(k, std::move(look_at), false);
    }
    if (make) settle(k, make_ready(*make), true);
    if (stop.stop_requested()) {
      std::lock_guard lock(k.mu);
      if (!k.ready && !k.busy) return;
    }
  }
}

}  // namespace

void make_sandbox_ready(const std::optional<fs::path>& working_dir, const std::optional<fs::path>& start_dir) {
  if (sandbox_env()->ready_idle <= std::chrono::milliseconds(0)) return;
  Keeper& k = keeper();
  {
    std::lock_guard lock(k.mu);
    if (k.closed || !k.wake) return;
    k.wanted = Place{working_dir, start_dir};
    if (!k.thread_started) k.thread_started = core::start_background_thread("zv-sandbox-ready", keep);
    if (!k.thread_started) {
      k.wanted.reset();
      return;
    }
  }
  wake_keeper(k);
}

std::optional<ReadySandbox> take_ready_sandbox(const SandboxPlan& plan, const std::vector<std::string>& environment,
                                               const SandboxBounds& bounds, const ProcessCapPlan& cap) {
  Keeper& k = keeper();
  const Place place{plan.working_dir, plan.start_dir};
  core::WaitFor made;
  made.ready = [&] {
    std::lock_guard lock(k.mu);
    return k.busy != place && k.wanted != place;
  };
  made.signal = &k.changed;
  (void)core::wait_on_clock(kWaitForMaking, made);
  std::optional<ReadySandbox> r;
  {
    std::lock_guard lock(k.mu);
    if (!k.ready) return std::nullopt;
    r = std::move(k.ready);
    k.ready.reset();
  }
  k.changed.notify();
  wake_keeper(k);  // its idle wait is over
  // The mount table as well, here and now: a change the keeper has not seen yet (made or taken
  // away an instant before the line) is one the sandbox does not show.
  if (fits(*r, plan, environment, bounds, cap) && host_mount_table() == r->host_mounts) return r;
  end_later(std::move(*r));
  return std::nullopt;
}

void retire_ready_sandbox(ReadySandbox sandbox) { end_later(std::move(sandbox)); }

void note_line_on_ready_sandbox() { keeper().used.fetch_add(1); }

void recheck_ready_sandbox() {
  Keeper& k = keeper();
  {
    std::lock_guard lock(k.mu);
    if (!k.ready) return;
    k.recheck = true;
  }
  wake_keeper(k);
}

bool end_ready_sandboxes_in(const fs::path* folder) {
  Keeper& k = keeper();
  std::optional<ReadySandbox> held;
  {
    std::lock_guard lock(k.mu);
    if (k.wanted && within(*k.wanted, folder)) k.wanted.reset();
    if (k.ready && within(place_of(*k.ready), folder)) {
      held = std::move(k.ready);
      k.ready.reset();
    }
    if (k.busy && within(*k.busy, folder)) k.discard = true;
  }
  if (held) end_now(*held);
  core::WaitFor gone;
  gone.ready = [&] {
    std::lock_guard lock(k.mu);
    return !(k.busy && within(*k.busy, folder));
  };
  gone.signal = &k.changed;
  return core::wait_on_clock(kEndLimit, gone) == core::WaitEnd::Ready;
}

void stop_making_ready_sandboxes() {
  Keeper& k = keeper();
  {
    std::lock_guard lock(k.mu);
    k.closed = true;
    k.wanted.reset();
  }
  wake_keeper(k);
}

std::size_t ready_sandbox_count_for_testing() {
  Keeper& k = keeper();
  std::lock_guard lock(k.mu);
  return (k.ready ? 1 : 0) + (k.busy ? 1 : 0);
}

bool wait_for_ready_sandbox(std::chrono::milliseconds limit) {
  Keeper& k = keeper();
  core::WaitFor done;
  done.ready = [&] {
    std::lock_guard lock(k.mu);
    return !k.busy && !k.wanted;
  };
  done.signal = &k.changed;
  return core::wait_on_clock(limit, done) == core::WaitEnd::Ready;
}

std::size_t lines_run_on_ready_sandboxes() { return keeper().used.load(); }

}  // namespace sandbox
