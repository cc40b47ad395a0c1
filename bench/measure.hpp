#pragma once
// Small measuring helpers the benchmarks share.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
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

}  // namespace bench
