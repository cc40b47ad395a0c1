#pragma once
// A helper program of a test (a fake platform, a fake provider, a proxy) as a child process, its
// stdout and, where asked, its stdin on pipes of this process. The pipes' ends of this process
// are closed on exec, so no other child holds them open (a fake would then never see its stdin
// end).

#include <sys/types.h>

#include <string>
#include <vector>

#include "core/unique_fd.hpp"

namespace zv_testing {

struct ChildProcess {
  pid_t pid = -1;             // -1: it did not start (its pipes are closed then)
  core::UniqueFd stdin_fd;   // the write end of its stdin, when asked for
  core::UniqueFd stdout_fd;  // the read end of its stdout
  std::string error;         // why it did not start ("cannot start node (looked up in PATH): …")
};

// argv[0] as it is when it holds a slash, else looked up in PATH; the environment is this one's.
ChildProcess spawn_child(const std::vector<std::string>& argv, bool with_stdin);

}  // namespace zv_testing
