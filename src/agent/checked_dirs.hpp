#pragma once
// Folders opened the way the path policy checked them: the tools that change files judge a
// canonical path and then act relative to a descriptor of its folder, opened with openat2 so that
// no component on the way may be a link. A folder swapped for a link between the check and the
// use (a background program can do it) makes the open fail instead of leading elsewhere.

#include <filesystem>
#include <utility>

#include "core/error.hpp"

namespace agent {

class DirFd {
 public:
  DirFd() = default;
  explicit DirFd(int fd) : fd_(fd) {}
  DirFd(DirFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  DirFd& operator=(DirFd&& o) noexcept {
    std::swap(fd_, o.fd_);
    return *this;
  }
  DirFd(const DirFd&) = delete;
  DirFd& operator=(const DirFd&) = delete;
  ~DirFd();
  int get() const { return fd_; }

 private:
  int fd_ = -1;
};

// Opens the folder at `canonical` (an absolute path without links, as the policy judged it),
// refusing a link anywhere on the way: "路径在检查后发生了变化（出现了符号链接）: {}" for a link,
// the system's text otherwise. With `create`, missing folders are made one by one, each opened
// below the last the same way.
core::Result<DirFd> open_checked_dir(const std::filesystem::path& canonical, bool create);

}  // namespace agent
