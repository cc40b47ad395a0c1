#include "agent/tree_walk.hpp"

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

namespace agent {

namespace {

// As many as fdfind and ripgrep start by default (one a processor), up to a bound that keeps a
// search from taking a large machine whole.
constexpr std::size_t kMaxSearchThreads = 16;

unsigned char type_of(int dirfd, const char* name) {
  struct stat st{};
  if (::fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return DT_UNKNOWN;
  if (S_ISREG(st.st_mode)) return DT_REG;
  if (S_ISDIR(st.st_mode)) return DT_DIR;
  if (S_ISLNK(st.st_mode)) return DT_LNK;
  if (S_ISFIFO(st.st_mode)) return DT_FIFO;
  if (S_ISSOCK(st.st_mode)) return DT_SOCK;
  if (S_ISCHR(st.st_mode)) return DT_CHR;
  if (S_ISBLK(st.st_mode)) return DT_BLK;
  return DT_UNKNOWN;
}

}  // namespace

core::Result<Listing> Listing::read(int dirfd) {
  Listing out;
  struct Pending {
    std::size_t at;
    std::uint32_t size;
    unsigned char type;
  };
  std::vector<Pending> found;
  // A fresh descriptor reads from the start: no rewind. getdents64 straight into one buffer,
  // names copied once into the listing's block.
  alignas(8) char buf[32768];
  for (;;) {
    const long n = ::syscall(SYS_getdents64, dirfd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return core::fail(core::errno_text(errno));
    }
    if (n == 0) break;
    for (long at = 0; at < n;) {
      // glibc's dirent64 has the kernel's record layout; only the bytes of the record are read.
      const auto* d = reinterpret_cast<const struct dirent64*>(buf + at);
      at += d->d_reclen;
      const char* name = d->d_name;
      if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0))) continue;
      unsigned char type = d->d_type;
      if (type == DT_UNKNOWN && (type = type_of(dirfd, name)) == DT_UNKNOWN) continue;
      const std::size_t len = std::strlen(name);
      found.push_back({out.names_.size(), static_cast<std::uint32_t>(len), type});
      out.names_.insert(out.names_.end(), name, name + len + 1);
    }
  }
  out.entries_.reserve(found.size());
  for (const auto& f : found) out.entries_.push_back({out.names_.data() + f.at, f.size, f.type});
  // Names hold no NUL, and strcmp compares as unsigned bytes: byte order, with no copy.
  std::sort(out.entries_.begin(), out.entries_.end(), [](const Entry& a, const Entry& b) { return std::strcmp(a.name, b.name) < 0; });
  return out;
}

core::TaskPool& search_pool() {
  static core::TaskPool pool("zv-search", 0, kMaxSearchThreads - 1);
  return pool;
}

std::size_t search_helpers() {
  // The processors this process may run on, as fdfind and ripgrep count them.
  cpu_set_t set;
  CPU_ZERO(&set);
  std::size_t cpus = ::sched_getaffinity(0, sizeof set, &set) == 0 ? static_cast<std::size_t>(CPU_COUNT(&set)) : 0;
  if (cpus == 0) cpus = std::max(1u, std::thread::hardware_concurrency());
  return std::min(cpus, kMaxSearchThreads) - 1;
}

}  // namespace agent
