// The command runner and the run_command tool.

#include "agent/runner.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "core/clock.hpp"
#include "core/paths.hpp"

extern char** environ;

namespace agent {

namespace fs = std::filesystem;

namespace {

constexpr int kPollMs = 50;
// After a kill: how long the pipes may still deliver (programs outside the group may hold them).
constexpr int kKillGracePolls = 4;
// After the shell exits: how long background programs that kept its output open are read.
constexpr int kExitGracePolls = 10;
constexpr std::size_t kBoundarySlack = 4;  // bytes kept past a cut to find a character start
// Reads per pipe and pass, so a child that writes as fast as it is read still lets the loop look
// at the cancel flag and the clock.
constexpr int kReadsPerPass = 16;
constexpr std::uint32_t kDefaultTimeoutMs = 30000;
constexpr std::uint32_t kMaxTimeoutMs = 300000;

// The program's secrets never reach a child.
constexpr std::array<std::string_view, 6> kScrubbedVariables = {
    "ZELVIK_MASTER_KEY",           "ZELVIK_MASTER_KEY_FILE",         "ZELVIK_FREE_API_SIGNING_KEY",
    "ZELVIK_LEGACY_CREDENTIAL_KEY", "ZELVIK_LEGACY_CREDENTIAL_NONCE", "ZELVIK_SERVE_TOKEN",
};

bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Keeps the start and the end of a stream and counts the rest.
class Capture {
 public:
  explicit Capture(CaptureLimits limits)
      : limits_(limits),
        head_cap_(std::max(limits.whole_max, limits.head_max + kBoundarySlack)),
        tail_cap_(limits.tail_max == 0 ? 0 : limits.tail_max + kBoundarySlack) {}

  void add(const char* data, std::size_t n) {
    total_ += n;
    if (head_.size() < head_cap_) head_.append(data, std::min(n, head_cap_ - head_.size()));
    if (tail_cap_ == 0) return;
    if (n >= tail_cap_) {
      tail_.assign(data + (n - tail_cap_), tail_cap_);
      return;
    }
    tail_.append(data, n);
    if (tail_.size() > 2 * tail_cap_) tail_.erase(0, tail_.size() - tail_cap_);
  }

  CapturedStream finish() {
    CapturedStream s;
    s.total_bytes = total_;
    if (total_ <= limits_.whole_max) {
      s.head = std::move(head_);
      return s;
    }
    s.head = std::move(head_);
    s.whole = false;
    if (tail_.size() > tail_cap_) tail_.erase(0, tail_.size() - tail_cap_);
    s.tail = std::move(tail_);
    return s;
  }

 private:
  CaptureLimits limits_;
  std::size_t head_cap_;
  std::size_t tail_cap_;
  std::string head_;
  std::string tail_;
  std::uint64_t total_ = 0;
};

struct Pipe {
  int fd = -1;
  Capture* capture = nullptr;
};

// Reads what the open pipes hold, waiting at most timeout_ms for something to happen; a pipe at
// its end is closed. A child's pidfd, when given, ends the wait as soon as the child exits, so a
// short program is not held up by the poll interval.
void pump(std::array<Pipe, 2>& pipes, int timeout_ms, int exit_fd = -1) {
  std::array<pollfd, 3> fds{};
  nfds_t n = 0;
  std::array<Pipe*, 2> which{};
  for (auto& p : pipes) {
    if (p.fd < 0) continue;
    fds[n] = pollfd{p.fd, POLLIN, 0};
    which[n++] = &p;
  }
  const nfds_t pipe_count = n;
  if (exit_fd >= 0) fds[n++] = pollfd{exit_fd, POLLIN, 0};
  if (n == 0) {
    ::poll(nullptr, 0, timeout_ms);
    return;
  }
  if (::poll(fds.data(), n, timeout_ms) <= 0) return;
  n = pipe_count;
  char buf[65536];
  for (nfds_t k = 0; k < n; ++k) {
    if (fds[k].revents == 0) continue;
    Pipe& p = *which[k];
    for (int reads = 0; reads < kReadsPerPass; ++reads) {
      const ssize_t got = ::read(p.fd, buf, sizeof buf);
      if (got > 0) {
        p.capture->add(buf, static_cast<std::size_t>(got));
        continue;
      }
      if (got < 0 && errno == EINTR) continue;
      if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      ::close(p.fd);  // end of the stream, or a read error: what was read stays
      p.fd = -1;
      break;
    }
  }
}

bool pipes_open(const std::array<Pipe, 2>& pipes) { return pipes[0].fd >= 0 || pipes[1].fd >= 0; }

void close_pipes(std::array<Pipe, 2>& pipes) {
  for (auto& p : pipes) {
    if (p.fd >= 0) ::close(p.fd);
    p.fd = -1;
  }
}

std::vector<std::string> child_environment() {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    const std::string_view entry(*e);
    const std::string_view name = entry.substr(0, entry.find('='));
    if (std::find(kScrubbedVariables.begin(), kScrubbedVariables.end(), name) != kScrubbedVariables.end()) continue;
    env.emplace_back(entry);
  }
  return env;
}

std::int32_t exit_code_of(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

std::string limit_text(std::chrono::milliseconds limit) {
  if (limit >= std::chrono::seconds(1)) return fmt::format("{}秒", limit.count() / 1000);
  return fmt::format("{}毫秒", limit.count());
}

struct Spawned {
  pid_t pid = -1;
  std::array<Pipe, 2> pipes;
};

class SpawnSetup {
 public:
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
};

core::Result<Spawned> spawn(const PreparedProcess& process, Capture& out, Capture& err) {
  int out_pipe[2], err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return core::fail(fmt::format("捕获标准输出失败: {}", core::errno_text(errno)));
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
    const int e = errno;
    ::close(out_pipe[0]);
    ::close(out_pipe[1]);
    return core::fail(fmt::format("捕获标准错误失败: {}", core::errno_text(e)));
  }
  SpawnSetup s;
  posix_spawn_file_actions_addopen(&s.actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&s.actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&s.actions, err_pipe[1], 2);
  if (process.working_dir) posix_spawn_file_actions_addchdir_np(&s.actions, process.working_dir->c_str());
  // Its own session (and process group), no blocked signals, and the signals this process may
  // ignore or catch back at their defaults, so a pipeline in the child behaves as in a terminal.
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int sig : {SIGPIPE, SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGCHLD, SIGUSR1, SIGUSR2, SIGALRM, SIGTSTP, SIGTTIN, SIGTTOU})
    sigaddset(&defaults, sig);
  posix_spawnattr_setsigmask(&s.attr, &none);
  posix_spawnattr_setsigdefault(&s.attr, &defaults);
  posix_spawnattr_setflags(&s.attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> argv_text;
  argv_text.push_back(process.program);
  for (const auto& a : process.args) argv_text.push_back(a);
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text = child_environment();
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  const bool has_slash = process.program.find('/') != std::string::npos;
  const int rc = has_slash ? ::posix_spawn(&pid, process.program.c_str(), &s.actions, &s.attr, argv.data(), envp.data())
                           : ::posix_spawnp(&pid, process.program.c_str(), &s.actions, &s.attr, argv.data(), envp.data());
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  if (rc != 0) {
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    return core::fail(fmt::format("启动命令失败: {}", core::errno_text(rc)));
  }
  for (int fd : {out_pipe[0], err_pipe[0]}) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  Spawned sp;
  sp.pid = pid;
  sp.pipes = {Pipe{out_pipe[0], &out}, Pipe{err_pipe[0], &err}};
  return sp;
}

// Ends the child's whole group, reaps the child and gives the pipes a short grace.
void kill_group(Spawned& sp) {
  ::kill(-sp.pid, SIGKILL);
  int status = 0;
  while (::waitpid(sp.pid, &status, 0) < 0 && errno == EINTR) {
  }
  for (int k = 0; k < kKillGracePolls && pipes_open(sp.pipes); ++k) pump(sp.pipes, kPollMs);
  close_pipes(sp.pipes);
}

// The text of a cut stream: its start up to `head` bytes and its end from byte `tail_from`, each
// moved to a character start; the cut positions are returned in stream coordinates.
struct Cut {
  std::string head;
  std::string tail;
  std::uint64_t head_end = 0;
  std::uint64_t tail_start = 0;
};

Cut cut_stream(const CapturedStream& s, std::size_t head_bytes, std::size_t tail_bytes) {
  Cut c;
  std::size_t h = std::min(head_bytes, s.head.size());
  while (h > 0 && h < s.head.size() && is_continuation(s.head[h])) --h;
  c.head = s.head.substr(0, h);
  c.head_end = h;
  if (tail_bytes > 0) {
    const std::uint64_t tail_origin = s.total_bytes - s.tail.size();
    std::size_t idx = static_cast<std::size_t>((s.total_bytes - tail_bytes) - tail_origin);
    while (idx < s.tail.size() && is_continuation(s.tail[idx])) ++idx;
    c.tail = s.tail.substr(idx);
    c.tail_start = tail_origin + idx;
  }
  return c;
}

}  // namespace

void push_command_arg(PreparedProcess& process, std::string arg) { process.args.push_back(std::move(arg)); }

core::Result<ProcessOutput> run_process_captured(const PreparedProcess& process, std::chrono::milliseconds limit,
                                                 const CancelFlag& cancel_flag, CaptureLimits stdout_limits,
                                                 CaptureLimits stderr_limits) {
  Capture out(stdout_limits), err(stderr_limits);
  ZV_TRY(spawned, spawn(process, out, err));
  Spawned& sp = *spawned;
  // Readable once the child has exited (Linux 5.3 and later; without it the poll interval rules).
  const int exit_fd = static_cast<int>(::syscall(SYS_pidfd_open, sp.pid, 0));
  struct ExitFd {
    int fd;
    ~ExitFd() {
      if (fd >= 0) ::close(fd);
    }
  } exit_guard{exit_fd};
  const auto start = core::clock().steady();
  for (;;) {
    int status = 0;
    const pid_t r = ::waitpid(sp.pid, &status, WNOHANG);
    if (r < 0 && errno != EINTR) {
      const int e = errno;
      kill_group(sp);
      return core::fail(fmt::format("等待命令完成失败: {}", core::errno_text(e)));
    }
    if (r == sp.pid) {
      for (int k = 0; k < kExitGracePolls && pipes_open(sp.pipes); ++k) pump(sp.pipes, kPollMs);
      close_pipes(sp.pipes);
      return ProcessOutput{out.finish(), err.finish(), exit_code_of(status)};
    }
    if (is_cancelled(cancel_flag)) {
      kill_group(sp);
      return core::fail("用户取消了命令执行");
    }
    if (core::clock().steady() - start > limit) {
      kill_group(sp);
      return core::fail(fmt::format("命令执行超时（{}限制）", limit_text(limit)));
    }
    pump(sp.pipes, kPollMs, exit_fd);
  }
}

std::string format_command_report(const ProcessOutput& output) {
  std::vector<std::string> parts;
  if (output.exit_code != 0) parts.push_back(fmt::format("退出码: {}", output.exit_code));
  const CapturedStream& so = output.stdout_stream;
  if (so.total_bytes > 0) {
    std::string body;
    if (so.whole) {
      body = core::lossy_utf8(so.head);
    } else {
      const Cut c = cut_stream(so, kStdoutLimits.head_max, kStdoutLimits.tail_max);
      body = fmt::format("{}\n\n[... 输出已截断，共 {} 字节，省略中间 {} 字节 ...]\n\n{}", core::lossy_utf8(c.head),
                         so.total_bytes, c.tail_start - c.head_end, core::lossy_utf8(c.tail));
    }
    parts.push_back(output.exit_code == 0 ? std::move(body) : "标准输出:\n" + body);
  }
  const CapturedStream& se = output.stderr_stream;
  if (se.total_bytes > 0) {
    std::string body;
    if (se.whole) {
      body = core::lossy_utf8(se.head);
    } else {
      const Cut c = cut_stream(se, kStderrLimits.head_max, 0);
      body = fmt::format("{}\n\n[错误输出已截断，共 {} 字节]", core::lossy_utf8(c.head), se.total_bytes);
    }
    parts.push_back("标准错误:\n" + body);
  }
  std::string report;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) report += "\n\n";
    report += parts[i];
  }
  return report;
}

ToolResult run_command_tool(const core::Json& args, const ToolExecutionContext& ctx) {
  auto command = required_string_arg(args, "command");
  if (!command) return command.error();
  auto dir = resolve_working_directory(args, ctx.working_dir);
  if (!dir) return tool_result_failure(dir.error().message);

  std::uint64_t ms = kDefaultTimeoutMs;
  if (const core::Json* t = args.is_object() ? args.find("timeout_ms") : nullptr;
      t && t->type() == core::Json::Type::UInt) {
    ms = t->as_uint();
  }
  ms = std::min<std::uint64_t>(ms, kMaxTimeoutMs);

  PreparedProcess p;
  p.program = "/bin/sh";
  push_command_arg(p, "-c");
  push_command_arg(p, std::move(*command));
  p.working_dir = *dir;
  auto out = run_process_captured(p, std::chrono::milliseconds(ms), ctx.cancel_flag);
  if (!out) return tool_result_failure(out.error().message);
  std::string report = format_command_report(*out);
  if (out->exit_code == 0) return tool_text_result(std::move(report));
  return ToolResult{report, report, false};
}

}  // namespace agent
