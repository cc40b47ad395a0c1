#include "agent/tree_walk.hpp"

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "file_manager/checked_dirs.hpp"

namespace agent {

namespace {

// As many as fdfind and ripgrep start by default (one a processor), up to a bound that keeps a
// search from taking a large machine whole.
constexpr std::size_t kMaxSearchThreads = 16;


}  // namespace

core::Result<Listing> Listing::read(int dirfd) {
  Listing out;
  struct Pending {
    std::size_t at;
    std::uint32_t size;
    unsigned char type;
  };
  std::vector<Pending> found;
  // A fresh descriptor reads from the start: no rewind. Names copied once into the listing's block.
  ZV_CHECK(file_manager::for_each_dirent(dirfd, [&](const char* name, unsigned char type) {
    const std::size_t len = std::strlen(name);
    found.push_back({out.names_.size(), static_cast<std::uint32_t>(len), type});
    out.names_.insert(out.names_.end(), name, name + len + 1);
  }));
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
