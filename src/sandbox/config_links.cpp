#include "sandbox/config_links.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <deque>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>

#include "core/unique_fd.hpp"
#include "file_manager/file_roots.hpp"

namespace sandbox {

namespace fs = std::filesystem;

namespace {

// What makes a folder's listing change, and the folder itself go.
constexpr std::uint32_t kEvents =
    IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW;

struct Folder {
  int wd = -1;
  std::vector<std::string> subfolders;  // not links
  std::vector<std::string> links;
};

// Sub-folders and links of one folder, opened through no link.
bool list(const std::string& dir, Folder& out) {
  core::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return false;
  DIR* d = ::fdopendir(fd.get());
  if (!d) return false;
  (void)fd.release();  // the stream owns it now
  out.subfolders.clear();
  out.links.clear();
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    unsigned char type = e->d_type;
    if (type == DT_UNKNOWN) {
      struct stat st{};
      if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISLNK(st.st_mode) ? DT_LNK : DT_REG;
    }
    if (type == DT_DIR) out.subfolders.emplace_back(name);
    else if (type == DT_LNK) out.links.emplace_back(name);
  }
  ::closedir(d);
  return true;
}

std::string child_of(const std::string& dir, const std::string& name) {
  return dir + (dir.ends_with('/') ? "" : "/") + name;
}

class Walk {
 public:
  bool same(const std::vector<fs::path>& tops, const std::vector<fs::path>& skipped, std::size_t max) const {
    return watch_ && tops == tops_ && skipped == skipped_ && max == max_;
  }

  void start(std::vector<fs::path> tops, std::vector<fs::path> skipped, std::size_t max) {
    *this = Walk();
    tops_ = std::move(tops);
    skipped_ = std::move(skipped);
    max_ = max;
    watch_ = core::UniqueFd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  }

  ConfigLinks answer() {
    take_events();
    // The tops not walked yet (all of them at the start, or a first `~/.config` made since), side by
    // side; a top that is a link is no folder to walk.
    std::deque<std::string> fresh;
    for (const auto& t : tops_) {
      struct stat st{};
      if (!folders_.contains(t.native()) && ::lstat(t.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) fresh.push_back(t.native());
    }
    if (!fresh.empty()) add_trees(std::move(fresh));
    if (dirty_) {
      links_.clear();
      for (const auto& [dir, f] : folders_)
        for (const auto& l : f.links) links_.push_back(fs::path(child_of(dir, l)));
      dirty_ = false;
    }
    return {links_, folders_.size(), complete_};
  }

  // Not watched whole (no inotify, or a watch could not be added): walked again at every call.
  bool kept() const { return watch_ && watched_; }

 private:
  bool skipped(const std::string& dir) const {
    return std::any_of(skipped_.begin(), skipped_.end(), [&](const fs::path& s) { return file_manager::path_within(fs::path(dir), s); });
  }

  // Breadth first from the folders of `queue`, within the bound.
  void add_trees(std::deque<std::string> queue) {
    while (!queue.empty()) {
      std::string dir = std::move(queue.front());
      queue.pop_front();
      if (folders_.contains(dir) || skipped(dir)) continue;
      if (folders_.size() >= max_) {
        complete_ = false;
        return;
      }
      Folder f;
      // Watched before it is listed: a change after the listing is an event, one before shows in it.
      if (watch_) {
        f.wd = ::inotify_add_watch(watch_.get(), dir.c_str(), kEvents);
        if (f.wd < 0) watched_ = false;
        else by_wd_[f.wd] = dir;
      }
      if (!list(dir, f)) {
        forget_watch(f.wd);
        continue;
      }
      for (const auto& s : f.subfolders) queue.push_back(child_of(dir, s));
      folders_.emplace(std::move(dir), std::move(f));
      dirty_ = true;
    }
  }

  void forget_watch(int wd) {
    if (wd < 0) return;
    (void)::inotify_rm_watch(watch_.get(), wd);
    by_wd_.erase(wd);
  }

  void remove_tree(const std::string& dir) {
    const std::string below = dir.ends_with('/') ? dir : dir + "/";
    for (auto it = folders_.begin(); it != folders_.end();) {
      if (it->first == dir || it->first.starts_with(below)) {
        forget_watch(it->second.wd);
        it = folders_.erase(it);
        dirty_ = true;
      } else {
        ++it;
      }
    }
  }

  // The folder listed again: what was made in it walked, what went forgotten.
  void relist(const std::string& dir) {
    auto it = folders_.find(dir);
    if (it == folders_.end()) return;
    Folder now;
    now.wd = it->second.wd;
    if (!list(dir, now)) {
      remove_tree(dir);
      return;
    }
    const std::set<std::string> before(it->second.subfolders.begin(), it->second.subfolders.end());
    const std::set<std::string> after(now.subfolders.begin(), now.subfolders.end());
    it->second = std::move(now);
    dirty_ = true;
    for (const auto& s : before)
      if (!after.contains(s)) remove_tree(child_of(dir, s));
    for (const auto& s : after)
      if (!before.contains(s)) add_trees({child_of(dir, s)});
  }

  void take_events() {
    if (!watch_) return;
    std::set<std::string> changed, gone;
    bool overflow = false;
    alignas(inotify_event) char buf[64 * (sizeof(inotify_event) + NAME_MAX + 1)];
    for (ssize_t n; (n = ::read(watch_.get(), buf, sizeof buf)) > 0;) {
      for (ssize_t at = 0; at < n;) {
        const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
        at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
        if (e->mask & IN_Q_OVERFLOW) overflow = true;
        const auto dir = by_wd_.find(e->wd);
        if (dir == by_wd_.end()) continue;
        if (e->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED)) gone.insert(dir->second);
        else changed.insert(dir->second);
      }
    }
    if (overflow) {
      // What changed is not known: everything is walked again.
      start(tops_, skipped_, max_);
      return;
    }
    for (const auto& d : gone) remove_tree(d);
    for (const auto& d : changed) relist(d);
  }

  std::vector<fs::path> tops_, skipped_;
  std::size_t max_ = 0;
  core::UniqueFd watch_;
  bool watched_ = true;
  bool complete_ = true;
  bool dirty_ = true;
  std::unordered_map<int, std::string> by_wd_;
  std::unordered_map<std::string, Folder> folders_;
  std::vector<fs::path> links_;
};

struct Kept {
  std::mutex mu;
  Walk walk;
};

Kept& kept() {
  static Kept k;
  return k;
}

}  // namespace

ConfigLinks config_links(const std::vector<fs::path>& tops, const std::vector<fs::path>& skipped, std::size_t max_folders) {
  Kept& k = kept();
  std::lock_guard lock(k.mu);
  if (!k.walk.same(tops, skipped, max_folders) || !k.walk.kept()) k.walk.start(tops, skipped, max_folders);
  return k.walk.answer();
}

}  // namespace sandbox
