#pragma once
// A small file system of the test's own to fill: an ext4 image in a TempDir, loop-mounted there
// (so only as root, as CI runs; why_not() says why not otherwise). Its blocks are 1 KiB, smaller
// than a memory page, as on a small disk: a page written through a map of a file with holes needs
// blocks a full disk does not have. Unmounted and removed at the end.
//
//   zv_testing::SmallDisk disk;
//   ... write under disk.root() ...
//   disk.fill();     // no block left
//   disk.free_up();  // room again

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "testing/temp_home.hpp"

namespace zv_testing {

class SmallDisk {
 public:
  // Why no such disk can be made here (not root, mkfs.ext4 or mount missing), or none.
  static std::optional<std::string> why_not();

  explicit SmallDisk(std::uint32_t megabytes = 16);
  ~SmallDisk();
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  // The mounted file system's root folder.
  const std::filesystem::path& root() const { return mount_; }
  // A file written until not one more byte fits, and the file system synced.
  void fill();
  // That file removed and the file system synced, so its blocks can be given again.
  void free_up();
  // Bytes an unprivileged writer may still use.
  std::uint64_t free_bytes() const;

 private:
  TempDir dir_{"small-disk"};
  std::filesystem::path mount_;
  bool mounted_ = false;
};

}  // namespace zv_testing
