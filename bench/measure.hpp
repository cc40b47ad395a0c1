#pragma once
// Small measuring helpers the benchmarks share.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

extern char** environ;

namespace bench {

inline double ms_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

// This process's resident memory in KiB, from /proc/self/status.
inline long rss_kib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}

// A run of a program with its standard output on a pipe read to the end (as a caller of the
// program waits for it); standard input and error are /dev/null.
struct ProgramRun {
  double ms = -1;   // spawn to the end of the output; below 0: it could not be started
  bool ok = false;  // it exited with 0
  std::size_t bytes = 0;
  std::string out;  // kept only when asked for
};

inline ProgramRun run_program(const std::vector<std::string>& argv, bool keep_output = true) {
  ProgramRun r;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return r;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const auto t0 = std::chrono::steady_clock::now();
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    return r;
  }
  char buf[65536];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) {
    r.bytes += static_cast<std::size_t>(n);
    if (keep_output) r.out.append(buf, static_cast<std::size_t>(n));
  }
  r.ms = ms_since(t0);
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  r.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return r;
}

// A program started with HOME set and its standard output on a pipe, read up to its first line
// (the address `zelvik --serve` prints once it listens). stop_program ends it.
struct StartedProgram {
  pid_t pid = -1;
  int out = -1;
  std::string line;
};

inline StartedProgram start_until_first_line(const std::vector<std::string>& argv, const std::filesystem::path& home) {
  StartedProgram p;
  int fds[2];
  if (::pipe(fds) != 0) return p;
  std::vector<char*> raw;
  for (const auto& a : argv) raw.push_back(const_cast<char*>(a.c_str()));
  raw.push_back(nullptr);
  p.pid = ::fork();
  if (p.pid == 0) {
    ::setenv("HOME", home.c_str(), 1);
    ::dup2(fds[1], 1);
    ::close(fds[0]);
    ::execvp(raw[0], raw.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  p.out = fds[0];
  if (p.pid < 0) return p;
  char c;
  while (::read(p.out, &c, 1) == 1 && c != '\n') p.line.push_back(c);
  return p;
}

inline void stop_program(StartedProgram& p) {
  if (p.pid > 0) {
    ::kill(p.pid, SIGTERM);
    ::waitpid(p.pid, nullptr, 0);
  }
  if (p.out >= 0) ::close(p.out);
  p = {};
}

// POSTs to /invoke of a loopback server on 127.0.0.1, as the page's fetch makes them: on one
// connection kept between calls, a new one when the last answer said "Connection: close" or the
// server has ended it (the call is then sent again on that, as a browser does when a kept
// connection it sent on was closed). Not thread-safe.
class InvokeClient {
 public:
  InvokeClient(std::uint16_t port, std::string token) : port_(port), token_(std::move(token)) {}
  ~InvokeClient() { drop(); }
  InvokeClient(const InvokeClient&) = delete;
  InvokeClient& operator=(const InvokeClient&) = delete;

  // The whole answer (head and body); empty when the call failed.
  std::string post(const std::string& body) {
    const std::string request = "POST /invoke HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
                                "\r\nAuthorization: Bearer " + token_ +
                                "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                                "\r\n\r\n" + body;
    for (int attempt = 0; attempt < 2; ++attempt) {
      const bool reused = fd_ >= 0;
      if (!reused && !connect()) return {};
      std::string answer;
      if (send_all(request) && read_answer(answer)) {
        if (closes(answer)) drop();
        return answer;
      }
      drop();
      if (!reused || !answer.empty()) return {};
    }
    return {};
  }

 private:
  bool connect() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port_);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return true;
    drop();
    return false;
  }
  void drop() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  bool send_all(const std::string& data) {
    for (std::size_t done = 0; done < data.size();) {
      const auto n = ::send(fd_, data.data() + done, data.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    return true;
  }
  // Whether the answer's head says the connection ends with it.
  static bool closes(const std::string& answer) {
    std::string head(answer, 0, answer.find("\r\n\r\n"));
    for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return head.find("\r\nconnection: close") != std::string::npos;
  }
  // One answer, by its Content-Length; the connection stays for the next.
  bool read_answer(std::string& got) {
    char tmp[65536];
    std::size_t head = std::string::npos, length = 0;
    for (;;) {
      if (head == std::string::npos && (head = got.find("\r\n\r\n")) != std::string::npos) {
        std::string lower(got, 0, head);
        for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        const auto at = lower.find("\r\ncontent-length:");
        length = at == std::string::npos ? 0 : std::stoul(lower.substr(at + 17));
      }
      if (head != std::string::npos && got.size() >= head + 4 + length) return got.size() == head + 4 + length;
      const auto n = ::recv(fd_, tmp, sizeof tmp, 0);
      if (n <= 0) return false;
      got.append(tmp, static_cast<std::size_t>(n));
    }
  }

  std::uint16_t port_;
  std::string token_;
  int fd_ = -1;
};

}  // namespace bench
