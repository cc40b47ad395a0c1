#include "agent/sandbox/git_dirs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <time.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <unordered_map>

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

// What git itself takes for a git directory: HEAD, objects/ and refs/.
bool looks_like_git_dir(const fs::path& dir) {
  return lstat_is(dir / "HEAD", S_IFREG) && lstat_is(dir / "objects", S_IFDIR) && lstat_is(dir / "refs", S_IFDIR);
}

// One folder's listing: its sub-folders (not links), in name order, and what its `.git` and
// `HEAD` entries are.
struct Listing {
  std::vector<std::string> folders;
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

Listing list_folder(const std::string& dir) {
  Listing out;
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
    std::shared_ptr<const Listing> listing;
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

std::shared_ptr<const Listing> cached_listing(const std::string& dir) {
  static const auto none = std::make_shared<const Listing>();
  struct stat st{};
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return none;
  auto& cache = listing_cache();
  {
    std::lock_guard lock(cache.mu);
    if (auto it = cache.entries.find(dir); it != cache.entries.end() && it->second.dev == st.st_dev &&
                                           it->second.ino == st.st_ino && same_time(it->second.ctime, st.st_ctim))
      return it->second.listing;
  }
  auto l = std::make_shared<const Listing>(list_folder(dir));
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

class RepositoryWalker {
 public:
  explicit RepositoryWalker(ScanBounds b) : bounds_(b) {}

  void walk(const fs::path& root) {
    std::vector<std::string> stack{root.native()};
    while (!stack.empty() && out_.complete) {
      const std::string dir = std::move(stack.back());
      stack.pop_back();
      if (!count_folder()) return;
      const auto listing = cached_listing(dir);
      const Listing& l = *listing;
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

  // The submodules' and worktrees' git directories inside a git directory.
  void list_inside(const fs::path& git_dir) {
    const fs::path modules = git_dir / "modules";
    if (lstat_is(modules, S_IFDIR)) {
      out_.containers.push_back(modules);
      list_modules(modules);
    }
    const fs::path worktrees = git_dir / "worktrees";
    if (lstat_is(worktrees, S_IFDIR)) {
      out_.containers.push_back(worktrees);
      for (const auto& w : subfolders(worktrees)) {
        if (!count_folder()) return;
        add({GitDir::Kind::Worktree, worktrees / w, {}, false});
      }
    }
  }

  // A submodule's name may hold slashes: folders that are not git directories lead to them.
  void list_modules(const fs::path& folder) {
    for (const auto& m : subfolders(folder)) {
      if (!count_folder()) return;
      const fs::path p = folder / m;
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
  RepositoryScan out_;
};

// Values of `key` in the sections `section` (and `section "..."`) of a git config file; keys and
// section names compare without case, as git reads them.
std::vector<std::string> config_values(const fs::path& file, std::string_view section, std::string_view key) {
  std::vector<std::string> out;
  std::ifstream in(file);
  std::string line;
  bool inside = false;
  std::size_t read = 0;
  while (std::getline(in, line) && (read += line.size()) < (1u << 20)) {
    std::string_view l = core::trim(line);
    if (l.empty() || l[0] == '#' || l[0] == ';') continue;
    if (l[0] == '[') {
      const std::size_t close = l.find(']');
      std::string_view name = core::trim(l.substr(1, close == std::string_view::npos ? l.size() - 1 : close - 1));
      name = name.substr(0, name.find_first_of(" \t\""));
      inside = core::ascii_lower(name) == section;
      if (close == std::string_view::npos) continue;
      l = core::trim(l.substr(close + 1));
      if (l.empty()) continue;
    }
    if (!inside) continue;
    const std::size_t eq = l.find('=');
    if (eq == std::string_view::npos) continue;
    if (core::ascii_lower(core::trim(l.substr(0, eq))) != key) continue;
    std::string_view v = core::trim(l.substr(eq + 1));
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
    if (!v.empty()) out.emplace_back(v);
  }
  return out;
}

}  // namespace

RepositoryScan scan_repositories(const std::vector<fs::path>& roots, ScanBounds bounds) {
  RepositoryWalker w(bounds);
  std::vector<fs::path> walked;
  for (const auto& r : roots) {
    if (file_manager::path_within_roots(r, walked)) continue;  // inside a root walked already
    walked.push_back(r);
    w.walk(r);
  }
  return w.take();
}

GitProtection protect_repositories(const RepositoryScan& scan, const std::vector<fs::path>& roots) {
  GitProtection g;
  std::set<fs::path> seen;
  auto within_roots = [&](const fs::path& p) { return file_manager::path_within_roots(p, roots); };
  // Only inside the writable roots: a folder bound onto itself elsewhere would become writable.
  auto mount = [&](const fs::path& p, bool read_only) {
    if (!within_roots(p) || !seen.insert(p).second) return;
    g.mounts.push_back({p, read_only});
    if (read_only) g.read_only.push_back(p);
  };
  // A file git reads from the configuration (a hooks folder, an included file): read-only where
  // it lies in a writable root; one that does not exist yet is watched for in its folder.
  std::vector<NameWatch> named_watches;
  auto hold_named = [&](fs::path p) {
    if (!p.is_absolute() || !within_roots(p.lexically_normal())) return;
    p = p.lexically_normal();
    struct stat st{};
    if (::lstat(p.c_str(), &st) == 0) {
      if (!S_ISLNK(st.st_mode)) mount(p, true);
    } else if (lstat_is(p.parent_path(), S_IFDIR)) {
      named_watches.push_back({p.parent_path(), {p.filename().string()}});
    }
  };
  auto expand = [](const std::string& v, const fs::path& base) {
    if (v.starts_with("~/")) return core::home_dir() / v.substr(2);
    const fs::path p(v);
    return p.is_absolute() ? p : base / p;
  };

  for (const fs::path& c : scan.containers) mount(c, false);
  for (const GitDir& d : scan.git_dirs) {
    if (d.kind == GitDir::Kind::WorkTree || d.kind == GitDir::Kind::Bare) {
      // The folders from the root down to the work tree's top, each a mount of its own.
      std::vector<fs::path> chain;
      for (fs::path p = d.top; !p.empty() && !file_manager::paths_equal(p, p.parent_path()); p = p.parent_path()) {
        const bool is_root = std::any_of(roots.begin(), roots.end(), [&](const fs::path& r) { return file_manager::paths_equal(r, p); });
        if (is_root || !within_roots(p)) break;
        chain.push_back(p);
      }
      for (auto it = chain.rbegin(); it != chain.rend(); ++it) mount(*it, false);
      if (d.kind == GitDir::Kind::WorkTree) {
        for (const char* name : {".gitmodules", ".envrc", ".vscode", ".idea"})
          if (struct stat st{}; ::lstat((d.top / name).c_str(), &st) == 0 && !S_ISLNK(st.st_mode)) mount(d.top / name, true);
      }
    }
    if (d.git_file) {
      mount(d.git_dir, true);
      continue;
    }
    mount(d.git_dir, false);
    NameWatch w{d.git_dir, {}};
    for (const char* name : kGitCodeNames) {
      const fs::path p = d.git_dir / name;
      struct stat st{};
      if (::lstat(p.c_str(), &st) == 0 && !S_ISLNK(st.st_mode)) {
        mount(p, true);
        continue;
      }
      // Absent (or a link, which a mount would not hold): it must not appear.
      w.names.emplace_back(name);
      if (::lstat(p.c_str(), &st) == 0) {
        std::error_code ec;
        if (const fs::path to = fs::canonical(p, ec); !ec) hold_named(to);
      }
    }
    if (!w.names.empty()) g.watches.push_back(std::move(w));
    const fs::path base = d.kind == GitDir::Kind::Bare || d.top.empty() ? d.git_dir : d.top;
    for (const char* config : {"config", "config.worktree"}) {
      const fs::path file = d.git_dir / config;
      for (const auto& v : config_values(file, "core", "hookspath")) hold_named(expand(v, base));
      for (const char* section : {"include", "includeif"})
        for (const auto& v : config_values(file, section, "path")) hold_named(expand(v, d.git_dir));
    }
  }
  for (auto& w : named_watches) g.watches.push_back(std::move(w));
  // A folder before everything inside it: bubblewrap mounts in the order given, and a mount
  // hides what was mounted below it before.
  std::stable_sort(g.mounts.begin(), g.mounts.end(), [](const GitProtection::Mount& a, const GitProtection::Mount& b) {
    return std::distance(a.path.begin(), a.path.end()) < std::distance(b.path.begin(), b.path.end());
  });
  return g;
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
