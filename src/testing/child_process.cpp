#include "testing/child_process.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

extern char** environ;

namespace zv_testing {

ChildProcess spawn_child(const std::vector<std::string>& argv, bool with_stdin) {
  ChildProcess child;
  int in[2] = {-1, -1}, out[2] = {-1, -1};
  if ((with_stdin && ::pipe2(in, O_CLOEXEC) != 0) || ::pipe2(out, O_CLOEXEC) != 0) {
    for (int fd : {in[0], in[1]})
      if (fd >= 0) ::close(fd);
    return child;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (with_stdin) posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const bool searched = argv.at(0).find('/') == std::string::npos;
  const int rc = searched ? posix_spawnp(&child.pid, args[0], &fa, nullptr, args.data(), environ)
                          : posix_spawn(&child.pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (with_stdin) ::close(in[0]);
  ::close(out[1]);
  if (rc != 0) {
    child.pid = -1;
    if (with_stdin) ::close(in[1]);
    ::close(out[0]);
    return child;
  }
  child.stdin_fd = with_stdin ? in[1] : -1;
  child.stdout_fd = out[0];
  return child;
}

}  // namespace zv_testing
