#pragma once
// Folders opened the way the path policy checked them: the tools that read or change files judge
// a canonical path and then act relative to a descriptor of its folder, opened with openat2 so
// that no component on the way may be a link. A folder swapped for a link between the check and
// the use (a background program can do it) makes the open fail instead of leading elsewhere.
// Walks of a tree go on the same way: each folder is listed through its own descriptor and each
// one below it is opened relative to it without following a link.

#include <dirent.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "core/unique_fd.hpp"

namespace file_manager {

class DirFd {
 public:
  DirFd() = default;
  explicit DirFd(int fd) : fd_(fd) {}
  int get() const { return fd_.get(); }
  bool valid() const { return fd_.valid(); }

 private:
  core::UniqueFd fd_;
};

// Opens the folder at `canonical` (an absolute path without links, as the policy judged it),
// refusing a link anywhere on the way: "路径在检查后发生了变化（出现了符号链接）: {}" for a link,
// the system's text otherwise. With `create`, missing folders are made one by one (with
// new_folder_mode), each opened below the last the same way.
core::Result<DirFd> open_checked_dir(const std::filesystem::path& canonical, bool create);

// The modes the file tools create folders and copied files with, before the umask. Inside the
// data folder every folder is 0700 and every file 0600, as the program's own are; elsewhere (the
// user's own projects) a folder gets the ordinary 0777 and a copied file its source's permission
// bits, so the user's umask decides as it does for any other program.
mode_t new_folder_mode(const std::filesystem::path& canonical);
mode_t copied_file_mode(const std::filesystem::path& canonical, mode_t source_mode);
// The mode a new file takes before the umask: 0600 inside the data folder (a workspace file was
// 0644 under the usual umask), elsewhere what any other program gives it.
mode_t new_file_mode(const std::filesystem::path& canonical);
// Makes the folder at `canonical` and its missing parents, each with new_folder_mode;
// "创建目录失败: {path}" with the system's text as its cause.
core::Status make_missing_folders(const std::filesystem::path& canonical);

// Opens the folder `name` inside the open folder `dir`, never through a link (a link there, or a
// file, fails with the text of open_checked_dir's refusal for `shown`).
core::Result<DirFd> open_child_dir(const DirFd& dir, const std::string& name, const std::filesystem::path& shown);

// One entry of a folder as its listing gives it: a link is a link, never what it points to.
struct DirEntry {
  enum class Kind : unsigned char { File, Dir, Link, Other };
  std::string name;
  Kind kind = Kind::Other;
  bool is_dir() const { return kind == Kind::Dir; }
};

// The entries of the open folder, without "." and "..", in name order (bytes). The descriptor's
// read position is rewound first, so a folder may be listed more than once. A kind the file
// system leaves unknown is read with fstatat; an entry gone meanwhile is left out.
core::Result<std::vector<DirEntry>> list_dir_entries(const DirFd& dir);

// The type of the entry `name` of the folder open as `dirfd`, read with fstatat (a link stays a
// link); DT_UNKNOWN when it is gone.
unsigned char dirent_type_at(int dirfd, const char* name);

// Each entry of the folder open as `dirfd` but "." and "..", from where the descriptor stands
// (a fresh one: from the start): `each(name, type)`, the type read with dirent_type_at where
// the file system leaves it unknown, an entry gone meanwhile left out. getdents64 straight into
// one buffer: no DIR stream (a dup, an allocation) per folder.
template <class Each>
core::Status for_each_dirent(int dirfd, Each&& each) {
  alignas(8) char buf[32768];
  for (;;) {
    const long n = ::syscall(SYS_getdents64, dirfd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return core::fail(core::errno_text(errno));
    }
    if (n == 0) return {};
    for (long at = 0; at < n;) {
      // glibc's dirent64 has the kernel's record layout; only the bytes of the record are read.
      const auto* d = reinterpret_cast<const struct dirent64*>(buf + at);
      at += d->d_reclen;
      const char* name = d->d_name;
      if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0))) continue;
      unsigned char type = d->d_type;
      if (type == DT_UNKNOWN && (type = dirent_type_at(dirfd, name)) == DT_UNKNOWN) continue;
      each(name, type);
    }
  }
}

}  // namespace file_manager
