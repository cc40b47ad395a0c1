#include "core/unique_fd.hpp"

#include <unistd.h>

#include <cerrno>

namespace core {

int UniqueFd::reset(int fd) noexcept {
  const int old = std::exchange(fd_, fd);
  if (old < 0 || old == fd) return 0;
  // Linux lets go of the descriptor even when close is interrupted; closing it again could close
  // one that another thread opened meanwhile under the same number, so EINTR counts as closed.
  if (::close(old) != 0 && errno != EINTR) return -1;
  return 0;
}

}  // namespace core
