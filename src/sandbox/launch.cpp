#include "sandbox/launch.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>

#include "core/clock.hpp"
#include "core/strings.hpp"
#include "sandbox/env.hpp"
#include "sandbox/network.hpp"
#include "sandbox/proxy.hpp"
#include "settings/config.hpp"

namespace sandbox {

namespace {

std::atomic<unsigned> sandbox_sequence{0};

// What a contained child keeps of this process's environment, besides what the user lists. Of
// the locale variables only the standard names: a prefix would pass `LC_SECRET=…` whole.
constexpr std::array<std::string_view, 24> kContainedVariables = {
    "PATH",       "HOME",        "USER",        "LOGNAME",    "SHELL",          "LANG",
    "LANGUAGE",   "TERM",        "TZ",          "PWD",        "TMPDIR",         "LC_ALL",
    "LC_CTYPE",   "LC_COLLATE",  "LC_MESSAGES", "LC_MONETARY", "LC_NUMERIC",    "LC_TIME",
    "LC_ADDRESS", "LC_IDENTIFICATION", "LC_MEASUREMENT", "LC_NAME", "LC_PAPER", "LC_TELEPHONE"};

// The desktop's sockets and displays: never in a sandbox, whatever the user lists.
constexpr std::array<std::string_view, 8> kNeverContained = {
    "DBUS_SESSION_BUS_ADDRESS", "DBUS_SYSTEM_BUS_ADDRESS", "SSH_AUTH_SOCK", "SSH_AGENT_PID",
    "DISPLAY",                  "WAYLAND_DISPLAY",         "XDG_RUNTIME_DIR", "XAUTHORITY"};

bool kept_when_contained(std::string_view name, const std::vector<std::string>& user_listed) {
  if (std::ranges::find(kNeverContained, name) != kNeverContained.end()) return false;
  if (std::ranges::find(kContainedVariables, name) != kContainedVariables.end()) return true;
  return std::ranges::find(user_listed, name) != user_listed.end();
}

}  // namespace

std::vector<std::string> contained_environment(const std::vector<std::string>& extra) {
  const std::vector<std::string> user_listed = settings::load_global_config().general.sandbox_allowed_env_vars;
  std::vector<std::string> env = core::child_environment();
  std::erase_if(env, [&](const std::string& e) {
    return !kept_when_contained(std::string_view(e).substr(0, e.find('=')), user_listed);
  });
  for (const auto& e : extra) core::set_environment_variable(env, e);
  return env;
}

std::vector<std::string> sandbox_line_environment(const SandboxPlan& plan) {
  std::vector<std::string> extra = plan.env;
  for (const auto& [name, value] : sandbox_proxy_env()) extra.push_back(name + "=" + value);
  return contained_environment(extra);
}

core::Result<LaunchedSandbox> launch_sandbox(SandboxPlan& plan, const SandboxBounds& bounds, const ProcessCapPlan& cap,
                                             std::vector<std::string> environment, const std::string* command) {
  // Read once, as the start begins: a sandbox made ready ahead serves only lines of the bubblewrap
  // and init it really runs. (Read again after a slow start, an environment installed meanwhile
  // passed for the one it was started with, and a line meant for another bubblewrap ran on it.)
  const auto env = sandbox_env();
  std::string program = command_sandbox_program(*env);
  std::filesystem::path init_path = sandbox_init_path(*env);
  ZV_TRY(cgroup, RunCgroup::make(cap, bounds));
  SandboxEnd end;
  end.cgroup = std::move(*cgroup);
  std::vector<core::UniqueFd> cgroup_fds;
  for (const auto& procs : end.cgroup.procs_files()) {
    cgroup_fds.emplace_back(::open(procs.c_str(), O_WRONLY | O_CLOEXEC));
    if (cgroup_fds.back().get() < 0) return core::fail(fmt::format("创建进程数 cgroup 失败: {}", core::errno_text(errno)));
  }
  // Its own entrance to the proxy, for a share of the proxy's connections of its own.
  end.proxy_key = fmt::format("{}-{}", ::getpid(), sandbox_sequence.fetch_add(1));
  const SandboxNetwork network = sandbox_network(end.proxy_key);

  // Descriptors from kFirstExtraFd on: the plan's holds, then the cgroups', then the line's.
  core::PreparedProcess p;
  p.working_dir = plan.start_dir;
  p.program = program;
  p.args = plan.bwrap_args;
  // The proxy's socket last, above every other mount of /tmp; then the init.
  p.args.insert(p.args.end(), network.bwrap_args.begin(), network.bwrap_args.end());
  for (auto& a : sandbox_entry_args(plan, init_path)) p.args.push_back(std::move(a));
  p.args.insert(p.args.end(), {"--status-fd", std::to_string(core::kStatusFd)});
  for (const auto& fd : plan.fds) p.extra_fds.push_back(fd.get());
  const auto next_fd = [&] { return std::to_string(core::kFirstExtraFd + static_cast<int>(p.extra_fds.size())); };
  for (const auto& fd : cgroup_fds) {
    p.args.insert(p.args.end(), {"--cgroup-fd", next_fd()});
    p.extra_fds.push_back(fd.get());
  }
  for (auto& a : bound_limit_options(bounds, cap)) p.args.push_back(std::move(a));
  p.args.insert(p.args.end(), plan.init_args.begin(), plan.init_args.end());
  p.args.insert(p.args.end(), network.init_args.begin(), network.init_args.end());
  core::UniqueFd line, init_end;
  if (command) {
    for (const auto& d : plan.disks) p.args.insert(p.args.end(), {"--disk", d.path.string(), std::to_string(d.min_free)});
    p.args.insert(p.args.end(), {"--", "/bin/sh", "-c", *command});
  } else {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
      const int e = errno;
      end_sandbox(end);
      return core::fail(fmt::format("启动命令失败: {}", core::errno_text(e)), core::ErrorKind::command_start_failed);
    }
    line.reset(pair[0]);
    init_end.reset(pair[1]);
    p.args.insert(p.args.end(), {"--line-fd", next_fd()});
    p.extra_fds.push_back(init_end.get());
  }
  p.environment = std::move(environment);
  p.contained = true;
  p.reports_end = true;

  auto started = core::start_process(p);
  cgroup_fds.clear();
  plan.fds.clear();
  init_end.reset();
  if (!started) end_sandbox(end);
  ZV_TRY(process, std::move(started));
  // Its parent, that bubblewrap, is not reaped before the sandbox ends, so the pid names the init.
  if (const pid_t init = process->info_child_pid(std::chrono::seconds(5)); init > 1)
    end.init = core::UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, init, 0)));
  // Once the sandbox is up it holds its entrance by its own mount: the name outside goes, so a
  // kill of the program leaves no folder of the proxy behind.
  const bool up = process->wait_report_line("ready", std::chrono::seconds(2)) == core::StartedProcess::ReportWait::seen;
  if (up) unlink_sandbox_proxy_socket(end.proxy_key);
  return LaunchedSandbox{std::move(*process), std::move(end), std::move(line), up, std::move(program), std::move(init_path)};
}

Handed hand_line(LaunchedSandbox& sandbox, const SandboxPlan& plan, const std::string& command,
                 std::chrono::milliseconds limit) {
  if (!sandbox.line || !sandbox.up || command.size() > kMaxHandedCommand) return Handed::not_run;
  std::string body;
  const auto word = [&](std::string_view w) {
    body.append(w);
    body.push_back('\0');
  };
  for (const auto& d : plan.disks) {
    word("--disk");
    word(d.path.string());
    word(std::to_string(d.min_free));
  }
  word("--");
  word("/bin/sh");
  word("-c");
  // As an argument of bubblewrap's start would be: a C string, cut at its first NUL.
  word(std::string_view(command).substr(0, command.find('\0')));
  const std::string message = std::to_string(body.size()) + '\0' + body;
  const auto until = core::clock().steady() + limit;
  for (std::size_t at = 0; at < message.size();) {
    const ssize_t n = ::send(sandbox.line.get(), message.data() + at, message.size() - at, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      at += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - core::clock().steady());
    if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK) || left.count() <= 0) {
      sandbox.line.reset();  // part of it: the init takes none of it
      return Handed::not_run;
    }
    pollfd p{sandbox.line.get(), POLLOUT, 0};
    ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 50)));
  }
  ::shutdown(sandbox.line.get(), SHUT_WR);
  sandbox.line.reset();
  // Its report ended without "started": the init left before it ran anything of the line.
  return sandbox.process.wait_report_line("started", limit) == core::StartedProcess::ReportWait::ended ? Handed::not_run
                                                                                                : Handed::running;
}

bool said_stale(std::string_view report) {
  for (std::size_t at = 0; at <= report.size();) {
    std::size_t end = report.find('\n', at);
    if (end == std::string_view::npos) end = report.size();
    if (report.substr(at, end - at) == "stale") return true;
    at = end + 1;
  }
  return false;
}

}  // namespace sandbox
