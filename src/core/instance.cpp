#include "core/instance.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <vector>

#include "core/fs.hpp"
#include "core/paths.hpp"

namespace core {

namespace {

std::string user_text(uid_t uid) {
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_name)
    return fmt::format("{} (uid {})", found->pw_name, uid);
  return fmt::format("uid {}", uid);
}

// The lock could not be taken at `at` (the data folder or its lock file): the sentence says why,
// in the system's words, and whose that file or folder is when it is not this program's user's
// (a home of another user, a data folder left by a run as root), which the words alone do not.
std::unexpected<Error> cannot_lock(const std::filesystem::path& data_dir, std::filesystem::path at, const std::string& why) {
  std::string reason = why;
  struct stat st{};
  // The nearest of it and its folders that exists is the one that said no.
  while (::lstat(at.c_str(), &st) != 0 && at.has_relative_path() && at.parent_path() != at) at = at.parent_path();
  if (::lstat(at.c_str(), &st) == 0 && st.st_uid != ::geteuid())
    reason += fmt::format("（{} 属于用户 {}，程序以用户 {} 运行）", path_display_string(at), user_text(st.st_uid), user_text(::geteuid()));
  return fail_with_cause(fmt::format("无法锁定数据目录 {}: {}", path_display_string(data_dir), reason), why);
}

}  // namespace

Result<DataDirLock> lock_data_dir(const std::filesystem::path& data_dir) {
  if (auto made = ensure_dir(data_dir); !made)
    return cannot_lock(data_dir, data_dir, made.error().cause.empty() ? made.error().message : made.error().cause);
  const std::filesystem::path file = data_dir / ".instance.lock";
  UniqueFd fd(::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return cannot_lock(data_dir, file, errno_text(errno));
  // flock belongs to this open file: a second open, even in this process, does not share it.
  while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    if (err == EINTR) continue;
    if (err == EWOULDBLOCK)
      return fail(fmt::format("泽维克工作台已在运行：数据目录 {} 正被另一个进程使用（桌面程序或 zelvik --serve），请先关闭它",
                              path_display_string(data_dir)),
                  ErrorKind::in_use);
    return cannot_lock(data_dir, file, errno_text(err));
  }
  return DataDirLock(std::move(fd));
}

}  // namespace core
