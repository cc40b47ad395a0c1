// Paths reached one name at a time through descriptors.

#include "file_manager/reached.hpp"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <deque>
#include <system_error>

#include "core/paths.hpp"

namespace file_manager {

namespace fs = std::filesystem;

namespace {

// As the kernel bounds a lookup's links.
constexpr int kMaxLinkHops = 40;
// A name that changes kind between two looks at it (a background program swapping it) is looked
// at again this often before the walk gives up.
constexpr int kMaxLooksAtOneName = 64;

core::Error unreachable(const fs::path& path, int err) {
  return core::Error{fmt::format("解析路径失败 {}: {}", core::path_display_string(path), core::errno_text(err)), {}};
}

core::Error moved_since(const fs::path& shown) {
  return core::Error{fmt::format("路径在检查后发生了变化: {}", core::path_display_string(shown)), {}};
}

// The names of a link's text or a path, without empty and "." ones.
void prepend_names(std::deque<std::string>& todo, std::string_view text) {
  // Empty pieces come from doubled, leading or trailing slashes, so "/a//b/." gives "a" and "b",
  // and "/a/b/" walks just as "/a/b" does. A ".." is kept, because what it means depends on where
  // the walk stands by then.
  std::vector<std::string> names;
  for (std::size_t at = 0; at <= text.size();) {
    std::size_t end = text.find('/', at);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view name = text.substr(at, end - at);
    if (!name.empty() && name != ".") names.emplace_back(name);
    at = end + 1;
  }
  // The names go in front of those still waiting: with "c" left to walk and a link text of "x/y",
  // the queue becomes x, y, c.
  todo.insert(todo.begin(), names.begin(), names.end());
}

// O_PATH lets the walk pass through folders that grant search but not read access.
int open_root() { return ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC); }

// Works depth first, since a folder can only be removed once it is empty. The first failure ends
// the removal, and whatever was already deleted stays deleted.
core::Status remove_tree_below(const DirFd& dir, const std::string& name, int depth) {
  struct stat st{};
  // Without following links, a symbolic link counts as a non-folder here: the link itself is
  // unlinked and its target is left alone.
  if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return core::fail(core::errno_text(errno));
  if (!S_ISDIR(st.st_mode)) {
    if (::unlinkat(dir.get(), name.c_str(), 0) != 0) return core::fail(core::errno_text(errno));
    return {};
  }
  if (depth > 256) return core::fail("目录层级过深");
  // O_NOFOLLOW makes the open fail if the folder was replaced by a link after the look above, so
  // the removal cannot descend into another tree.
  const int fd = ::openat(dir.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return core::fail(core::errno_text(errno));
  DirFd inner(fd);
  ZV_TRY(entries, list_dir_entries(inner));
  for (const auto& e : *entries) ZV_CHECK(remove_tree_below(inner, e.name, depth + 1));
  if (::unlinkat(dir.get(), name.c_str(), AT_REMOVEDIR) != 0) return core::fail(core::errno_text(errno));
  return {};
}

}  // namespace

// With holder "/a", missing "x" and name "f" this gives "/a/x/f". An empty name is skipped because
// appending it would leave a trailing slash.
fs::path ReachedPath::place() const {
  fs::path out = holder_path;
  for (const auto& m : missing) out /= m;
  if (!name.empty()) out /= name;
  return out;
}

core::Result<fs::path> real_path_of(const DirFd& dir, const fs::path& shown) {
  char buf[PATH_MAX + 1];
  const std::string link = fmt::format("/proc/self/fd/{}", dir.get());
  const ssize_t n = ::readlink(link.c_str(), buf, PATH_MAX);
  // readlink adds no terminator, so the text is built from the returned length.
  if (n <= 0 || buf[0] != '/') return std::unexpected(moved_since(shown));
  std::string text(buf, static_cast<std::size_t>(n));
  // A folder removed while open reads back with this mark and no place to act in.
  if (text.ends_with(" (deleted)")) {
    struct stat st{};
    // A living folder may really have a name ending in this mark, so the link count decides: only
    // a count of zero means it was removed.
    if (::fstat(dir.get(), &st) != 0 || st.st_nlink == 0) return std::unexpected(moved_since(shown));
  }
  return fs::path(std::move(text));
}

// Asks the kernel where the open folder is now, so a folder renamed or moved since the expected
// path was noted is refused although its descriptor still works.
core::Status still_at(const DirFd& dir, const fs::path& expected, const fs::path& shown) {
  ZV_TRY(now, real_path_of(dir, shown));
  if (*now != expected) return std::unexpected(moved_since(shown));
  return {};
}

core::Result<ReachedPath> reach_path(const fs::path& path, LastLink last) {
  fs::path abs = path;
  if (!abs.is_absolute()) {
    std::error_code ec;
    const fs::path cwd = fs::current_path(ec);
    if (ec) return core::fail(fmt::format("获取当前目录失败: {}", ec.message()));
    abs = cwd / path;
  }
  std::deque<std::string> todo;
  prepend_names(todo, abs.native());
  core::UniqueFd at(open_root());
  if (!at) return std::unexpected(unreachable(abs, errno));
  ReachedPath r;
  int hops = 0;
  while (!todo.empty()) {
    std::string name = std::move(todo.front());
    todo.pop_front();
    // Worked out anew for each name, so when a final link is expanded, the last name of its text
    // becomes the last one in turn.
    const bool is_last = todo.empty();
    if (name == "..") {
      // Names that do not exist have no folder to climb out of, so ".." just drops the latest of
      // them.
      if (!r.missing.empty()) {
        r.missing.pop_back();
        continue;
      }
      // Climbs from the folder actually reached, so after a link to "/x/y" the parent is "/x", not
      // the folder that held the link. At the root it stays at the root.
      const int up = ::openat(at.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC);
      if (up < 0) return std::unexpected(unreachable(abs, errno));
      at.reset(up);
      continue;
    }
    if (!r.missing.empty()) {
      (is_last ? r.name : r.missing.emplace_back()) = std::move(name);
      continue;
    }
    for (int looks = 0;; ++looks) {
      if (looks >= kMaxLooksAtOneName) return std::unexpected(moved_since(abs));
      struct stat st{};
      if (::fstatat(at.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno != ENOENT) return std::unexpected(unreachable(abs, errno));
        (is_last ? r.name : r.missing.emplace_back()) = std::move(name);
        break;
      }
      if (S_ISLNK(st.st_mode) && (!is_last || last == LastLink::Follow)) {
        // The count runs over the whole path, not per name, which is what ends a cycle of links.
        if (++hops > kMaxLinkHops) return std::unexpected(unreachable(abs, ELOOP));
        char buf[PATH_MAX + 1];
        const ssize_t n = ::readlinkat(at.get(), name.c_str(), buf, PATH_MAX);
        if (n < 0 && (errno == EINVAL || errno == ENOENT)) continue;  // no longer a link: look again
        if (n <= 0) return std::unexpected(unreachable(abs, n < 0 ? errno : ENOENT));
        const std::string_view target(buf, static_cast<std::size_t>(n));
        // An absolute target restarts from the root, while a relative one goes on from the folder
        // holding the link, where the descriptor already stands.
        if (target.front() == '/') {
          at.reset(open_root());
          if (!at) return std::unexpected(unreachable(abs, errno));
        }
        prepend_names(todo, target);
        break;
      }
      // A final folder is not entered: "/a/b" ends with holder "/a" and name "b" even when b is a
      // folder.
      if (S_ISDIR(st.st_mode) && !is_last) {
        const int down = ::openat(at.get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (down < 0 && (errno == ENOTDIR || errno == ELOOP || errno == ENOENT)) continue;  // swapped: look again
        if (down < 0) return std::unexpected(unreachable(abs, errno));
        at.reset(down);
        break;
      }
      // The last name (of any kind), or a file where a folder is named: nothing exists below a
      // file, so the rest goes by its names and making it fails later.
      (is_last ? r.name : r.missing.emplace_back()) = std::move(name);
      break;
    }
  }
  // A path can end in ".." after missing names: "/a/x/y/.." with x absent leaves only x in the
  // list, and it becomes the name.
  if (r.name.empty() && !r.missing.empty()) {
    r.name = std::move(r.missing.back());
    r.missing.pop_back();
  }
  // Read access where the folder grants it: a listing needs it, and a folder synced after a rename.
  if (const int readable = ::openat(at.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC); readable >= 0) at.reset(readable);
  r.holder = DirFd(at.release());
  ZV_TRY(real, real_path_of(r.holder, abs));
  r.holder_path = std::move(*real);
  return r;
}

core::Result<ReachedPath> reach_entry(const fs::path& path) {
  ZV_TRY(at, reach_path(path, LastLink::Keep));
  // The name is empty when the walk ended on a folder itself, as with "/a/b/..". Walking that
  // folder's real path again splits it into parent and name; the root has no parent entry and is
  // returned with an empty name.
  if (!at->name.empty() || at->holder_path == at->holder_path.root_path()) return at;
  return reach_path(at->holder_path, LastLink::Keep);
}

core::Result<ReachedFolder> reach_folder(const fs::path& path) {
  ZV_TRY(at, reach_path(path, LastLink::Follow));
  if (!at->missing.empty()) return core::fail(core::errno_text(ENOENT));
  if (at->name.empty()) return ReachedFolder{std::move(at->holder), std::move(at->holder_path)};
  const fs::path place = at->place();
  // The walk already followed any final link, so a link met here has appeared since.
  const int fd = ::openat(at->holder.get(), at->name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ELOOP) return core::fail(fmt::format("路径在检查后发生了变化（出现了符号链接）: {}", core::path_display_string(place)));
    return core::fail(core::errno_text(errno));
  }
  return ReachedFolder{DirFd(fd), place};
}

core::Status remove_entry_tree(const DirFd& dir, const std::string& name) { return remove_tree_below(dir, name, 0); }

// Each folder made becomes the holder for the next: holder "/a" with missing x and y ends at
// "/a/x/y". The final name is not created.
core::Status make_missing_at(ReachedPath& r) {
  for (const auto& m : r.missing) {
    const fs::path place = r.holder_path / m;
    // An existing entry is accepted, as something else may have made it meanwhile; the open below
    // then checks that it is a folder and not a link.
    if (::mkdirat(r.holder.get(), m.c_str(), new_folder_mode(place)) != 0 && errno != EEXIST)
      return core::fail(core::errno_text(errno));
    const int fd = ::openat(r.holder.get(), m.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      if (errno == ELOOP || errno == ENOTDIR)
        return core::fail(fmt::format("路径在检查后发生了变化（出现了符号链接）: {}", core::path_display_string(place)));
      return core::fail(core::errno_text(errno));
    }
    r.holder = DirFd(fd);
    r.holder_path = place;
  }
  r.missing.clear();
  return {};
}

}  // namespace file_manager
