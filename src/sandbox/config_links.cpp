#include "sandbox/config_links.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "core/unique_fd.hpp"
#include "file_manager/file_roots.hpp"

namespace sandbox {

namespace fs = std::filesystem;

namespace {

// What makes a folder's listing change, and the folder itself go; in a folder of text files, a
// file written there too.
constexpr std::uint32_t kEvents =
    IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW;
constexpr std::uint32_t kTextEvents = kEvents | IN_CLOSE_WRITE;
// Folders walked per hold of the lock: a call waits for one step at most.
constexpr std::size_t kStep = 256;
// How deep below a configuration folder its files count as the configuration's texts.
constexpr std::size_t kTextDepth = 3;

// The home's folders whose files are programs' records (caches, data, state, browsers' profiles),
// not configuration the user writes.
constexpr std::string_view kRecordFolders[] = {".cache", ".local", ".var", ".mozilla", ".thunderbird", ".npm", ".cargo",
                                               ".rustup", ".nvm", ".pyenv", ".m2", ".gradle", ".zelvik"};

struct Folder {
  int wd = -1;
  std::vector<std::string> subfolders;  // not links
  std::vector<std::string> links;
  std::vector<std::string> texts;
};

std::string child_of(const std::string& dir, const std::string& name) {
  return dir + (dir.ends_with('/') ? "" : "/") + name;
}

// A record rather than configuration, by its name: histories, caches, recent-file lists, logs.
bool record_name(std::string_view name) {
  std::string lower(name);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  for (const char* w : {"history", "hist", "cache", "recent", ".log", "lock", ".sqlite", ".db", "viminfo", "shada", "storage", "session",
                        "mru", "state", "bookmark", "backup", ".bak", ".swp"})
    if (lower.find(w) != std::string::npos) return true;
  return false;
}

enum class Texts { None, Dotted, All };

// Sub-folders, links and (as `texts` says) text files of one folder, opened through no link.
bool list(const std::string& dir, Texts texts, Folder& out) {
  core::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return false;
  DIR* d = ::fdopendir(fd.get());
  if (!d) return false;
  (void)fd.release();  // the stream owns it now
  out.subfolders.clear();
  out.links.clear();
  out.texts.clear();
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    unsigned char type = e->d_type;
    if (type == DT_UNKNOWN) {
      struct stat st{};
      if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISLNK(st.st_mode) ? DT_LNK : S_ISREG(st.st_mode) ? DT_REG : DT_UNKNOWN;
    }
    if (type == DT_DIR) out.subfolders.emplace_back(name);
    else if (type == DT_LNK) out.links.emplace_back(name);
    else if (type == DT_REG && texts != Texts::None && (texts == Texts::All || name.starts_with('.')) && !record_name(name))
      out.texts.emplace_back(name);
  }
  ::closedir(d);
  return true;
}

class Walk {
 public:
  Walk() = default;
  explicit Walk(WalkPlan plan) : plan_(std::move(plan)), watch_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    if (!watch_) cannot(fmt::format("沙箱不可用：无法监视家目录中的文件夹（{}），无法确认其中的链接指向的文件不被读取或改写", std::strerror(errno)));
    for (const auto& t : plan_.tops) pending_.push_back(t.lexically_normal().native());
  }

  const WalkPlan& plan() const { return plan_; }
  int fd() const { return watch_.get(); }
  bool done() const { return pending_.empty() || cannot_; }
  bool needs_restart() const { return overflowed_; }

  // Walks up to `n` folders of what is pending, breadth first.
  void step(std::size_t n) {
    for (std::size_t i = 0; i < n && !pending_.empty() && !cannot_; ++i) {
      std::string dir = std::move(pending_.front());
      pending_.pop_front();
      add(std::move(dir));
    }
    if (pending_.empty()) ++generation_;
  }

  void take_events() {
    if (!watch_) return;
    std::set<std::string> changed, gone;
    alignas(inotify_event) char buf[64 * (sizeof(inotify_event) + NAME_MAX + 1)];
    for (ssize_t n; (n = ::read(watch_.get(), buf, sizeof buf)) > 0;) {
      for (ssize_t at = 0; at < n;) {
        const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
        at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
        if (e->mask & IN_Q_OVERFLOW) overflowed_ = true;
        if (extra_.contains(e->wd)) {
          // A text's folder elsewhere: whatever happened there may change what it names.
          ++generation_;
          if (e->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED)) extra_dirs_.erase(extra_[e->wd]), extra_.erase(e->wd);
          continue;
        }
        const auto dir = by_wd_.find(e->wd);
        if (dir == by_wd_.end()) continue;
        if (e->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED)) gone.insert(dir->second);
        else if (e->mask & IN_CLOSE_WRITE) ++generation_;  // a text file written in place
        else changed.insert(dir->second);
      }
    }
    for (const auto& d : gone) remove_tree(d);
    for (const auto& d : changed) relist(d);
  }

  void watch_texts(const std::vector<fs::path>& folders) {
    if (!watch_) return;
    for (const auto& f : folders) {
      if (extra_dirs_.contains(f.native()) || folders_.contains(f.native())) continue;
      const int wd = ::inotify_add_watch(watch_.get(), f.c_str(), kTextEvents);
      if (wd < 0) continue;  // gone: nothing there to read
      if (by_wd_.contains(wd)) continue;  // a folder of the walk (by another name)
      extra_[wd] = f.native();
      extra_dirs_.insert(f.native());
    }
  }

  std::shared_ptr<const ConfigLinks> answer() {
    if (answer_ && answered_ == generation_ && answered_done_ == done()) return answer_;
    if (dirty_) {
      links_.clear();
      texts_.clear();
      for (const auto& [dir, f] : folders_) {
        for (const auto& l : f.links) links_.push_back(fs::path(child_of(dir, l)));
        for (const auto& t : f.texts) texts_.push_back(fs::path(child_of(dir, t)));
      }
      dirty_ = false;
    }
    auto out = std::make_shared<ConfigLinks>(ConfigLinks{links_, texts_, folders_.size(), done() && !cannot_, why_, generation_});
    if (!cannot_ && !pending_.empty())
      out->why = fmt::format("沙箱不可用：仍在查看家目录中的链接（已查看 {} 个文件夹），无法确认它们指向的文件不被读取或改写", folders_.size());
    if (out->complete) out->why.reset();
    answer_ = out;
    answered_ = generation_;
    answered_done_ = done();
    return out;
  }

 private:
  void cannot(std::string why) {
    cannot_ = true;
    why_ = std::move(why);
    ++generation_;
  }

  bool skipped(const std::string& dir) const {
    const fs::path p(dir);
    const bool in_skipped = std::any_of(plan_.skipped.begin(), plan_.skipped.end(), [&](const fs::path& s) { return file_manager::path_within(p, s); });
    if (!in_skipped) return false;
    // A top inside a skipped folder (an XDG folder in a root) is walked all the same.
    return std::none_of(plan_.tops.begin(), plan_.tops.end(), [&](const fs::path& t) {
      return file_manager::path_within(p, t) && std::any_of(plan_.skipped.begin(), plan_.skipped.end(), [&](const fs::path& s) {
               return file_manager::path_within(t, s) && !file_manager::paths_equal(t, s);
             });
    });
  }

  Texts texts_of(const std::string& dir) const {
    const fs::path p(dir);
    // A folder of records (a cache, a history, an editor's storage) holds no configuration.
    if (file_manager::path_within(p, plan_.home))
      for (const auto& c : p.lexically_relative(plan_.home))
        if (c != "." && record_name(c.string())) return Texts::None;
    const auto depth = [](const fs::path& rel) { return rel == "." ? 0 : static_cast<std::size_t>(std::distance(rel.begin(), rel.end())); };
    for (const auto& t : plan_.text_tops)
      if (file_manager::path_within(p, t) && depth(p.lexically_relative(t)) < kTextDepth) return Texts::All;
    if (p == plan_.home) return Texts::Dotted;
    if (!file_manager::path_within(p, plan_.home)) return Texts::None;
    const fs::path rel = p.lexically_relative(plan_.home);
    const std::string first = rel.begin()->string();
    if (!first.starts_with('.') || std::find(std::begin(kRecordFolders), std::end(kRecordFolders), first) != std::end(kRecordFolders))
      return Texts::None;
    return depth(rel) <= kTextDepth ? Texts::All : Texts::None;
  }

  void add(std::string dir) {
    if (folders_.contains(dir) || skipped(dir)) return;
    struct stat st{};
    if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;  // a top that is a link is no folder to walk
    if (folders_.size() >= plan_.max_folders) {
      cannot(fmt::format("沙箱不可用：家目录中的文件夹过多（已查看 {} 个），无法持续查看其中的链接，无法确认它们指向的文件不被读取或改写",
                         folders_.size()));
      return;
    }
    const Texts texts = texts_of(dir);
    Folder f;
    // Watched before it is listed: a change after the listing is an event, one before shows in it.
    f.wd = ::inotify_add_watch(watch_.get(), dir.c_str(), texts == Texts::None ? kEvents : kTextEvents);
    if (f.wd < 0) {
      if (errno == ENOENT || errno == ENOTDIR) return;  // gone meanwhile
      cannot(fmt::format("沙箱不可用：无法监视家目录中的文件夹 {}（{}），无法确认其中的链接指向的文件不被读取或改写", dir, std::strerror(errno)));
      return;
    }
    by_wd_[f.wd] = dir;
    if (!list(dir, texts, f)) {
      forget_watch(f.wd);
      return;
    }
    for (const auto& s : f.subfolders) pending_.push_back(child_of(dir, s));
    folders_.emplace(std::move(dir), std::move(f));
    dirty_ = true;
    ++generation_;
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
        ++generation_;
      } else {
        ++it;
      }
    }
  }

  // The folder listed again: what was made in it walked (by the walk's thread), what went forgotten.
  void relist(const std::string& dir) {
    auto it = folders_.find(dir);
    if (it == folders_.end()) return;
    Folder now;
    now.wd = it->second.wd;
    if (!list(dir, texts_of(dir), now)) {
      remove_tree(dir);
      return;
    }
    const std::set<std::string> before(it->second.subfolders.begin(), it->second.subfolders.end());
    const std::set<std::string> after(now.subfolders.begin(), now.subfolders.end());
    it->second = std::move(now);
    dirty_ = true;
    ++generation_;
    for (const auto& s : before)
      if (!after.contains(s)) remove_tree(child_of(dir, s));
    for (const auto& s : after)
      if (!before.contains(s)) pending_.push_back(child_of(dir, s));
  }

  WalkPlan plan_;
  core::UniqueFd watch_;
  bool cannot_ = false;
  bool overflowed_ = false;
  std::optional<std::string> why_;
  bool dirty_ = true;
  std::uint64_t generation_ = 1;
  std::deque<std::string> pending_;
  std::unordered_map<int, std::string> by_wd_;
  std::unordered_map<std::string, Folder> folders_;
  std::unordered_map<int, std::string> extra_;
  std::unordered_set<std::string> extra_dirs_;
  std::vector<fs::path> links_, texts_;
  std::shared_ptr<const ConfigLinks> answer_;
  std::uint64_t answered_ = 0;
  bool answered_done_ = false;
};

// The kept walk and the thread that walks it and reads its changes.
class Kept {
 public:
  ~Kept() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    wake();
    if (thread_.joinable()) thread_.join();
  }

  std::shared_ptr<const ConfigLinks> answer(const WalkPlan& plan, std::chrono::milliseconds wait) {
    // A call waiting for the lock is let in between the walk's steps (a mutex is not fair: the
    // walk's thread would take it again at once).
    ++waiting_;
    std::unique_lock lock(mu_);
    --waiting_;
    if (!thread_.joinable()) {
      wake_ = core::UniqueFd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
      thread_ = std::thread([this] { run(); });
    }
    if (!started_ || !(walk_.plan() == plan) || walk_.needs_restart()) restart(plan);
    // What changed before this call is in its answer.
    walk_.take_events();
    if (walk_.needs_restart()) restart(plan);
    if (!walk_.done()) {
      wake();
      ++waiting_;
      cv_.wait_for(lock, wait, [&] { return walk_.done() || !(walk_.plan() == plan); });
      --waiting_;
    }
    return walk_.answer();
  }

  void watch_texts(const std::vector<fs::path>& folders) {
    std::lock_guard lock(mu_);
    walk_.watch_texts(folders);
  }

 private:
  void restart(const WalkPlan& plan) {
    walk_ = Walk(plan);
    started_ = true;
    wake();
  }

  void wake() {
    if (!wake_) return;
    const std::uint64_t one = 1;
    (void)!::write(wake_.get(), &one, sizeof one);
  }

  void run() {
    std::unique_lock lock(mu_);
    while (!stop_) {
      if (!walk_.done()) {
        walk_.step(kStep);
        if (walk_.done()) cv_.notify_all();
        if (waiting_ > 0) {
          lock.unlock();
          std::this_thread::sleep_for(std::chrono::microseconds(200));
          lock.lock();
        }
        continue;
      }
      pollfd fds[2] = {{wake_.get(), POLLIN, 0}, {walk_.fd(), POLLIN, 0}};
      const nfds_t n = walk_.fd() >= 0 ? 2 : 1;
      lock.unlock();
      (void)::poll(fds, n, -1);
      if (fds[0].revents & POLLIN) {
        std::uint64_t v = 0;
        (void)!::read(wake_.get(), &v, sizeof v);
      }
      lock.lock();
      if (stop_) break;
      walk_.take_events();
      if (walk_.needs_restart()) restart(walk_.plan());
      cv_.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::atomic<int> waiting_{0};
  Walk walk_;
  bool started_ = false;
  bool stop_ = false;
  core::UniqueFd wake_;
  std::thread thread_;
};

Kept& kept() {
  static Kept k;
  return k;
}

}  // namespace

std::shared_ptr<const ConfigLinks> config_links(const WalkPlan& plan, std::chrono::milliseconds wait) { return kept().answer(plan, wait); }

void watch_text_folders(const std::vector<fs::path>& folders) { kept().watch_texts(folders); }

}  // namespace sandbox
