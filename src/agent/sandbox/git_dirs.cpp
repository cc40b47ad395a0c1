#include "agent/sandbox/git_dirs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <time.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <unordered_map>

#include "agent/sandbox/runs_later.hpp"
#include "core/paths.hpp"
#include "core/strings.hpp"
#include "core/unique_fd.hpp"
#include "file_manager/file_roots.hpp"

namespace agent {

namespace fs = std::filesystem;

namespace {

bool lstat_is(const fs::path& p, mode_t type) {
  struct stat st{};
  return ::lstat(p.c_str(), &st) == 0 && (st.st_mode & S_IFMT) == type;
}

// One folder's listing: its sub-folders (not links), in name order, and what its `.git` and
// `HEAD` entries are.
struct FolderListing {
  std::vector<std::string> folders;
  std::vector<std::string> project_files;  // runs_later.hpp's project files here, not links
  unsigned char dot_git = DT_UNKNOWN;  // DT_UNKNOWN: none
  bool head = false;
};

unsigned char type_at(int dirfd, const char* name, unsigned char d_type) {
  if (d_type != DT_UNKNOWN) return d_type;
  struct stat st{};
  if (::fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return DT_UNKNOWN;
  if (S_ISDIR(st.st_mode)) return DT_DIR;
  if (S_ISREG(st.st_mode)) return DT_REG;
  if (S_ISLNK(st.st_mode)) return DT_LNK;
  return DT_UNKNOWN;
}

FolderListing list_folder(const std::string& dir) {
  FolderListing out;
  core::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return out;
  DIR* d = ::fdopendir(fd.get());
  if (!d) return out;
  (void)fd.release();  // the stream owns it now
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    const unsigned char type = type_at(::dirfd(d), e->d_name, e->d_type);
    if (name == ".git") out.dot_git = type;
    else if (name == "HEAD") out.head = type == DT_REG;
    else if (type != DT_LNK && type != DT_UNKNOWN && is_project_code_name(name)) out.project_files.emplace_back(name);
    if (type == DT_DIR && name != ".git") out.folders.emplace_back(name);
  }
  ::closedir(d);
  std::sort(out.folders.begin(), out.folders.end());
  return out;
}

std::vector<std::string> subfolders(const fs::path& dir) { return list_folder(dir.native()).folders; }

// The listings of the folders walked before, each with the inode and change time it was taken
// at: a folder whose inode and change time are the same has the same entries (the change time
// moves with every entry made, removed or renamed, and no program can set it), so a later walk
// (the next line's, the one after a line) reads one stat instead of the folder. A listing taken
// within a moment of its folder's last change is not kept (a second change in the same tick of
// the file system's clock would leave the time as it was).
struct ListingCache {
  struct Entry {
    dev_t dev;
    ino_t ino;
    timespec ctime;
    std::shared_ptr<const FolderListing> listing;
  };
  std::mutex mu;
  std::unordered_map<std::string, Entry> entries;
};
constexpr std::size_t kMaxCachedListings = 200000;
constexpr long long kSettledNs = 100'000'000;

ListingCache& listing_cache() {
  static ListingCache c;
  return c;
}

bool same_time(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

std::shared_ptr<const FolderListing> cached_listing(const std::string& dir) {
  static const auto none = std::make_shared<const FolderListing>();
  struct stat st{};
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return none;
  auto& cache = listing_cache();
  {
    std::lock_guard lock(cache.mu);
    if (auto it = cache.entries.find(dir); it != cache.entries.end() && it->second.dev == st.st_dev &&
                                           it->second.ino == st.st_ino && same_time(it->second.ctime, st.st_ctim))
      return it->second.listing;
  }
  auto l = std::make_shared<const FolderListing>(list_folder(dir));
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  const long long age = (static_cast<long long>(now.tv_sec) - st.st_ctim.tv_sec) * 1'000'000'000LL + (now.tv_nsec - st.st_ctim.tv_nsec);
  std::lock_guard lock(cache.mu);
  if (age > kSettledNs) {
    if (cache.entries.size() >= kMaxCachedListings) cache.entries.clear();
    cache.entries[dir] = {st.st_dev, st.st_ino, st.st_ctim, l};
  } else {
    cache.entries.erase(dir);
  }
  return l;
}

// The events that can change what a walk finds in a folder it looked at.
constexpr std::uint32_t kWalkEvents =
    IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW;

class RepositoryWalker {
 public:
  // `watch`: an inotify descriptor to watch every folder looked at with, or -1.
  RepositoryWalker(ScanBounds b, int watch) : bounds_(b), watch_(watch) {}

  // Whether every folder the walk read is watched (so the walk may be kept).
  bool watched() const { return watch_ >= 0 && watched_; }

  void walk(const fs::path& root) {
    std::vector<std::string> stack{root.native()};
    while (!stack.empty() && out_.complete) {
      const std::string dir = std::move(stack.back());
      stack.pop_back();
      if (!count_folder()) return;
      watch(dir);  // before the listing: a change after it is an event, one before it shows in it
      const auto listing = cached_listing(dir);
      const FolderListing& l = *listing;
      for (const auto& name : l.project_files) out_.project_files.push_back(fs::path(dir) / name);
      if (l.dot_git == DT_DIR) {
        const fs::path dot_git = fs::path(dir) / ".git";
        add({GitDir::Kind::WorkTree, dot_git, dir, false});
        list_inside(dot_git);
      } else if (l.dot_git == DT_REG) {
        add({GitDir::Kind::WorkTree, fs::path(dir) / ".git", dir, true});
      } else if (l.dot_git == DT_LNK) {
        // A linked git directory is held where it lies; the link itself is not (a folder made in
        // its place is a new repository, which the walk after the line names).
        std::error_code ec;
        const fs::path to = fs::canonical(fs::path(dir) / ".git", ec);
        watched_ = false;  // what it leads to may lie outside the folders watched
        if (!ec && looks_like_git_dir(to)) {
          add({GitDir::Kind::WorkTree, to, dir, false});
          list_inside(to);
        }
      } else if (l.head && std::binary_search(l.folders.begin(), l.folders.end(), std::string("objects")) &&
                 std::binary_search(l.folders.begin(), l.folders.end(), std::string("refs"))) {
        add({GitDir::Kind::Bare, dir, dir, false});
        list_inside(dir);
        continue;  // a bare repository's folders are its own
      }
      for (auto it = l.folders.rbegin(); it != l.folders.rend(); ++it) {
        std::string child;
        child.reserve(dir.size() + 1 + it->size());
        child.append(dir).append(dir.ends_with('/') ? "" : "/").append(*it);
        stack.push_back(std::move(child));
      }
    }
  }

  RepositoryScan take() { return std::move(out_); }

 private:
  bool count_folder() {
    if (++out_.folders > bounds_.folders) out_.complete = false;
    return out_.complete;
  }

  void add(GitDir g) {
    if (out_.git_dirs.size() >= bounds_.git_dirs) {
      out_.complete = false;
      return;
    }
    out_.git_dirs.push_back(std::move(g));
  }

  void watch(const std::string& dir) {
    if (watch_ >= 0 && watched_ && ::inotify_add_watch(watch_, dir.c_str(), kWalkEvents) < 0) watched_ = false;
  }

  // The submodules' and worktrees' git directories inside a git directory.
  void list_inside(const fs::path& git_dir) {
    watch(git_dir.native());  // a `modules/` or `worktrees/` made in it
    const fs::path modules = git_dir / "modules";
    if (lstat_is(modules, S_IFDIR)) {
      out_.containers.push_back(modules);
      list_modules(modules);
    }
    const fs::path worktrees = git_dir / "worktrees";
    if (lstat_is(worktrees, S_IFDIR)) {
      out_.containers.push_back(worktrees);
      watch(worktrees.native());
      for (const auto& w : subfolders(worktrees)) {
        if (!count_folder()) return;
        add({GitDir::Kind::Worktree, worktrees / w, {}, false});
      }
    }
  }

  // A submodule's name may hold slashes: folders that are not git directories lead to them.
  void list_modules(const fs::path& folder) {
    watch(folder.native());
    for (const auto& m : subfolders(folder)) {
      if (!count_folder()) return;
      const fs::path p = folder / m;
      watch(p.native());  // its HEAD, objects/ and refs/ say whether it is one
      if (looks_like_git_dir(p)) {
        add({GitDir::Kind::Submodule, p, {}, false});
        list_inside(p);
      } else {
        out_.containers.push_back(p);
        list_modules(p);
      }
    }
  }

  ScanBounds bounds_;
  int watch_ = -1;
  bool watched_ = true;
  RepositoryScan out_;
};

// The walks kept, each with the inotify descriptor that watches every folder it looked at: an
// event on it (or an overflow) means something changed, and the walk is made again.
struct KeptWalk {
  std::vector<fs::path> roots;
  ScanBounds bounds;
  core::UniqueFd watch;
  RepositoryScan scan;
};
struct KeptWalks {
  std::mutex mu;  // held for a whole walk, so two callers of one root walk it once
  std::vector<KeptWalk> walks;  // newest last
};
constexpr std::size_t kMaxKeptWalks = 4;

KeptWalks& kept_walks() {
  static KeptWalks k;
  return k;
}

bool same_roots(const std::vector<fs::path>& a, const std::vector<fs::path>& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](const fs::path& x, const fs::path& y) { return x == y; });
}

// Nothing happened in the folders the descriptor watches since the walk.
bool nothing_changed(int fd) {
  char buf[sizeof(inotify_event) + NAME_MAX + 1];
  const ssize_t n = ::read(fd, buf, sizeof buf);
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

RepositoryScan walk_roots(const std::vector<fs::path>& roots, ScanBounds bounds, int watch, bool& watched) {
  RepositoryWalker w(bounds, watch);
  std::vector<fs::path> walked;
  for (const auto& r : roots) {
    if (file_manager::path_within_roots(r, walked)) continue;  // inside a root walked already
    walked.push_back(r);
    w.walk(r);
  }
  watched = w.watched();
  return w.take();
}

}  // namespace

bool looks_like_git_dir(const fs::path& dir) {
  return lstat_is(dir / "HEAD", S_IFREG) && lstat_is(dir / "objects", S_IFDIR) && lstat_is(dir / "refs", S_IFDIR);
}

RepositoryScan scan_repositories(const std::vector<fs::path>& roots, ScanBounds bounds) {
  auto& k = kept_walks();
  std::lock_guard lock(k.mu);
  for (auto it = k.walks.begin(); it != k.walks.end(); ++it) {
    if (!same_roots(it->roots, roots) || it->bounds.folders != bounds.folders || it->bounds.git_dirs != bounds.git_dirs) continue;
    if (nothing_changed(it->watch.get())) return it->scan;
    k.walks.erase(it);
    break;
  }
  core::UniqueFd watch(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  bool watched = false;
  RepositoryScan scan = walk_roots(roots, bounds, watch.get(), watched);
  // A change made while the walk ran may or may not show in it: such a walk is not kept.
  if (watched && nothing_changed(watch.get())) {
    if (k.walks.size() >= kMaxKeptWalks) k.walks.erase(k.walks.begin());
    k.walks.push_back({roots, bounds, std::move(watch), scan});
  }
  return scan;
}

std::vector<fs::path> new_git_dirs(const RepositoryScan& before, const RepositoryScan& after) {
  std::set<fs::path> had;
  for (const GitDir& d : before.git_dirs) had.insert(d.git_file ? d.top : d.git_dir);
  std::vector<fs::path> out;
  for (const GitDir& d : after.git_dirs) {
    const fs::path key = d.git_file ? d.top : d.git_dir;
    if (!had.contains(key)) out.push_back(d.git_dir);
  }
  return out;
}

}  // namespace agent
