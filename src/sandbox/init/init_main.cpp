// zelvik-sandbox-init [OPTIONS] -- PROGRAM [ARGS...]
//
// The first process of a command sandbox (bubblewrap's child, pid 1 of its process namespace),
// one small static program in place of a chain of them. It
//  - first, with the capabilities bubblewrap left it in the sandbox's user namespace, binds the
//    planned holds (setup.hpp: the paths of code that runs later outside, read-only, and the git
//    directories and the folders on their way, each onto itself), sets the sandbox's share of
//    the user's inotify instances and watches, and drops every capability: nothing runs with one,
//  - joins the run's cgroups (descriptors of their cgroup.procs files, opened outside),
//  - listens on the sandbox's own loopback and hands that listener to the program's proxy,
//  - gives the sandbox a new, empty session keyring, so nothing the user's login session keeps
//    there is reachable (and the filter refuses the key calls besides),
//  - runs PROGRAM in a child of its own under the resource limits and the system-call filter
//    (filter.hpp), so the bridge keeps its own sockets while the line can make none by path; the
//    line holds descriptors 0, 1 and 2 only (not the status descriptor: a report line it could
//    write would be taken for the init's),
//  - when the line's shell exits, ends every other process of the namespace (programs left with
//    `&`, `setsid` or `nohup`): as pid 1 it is the parent of every orphan, kill(-1) reaches all
//    of them, and it reaps them before it reports, so nothing of the line runs once its exit code
//    is out; then it hands the exit code (and what the sandbox refused or ended meanwhile) over
//    the status descriptor and leaves, and the kernel tears the namespace down,
//  - watches the git directories it is given for the names that must not appear there (a
//    `commondir`, `config.worktree`, `hooks`, `info` that did not exist as the sandbox started
//    cannot be held read-only by a mount): one that appears ends the sandbox, and every watched
//    name that exists then is moved aside, so the user's next git command outside reads none of
//    them. Every end of the sandbox it sees (the line's, a name's, a floor's, its parent's, a
//    SIGTERM) sweeps all watched names once nothing of the line runs any more: what a line made
//    in a burst, or a program it left made after it, goes too, however late the watch heard,
//  - watches the free space of the writable file systems and ends the sandbox when one falls
//    under its floor: the nearer the floor and the faster the space goes, the sooner it looks
//    again (down to a few milliseconds), so a fast writer is stopped within a bounded overshoot,
//  - in a sandbox made ready before its line (--line-fd), waits for the line once it is up: the
//    program hands it over as the disk floors of that moment and PROGRAM. The watches start
//    then, as they do at a sandbox's start, and the line runs only if the sandbox's mount table
//    is still the one it had when it was up: a mount taken away meanwhile (its folder removed or
//    renamed outside, which detaches it here) or one added (a mount outside that reached this
//    namespace) ends it unused ("stale"), and the program makes a fresh sandbox for the line.
//
// Options (each may repeat where it makes sense):
//   --status-fd N          where the report goes: "failed WHY" when it could not set the sandbox
//                          up (nothing of the line ran), "ready" once the sandbox is up, then lines
//                          "socket COUNT", "full /tmp" and
//                          "full /dev/shm", "git PATH" (with "moved PATH" where it went; one pair
//                          per name swept), "disk PATH", "ended COUNT" (background programs ended
//                          with the line), then "exit CODE" (128 + the signal for a line ended by
//                          one, or ended by the sandbox)
//   --hold FD ro|rw ROOT PATH  a path to hold (FD: the program's descriptor of it), beneath ROOT
//   --inotify INSTANCES WATCHES  the sandbox's inotify limits
//   --cgroup-fd N          a cgroup.procs descriptor to join before anything else starts
//   --limit as|fsize|nproc=N, --limit cpu=SOFT:HARD   resource limits of the line
//   --bridge SOCKET PORT   the proxy's Unix socket and the loopback port to bridge
//   --git-watch DIR NAMES  a git directory and the names ('/'-separated) that must not appear
//   --disk PATH MIN_FREE   a file system (by a path on it) and the free bytes it keeps
//   --line-fd N            no PROGRAM here: once up, read the line from descriptor N to its end,
//                          NUL-separated: the count of the bytes after this first word, then
//                          `--disk` options, `--`, PROGRAM [ARGS...]; report "started" when it
//                          runs, or "stale" and "exit 125" and leave (a line not come whole:
//                          leave without a word)
// A failure to set the sandbox up ends with exit code 125 and a line on standard error.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <linux/keyctl.h>
#include <sys/inotify.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>
#include <string>
#include <vector>

#include "sandbox/init/bridge.hpp"
#include "sandbox/init/filter.hpp"
#include "sandbox/init/setup.hpp"

namespace {

constexpr int kSetupFailed = 125;
// The disk watch: at most this long between two looks, however far the floor is.
constexpr std::uint64_t kDiskCheckMaxMs = 100;
constexpr std::uint64_t kDiskCheckMinMs = 2;
// The rate the watch assumes before it has seen a faster one (parallel writers into the page
// cache or a tmpfs reach several gigabytes a second), and how far past the floor a writer at that
// rate may go between two looks. Four writers into the page cache end some 10–30 MiB past the
// floor (64 MiB here let them go 40–60 MiB past); a writer four times as fast as assumed still
// stays within 256 MiB of it.
constexpr double kAssumedWriteBytesPerMs = (8ull << 30) / 1000.0;
constexpr double kOvershootBytes = 8ull << 20;

// The status descriptor while the sandbox is being set up (until the line is started): a failure
// then says why there, so the result can tell the user the sandbox did not start.
int setup_status_fd = -1;

[[noreturn]] void fail(const char* what, int err = 0) {
  char why[1024];
  if (err) std::snprintf(why, sizeof why, "%s: %s", what, std::strerror(err));
  else std::snprintf(why, sizeof why, "%s", what);
  // One line of the report whatever a path in it holds: a name with a line break in it must not
  // read as a report line of its own ("exit 0").
  for (char* c = why; *c; ++c)
    if (*c == '\n' || *c == '\r') *c = ' ';
  std::fprintf(stderr, "zelvik-sandbox-init: %s\n", why);
  if (setup_status_fd >= 0) {
    char line[1100];
    const int n = std::snprintf(line, sizeof line, "failed %s\n", why);
    if (n > 0) (void)!::write(setup_status_fd, line, std::min<std::size_t>(static_cast<std::size_t>(n), sizeof line - 1));
  }
  std::_Exit(kSetupFailed);
}

std::uint64_t parse_number(const char* text) {
  char* end = nullptr;
  errno = 0;
  const unsigned long long v = std::strtoull(text, &end, 10);
  if (errno || end == text || (*end && *end != ':')) fail("bad number in the options");
  return v;
}

struct Limit {
  int resource;
  rlim_t soft, hard;
};

struct GitWatch {
  std::string dir;
  std::vector<std::string> names;
  int wd = -1;
  int dir_fd = -1;  // opened with the watch: a sweep then needs no descriptor the line could deny it
};

struct DiskFloor {
  std::string path;
  std::uint64_t min_free;
  std::uint64_t last_free = 0;  // at the last look
  std::uint64_t last_ms = 0;
};

struct Options {
  int status_fd = -1;
  std::vector<sandbox_init::Hold> holds;
  std::optional<std::pair<unsigned long long, unsigned long long>> inotify;
  std::vector<int> cgroup_fds;
  std::vector<Limit> limits;
  std::optional<std::pair<std::string, int>> bridge;
  std::vector<GitWatch> watches;
  std::vector<DiskFloor> disks;
  int line_fd = -1;
  char** program = nullptr;
};

// Reads the options of argv[1..argc) into `o`; `line` (the message of --line-fd) takes the disk
// floors and the program alone: what else the sandbox is was fixed when it started.
void parse_into(Options& o, int argc, char** argv, bool line) {
  int i = 1;
  auto next = [&]() -> char* {
    if (i >= argc) fail("an option lacks its value");
    return argv[i++];
  };
  while (i < argc) {
    const std::string opt = argv[i++];
    if (opt == "--") break;
    if (line && opt != "--disk") fail("the line's message holds more than its floors and program");
    if (opt == "--status-fd") {
      o.status_fd = static_cast<int>(parse_number(next()));
    } else if (opt == "--hold") {
      sandbox_init::Hold h;
      h.fd = static_cast<int>(parse_number(next()));
      const std::string mode = next();
      if (mode != "ro" && mode != "rw") fail("bad --hold");
      h.read_only = mode == "ro";
      h.root = next();
      h.path = next();
      o.holds.push_back(std::move(h));
    } else if (opt == "--inotify") {
      const unsigned long long instances = parse_number(next());
      o.inotify.emplace(instances, parse_number(next()));
    } else if (opt == "--cgroup-fd") {
      o.cgroup_fds.push_back(static_cast<int>(parse_number(next())));
    } else if (opt == "--limit") {
      const std::string spec = next();
      const std::size_t eq = spec.find('=');
      if (eq == std::string::npos) fail("bad --limit");
      const std::string name = spec.substr(0, eq);
      const char* value = spec.c_str() + eq + 1;
      const rlim_t soft = parse_number(value);
      const char* colon = std::strchr(value, ':');
      const rlim_t hard = colon ? parse_number(colon + 1) : soft;
      int res = -1;
      if (name == "as") res = RLIMIT_AS;
      else if (name == "fsize") res = RLIMIT_FSIZE;
      else if (name == "cpu") res = RLIMIT_CPU;
      else if (name == "nproc") res = RLIMIT_NPROC;
      else fail("unknown --limit");
      o.limits.push_back({res, soft, hard});
    } else if (opt == "--bridge") {
      std::string socket = next();
      o.bridge.emplace(std::move(socket), static_cast<int>(parse_number(next())));
    } else if (opt == "--git-watch") {
      GitWatch w;
      w.dir = next();
      const std::string names = next();
      for (std::size_t at = 0; at <= names.size();) {
        const std::size_t slash = names.find('/', at);
        const std::size_t end = slash == std::string::npos ? names.size() : slash;
        if (end > at) w.names.push_back(names.substr(at, end - at));
        at = end + 1;
      }
      o.watches.push_back(std::move(w));
    } else if (opt == "--disk") {
      std::string path = next();
      o.disks.push_back({std::move(path), parse_number(next())});
    } else if (opt == "--line-fd") {
      o.line_fd = static_cast<int>(parse_number(next()));
    } else {
      fail("unknown option");
    }
  }
  if (i >= argc) {
    if (!line && o.line_fd >= 0) return;  // the program comes with the line
    fail("no program to run");
  }
  o.program = argv + i;
}

Options parse(int argc, char** argv) {
  Options o;
  parse_into(o, argc, argv, false);
  return o;
}

// The line's message: NUL-separated words, read to the end of the descriptor. Kept for the
// process's life (the options point into it).
constexpr std::size_t kMaxLineBytes = 1u << 20;

std::vector<std::string>* read_line_words(int fd) {
  std::string text;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      text.append(buf, static_cast<std::size_t>(n));
      if (text.size() > kMaxLineBytes) fail("the line is too long");
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fail("reading the line", errno);
    break;
  }
  ::close(fd);
  auto* words = new std::vector<std::string>;
  // Its first word counts the bytes after it: a line that did not come whole is no line.
  const std::size_t count_end = text.find('\0');
  if (count_end == std::string::npos || text.compare(0, count_end, std::to_string(text.size() - count_end - 1)) != 0)
    return words;
  for (std::size_t at = count_end + 1; at < text.size();) {
    const std::size_t end = text.find('\0', at);
    if (end == std::string::npos) break;  // only whole words count
    words->push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return words;
}

// This namespace's mounts, each as its id and where it is mounted: the table the program's plan
// made, as long as nothing outside took a mount away or added one.
std::vector<std::string> mount_table() {
  std::vector<std::string> out;
  const int fd = ::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
  if (fd < 0) fail("reading the mount table", errno);
  std::string text;
  char buf[16384];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fail("reading the mount table", errno);
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  for (std::size_t at = 0; at < text.size();) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    const std::string_view line(text.data() + at, end - at);
    // "ID PARENT MAJOR:MINOR ROOT MOUNTPOINT ...": the first and the fifth.
    std::size_t field = 0, from = 0;
    std::string id, point;
    for (std::size_t k = 0; k <= line.size() && field < 5; ++k) {
      if (k < line.size() && line[k] != ' ') continue;
      if (field == 0) id = line.substr(from, k - from);
      if (field == 4) point = line.substr(from, k - from);
      ++field;
      from = k + 1;
    }
    if (!id.empty()) out.push_back(id + " " + point);
    at = end + 1;
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The status descriptor: written line by line, closed once the line's exit code is on it.
class Status {
 public:
  explicit Status(int fd) : fd_(fd) {}
  void line(const std::string& text) {
    if (fd_ < 0) return;
    // One line whatever a path in it holds: a line break in a name must not make a report line
    // of its own ("exit 0" for a line the sandbox ended).
    std::string l = text;
    for (char& c : l)
      if (c == '\n' || c == '\r') c = ' ';
    l += "\n";
    for (std::size_t at = 0; at < l.size();) {
      const ssize_t n = ::write(fd_, l.data() + at, l.size() - at);
      if (n > 0) at += static_cast<std::size_t>(n);
      else if (n < 0 && errno == EINTR) continue;
      else break;
    }
  }
  void finish(int code) {
    line("exit " + std::to_string(code));
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  bool open() const { return fd_ >= 0; }

 private:
  int fd_;
};

std::uint64_t now_ms() {
  timespec t{};
  ::clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<std::uint64_t>(t.tv_sec) * 1000 + static_cast<std::uint64_t>(t.tv_nsec) / 1000000;
}

int exit_code_of(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return 1;
}

// One byte with room for one descriptor beside it: how the line's filter listener reaches the
// init over their socket pair.
struct FdMessage {
  char byte = 0;
  iovec io{&byte, 1};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr msg{};
  FdMessage() {
    msg.msg_iov = &io;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
  }
  FdMessage(const FdMessage&) = delete;
  FdMessage& operator=(const FdMessage&) = delete;
};

void send_fd(int sock, int fd) {
  FdMessage m;
  cmsghdr* c = CMSG_FIRSTHDR(&m.msg);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_RIGHTS;
  c->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(c), &fd, sizeof fd);
  while (::sendmsg(sock, &m.msg, MSG_NOSIGNAL) < 0 && errno == EINTR) {
  }
}

int receive_fd(int sock) {
  FdMessage m;
  ssize_t n;
  while ((n = ::recvmsg(sock, &m.msg, MSG_CMSG_CLOEXEC)) < 0 && errno == EINTR) {
  }
  if (n <= 0) return -1;
  for (cmsghdr* c = CMSG_FIRSTHDR(&m.msg); c; c = CMSG_NXTHDR(&m.msg, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
    int fd = -1;
    std::memcpy(&fd, CMSG_DATA(c), sizeof fd);
    return fd;
  }
  return -1;
}

// The line's process: limits, the filter, then PROGRAM.
[[noreturn]] void run_line(const Options& o, int filter_sock) {
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::signal(SIGPIPE, SIG_DFL);
  for (const Limit& l : o.limits) {
    const rlimit r{l.soft, l.hard};
    if (::setrlimit(l.resource, &r) != 0) fail("setrlimit", errno);
  }
  const int listener = sandbox_init::LineFilter::install();
  if (listener == -2) fail("the system-call filter could not be loaded");
  if (listener >= 0) {
    send_fd(filter_sock, listener);
    ::close(listener);
  }
  ::close(filter_sock);
  // Nothing but the standard descriptors reaches the line: not the status descriptor (a line
  // that wrote "exit 0" there would end its result early while it ran on unseen), not whatever
  // bubblewrap or the program passed on.
  if (::syscall(SYS_close_range, 3u, ~0u, 0u) != 0)
    for (int fd = 3; fd < 1024; ++fd) ::close(fd);
  ::execv(o.program[0], o.program);
  std::fprintf(stderr, "zelvik-sandbox-init: %s: %s\n", o.program[0], std::strerror(errno));
  std::_Exit(127);
}

// A name that appeared where it must not is moved aside (never removed: a user outside may have
// made it meanwhile), to "<name>.moved-by-zelvik" or the first free "<name>.moved-by-zelvik-N".
// Returns where it went (empty when it could not be moved). `dfd`: the folder `dir`.
std::string move_aside(int dfd, const std::string& dir, const std::string& name) {
  for (int k = 0; k < 1000; ++k) {
    const std::string aside = name + ".moved-by-zelvik" + (k ? "-" + std::to_string(k) : "");
    if (::renameat2(dfd, name.c_str(), dfd, aside.c_str(), RENAME_NOREPLACE) == 0) return dir + "/" + aside;
    if (errno != EEXIST) break;
  }
  return {};
}

bool exists_at(const std::string& dir, const std::string& name) {
  struct stat st{};
  return ::lstat((dir + "/" + name).c_str(), &st) == 0;
}

class Init {
 public:
  explicit Init(Options o) : o_(std::move(o)), status_(o_.status_fd) {}

  // Up, as a sandbox made at its line is when it starts the line; then the line, the floors of
  // its moment and the check that every mount is still the one the plan made.
  void wait_for_line() {
    const std::vector<std::string> mounts = mount_table();
    status_.line("ready");
    const std::vector<std::string>* words = read_line_words(o_.line_fd);
    o_.line_fd = -1;
    if (words->empty()) std::_Exit(0);  // ended before a line came
    // The options point into these words, which live as long as the process.
    auto* argv = new std::vector<char*>{const_cast<char*>("line")};
    for (const std::string& w : *words) argv->push_back(const_cast<char*>(w.c_str()));
    argv->push_back(nullptr);
    parse_into(o_, static_cast<int>(argv->size()) - 1, argv->data(), true);
    if (mount_table() != mounts) {
      status_.line("stale");
      status_.finish(125);
      std::_Exit(0);
    }
    start_watches();
    status_.line("started");
  }

  int run() {
    ::prctl(PR_SET_DUMPABLE, 0);  // the line (same user) can neither trace this process nor take its descriptors
    setup_status_fd = o_.status_fd;
    if (auto e = sandbox_init::make_holds(o_.holds)) fail(e->what.c_str(), e->err);
    if (o_.inotify)
      if (auto e = sandbox_init::bound_inotify(o_.inotify->first, o_.inotify->second)) fail(e->what.c_str(), e->err);
    if (auto e = sandbox_init::drop_capabilities()) fail(e->what.c_str(), e->err);
    for (int fd : o_.cgroup_fds) {
      if (::write(fd, "0", 1) != 1) fail("joining the run's cgroup", errno);
      ::close(fd);
    }
    // A session keyring of its own, empty: the login session's (and what a line would add to it)
    // stays out of reach. A kernel without keys has none to share.
    if (::syscall(SYS_keyctl, KEYCTL_JOIN_SESSION_KEYRING, nullptr) < 0 && errno != ENOSYS)
      fail("a session keyring of its own", errno);
    ::signal(SIGPIPE, SIG_IGN);
    if (o_.bridge) bridge_ = std::make_unique<sandbox_init::Bridge>(o_.bridge->first, o_.bridge->second);
    if (o_.line_fd >= 0) {
      wait_for_line();
    } else {
      start_watches();
      // Every mount is in place (this runs inside them): what the program bound in by name, it
      // may now remove outside.
      status_.line("ready");
    }
    sigset_t chld;
    sigemptyset(&chld);
    sigaddset(&chld, SIGCHLD);
    sigaddset(&chld, SIGTERM);
    ::sigprocmask(SIG_BLOCK, &chld, nullptr);
    signal_fd_ = ::signalfd(-1, &chld, SFD_CLOEXEC | SFD_NONBLOCK);
    if (signal_fd_ < 0) fail("signalfd", errno);
    // bubblewrap gone (the program killed outright): SIGTERM, not SIGKILL, so the line is ended
    // and what it made of the watched names swept before the namespace goes. (A parent gone
    // before this call sent the SIGKILL bubblewrap asked for.)
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) fail("socketpair", errno);
    line_ = ::fork();
    if (line_ < 0) fail("fork", errno);
    if (line_ == 0) {
      ::close(pair[0]);
      if (bridge_) bridge_->close_listener();
      run_line(o_, pair[1]);
    }
    setup_status_fd = -1;  // the line's process says its own set-up failures; this one's come after its start
    ::close(pair[1]);
    // Only the line holds the output pipes: they end when it and its programs let them go.
    if (const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC); null >= 0) {
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::dup2(null, 2);
      if (null > 2) ::close(null);
    }
    notify_fd_ = receive_fd(pair[0]);
    ::close(pair[0]);
    return loop();
  }

 private:
  void start_watches() {
    if (o_.watches.empty()) return;
    inotify_fd_ = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (inotify_fd_ < 0) fail("inotify", errno);
    for (GitWatch& w : o_.watches) {
      w.wd = ::inotify_add_watch(inotify_fd_, w.dir.c_str(), IN_CREATE | IN_MOVED_TO | IN_ONLYDIR | IN_DONT_FOLLOW);
      if (w.wd < 0) fail("watching a git directory", errno);
      // (A line may lower this process's open-file limit: the sweep opens nothing of its own.)
      w.dir_fd = ::open(w.dir.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (w.dir_fd < 0) fail("watching a git directory", errno);
    }
    // What appeared before the watches were in place counts too.
    rescan();
  }

  void rescan() {
    for (const GitWatch& w : o_.watches)
      for (const std::string& n : w.names)
        if (exists_at(w.dir, n)) git_violation();
  }

  void read_watches() {
    alignas(inotify_event) char buf[16384];
    for (;;) {
      const ssize_t n = ::read(inotify_fd_, buf, sizeof buf);
      if (n <= 0) return;
      for (ssize_t at = 0; at < n;) {
        const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
        at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
        if (e->mask & IN_Q_OVERFLOW) {
          rescan();
          continue;
        }
        if (!e->len) continue;
        for (const GitWatch& w : o_.watches) {
          if (w.wd != e->wd) continue;
          for (const std::string& name : w.names)
            if (name == e->name) git_violation();
        }
      }
    }
  }

  // Every other process of the namespace ended and reaped: nothing can race what comes next.
  void end_everything() {
    ::kill(-1, SIGKILL);
    int status = 0;
    for (pid_t p; (p = ::waitpid(-1, &status, 0)) > 0 || (p < 0 && errno == EINTR);) {
      if (p == line_ && !line_done_) {
        line_done_ = true;
        line_code_ = exit_code_of(status);
      }
    }
  }

  // A watched name appeared: every process of the line is killed at once and every watched name
  // moved aside before they are reaped (the sooner, the less time anything outside has to read
  // one), then swept again once none can finish a call that makes another.
  [[noreturn]] void git_violation() {
    ::kill(-1, SIGKILL);
    sweep();
    end_everything();
    finish_and_leave();
  }

  // Moves aside every watched name that exists, each reported once ("git PATH", then "moved
  // PATH" where it went). Fault fixed: only the name the watch told of was moved, and what the
  // line made beside it in the same instant (a `.envrc` after a `.vscode/`) stayed for the
  // user's direnv to run.
  bool sweep() {
    bool any = false;
    for (const GitWatch& w : o_.watches)
      for (const std::string& n : w.names) {
        struct stat st{};
        if (w.dir_fd < 0 || ::fstatat(w.dir_fd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        any = true;
        const std::string path = w.dir + "/" + n;
        const std::string moved = move_aside(w.dir_fd, w.dir, n);
        // One that could not be moved is told once, however often it is found again.
        if (moved.empty() && std::find(stayed_.begin(), stayed_.end(), path) != stayed_.end()) continue;
        status_.line("git " + path);
        if (!moved.empty()) status_.line("moved " + moved);
        else stayed_.push_back(path);
      }
    return any;
  }

  // The sandbox ended the line (whatever it returned): it fails as one ended by SIGKILL. Nothing
  // of it runs any more: what it made of the watched names goes.
  [[noreturn]] void finish_and_leave() {
    sweep();
    if (status_.open()) {
      report_refusals();
      status_.finish(128 + SIGKILL);
    }
    std::_Exit(0);
  }

  // What the sandbox refused while the line ran: sockets, and the private tmpfs that filled up.
  void report_refusals() {
    if (refused_sockets_ > 0) status_.line("socket " + std::to_string(refused_sockets_));
    for (const char* tmpfs : {"/tmp", "/dev/shm"}) {
      struct statvfs s{};
      if (::statvfs(tmpfs, &s) == 0 && static_cast<std::uint64_t>(s.f_bavail) * s.f_frsize < (64u << 10))
        status_.line(std::string("full ") + tmpfs);
    }
  }

  // How long until the disks are looked at again: what is left above the nearest floor, plus
  // the overshoot allowed, at the fastest rate seen (or assumed), so that even a writer at that
  // rate cannot go further past the floor than the overshoot before the next look.
  void check_disks(bool now_anyway = false) {
    const std::uint64_t now = now_ms();
    if (!now_anyway && now < next_disk_check_) return;
    double wait_ms = static_cast<double>(kDiskCheckMaxMs);
    for (DiskFloor& d : o_.disks) {
      struct statvfs s{};
      if (::statvfs(d.path.c_str(), &s) != 0) continue;
      const std::uint64_t free_bytes = static_cast<std::uint64_t>(s.f_bavail) * s.f_frsize;
      if (free_bytes < d.min_free) {
        end_everything();
        status_.line("disk " + d.path);
        finish_and_leave();
      }
      if (d.last_ms != 0 && now > d.last_ms && free_bytes < d.last_free)
        fastest_write_ = std::max(fastest_write_, static_cast<double>(d.last_free - free_bytes) / static_cast<double>(now - d.last_ms));
      d.last_free = free_bytes;
      d.last_ms = now;
      const double rate = std::max(kAssumedWriteBytesPerMs, 2 * fastest_write_);
      wait_ms = std::min(wait_ms, (static_cast<double>(free_bytes - d.min_free) + kOvershootBytes) / rate);
    }
    next_disk_check_ = now + std::max<std::uint64_t>(kDiskCheckMinMs, static_cast<std::uint64_t>(wait_ms));
  }

  int disk_poll_timeout() const {
    if (o_.disks.empty()) return -1;
    const std::uint64_t now = now_ms();
    return now >= next_disk_check_ ? 0 : static_cast<int>(next_disk_check_ - now);
  }

  void reap() {
    signalfd_siginfo info;
    bool ended = false;
    while (::read(signal_fd_, &info, sizeof info) > 0)
      if (info.ssi_signo == SIGTERM) ended = true;
    if (ended) {
      end_everything();
      finish_and_leave();
    }
    int status = 0;
    for (;;) {
      const pid_t p = ::waitpid(-1, &status, WNOHANG);
      if (p > 0) {
        if (p == line_) {
          line_done_ = true;
          line_code_ = exit_code_of(status);
          // What the line did before it ended is heard before its exit code goes out.
          if (inotify_fd_ >= 0) read_watches();
          if (!o_.disks.empty()) check_disks(true);
          end_the_rest();
        }
        continue;
      }
      if (p < 0 && errno == EINTR) continue;
      return;
    }
  }

  // The line has ended: what it left running ends with it, and only then does its exit code go
  // out. The sandbox leaves after that (the kernel ends nothing more: nothing is left).
  [[noreturn]] void end_the_rest() {
    int status = 0;
    std::uint64_t ended = 0;
    for (;;) {
      const pid_t p = ::waitpid(-1, &status, WNOHANG);
      if (p > 0) continue;  // gone by itself already
      if (p < 0 && errno == EINTR) continue;
      if (p == 0) {
        ::kill(-1, SIGKILL);
        for (pid_t q; (q = ::waitpid(-1, &status, 0)) > 0 || (q < 0 && errno == EINTR);)
          if (q > 0) ++ended;
      }
      break;
    }
    // A watched name made after the last look (by a program the line left, before it was ended)
    // goes as one the watch saw: the sandbox ended the line.
    const bool swept = sweep();
    report_refusals();
    if (ended > 0) status_.line("ended " + std::to_string(ended));
    status_.finish(swept ? 128 + SIGKILL : line_code_);
    std::_Exit(0);
  }

  int loop() {
    std::vector<pollfd> fds;
    for (;;) {
      fds.clear();
      fds.push_back(pollfd{signal_fd_, POLLIN, 0});
      fds.push_back(pollfd{notify_fd_, static_cast<short>(notify_fd_ >= 0 ? POLLIN : 0), 0});
      fds.push_back(pollfd{inotify_fd_, static_cast<short>(inotify_fd_ >= 0 ? POLLIN : 0), 0});
      if (::poll(fds.data(), fds.size(), disk_poll_timeout()) < 0 && errno != EINTR) fail("poll", errno);
      if (fds[0].revents) reap();
      if (fds[1].revents & POLLIN) {
        if (sandbox_init::LineFilter::answer(notify_fd_)) ++refused_sockets_;
      } else if (fds[1].revents & (POLLHUP | POLLERR)) {
        ::close(notify_fd_);  // every process under the filter has gone
        notify_fd_ = -1;
      }
      if (fds[2].revents) read_watches();
      if (!o_.disks.empty()) check_disks();
    }
  }

  Options o_;
  Status status_;
  std::unique_ptr<sandbox_init::Bridge> bridge_;
  int signal_fd_ = -1;
  int notify_fd_ = -1;
  int inotify_fd_ = -1;
  pid_t line_ = -1;
  bool line_done_ = false;
  int line_code_ = 0;
  std::uint64_t refused_sockets_ = 0;
  std::vector<std::string> stayed_;  // watched names found that could not be moved aside
  std::uint64_t next_disk_check_ = 0;
  double fastest_write_ = 0;  // bytes per millisecond, the most any disk lost between two looks
};

}  // namespace

int main(int argc, char** argv) { return Init(parse(argc, argv)).run(); }
