/*
 * Starts a program with posix_spawn and returns its pid with this process's pipe ends, each
 * descriptor held by a UniqueFd right after pipe2 so that an early return closes them.
 */
#include "testing/child_process.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

extern char** environ;

namespace zv_testing {

ChildProcess spawn_child(const std::vector<std::string>& argv, bool with_stdin) {
  ChildProcess child;
  const bool searched = argv.at(0).find('/') == std::string::npos;
  const auto failed = [&](int error) {
    // A failed posix_spawn leaves the pid unspecified, so -1 is written back.
    child.pid = -1;
    child.error = "cannot start " + argv[0] + (searched ? " (looked up in PATH): " : ": ") + std::strerror(error);
    return std::move(child);
  };
  int in[2] = {-1, -1}, out[2] = {-1, -1};
  if (with_stdin && ::pipe2(in, O_CLOEXEC) != 0) return failed(errno);
  core::UniqueFd in_read(in[0]), in_write(in[1]);
  if (::pipe2(out, O_CLOEXEC) != 0) return failed(errno);
  core::UniqueFd out_read(out[0]), out_write(out[1]);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (with_stdin) posix_spawn_file_actions_adddup2(&fa, in_read.get(), 0);
  // dup2 clears close-on-exec on the copy, so the child keeps descriptor 1 while the original ends
  // close at its exec.
  posix_spawn_file_actions_adddup2(&fa, out_write.get(), 1);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const int rc = searched ? posix_spawnp(&child.pid, args[0], &fa, nullptr, args.data(), environ)
                          : posix_spawn(&child.pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // posix_spawn returns its error number and does not report it through errno.
  if (rc != 0) return failed(rc);
  child.stdin_fd = std::move(in_write);
  child.stdout_fd = std::move(out_read);
  return child;
}

}  // namespace zv_testing
