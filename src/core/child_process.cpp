// The process layer: spawn, pipes, capture, the environment filter and the report of a run.

#include "core/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <future>
#include <utility>

#include "core/child_env.hpp"
#include "core/clock.hpp"
#include "core/executor.hpp"
#include "core/paths.hpp"
#include "core/strings.hpp"

extern char** environ;

namespace core {

namespace fs = std::filesystem;

namespace {

constexpr int kPollMs = 50;
// After a kill: how long the pipes may still deliver (programs outside the group may hold them).
constexpr int kKillGracePolls = 4;
// After the child exits: how long background programs that kept its output open are read.
constexpr int kExitGracePolls = 10;
// How long a child whose tree was ended has to leave by itself before it is killed.
constexpr int kTreeEndWaitMs = 2000;
constexpr std::size_t kBoundarySlack = 4;  // bytes kept past a cut to find a character start
// Reads per pipe and pass, so a child that writes as fast as it is read still lets the loop look
// at the stop and the clock.
constexpr int kReadsPerPass = 16;
// A reporting child's report: a few lines, then the exit code; more than this is not its own.
constexpr std::size_t kMaxReportBytes = 65536;
// Reads per pipe that take in what a pipe can hold once its writers are gone (64 KiB each).
constexpr int kDrainReads = 64;

// The program's secrets never reach a child.
constexpr std::array<std::string_view, 6> kScrubbedVariables = {
    "ZELVIK_MASTER_KEY",           "ZELVIK_MASTER_KEY_FILE",         "ZELVIK_FREE_API_SIGNING_KEY",
    "ZELVIK_LEGACY_CREDENTIAL_KEY", "ZELVIK_LEGACY_CREDENTIAL_NONCE", "ZELVIK_SERVE_TOKEN",
};

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& list, std::string_view name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

std::int32_t exit_code_of(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

std::string limit_text(std::chrono::milliseconds limit) {
  if (limit >= std::chrono::seconds(1)) return fmt::format("{}秒", limit.count() / 1000);
  return fmt::format("{}毫秒", limit.count());
}

// The bytes at the end of `s` that start a UTF-8 sequence still open (valid so far, more to come);
// 0 when the end is complete or already invalid (a decoder replaces it as it is).
std::size_t open_utf8_tail(std::string_view s) {
  for (std::size_t back = 1; back <= 3 && back <= s.size(); ++back) {
    const auto lead = static_cast<unsigned char>(s[s.size() - back]);
    if (is_continuation(static_cast<char>(lead))) continue;
    std::size_t need = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // the second byte's range
    if (lead >= 0xC2 && lead <= 0xDF) {
      need = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      need = 3;
      if (lead == 0xE0) lo = 0xA0;
      if (lead == 0xED) hi = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      need = 4;
      if (lead == 0xF0) lo = 0x90;
      if (lead == 0xF4) hi = 0x8F;
    }
    if (need <= back) return 0;
    if (back >= 2) {
      const auto second = static_cast<unsigned char>(s[s.size() - back + 1]);
      if (second < lo || second > hi) return 0;
    }
    return back;
  }
  return 0;
}

// Keeps the start and the end of a stream and counts the rest; with decode_utf8, of the text it
// decodes to, a sequence cut between two reads held back until the next.
class Capture {
 public:
  explicit Capture(CaptureLimits limits)
      : limits_(limits),
        head_cap_(std::max(limits.whole_max, limits.head_max + kBoundarySlack)),
        tail_cap_(limits.tail_max == 0 ? 0 : limits.tail_max + kBoundarySlack) {}

  void add(const char* data, std::size_t n) {
    if (!limits_.decode_utf8) return keep(data, n);
    open_.append(data, n);
    const std::size_t held = open_utf8_tail(open_);
    const std::string_view ready = std::string_view(open_).substr(0, open_.size() - held);
    if (is_valid_utf8(ready)) {
      keep(ready.data(), ready.size());  // the common case: nothing to replace, nothing copied
    } else {
      const std::string text = lossy_utf8(ready);
      keep(text.data(), text.size());
    }
    open_.erase(0, ready.size());
  }

  CapturedStream finish() {
    if (!open_.empty()) {
      // A sequence the stream never finished is one replacement character.
      const std::string text = lossy_utf8(open_);
      open_.clear();
      keep(text.data(), text.size());
    }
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
  void keep(const char* data, std::size_t n) {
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

  CaptureLimits limits_;
  std::size_t head_cap_;
  std::size_t tail_cap_;
  std::string head_;
  std::string tail_;
  std::string open_;  // undecoded bytes: an open sequence at the end of the last read
  std::uint64_t total_ = 0;
};

struct Pipe {
  UniqueFd fd;
  Capture* capture = nullptr;
};

// Reads what the open pipes hold, waiting at most timeout_ms for something to happen; a pipe at
// its end is closed. The child's pidfd and its report descriptor, when given, end the wait as
// soon as they are readable, so a short program is not held up by the poll interval.
void pump(std::array<Pipe, 2>& pipes, int timeout_ms, int exit_fd = -1, int status_fd = -1,
          int reads_per_pass = kReadsPerPass) {
  std::array<pollfd, 4> fds{};
  nfds_t n = 0;
  std::array<Pipe*, 2> which{};
  for (auto& p : pipes) {
    if (!p.fd) continue;
    fds[n] = pollfd{p.fd.get(), POLLIN, 0};
    which[n++] = &p;
  }
  const nfds_t pipe_count = n;
  if (exit_fd >= 0) fds[n++] = pollfd{exit_fd, POLLIN, 0};
  if (status_fd >= 0) fds[n++] = pollfd{status_fd, POLLIN, 0};
  if (n == 0) {
    ::poll(nullptr, 0, timeout_ms);
    return;
  }
  if (::poll(fds.data(), n, timeout_ms) <= 0) return;
  char buf[65536];
  for (nfds_t k = 0; k < pipe_count; ++k) {
    if (fds[k].revents == 0) continue;
    Pipe& p = *which[k];
    for (int reads = 0; reads < reads_per_pass; ++reads) {
      const ssize_t got = ::read(p.fd.get(), buf, sizeof buf);
      if (got > 0) {
        p.capture->add(buf, static_cast<std::size_t>(got));
        continue;
      }
      if (got < 0 && errno == EINTR) continue;
      if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      p.fd.reset();  // end of the stream, or a read error: what was read stays
      break;
    }
  }
}

bool pipes_open(const std::array<Pipe, 2>& pipes) { return pipes[0].fd || pipes[1].fd; }

void close_pipes(std::array<Pipe, 2>& pipes) {
  for (auto& p : pipes) p.fd.reset();
}

// Reads what the reporting child wrote; true once its last line ("exit CODE") is complete.
bool read_status(int fd, std::string& text) {
  char buf[512];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      if (text.size() < kMaxReportBytes) text.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  return text.starts_with("exit ") ? text.find('\n') != std::string::npos
                                   : text.find("\nexit ") != std::string::npos && text.ends_with("\n");
}

// The exit code of the "exit CODE" line, and the report lines before it.
std::int32_t parse_status(const std::string& text, std::string& report) {
  const std::size_t at = text.starts_with("exit ") ? 0 : text.find("\nexit ");
  if (at == std::string::npos) return -1;
  report = text.substr(0, at);
  const std::size_t from = at == 0 ? 5 : at + 6;
  const std::string_view t = trim(std::string_view(text).substr(from, text.find('\n', from) - from));
  if (t.empty() || t.size() > 3 || t.find_first_not_of("0123456789") != std::string_view::npos) return -1;
  return static_cast<std::int32_t>(std::strtol(std::string(t).c_str(), nullptr, 10));
}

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

// A pipe of this process, both ends close-on-exec; false (errno set) when there is none.
bool open_pipe(UniqueFd& read_end, UniqueFd& write_end) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return false;
  read_end.reset(ends[0]);
  write_end.reset(ends[1]);
  return true;
}

// The thread every contained process is started from: bubblewrap's parent-death signal follows
// the thread that started it, so it must live as long as the process (a pool worker that retires
// would end the sandboxes it started).
SerialExecutor& lifetime_thread() {
  static SerialExecutor t("zv-sandbox");
  return t;
}

}  // namespace

struct StartedProcess::State {
  State(CaptureLimits o, CaptureLimits e) : out(o), err(e) {}
  Capture out, err;
  pid_t pid = -1;
  bool reaped = false;
  bool handed_over = false;  // a reporting child left to its holder after its report
  std::array<Pipe, 2> pipes;
  UniqueFd info;    // bubblewrap's --info-fd
  UniqueFd status;  // a reporting child's report
  UniqueFd exit;    // a pidfd of the child: readable once it exits
  std::string status_text;
  std::string info_text;

  void reap() {
    if (reaped || pid <= 0) return;
    int st = 0;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    reaped = true;
  }

  // Ends the child's whole group, reaps the child and gives the pipes a short grace.
  void kill_group(const std::function<void()>& end_tree) {
    if (end_tree) {
      end_tree();
      // The child reaps what it started and leaves by itself once its tree has ended (bubblewrap
      // its init): killed before, it would leave that process to whichever reaper adopts it.
      if (exit) {
        pollfd p{exit.get(), POLLIN, 0};
        while (::poll(&p, 1, kTreeEndWaitMs) < 0 && errno == EINTR) {
        }
      }
    }
    ::kill(-pid, SIGKILL);
    reap();
    for (int k = 0; k < kKillGracePolls && pipes_open(pipes); ++k) pump(pipes, kPollMs);
    close_pipes(pipes);
  }

  ProcessOutput output(std::int32_t code) {
    ProcessOutput o;
    o.stdout_stream = out.finish();
    o.stderr_stream = err.finish();
    o.exit_code = code;
    return o;
  }
};

StartedProcess::StartedProcess(std::unique_ptr<State> s) : s_(std::move(s)) {}
StartedProcess::StartedProcess(StartedProcess&&) noexcept = default;
StartedProcess& StartedProcess::operator=(StartedProcess&& o) noexcept {
  if (this != &o) {
    if (s_ && !s_->reaped && !s_->handed_over) s_->kill_group({});
    s_ = std::move(o.s_);
  }
  return *this;
}
StartedProcess::~StartedProcess() {
  if (s_ && !s_->reaped && !s_->handed_over) s_->kill_group({});
}

pid_t StartedProcess::pid() const { return s_->pid; }

std::string StartedProcess::read_info(std::chrono::milliseconds limit) {
  std::string& info = s_->info_text;
  if (!s_->info) return info;
  const auto until = clock().steady() + limit;
  char buf[512];
  for (;;) {
    const ssize_t n = ::read(s_->info.get(), buf, sizeof buf);
    if (n > 0) {
      info.append(buf, static_cast<std::size_t>(n));
      if (info.find('}') != std::string::npos) break;  // one JSON object, whole
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) break;  // closed
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - clock().steady());
    if (left.count() <= 0) return info;  // not all of it yet: the next call reads on
    pollfd p{s_->info.get(), POLLIN, 0};
    ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), kPollMs)));
  }
  s_->info.reset();
  return info;
}

StartedProcess::ReportWait StartedProcess::wait_report_line(std::string_view line, std::chrono::milliseconds limit) {
  State& sp = *s_;
  if (!sp.status) return ReportWait::ended;
  const std::string whole = "\n" + std::string(line) + "\n";
  const auto until = clock().steady() + limit;
  for (;;) {
    const bool ended = read_status(sp.status.get(), sp.status_text);
    if (("\n" + sp.status_text).find(whole) != std::string::npos) return ReportWait::seen;
    if (ended) return ReportWait::ended;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - clock().steady());
    if (left.count() <= 0) return ReportWait::limit;
    pollfd p{sp.status.get(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), kPollMs))) > 0 && (p.revents & POLLIN) == 0)
      return ReportWait::ended;  // closed without the line: the child broke off
  }
}

Result<ProcessOutput> StartedProcess::wait(std::chrono::milliseconds limit, const std::function<bool()>& stop,
                                           const std::function<void()>& end_tree) {
  State& sp = *s_;
  const auto start = clock().steady();
  for (;;) {
    if (sp.status && read_status(sp.status.get(), sp.status_text)) {
      // Every writer of the pipes has gone: what they wrote is there to be read now, whoever
      // still holds them open (bubblewrap does until it exits).
      pump(sp.pipes, 0, -1, -1, kDrainReads);
      close_pipes(sp.pipes);
      ProcessOutput result = sp.output(-1);
      result.exit_code = parse_status(sp.status_text, result.report);
      int status = 0;
      pid_t r;
      while ((r = ::waitpid(sp.pid, &status, WNOHANG)) < 0 && errno == EINTR) {
      }
      sp.reaped = r != 0;
      sp.handed_over = !sp.reaped;
      result.unreaped = !sp.reaped;
      return result;
    }
    int status = 0;
    const pid_t r = ::waitpid(sp.pid, &status, WNOHANG);
    if (r < 0 && errno != EINTR) {
      const int e = errno;
      sp.reaped = errno == ECHILD;
      sp.kill_group(end_tree);
      return fail(fmt::format("等待命令完成失败: {}", errno_text(e)));
    }
    if (r == sp.pid) {
      sp.reaped = true;
      for (int k = 0; k < kExitGracePolls && pipes_open(sp.pipes); ++k) pump(sp.pipes, kPollMs);
      close_pipes(sp.pipes);
      ProcessOutput result = sp.output(exit_code_of(status));
      // A reporting child that ended before its last line: what it reported (why it could not
      // start, say) is kept.
      if (sp.status) {
        (void)read_status(sp.status.get(), sp.status_text);
        result.report = sp.status_text;
      }
      return result;
    }
    if (stop && stop()) {
      sp.kill_group(end_tree);
      return fail("用户取消了命令执行");
    }
    if (clock().steady() - start > limit) {
      sp.kill_group(end_tree);
      return fail(fmt::format("命令执行超时（{}限制）", limit_text(limit)), ErrorKind::command_timed_out);
    }
    pump(sp.pipes, kPollMs, sp.exit.get(), sp.status.get());
  }
}

void push_command_arg(PreparedProcess& process, std::string arg) { process.args.push_back(std::move(arg)); }

void set_environment_variable(std::vector<std::string>& env, std::string entry) {
  const std::string_view name = std::string_view(entry).substr(0, entry.find('='));
  std::erase_if(env, [&](const std::string& e) { return std::string_view(e).substr(0, e.find('=')) == name; });
  env.push_back(std::move(entry));
}

std::vector<std::string> child_environment() {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    const std::string_view entry(*e);
    const std::string_view name = entry.substr(0, entry.find('='));
    if (listed(kScrubbedVariables, name) || kept_from_user_programs(name)) continue;
    env.emplace_back(entry);
  }
  return env;
}

void StartedProcess::hand_over() {
  s_->handed_over = true;
  close_pipes(s_->pipes);
  s_->status.reset();
  s_->info.reset();
}

int on_process_lifetime_thread(const std::function<int()>& work) {
  std::promise<int> done;
  auto result = done.get_future();
  lifetime_thread().post([&] { done.set_value(work()); });
  return result.get();
}

Result<StartedProcess> start_process(const PreparedProcess& process, CaptureLimits stdout_limits,
                                     CaptureLimits stderr_limits) {
  auto state = std::make_unique<StartedProcess::State>(stdout_limits, stderr_limits);
  // Every descriptor here is closed on each way out; the child's ends and the copies it is handed
  // stay open until the spawn has returned, and are closed in this process then.
  UniqueFd out_read, out_write, err_read, err_write, info_read, info_write, status_read, status_write;
  if (!open_pipe(out_read, out_write)) return fail(fmt::format("捕获标准输出失败: {}", errno_text(errno)));
  if (!open_pipe(err_read, err_write)) return fail(fmt::format("捕获标准错误失败: {}", errno_text(errno)));
  if ((process.contained && !open_pipe(info_read, info_write)) || (process.reports_end && !open_pipe(status_read, status_write)))
    return fail(fmt::format("启动命令失败: {}", errno_text(errno)), ErrorKind::command_start_failed);
  // The write ends go above every descriptor the actions below write, so that no dup2 of one
  // overwrites another before it is put in place.
  const int first_free = kFirstExtraFd + static_cast<int>(process.extra_fds.size());
  const int above = std::max(10, first_free);
  for (UniqueFd* fd : {&out_write, &err_write, &info_write, &status_write}) {
    if (!*fd || fd->get() >= above) continue;
    const int high = ::fcntl(fd->get(), F_DUPFD_CLOEXEC, above);
    if (high < 0) continue;  // left low: only a clash can go wrong then
    fd->reset(high);
  }
  SpawnSetup s;
  posix_spawn_file_actions_addopen(&s.actions, 0, "/dev/null", O_RDONLY, 0);
  if (process.contained) posix_spawn_file_actions_adddup2(&s.actions, info_write.get(), kInfoFd);
  if (process.reports_end) posix_spawn_file_actions_adddup2(&s.actions, status_write.get(), kStatusFd);
  posix_spawn_file_actions_adddup2(&s.actions, out_write.get(), 1);
  posix_spawn_file_actions_adddup2(&s.actions, err_write.get(), 2);
  if (process.working_dir) posix_spawn_file_actions_addchdir_np(&s.actions, process.working_dir->c_str());
  // Copies above every descriptor the actions above write, put in place last.
  std::vector<UniqueFd> copies;
  int pass_error = 0;
  auto pass = [&](int fd, int as) {
    UniqueFd copy(::fcntl(fd, F_DUPFD_CLOEXEC, above));
    if (!copy) {
      pass_error = errno;
      return false;
    }
    posix_spawn_file_actions_adddup2(&s.actions, copy.get(), as);
    copies.push_back(std::move(copy));
    return true;
  };
  bool passed = process.passed_fd < 0 || pass(process.passed_fd, kPassedFd);
  for (std::size_t i = 0; passed && i < process.extra_fds.size(); ++i)
    passed = pass(process.extra_fds[i], kFirstExtraFd + static_cast<int>(i));
  if (!passed)
    return fail(fmt::format("启动命令失败: {}", errno_text(pass_error)), ErrorKind::command_start_failed);
  // A contained child holds its standard descriptors and those named above, nothing else: this
  // process may have inherited open descriptors from whatever started it (a connected socket to
  // a listener of the desktop), and they would reach every line past the socket filter.
  if (process.contained) {
    if (!process.reports_end) posix_spawn_file_actions_addclose(&s.actions, kStatusFd);  // never one of ours left open
    posix_spawn_file_actions_addclosefrom_np(&s.actions, first_free);
  }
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
  // A contained child gets the environment it is given and nothing of this process's.
  std::vector<std::string> env_text = process.environment ? *process.environment
                                      : process.contained ? std::vector<std::string>{}
                                                          : child_environment();
  if (!process.environment)
    for (const auto& e : process.extra_env) set_environment_variable(env_text, e);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  const bool has_slash = process.program.find('/') != std::string::npos;
  auto start = [&] {
    return has_slash ? ::posix_spawn(&pid, process.program.c_str(), &s.actions, &s.attr, argv.data(), envp.data())
                     : ::posix_spawnp(&pid, process.program.c_str(), &s.actions, &s.attr, argv.data(), envp.data());
  };
  const int rc = process.contained ? on_process_lifetime_thread(start) : start();
  // The child holds its own ends now: only it may keep the pipes open.
  for (UniqueFd* fd : {&out_write, &err_write, &info_write, &status_write}) fd->reset();
  copies.clear();
  if (rc != 0) return fail(fmt::format("启动命令失败: {}", errno_text(rc)), ErrorKind::command_start_failed);
  for (const UniqueFd* fd : {&out_read, &err_read, &info_read, &status_read})
    if (*fd) ::fcntl(fd->get(), F_SETFL, ::fcntl(fd->get(), F_GETFL) | O_NONBLOCK);
  StartedProcess::State& sp = *state;
  sp.pid = pid;
  sp.pipes = {Pipe{std::move(out_read), &sp.out}, Pipe{std::move(err_read), &sp.err}};
  sp.info = std::move(info_read);
  sp.status = std::move(status_read);
  // Readable once the child has exited (Linux 5.3 and later; without it the poll interval rules).
  sp.exit.reset(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  return StartedProcess(std::move(state));
}

pid_t StartedProcess::info_child_pid(std::chrono::milliseconds limit) {
  const std::string info = read_info(limit);
  const std::size_t key = info.find("\"child-pid\"");
  if (key == std::string::npos) return -1;
  const std::size_t at = info.find_first_of("0123456789", key);
  if (at == std::string::npos) return -1;
  const long pid = std::strtol(info.c_str() + at, nullptr, 10);
  return pid > 1 ? static_cast<pid_t>(pid) : -1;
}

Result<ProcessOutput> run_process_captured(const PreparedProcess& process, std::chrono::milliseconds limit,
                                           const std::function<bool()>& stop, CaptureLimits stdout_limits,
                                           CaptureLimits stderr_limits) {
  ZV_TRY(started, start_process(process, stdout_limits, stderr_limits));
  // A sandbox runs in a session and process namespace of its own, out of reach of a kill of the
  // child's group: the first process of its namespace is killed too, which ends every one inside.
  const auto end_namespace = [&] {
    if (const pid_t inner = started->info_child_pid(std::chrono::milliseconds(0)); inner > 1) ::kill(inner, SIGKILL);
  };
  return started->wait(limit, stop,
                       process.contained ? std::function<void()>(end_namespace) : std::function<void()>());
}

namespace {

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

std::string format_command_report(const ProcessOutput& output) {
  std::vector<std::string> parts;
  if (output.exit_code != 0) parts.push_back(fmt::format("退出码: {}", output.exit_code));
  const CapturedStream& so = output.stdout_stream;
  if (so.total_bytes > 0) {
    std::string body;
    if (so.whole) {
      body = so.head;
    } else {
      const Cut c = cut_stream(so, kStdoutLimits.head_max, kStdoutLimits.tail_max);
      body = fmt::format("{}\n\n[... 输出已截断，共 {} 字节，省略中间 {} 字节 ...]\n\n{}", c.head, so.total_bytes,
                         c.tail_start - c.head_end, c.tail);
    }
    parts.push_back(output.exit_code == 0 ? std::move(body) : "标准输出:\n" + body);
  }
  const CapturedStream& se = output.stderr_stream;
  if (se.total_bytes > 0) {
    std::string body;
    if (se.whole) {
      body = se.head;
    } else {
      const Cut c = cut_stream(se, kStderrLimits.head_max, 0);
      body = fmt::format("{}\n\n[错误输出已截断，共 {} 字节]", c.head, se.total_bytes);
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

std::optional<fs::path> find_program_in_path(std::string_view name) {
  const char* path = std::getenv("PATH");
  for (const auto& dir : split(path ? path : "/usr/local/bin:/usr/bin:/bin", ":")) {
    const fs::path candidate = fs::path(dir.empty() ? "." : dir) / std::string(name);
    struct stat st{};
    if (::stat(candidate.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || ::access(candidate.c_str(), X_OK) != 0) continue;
    std::error_code ec;
    fs::path real = fs::canonical(candidate, ec);
    if (!ec) return real;
  }
  return std::nullopt;
}

}  // namespace core
