/*
 * Small helpers for text, ids and files. Splitting tolerates malformed UTF-8, and deletion works
 * through open folder descriptors, depth first, so links are removed and never followed.
 */
#include "character/text.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>

#include "core/fs.hpp"
#include "core/strings.hpp"
#include "core/time.hpp"
#include "core/unique_fd.hpp"

namespace character {

namespace {
// The lead byte's high bits give the length: 0xE6 shifted right by 4 is 0xE, so 3 bytes. A stray
// continuation byte such as 0xB3 matches no pattern and counts as 1.
std::size_t char_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if ((lead >> 5) == 0x6) return 2;
  if ((lead >> 4) == 0xE) return 3;
  if ((lead >> 3) == 0x1E) return 4;
  return 1;
}
}  // namespace

// The pieces are views into s, which must outlive them. Joined, they give back the input exactly.
std::vector<std::string_view> split_chars(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t n = char_length(static_cast<unsigned char>(s[i]));
    // A sequence cut off by the end is split into single bytes: E6 B3 claims 3 bytes but has 2, so
    // it gives two pieces.
    if (i + n > s.size()) n = 1;
    for (std::size_t k = 1; k < n; ++k) {
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) {
        n = 1;
        break;
      }
    }
    out.push_back(s.substr(i, n));
    i += n;
  }
  return out;
}

bool is_safe_id(std::string_view id) {
  return core::is_plain_component(id) && id.find(':') == std::string_view::npos;
}


namespace {

// Empties the folder open at dir_fd, entry by entry, never following a link.
core::Status empty_dir_at(int dir_fd) {
  ZV_TRY(names, core::list_dir_names_at(dir_fd));
  for (const std::string& name : *names) {
    struct stat st {};
    // An entry that can no longer be looked at is skipped.
    if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      // O_NOFOLLOW makes the open fail if the folder was replaced by a link since the check above.
      core::UniqueFd sub(::openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!sub) return core::fail(core::errno_text(errno));
      auto r = empty_dir_at(sub.get());
      sub.reset();
      if (!r) return r;
      if (::unlinkat(dir_fd, name.c_str(), AT_REMOVEDIR) != 0) return core::fail(core::errno_text(errno));
    } else if (::unlinkat(dir_fd, name.c_str(), 0) != 0) {
      return core::fail(core::errno_text(errno));
    }
  }
  return {};
}

}  // namespace

// Uses stat, so a link to a regular file counts as one.
bool regular_file_at(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

core::Status remove_tree(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    // Nothing to remove is success, so a deletion can be repeated.
    if (errno == ENOENT) return {};
    return core::fail(core::errno_text(errno));
  }
  // lstat does not follow links, so a link to a folder ends up here: the link goes and its target
  // stays.
  if (!S_ISDIR(st.st_mode)) {
    if (::unlink(path.c_str()) != 0) return core::fail(core::errno_text(errno));
    return {};
  }
  core::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return core::fail(core::errno_text(errno));
  auto r = empty_dir_at(fd.get());
  fd.reset();  // closed before the folder is removed
  if (!r) return r;
  if (::rmdir(path.c_str()) != 0) return core::fail(core::errno_text(errno));
  return {};
}

}  // namespace character
