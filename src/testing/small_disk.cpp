#include "testing/small_disk.hpp"

#include <fcntl.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "core/unique_fd.hpp"
#include "testing/files.hpp"

namespace zv_testing {

namespace fs = std::filesystem;

namespace {

// Runs a program to its end with its output dropped; true when it exited 0.
bool run_quietly(std::vector<std::string> argv) {
  const fs::path program = find_program(argv.front());
  if (program.empty()) return false;
  const pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) {
    const int null = ::open("/dev/null", O_RDWR);
    if (null >= 0) {
      ::dup2(null, 1);
      ::dup2(null, 2);
    }
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    ::execv(program.c_str(), args.data());
    ::_exit(127);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void sync_fs(const fs::path& dir) {
  core::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd) (void)::syncfs(fd.get());
}

}  // namespace

std::optional<std::string> SmallDisk::why_not() {
  if (::geteuid() != 0) return "a loop mount needs root";
  for (const char* tool : {"mkfs.ext4", "mount", "umount"})
    if (find_program(tool).empty()) return std::string(tool) + " is not installed";
  return std::nullopt;
}

SmallDisk::SmallDisk(std::uint32_t megabytes) {
  const fs::path image = dir_.path() / "disk.img";
  mount_ = dir_.path() / "mnt";
  fs::create_directory(mount_);
  {
    core::UniqueFd fd(::open(image.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
    if (!fd || ::ftruncate(fd.get(), static_cast<off_t>(megabytes) << 20) != 0)
      throw std::runtime_error("cannot make the disk image " + image.string());
  }
  // No blocks kept for root: the test, as root, fills the disk as a user would.
  if (!run_quietly({"mkfs.ext4", "-q", "-F", "-m", "0", "-b", "1024", image.string()}))
    throw std::runtime_error("mkfs.ext4 failed on " + image.string());
  if (!run_quietly({"mount", "-o", "loop", image.string(), mount_.string()}))
    throw std::runtime_error("cannot loop-mount " + image.string());
  mounted_ = true;
}

SmallDisk::~SmallDisk() {
  if (!mounted_) return;
  // A lazy unmount still lets go of the loop device once the last file closes.
  if (!run_quietly({"umount", mount_.string()})) (void)run_quietly({"umount", "-l", mount_.string()});
}

void SmallDisk::fill() {
  const fs::path file = mount_ / "fill";
  core::UniqueFd fd(::open(file.c_str(), O_CREAT | O_WRONLY | O_APPEND | O_CLOEXEC, 0600));
  if (!fd) throw std::runtime_error("cannot make " + file.string());
  // Large writes first, then smaller ones, down to single bytes, until none fits at all.
  static const std::string block(64 * 1024, 'f');
  for (std::size_t size = block.size(); size > 0; size /= 2) {
    for (;;) {
      const ssize_t n = ::write(fd.get(), block.data(), size);
      if (n > 0) continue;
      if (n < 0 && errno == EINTR) continue;
      break;
    }
    (void)::fsync(fd.get());
  }
  sync_fs(mount_);
}

void SmallDisk::free_up() {
  std::error_code ec;
  fs::remove(mount_ / "fill", ec);
  sync_fs(mount_);
}

std::uint64_t SmallDisk::free_bytes() const {
  struct statvfs vfs{};
  if (::statvfs(mount_.c_str(), &vfs) != 0) return 0;
  return static_cast<std::uint64_t>(vfs.f_bavail) * vfs.f_frsize;
}

}  // namespace zv_testing
