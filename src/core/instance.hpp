#pragma once
// One process at a time per data folder: the stores keep caches and write without asking each
// other, so a second process (a desktop window beside `--serve`, or two `--serve`) must not start.

#include <filesystem>

#include "core/error.hpp"
#include "core/unique_fd.hpp"

namespace core {

// An exclusive lock (flock) on "<data>/.instance.lock", held while the object lives. The file
// descriptor is closed on exec, so a restart of the program takes the lock again.
class DataDirLock {
 public:
  DataDirLock() = default;

 private:
  friend Result<DataDirLock> lock_data_dir(const std::filesystem::path& data_dir);
  explicit DataDirLock(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;  // closing it lets go of the lock
};

// Takes the lock, making the data folder when missing. Held elsewhere: "泽维克工作台已在运行：
// 数据目录 {path} 正被另一个进程使用（桌面程序或 zelvik --serve），请先关闭它" (code "in_use").
// Not to be made, opened or locked: "无法锁定数据目录 {path}: {the system's words}", and when the
// folder or file that refused belongs to another user, "（{it} 属于用户 {owner}，程序以用户 {me}
// 运行）" after them.
Result<DataDirLock> lock_data_dir(const std::filesystem::path& data_dir);

}  // namespace core
