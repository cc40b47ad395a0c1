#include "sandbox/init/setup.hpp"

#include <fcntl.h>
#include <limits.h>
#include <linux/capability.h>
#include <sched.h>
#include <linux/mount.h>
#include <linux/openat2.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <map>

namespace sandbox_init {

namespace {

// A descriptor closed when it goes out of scope.
struct OwnedFd {
  int fd = -1;
  explicit OwnedFd(int f) : fd(f) {}
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;
  ~OwnedFd() {
    if (fd >= 0) ::close(fd);
  }
};

SetupError error(std::string what, int err) { return SetupError{std::move(what), err}; }

// The path below `root` ("." for the root itself), or nothing when it does not lie there.
std::optional<std::string> below(const std::string& root, const std::string& path) {
  if (path == root) return ".";
  const std::string prefix = root == "/" ? root : root + "/";
  if (path.size() <= prefix.size() || path.compare(0, prefix.size(), prefix) != 0) return std::nullopt;
  return path.substr(prefix.size());
}

std::optional<SetupError> write_number(const char* file, unsigned long long value) {
  const int fd = ::open(file, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return error(std::string("bounding its inotify use: ") + file, errno);
  char text[32];
  const int n = std::snprintf(text, sizeof text, "%llu", value);
  const bool ok = ::write(fd, text, static_cast<std::size_t>(n)) == n;
  const int err = errno;
  ::close(fd);
  if (!ok) return error(std::string("bounding its inotify use: ") + file, err);
  return std::nullopt;
}

// Whether this process is in the machine's first user namespace: its map is the whole range.
bool in_first_user_namespace() {
  std::FILE* f = std::fopen("/proc/self/uid_map", "re");
  if (!f) return false;
  unsigned long long inside = 0, outside = 0, count = 0;
  const int read = std::fscanf(f, "%llu %llu %llu", &inside, &outside, &count);
  std::fclose(f);
  return read == 3 && inside == 0 && outside == 0 && count == 4294967295ull;
}

}  // namespace

std::optional<SetupError> make_holds(const std::vector<Hold>& holds) {
  if (holds.empty()) return std::nullopt;
  // Where the line starts, as a path: the folder itself, once held, is another mount there.
  char cwd[PATH_MAX];
  if (!::getcwd(cwd, sizeof cwd)) return error("reading its working folder", errno);
  // A mount namespace of its own: where bubblewrap gives up its first user namespace for a
  // second one (as an ordinary user), the capabilities of this one do not reach its mounts.
  if (::unshare(CLONE_NEWNS) != 0) return error("a mount namespace of its own", errno);
  std::map<std::string, int> roots;
  struct CloseRoots {
    std::map<std::string, int>& m;
    ~CloseRoots() {
      for (const auto& [root, fd] : m) ::close(fd);
    }
  } close_roots{roots};
  for (const Hold& h : holds) {
    const OwnedFd given(h.fd);
    const auto rel = below(h.root, h.path);
    if (!rel) return error("a held path outside its root: " + h.path, 0);
    auto it = roots.find(h.root);
    if (it == roots.end()) {
      const int fd = ::open(h.root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
      if (fd < 0) return error("opening a writable root: " + h.root, errno);
      it = roots.emplace(h.root, fd).first;
    }
    open_how how{};
    how.flags = O_PATH | O_CLOEXEC;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    const OwnedFd here(static_cast<int>(::syscall(SYS_openat2, it->second, rel->c_str(), &how, sizeof how)));
    if (here.fd < 0) return error("a held path changed before the line ran: " + h.path, errno);
    struct stat mine{}, theirs{};
    if (::fstat(here.fd, &mine) != 0 || ::fstat(given.fd, &theirs) != 0) return error("looking at a held path: " + h.path, errno);
    if (mine.st_dev != theirs.st_dev || mine.st_ino != theirs.st_ino)
      return error("a held path changed before the line ran: " + h.path, 0);
    // With what lies below it, as a recursive bind would; nosuid and nodev as every bind inside.
    const OwnedFd tree(static_cast<int>(
        ::syscall(SYS_open_tree, here.fd, "", OPEN_TREE_CLONE | OPEN_TREE_CLOEXEC | AT_EMPTY_PATH | AT_RECURSIVE)));
    if (tree.fd < 0) return error("holding " + h.path, errno);
    mount_attr attr{};
    attr.attr_set = MOUNT_ATTR_NOSUID | MOUNT_ATTR_NODEV | (h.read_only ? MOUNT_ATTR_RDONLY : 0);
    if (::syscall(SYS_mount_setattr, tree.fd, "", AT_EMPTY_PATH | AT_RECURSIVE, &attr, sizeof attr) != 0)
      return error("holding " + h.path, errno);
    if (::syscall(SYS_move_mount, tree.fd, "", here.fd, "", MOVE_MOUNT_F_EMPTY_PATH | MOVE_MOUNT_T_EMPTY_PATH) != 0)
      return error("holding " + h.path, errno);
  }
  // Started inside a held folder (a work tree, say), the line would otherwise name what lies
  // under the holds through its working folder.
  if (::chdir(cwd) != 0) return error("entering its working folder again", errno);
  return std::nullopt;
}

std::optional<SetupError> bound_inotify(unsigned long long instances, unsigned long long watches) {
  if (in_first_user_namespace()) return std::nullopt;
  if (auto e = write_number("/proc/sys/user/max_inotify_instances", instances)) return e;
  return write_number("/proc/sys/user/max_inotify_watches", watches);
}

std::optional<SetupError> drop_capabilities() {
  // The bounding set first: dropping from it takes CAP_SETPCAP, which goes with the rest below.
  for (int cap = 0; cap < 64; ++cap) {
    const int held = ::prctl(PR_CAPBSET_READ, cap, 0, 0, 0);
    if (held < 0) break;  // past the last capability this kernel knows
    if (held == 1 && ::prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0) return error("dropping its capabilities", errno);
  }
  if (::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0) != 0 && errno != EINVAL)
    return error("dropping its capabilities", errno);
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct none[_LINUX_CAPABILITY_U32S_3] = {};
  if (::syscall(SYS_capset, &header, none) != 0) return error("dropping its capabilities", errno);
  __user_cap_data_struct left[_LINUX_CAPABILITY_U32S_3] = {};
  if (::syscall(SYS_capget, &header, left) != 0) return error("dropping its capabilities", errno);
  for (const auto& d : left)
    if (d.effective || d.permitted || d.inheritable) return error("dropping its capabilities: some are left", 0);
  for (int cap = 0; cap < 64; ++cap) {
    const int held = ::prctl(PR_CAPBSET_READ, cap, 0, 0, 0);
    if (held < 0) break;
    if (held == 1) return error("dropping its capabilities: some are left", 0);
  }
  return std::nullopt;
}

}  // namespace sandbox_init
