#pragma once
// The one owner of a file descriptor: it closes the descriptor once, when the owner ends or is
// reset, and never after giving it up (release) or handing it on (a move).

#include <utility>

namespace core {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) noexcept : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const noexcept { return fd_; }
  bool valid() const noexcept { return fd_ >= 0; }
  explicit operator bool() const noexcept { return valid(); }

  // The descriptor, no longer owned: the caller closes it.
  [[nodiscard]] int release() noexcept { return std::exchange(fd_, -1); }
  // Closes the descriptor held (if any) and holds fd instead. 0, or -1 with errno set when the
  // close failed (a write-back error the file system reports only then, say); either way the old
  // descriptor is gone.
  int reset(int fd = -1) noexcept;

 private:
  int fd_ = -1;
};

}  // namespace core
