#include "sandbox/git_dirs.hpp"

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
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <unordered_map>

#include "core/paths.hpp"
#include "core/strings.hpp"
#include "core/unique_fd.hpp"
#include "file_manager/file_roots.hpp"
#include "sandbox/later_names.hpp"

namespace sandbox {

namespace fs = std::filesystem;

namespace {

bool lstat_is(const fs::path& p, mode_t type) {
  struct stat st{};
  return ::lstat(p.c_str(), &st) == 0 && (st.st_mode & S_IFMT) == type;
}

// One folder's listing: its sub-folders (not links), in name order, what its `.git` and `HEAD`
// entries are, and its regular files with more than one name.
struct FolderListing {
  struct Linked {
    std::string name;
    dev_t dev;
    ino_t ino;
    nlink_t links;
  };
  std::vector<std::string> folders;
  std::vector<std::string> project_files;  // runs_later.hpp's project files here, not links
  std::vector<Linked> linked;
  dev_t dev = 0;               // the folder's
  std::vector<ino_t> files;    // every regular file's inode, in order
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
  if (struct stat st{}; ::fstat(fd.get(), &st) == 0) out.dev = st.st_dev;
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
    if (type == DT_REG) {
      out.files.push_back(e->d_ino);
      struct stat st{};
      if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) && st.st_nlink > 1)
        out.linked.push_back({std::string(name), st.st_dev, st.st_ino, st.st_nlink});
    }
  }
  ::closedir(d);
  std::sort(out.folders.begin(), out.folders.end());
  std::sort(out.files.begin(), out.files.end());
  return out;
}

std::vector<std::string> subfolders(const fs::path& dir) { return list_folder(dir.native()).folders; }

// The listings of the folders walked before, each with the inode and change time it was taken
// at: a folder whose inode and change time are the same has the same entries (the change time
// moves with every entry made, removed or renamed, and no program can set it), so a later walk
// (the next line's, the one after a line) reads one stat instead of the folder. A listing taken
// within a moment of its folder's last change is not kept (a second change in the same tick of
// the file system's clock would leave the time as it was). A file's link count changes with no
// change of its folder (a link made elsewhere), which no watch of the folder is told either: a
// walk that is not kept lists every folder afresh, and what a kept one missed names_of_files looks
// for.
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

// `trusted`: the walk is watched (and kept), so a listing kept is taken as it is.
std::shared_ptr<const FolderListing> cached_listing(const std::string& dir, bool trusted) {
  static const auto none = std::make_shared<const FolderListing>();
  struct stat st{};
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return none;
  auto& cache = listing_cache();
  if (trusted) {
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
  // `watch`: an inotify descriptor to watch every folder looked at with, or -1; `dirs`, where
  // given, takes each watch's folder, and `listings` each folder's listing.
  using Listings = std::vector<std::pair<std::string, std::shared_ptr<const FolderListing>>>;
  RepositoryWalker(ScanBounds b, int watch, std::unordered_map<int, std::string>* dirs = nullptr, Listings* listings = nullptr)
      : bounds_(b), watch_(watch), dirs_(dirs), listings_(listings) {}

  // Whether every folder the walk read is watched (so the walk may be kept).
  bool watched() const { return watch_ >= 0 && watched_; }

  void walk(const fs::path& root) {
    std::vector<std::string> stack{root.native()};
    while (!stack.empty() && out_.complete) {
      const std::string dir = std::move(stack.back());
      stack.pop_back();
      if (!count_folder()) return;
      watch(dir);  // before the listing: a change after it is an event, one before it shows in it
      const auto listing = cached_listing(dir, watch_ >= 0 && watched_);
      if (listings_) listings_->emplace_back(dir, listing);
      const FolderListing& l = *listing;
      for (const auto& name : l.project_files) out_.project_files.push_back(fs::path(dir) / name);
      for (const auto& f : l.linked) out_.hard_linked.push_back({fs::path(dir) / f.name, f.dev, f.ino, f.links});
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
    if (watch_ < 0 || !watched_) return;
    const int wd = ::inotify_add_watch(watch_, dir.c_str(), kWalkEvents);
    if (wd < 0) watched_ = false;
    else if (dirs_) (*dirs_)[wd] = dir;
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
  std::unordered_map<int, std::string>* dirs_ = nullptr;
  Listings* listings_ = nullptr;
  bool watched_ = true;
  RepositoryScan out_;
};

// The walks kept, each with the inotify descriptor that watches every folder it looked at: an
// event on it (or an overflow) means something changed, and the walk is made again, on the same
// descriptor. What the events say is kept in order (a journal of the walk's folders), so the
// repositories a line made can be told from what changed while it ran, however many folders it
// made (repositories_made_since).
struct WalkEvent {
  std::uint64_t seq;
  std::string dir;   // the watched folder, as the walk named it
  std::string name;  // the entry made, removed or moved
  std::uint32_t mask;
};
struct KeptWalk {
  std::vector<fs::path> roots;
  ScanBounds bounds;
  core::UniqueFd watch;
  RepositoryScan scan;
  std::uint64_t id = 0;
  std::unordered_map<int, std::string> dirs;  // watch descriptor → folder
  RepositoryWalker::Listings listings;        // of the folders the scan looked at
  std::deque<WalkEvent> journal;
  std::uint64_t first_seq = 0;  // of the oldest event kept
  std::uint64_t next_seq = 0;
  std::uint64_t scan_seq = 0;   // the scan holds for what happened before this event
};
struct KeptWalks {
  std::mutex mu;  // held for a whole walk, so two callers of one root walk it once
  std::vector<KeptWalk> walks;  // newest last
  std::uint64_t last_id = 0;
};
constexpr std::size_t kMaxKeptWalks = 4;
constexpr std::size_t kMaxJournal = 1u << 16;
// The walk of the folders a line made: past these, its report says it may have missed some.
constexpr std::size_t kMadeTreeFolders = 1'000'000;
constexpr std::size_t kMadeTreeGitDirs = 10'000;

KeptWalks& kept_walks() {
  static KeptWalks k;
  return k;
}

bool same_roots(const std::vector<fs::path>& a, const std::vector<fs::path>& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](const fs::path& x, const fs::path& y) { return x == y; });
}

// Takes every event the descriptor holds into the walk's journal.
void drain(KeptWalk& w) {
  alignas(inotify_event) char buf[64 * (sizeof(inotify_event) + NAME_MAX + 1)];
  for (;;) {
    const ssize_t n = ::read(w.watch.get(), buf, sizeof buf);
    if (n <= 0) return;
    for (ssize_t at = 0; at < n;) {
      const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
      at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
      const auto dir = w.dirs.find(e->wd);
      w.journal.push_back({w.next_seq++, dir == w.dirs.end() ? std::string() : dir->second,
                           e->len ? std::string(e->name) : std::string(), e->mask});
      if ((e->mask & IN_IGNORED) && dir != w.dirs.end()) w.dirs.erase(dir);
      if (w.journal.size() > kMaxJournal) {
        w.journal.pop_front();
        ++w.first_seq;
      }
    }
  }
}

RepositoryScan walk_roots(const std::vector<fs::path>& roots, ScanBounds bounds, int watch, bool& watched,
                          std::unordered_map<int, std::string>* dirs = nullptr, RepositoryWalker::Listings* listings = nullptr) {
  RepositoryWalker w(bounds, watch, dirs, listings);
  std::vector<fs::path> walked;
  for (const auto& r : roots) {
    if (file_manager::path_within_roots(r, walked)) continue;  // inside a root walked already
    walked.push_back(r);
    w.walk(r);
  }
  watched = w.watched();
  return w.take();
}

// Where a line's events say a repository may have been made: a `.git` (or a bare repository's
// HEAD, objects/ or refs/) made in a folder walked before, and every folder made or moved into
// one (walked whole: nothing in it was looked at before).
struct MadePlaces {
  std::vector<fs::path> dirs_with_new_names;
  std::vector<fs::path> new_trees;
  bool overflowed = false;
};

MadePlaces made_places(const KeptWalk& w, std::uint64_t since) {
  MadePlaces m;
  for (const WalkEvent& e : w.journal) {
    if (e.seq < since) continue;
    if (e.mask & IN_Q_OVERFLOW) m.overflowed = true;
    if (!(e.mask & (IN_CREATE | IN_MOVED_TO)) || e.name.empty() || e.dir.empty()) continue;
    if (e.name == ".git" || e.name == "HEAD" || e.name == "objects" || e.name == "refs") m.dirs_with_new_names.emplace_back(e.dir);
    if (e.mask & IN_ISDIR) m.new_trees.push_back(fs::path(e.dir) / e.name);
  }
  return m;
}

}  // namespace

MadeRepositories repositories_made_since(const RepositoryScan& before, const std::vector<fs::path>& roots,
                                         ScanBounds bounds) {
  MadePlaces places;
  bool journaled = false;
  {
    auto& k = kept_walks();
    std::lock_guard lock(k.mu);
    for (auto& w : k.walks) {
      if (before.walk_id == 0 || w.id != before.walk_id) continue;
      drain(w);
      if (before.journal_seq < w.first_seq) break;  // the journal lost some of the line's events
      places = made_places(w, before.journal_seq);
      journaled = !places.overflowed;
      break;
    }
  }
  if (!journaled) {
    // No journal covers the whole line: the walk of the roots tells what it can.
    const RepositoryScan after = scan_repositories(roots, bounds);
    return {new_git_dirs(before, after), after.complete};
  }
  MadeRepositories out;
  RepositoryScan found;
  for (const fs::path& dir : places.dirs_with_new_names) {
    struct stat st{};
    const fs::path dot = dir / ".git";
    if (::lstat(dot.c_str(), &st) == 0) found.git_dirs.push_back({GitDir::Kind::WorkTree, dot, dir, S_ISREG(st.st_mode)});
    else if (looks_like_git_dir(dir)) found.git_dirs.push_back({GitDir::Kind::Bare, dir, dir, false});
  }
  for (const fs::path& tree : places.new_trees) {
    RepositoryWalker walker({kMadeTreeFolders, kMadeTreeGitDirs}, -1);
    walker.walk(tree);
    RepositoryScan t = walker.take();
    if (!t.complete) out.complete = false;
    found.git_dirs.insert(found.git_dirs.end(), t.git_dirs.begin(), t.git_dirs.end());
  }
  for (fs::path& g : new_git_dirs(before, found))
    if (std::find(out.git_dirs.begin(), out.git_dirs.end(), g) == out.git_dirs.end()) out.git_dirs.push_back(std::move(g));
  return out;
}

bool looks_like_git_dir(const fs::path& dir) {
  return lstat_is(dir / "HEAD", S_IFREG) && lstat_is(dir / "objects", S_IFDIR) && lstat_is(dir / "refs", S_IFDIR);
}

RepositoryScan scan_repositories(const std::vector<fs::path>& roots, ScanBounds bounds) {
  auto& k = kept_walks();
  std::lock_guard lock(k.mu);
  KeptWalk* kept = nullptr;
  for (auto& w : k.walks) {
    if (!same_roots(w.roots, roots) || w.bounds.folders != bounds.folders || w.bounds.git_dirs != bounds.git_dirs) continue;
    drain(w);
    if (w.next_seq == w.scan_seq) return w.scan;
    kept = &w;
    break;
  }
  if (!kept) {
    core::UniqueFd watch(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    bool watched = false;
    if (!watch) return walk_roots(roots, bounds, -1, watched);
    if (k.walks.size() >= kMaxKeptWalks) k.walks.erase(k.walks.begin());
    KeptWalk w;
    w.roots = roots;
    w.bounds = bounds;
    w.watch = std::move(watch);
    w.id = ++k.last_id;
    k.walks.push_back(std::move(w));
    kept = &k.walks.back();
  }
  // Walked again on the same descriptor (a folder watched already keeps its watch), so the
  // journal goes on. A change made while the walk runs may or may not show in it: it comes after
  // the walk's place in the journal, so the next call walks again.
  kept->scan_seq = kept->next_seq;
  bool watched = false;
  kept->listings.clear();
  RepositoryScan scan = walk_roots(roots, bounds, kept->watch.get(), watched, &kept->dirs, &kept->listings);
  scan.walk_id = kept->id;
  scan.journal_seq = kept->scan_seq;
  if (!watched) {
    // A folder it looked at is not watched: neither the walk nor its journal can be kept.
    scan.walk_id = 0;
    k.walks.erase(k.walks.begin() + (kept - k.walks.data()));
    return scan;
  }
  kept->scan = scan;
  return scan;
}

std::vector<fs::path> names_of_files(const RepositoryScan& scan, const std::vector<std::pair<dev_t, ino_t>>& files) {
  std::vector<fs::path> out;
  if (files.empty() || scan.walk_id == 0) return out;
  auto& k = kept_walks();
  std::lock_guard lock(k.mu);
  const auto w = std::find_if(k.walks.begin(), k.walks.end(), [&](const KeptWalk& x) { return x.id == scan.walk_id; });
  if (w == k.walks.end()) return out;
  for (const auto& [dir, listing] : w->listings) {
    std::vector<ino_t> here;
    for (const auto& [dev, ino] : files)
      if (dev == listing->dev && std::binary_search(listing->files.begin(), listing->files.end(), ino)) here.push_back(ino);
    if (here.empty()) continue;
    // Which name it has here, as the folder is now.
    core::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    DIR* d = fd ? ::fdopendir(fd.get()) : nullptr;
    if (!d) continue;
    (void)fd.release();
    while (const dirent* e = ::readdir(d)) {
      if (std::find(here.begin(), here.end(), e->d_ino) == here.end()) continue;
      struct stat st{};
      if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) && st.st_dev == listing->dev)
        out.push_back(fs::path(dir) / e->d_name);
    }
    ::closedir(d);
  }
  return out;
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

}  // namespace sandbox
