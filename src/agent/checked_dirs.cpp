// Folders opened with openat2, never through a link.

#include "agent/checked_dirs.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <vector>

#include "core/paths.hpp"

namespace agent {

namespace fs = std::filesystem;

namespace {

int openat2_dir(int dirfd, const char* path, std::uint64_t resolve) {
  open_how how{};
  how.flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW;
  how.resolve = resolve;
  // EAGAIN tells that a rename or mount change raced with the kernel's walk, so the same open is
  // tried again. Any other failure returns -1 with errno left for the caller.
  for (;;) {
    const long fd = ::syscall(SYS_openat2, dirfd, path, &how, sizeof how);
    if (fd >= 0 || errno != EAGAIN) return static_cast<int>(fd);
  }
}

core::Error open_error(int err, const fs::path& path) {
  // ELOOP: a link on the way; EXDEV: a component leads out of the folder walked from.
  if (err == ELOOP || err == EXDEV || err == ENOTDIR)
    return core::Error{fmt::format("路径在检查后发生了变化（出现了符号链接）: {}", core::path_display_string(path)), {}};
  return core::Error{core::errno_text(err), {}};
}

}  // namespace

DirFd::~DirFd() {
  if (fd_ >= 0) ::close(fd_);
}

core::Result<DirFd> open_checked_dir(const fs::path& canonical, bool create) {
  if (!canonical.is_absolute()) return core::fail(fmt::format("不是绝对路径: {}", core::path_display_string(canonical)));
  const int whole = openat2_dir(AT_FDCWD, canonical.c_str(), RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS);
  if (whole >= 0) return DirFd(whole);
  // Only a missing component with `create` set goes on; a link on the way ends here, so nothing is
  // made behind it.
  if (errno != ENOENT || !create) return std::unexpected(open_error(errno, canonical));
  // Walk down from the deepest folder that exists, making each missing one.
  std::vector<fs::path> missing;
  fs::path at = canonical;
  DirFd dir;
  for (;;) {
    // Names are gathered deepest first: for /a/b/c with only /a present, `missing` becomes c, b
    // and `dir` holds /a. The loop below runs in reverse to make b, then c.
    missing.push_back(at.filename());
    at = at.parent_path();
    const int fd = openat2_dir(AT_FDCWD, at.c_str(), RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS);
    if (fd >= 0) {
      dir = DirFd(fd);
      break;
    }
    if (errno != ENOENT || at == at.root_path()) return std::unexpected(open_error(errno, at));
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    // EEXIST is accepted because another process may have made the folder meanwhile. What stands
    // there is still judged by the open below, which refuses a link or a plain file.
    if (::mkdirat(dir.get(), it->c_str(), 0777) != 0 && errno != EEXIST) return core::fail(core::errno_text(errno));
    const int fd = openat2_dir(dir.get(), it->c_str(), RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS | RESOLVE_BENEATH);
    if (fd < 0) return std::unexpected(open_error(errno, canonical));
    // Move assignment swaps, so the parent's descriptor closes with the temporary.
    dir = DirFd(fd);
  }
  return dir;
}

}  // namespace agent
