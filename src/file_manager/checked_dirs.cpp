// Folders opened with openat2, never through a link, and listed through their descriptors.

#include "file_manager/checked_dirs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "core/paths.hpp"
#include "file_manager/file_roots.hpp"

namespace file_manager {

namespace fs = std::filesystem;

namespace {

// The struct starts at zero because openat2 rejects a non-zero mode when no file is being created.
int openat2_dir(int dirfd, const char* path, std::uint64_t resolve) {
  open_how how{};
  how.flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW;
  how.resolve = resolve;
  for (;;) {
    const long fd = ::syscall(SYS_openat2, dirfd, path, &how, sizeof how);
    // EAGAIN means the kernel could not settle the lookup while something was being renamed, so
    // the call is repeated. Other failures return -1 with errno left for the caller.
    if (fd >= 0 || errno != EAGAIN) return static_cast<int>(fd);
  }
}

// ENOTDIR joins the link codes because a link opened with O_DIRECTORY and O_NOFOLLOW can be
// reported that way, as can a plain file in a folder's place.
core::Error open_error(int err, const fs::path& path) {
  // ELOOP: a link on the way; EXDEV: a component leads out of the folder walked from.
  if (err == ELOOP || err == EXDEV || err == ENOTDIR)
    return core::Error{fmt::format("路径在检查后发生了变化（出现了符号链接）: {}", core::path_display_string(path)), {}};
  return core::Error{core::errno_text(err), {}};
}

}  // namespace

// With create set, a missing path starts a climb to the nearest existing folder and a descent from
// its descriptor. For /a/b/c with only /a present, missing holds c, then b, and the reverse loop
// makes b before c.
core::Result<DirFd> open_checked_dir(const fs::path& canonical, bool create) {
  if (!canonical.is_absolute()) return core::fail(fmt::format("不是绝对路径: {}", core::path_display_string(canonical)));
  const int whole = openat2_dir(AT_FDCWD, canonical.c_str(), RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS);
  if (whole >= 0) return DirFd(whole);
  if (errno != ENOENT || !create) return std::unexpected(open_error(errno, canonical));
  // Walk down from the deepest folder that exists, making each missing one.
  std::vector<fs::path> missing;
  fs::path at = canonical;
  DirFd dir;
  for (;;) {
    missing.push_back(at.filename());
    at = at.parent_path();
    const int fd = openat2_dir(AT_FDCWD, at.c_str(), RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS);
    if (fd >= 0) {
      dir = DirFd(fd);
      break;
    }
    // Only absence continues the climb, and the root ends it.
    if (errno != ENOENT || at == at.root_path()) return std::unexpected(open_error(errno, at));
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    at /= *it;
    // Private only inside the data folder: a parent made 0700 in the user's own project kept other
    // users and services out of it.
    if (::mkdirat(dir.get(), it->c_str(), new_folder_mode(at)) != 0 && errno != EEXIST)
      return core::fail(core::errno_text(errno));
    // EEXIST was accepted because another process may have made the folder first. Opening relative
    // to the held descriptor checks what really lies there, and a link is refused.
    const int fd = openat2_dir(dir.get(), it->c_str(), RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS | RESOLVE_BENEATH);
    if (fd < 0) return std::unexpected(open_error(errno, canonical));
    dir = DirFd(fd);
  }
  return dir;
}

mode_t new_folder_mode(const fs::path& canonical) { return is_program_data_path(canonical) ? 0700 : 0777; }

// The umask still cuts these bits at creation: 0666 under 022 gives 0644.
mode_t new_file_mode(const fs::path& canonical) { return is_program_data_path(canonical) ? 0600 : 0666; }

// The mask drops the file type, setuid, setgid and sticky bits: 0104755 becomes 0755. Inside the
// data folder an executable loses its x bits.
mode_t copied_file_mode(const fs::path& canonical, mode_t source_mode) {
  return is_program_data_path(canonical) ? 0600 : (source_mode & 0777);
}

// Works from the root down, since mkdir needs an existing parent. Folders made before a failure
// stay.
core::Status make_missing_folders(const fs::path& canonical) {
  fs::path prefix;
  for (const auto& part : canonical) {
    prefix /= part;
    if (part.empty()) continue;  // a trailing separator
    if (::mkdir(prefix.c_str(), new_folder_mode(prefix)) == 0) continue;
    int err = errno;
    struct stat st{};
    if (err == EEXIST && ::stat(prefix.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    // Something other than a folder holds the name, so the cause should say that, not that it
    // exists.
    if (err == EEXIST) err = ENOTDIR;
    return core::fail_with_cause(fmt::format("创建目录失败: {}", core::path_display_string(canonical)), core::errno_text(err));
  }
  return {};
}

// name must be a single component, because O_NOFOLLOW guards only the last one.
core::Result<DirFd> open_child_dir(const DirFd& dir, const std::string& name, const fs::path& shown) {
  const int fd = ::openat(dir.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::unexpected(open_error(errno, shown));
  return DirFd(fd);
}

namespace {

DirEntry::Kind kind_of(unsigned char type) {
  switch (type) {
    case DT_REG: return DirEntry::Kind::File;
    case DT_DIR: return DirEntry::Kind::Dir;
    case DT_LNK: return DirEntry::Kind::Link;
    default: return DirEntry::Kind::Other;
  }
}

}  // namespace

// A link reports as itself, not as its target. A failed lookup gives DT_UNKNOWN, which kind_of
// turns into Other.
unsigned char dirent_type_at(int dirfd, const char* name) {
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

core::Result<std::vector<DirEntry>> list_dir_entries(const DirFd& dir) {
  // The read position belongs to the open descriptor, so a second listing would otherwise start
  // where the first ended.
  if (::lseek(dir.get(), 0, SEEK_SET) < 0) return core::fail(core::errno_text(errno));
  std::vector<DirEntry> out;
  ZV_CHECK(for_each_dirent(dir.get(), [&](const char* name, unsigned char type) { out.push_back({std::string(name), kind_of(type)}); }));
  // Folders list in no fixed order; sorting by bytes makes it repeatable, with B before a.
  std::sort(out.begin(), out.end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return out;
}

}  // namespace file_manager
