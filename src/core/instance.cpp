#include "core/instance.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>

#include "core/fs.hpp"
#include "core/paths.hpp"

namespace core {

Result<DataDirLock> lock_data_dir(const std::filesystem::path& data_dir) {
  ZV_CHECK(ensure_dir(data_dir));
  const std::filesystem::path file = data_dir / ".instance.lock";
  UniqueFd fd(::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return fail_with_cause(fmt::format("无法锁定数据目录 {}", path_display_string(data_dir)), errno_text(errno));
  // flock belongs to this open file: a second open, even in this process, does not share it.
  while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    if (err == EINTR) continue;
    if (err == EWOULDBLOCK)
      return fail(fmt::format("泽维克工作台已在运行：数据目录 {} 正被另一个进程使用（桌面程序或 zelvik --serve），请先关闭它",
                              path_display_string(data_dir)),
                  ErrorKind::in_use);
    return fail_with_cause(fmt::format("无法锁定数据目录 {}", path_display_string(data_dir)), errno_text(err));
  }
  return DataDirLock(std::move(fd));
}

}  // namespace core
