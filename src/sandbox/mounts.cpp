#include "sandbox/mounts.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <iterator>
#include <cstdlib>
#include <map>
#include <set>
#include <span>

#include "core/paths.hpp"
#include "core/strings.hpp"
#include "core/unique_fd.hpp"
#include "file_manager/file_roots.hpp"
#include "sandbox/caches.hpp"
#include "sandbox/env.hpp"
#include "sandbox/runs_later.hpp"
#include "sandbox/sandbox.hpp"
#include "sandbox/user_places.hpp"
#include "settings/credentials.hpp"

namespace sandbox {

namespace fs = std::filesystem;

namespace {

// Where the init is bound inside (its folder outside may be hidden, or the host's /tmp).
constexpr std::string_view kInsideInit = "/tmp/.zelvik-sandbox-init";
// Past this many binds from descriptors the line asks (each is a descriptor held to the start).
constexpr std::size_t kMaxBoundDescriptors = 512;

bool path_exists(const fs::path& p, bool& is_dir) {
  struct stat st{};
  if (::stat(p.c_str(), &st) != 0) return false;
  is_dir = S_ISDIR(st.st_mode);
  return true;
}

bool path_exists(const fs::path& p) {
  bool dir = false;
  return path_exists(p, dir);
}

bool is_real_dir(const fs::path& p) {
  struct stat st{};
  return ::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The namespaces and rights of every sandbox (the init's pid is written to descriptor 3). A
// sandbox ends with the program: bubblewrap and its namespace's init die with their parent. A
// network namespace of its own: no host listener or abstract socket is reachable from inside;
// an IPC namespace of its own: System V memory, queues and semaphores are the sandbox's and go
// with it. The init is the namespace's pid 1 (no reaper of bubblewrap's in between).
constexpr std::array kSandboxIsolation = {"--info-fd", "3", "--unshare-user-try", "--unshare-pid", "--unshare-net",
                                          "--new-session", "--die-with-parent", "--cap-drop", "ALL"};

// Opens entries of the writable roots by descriptor, beneath their root and never through a
// link, for bubblewrap to bind from.
class BeneathOpener {
 public:
  explicit BeneathOpener(const std::vector<fs::path>& roots) : roots_(roots) {}

  // The root `p` is opened beneath: the innermost one that holds it.
  const fs::path* root_of(const fs::path& p) const {
    const fs::path* root = nullptr;
    for (const auto& r : roots_)
      if (file_manager::path_within_roots(p, {r}) && (!root || r.native().size() > root->native().size())) root = &r;
    return root;
  }

  // An O_PATH descriptor of `p` (a folder or a regular file), or none.
  core::UniqueFd open(const fs::path& p) {
    const fs::path* root = root_of(p);
    if (!root) return {};
    auto it = root_fds_.find(*root);
    if (it == root_fds_.end()) {
      core::UniqueFd fd(::open(root->c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
      if (!fd) return {};
      it = root_fds_.emplace(*root, std::move(fd)).first;
    }
    const fs::path rel = p.lexically_relative(*root);
    open_how how{};
    how.flags = O_PATH | O_CLOEXEC;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    core::UniqueFd fd(static_cast<int>(
        ::syscall(SYS_openat2, it->second.get(), rel.empty() ? "." : rel.c_str(), &how, sizeof how)));
    if (!fd) return {};
    struct stat st{};
    if (::fstat(fd.get(), &st) != 0 || !(S_ISDIR(st.st_mode) || S_ISREG(st.st_mode))) return {};
    return fd;
  }

 private:
  const std::vector<fs::path>& roots_;
  std::map<fs::path, core::UniqueFd> root_fds_;
};

// A folder whose hiding would hide something the sandbox needs (a root, the home, the data).
bool holds_needed(const fs::path& dir, const std::vector<fs::path>& roots) {
  if (dir == dir.root_path()) return true;
  for (const fs::path& p : {core::home_dir(), core::data_dir()})
    if (file_manager::path_within_roots(p, {dir})) return true;
  for (const auto& r : roots)
    if (file_manager::path_within_roots(r, {dir})) return true;
  return false;
}

bool under_private_tops(const fs::path& p) { return file_manager::path_within_roots(p, {fs::path("/run"), fs::path("/tmp")}); }

// The folders every sandbox has of its own (empty or private), over the host's.
constexpr const char* kPrivateTops[] = {"/tmp", "/dev/shm", "/run", "/var/run"};

// The desktop's socket folders outside /run and /tmp (which are empty inside anyway): the
// runtime folder and the ssh-agent's, emptied where that hides nothing the sandbox needs, else
// the agent's socket covered.
void hide_desktop_sockets(std::vector<std::string>& args, const std::vector<fs::path>& roots) {
  if (const char* run = std::getenv("XDG_RUNTIME_DIR"); run && *run && fs::path(run).is_absolute()) {
    const fs::path dir = fs::path(run).lexically_normal();
    if (!under_private_tops(dir) && is_real_dir(dir) && !holds_needed(dir, roots)) args.insert(args.end(), {"--tmpfs", dir.string()});
  }
  if (const char* sock = std::getenv("SSH_AUTH_SOCK"); sock && *sock && fs::path(sock).is_absolute()) {
    const fs::path s = fs::path(sock).lexically_normal();
    const fs::path dir = s.parent_path();
    if (under_private_tops(s)) return;
    if (is_real_dir(dir) && !holds_needed(dir, roots)) args.insert(args.end(), {"--tmpfs", dir.string()});
    else if (path_exists(s)) args.insert(args.end(), {"--ro-bind", "/dev/null", s.string()});
  }
}

// A command's working folder approved outside the roots is visible where the host's files are
// (the whole file system is bound read-only), but not where the sandbox has folders of its own:
// one inside /tmp, /dev/shm or /run is bound there read-only, for a later line there. The
// desktop's runtime and agent folders stay empty.
void bind_read_only_grants(std::vector<std::string>& args, const std::vector<fs::path>& read_only,
                           const std::optional<fs::path>& hidden_home) {
  std::vector<fs::path> sockets{fs::path("/run/user")};
  for (const char* var : {"XDG_RUNTIME_DIR", "SSH_AUTH_SOCK"})
    if (const char* v = std::getenv(var); v && *v && fs::path(v).is_absolute())
      sockets.push_back(var[0] == 'S' ? fs::path(v).lexically_normal().parent_path() : fs::path(v).lexically_normal());
  std::vector<fs::path> shown;
  for (const auto& r : read_only) {
    if (file_manager::is_too_broad_root(r) || !path_exists(r)) continue;
    const bool private_top = std::any_of(std::begin(kPrivateTops), std::end(kPrivateTops), [&](const char* top) {
      return file_manager::path_within(r, top) && !file_manager::paths_equal(r, top);
    });
    const bool near_sockets = std::any_of(sockets.begin(), sockets.end(), [&](const fs::path& s) {
      return file_manager::path_within(r, s) || file_manager::path_within(s, r);
    });
    // In the home, which is empty to a line: one outside its configuration is shown again.
    const bool in_home = hidden_home && file_manager::path_within(r, *hidden_home) && !file_manager::paths_equal(r, *hidden_home) &&
                         r.lexically_relative(*hidden_home).begin()->string().front() != '.';
    if ((private_top && !near_sockets) || in_home) shown.push_back(r);
  }
  std::sort(shown.begin(), shown.end(), [](const fs::path& a, const fs::path& b) { return a.native().size() < b.native().size(); });
  for (const auto& r : shown) args.insert(args.end(), {"--ro-bind", r.string(), r.string()});
}

// The user's secrets (user_places.hpp): an empty read-only folder or an empty file inside, where
// they really lie, whatever was approved and whatever root they lie in; in `~/.ssh` only its
// `known_hosts` and `config` are shown again (read-only). A line has the network of the proxy:
// what it reads it could send away. One that holds what the sandbox needs (the home, a root) is
// left, and so is one in the sandbox's own /tmp or /dev/shm, which it does not show anyway.
void hide_user_secrets(std::vector<std::string>& args, const UserPlaces& places, const std::vector<fs::path>& roots,
                       bool home_hidden) {
  // Each is listed as named and where it really lies: hidden where it really lies, since a mount
  // made through a link on the way would land outside the sandbox's own tree. One in the home
  // outside the roots is not there anyway where the home is hidden.
  for (const auto& s : places.secrets) {
    struct stat st{};
    if ((home_hidden && file_manager::path_within(s, places.home) && !file_manager::path_within_roots(s, roots)) || ::lstat(s.c_str(), &st) != 0 || S_ISLNK(st.st_mode) || real_place_of(s) != s || holds_needed(s, roots) ||
        file_manager::path_within_roots(s, {fs::path("/tmp"), fs::path("/dev/shm")}))
      continue;
    if (S_ISREG(st.st_mode)) {
      args.insert(args.end(), {"--ro-bind", "/dev/null", s.string()});
      continue;
    }
    if (!S_ISDIR(st.st_mode)) continue;
    args.insert(args.end(), {"--tmpfs", s.string()});
    for (const auto& r : places.readable) {
      if (!file_manager::path_within(r, s) || file_manager::paths_equal(r, s)) continue;
      const fs::path from = real_place_of(r);
      struct stat rs{};
      if (::stat(from.c_str(), &rs) == 0 && S_ISREG(rs.st_mode)) args.insert(args.end(), {"--ro-bind", from.string(), r.string()});
    }
    args.insert(args.end(), {"--remount-ro", s.string()});
  }
}

// The home as a contained line sees it: an empty folder (no secret can be read there, listed or
// not), but for the roots, the session's workspace and caches (bound after it), and read-only the
// toolchains the program's PATH names there and the short list of files that build tools read
// and that carry no credential (kHomeFiles; git's configuration filtered). Made read-only once
// everything is bound in it (home_read_only). None where a writable root holds the home.
constexpr std::string_view kHomeFiles[] = {".ssh/known_hosts", ".ssh/config", ".config/git/ignore", ".config/git/attributes",
                                           ".editorconfig", ".clang-format", ".inputrc"};
constexpr std::string_view kHomeGitFiles[] = {".gitconfig", ".config/git/config"};

// git's configuration with only what says how git works: a credential helper's store, a URL with
// its user and token, an extra HTTP header, an include of another file, a mail password, a
// forge's token are left out (sections, and values that carry a `user:token@` in a URL).
std::string filtered_git_config(const std::string& text) {
  static constexpr std::string_view kKept[] = {"user", "core", "init", "color", "alias", "pull", "push", "merge", "diff", "rebase",
                                               "fetch", "log", "format", "status", "advice", "safe", "branch", "commit", "tag",
                                               "help", "grep", "gc", "pack", "submodule", "difftool", "mergetool", "blame", "rerere"};
  std::string out;
  bool keep = false;
  std::string section;
  for (const auto& raw : core::split(text, "\n")) {
    const std::string_view l = core::trim(raw);
    if (l.starts_with('[')) {
      const std::size_t close = l.find(']');
      std::string name(l.substr(1, (close == std::string_view::npos ? l.size() : close) - 1));
      name = name.substr(0, name.find_first_of(" \t\"."));
      for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      section = name;
      keep = std::find(std::begin(kKept), std::end(kKept), name) != std::end(kKept);
      if (keep) out += std::string(l) + "\n";
      continue;
    }
    if (!keep || l.empty() || l.starts_with('#') || l.starts_with(';')) continue;
    std::string key(l.substr(0, l.find_first_of(" \t=")));
    for (auto& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // Of the user: who commits, nothing else (a signing key's passphrase program, a token).
    if (section == "user" && key != "name" && key != "email") continue;
    const std::size_t scheme = l.find("://");
    if (scheme != std::string_view::npos && l.find('@', scheme) != std::string_view::npos) continue;
    out += std::string(l) + "\n";
  }
  return out;
}

// The filtered copy of a git configuration file, in the program's own folder beside the caches
// (written again only when it changes, so the sandbox's binds stay the same); none without one.
std::optional<fs::path> filtered_copy(const fs::path& source, std::string_view name) {
  std::ifstream in(source, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (text.size() > (1u << 20)) return std::nullopt;
  const std::string filtered = filtered_git_config(text);
  const fs::path dir = sandbox_caches_root().parent_path() / "sandbox-home";
  std::error_code ec;
  fs::create_directories(dir, ec);
  ::chmod(dir.c_str(), 0700);
  const fs::path dest = dir / std::string(name);
  std::ifstream old(dest, std::ios::binary);
  if (old && std::string((std::istreambuf_iterator<char>(old)), std::istreambuf_iterator<char>()) == filtered) return dest;
  const fs::path tmp = dir / (std::string(name) + ".new");
  {
    std::ofstream o(tmp, std::ios::binary | std::ios::trunc);
    o << filtered;
    if (!o) return std::nullopt;
  }
  fs::rename(tmp, dest, ec);
  if (ec) return std::nullopt;
  return dest;
}

bool home_shown_whole(const fs::path& home, const std::vector<fs::path>& writable) {
  return home.empty() || home == home.root_path() || !is_real_dir(home) ||
         std::any_of(writable.begin(), writable.end(), [&](const fs::path& r) { return file_manager::path_within(home, r); });
}

// The home emptied where it really lies (a home that is a link is emptied at its target, which a
// mount through the link would land on anyway); its place, or none where it is shown whole.
std::optional<fs::path> hide_home(std::vector<std::string>& args, const fs::path& home, const std::vector<fs::path>& writable) {
  const fs::path real = real_place_of(home);
  if (home_shown_whole(real, writable)) return std::nullopt;
  args.insert(args.end(), {"--size", std::to_string(16u << 20), "--tmpfs", real.string()});
  return real;
}

// What of the home is shown again (read-only): the toolchains, the short list. Nothing that lies in
// a root (the root's bind shows it) or is a link (its target is not the home's to show).
void show_home_list(std::vector<std::string>& args, const UserPlaces& places, const std::vector<fs::path>& writable) {
  const auto shown = [&](const fs::path& p) { return !file_manager::path_within_roots(p, writable); };
  for (const auto& t : places.toolchains)
    if (shown(t) && is_real_dir(t)) args.insert(args.end(), {"--ro-bind", t.string(), t.string()});
  for (const auto name : kHomeFiles) {
    const fs::path p = places.home / std::string(name);
    struct stat st{};
    if (shown(p) && ::lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode)) args.insert(args.end(), {"--ro-bind", p.string(), p.string()});
  }
  for (const auto name : kHomeGitFiles) {
    const fs::path p = places.home / std::string(name);
    if (!shown(p)) continue;
    std::string flat(name);
    std::replace(flat.begin(), flat.end(), '/', '_');
    if (auto copy = filtered_copy(real_place_of(p), flat); copy && fs::exists(p))
      args.insert(args.end(), {"--ro-bind", copy->string(), p.string()});
  }
}

// The files and folders in a writable root that a link of the home leads to: the home's, so a
// line neither reads nor writes them (a dotfiles repository's `ssh/id_ed25519`, `aws/credentials`),
// an empty file or folder in their place. A link to a root or above one shows the root.
// An empty read-only file of the program's own to bind over a file: a write there fails as a
// read-only file system's, which the line's notes name (a device like /dev/null fails otherwise).
std::optional<fs::path> empty_file() {
  const fs::path dir = sandbox_caches_root().parent_path() / "sandbox-home";
  const fs::path f = dir / "empty";
  struct stat st{};
  if (::lstat(f.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0) return f;
  std::error_code ec;
  fs::create_directories(dir, ec);
  ::chmod(dir.c_str(), 0700);
  fs::remove(f, ec);
  std::ofstream o(f);
  if (!o) return std::nullopt;
  o.close();
  // Writable by its mode, so that a write fails on the read-only bind, as a read-only file
  // system's would.
  ::chmod(f.c_str(), 0644);
  return f;
}

void hide_home_linked(std::vector<std::string>& args, const UserPlaces& places, const std::vector<fs::path>& writable) {
  const std::string empty = empty_file().value_or(fs::path("/dev/null")).string();
  for (const auto& t : places.home_linked) {
    struct stat st{};
    if (!file_manager::path_within_roots(t, writable) ||
        std::any_of(writable.begin(), writable.end(), [&](const fs::path& r) { return file_manager::path_within(r, t); }) ||
        ::lstat(t.c_str(), &st) != 0 || S_ISLNK(st.st_mode) || real_place_of(t) != t)
      continue;
    if (S_ISREG(st.st_mode)) args.insert(args.end(), {"--ro-bind", empty, t.string()});
    else if (S_ISDIR(st.st_mode)) args.insert(args.end(), {"--tmpfs", t.string(), "--remount-ro", t.string()});
  }
}

void bind_writable(std::vector<std::string>& args, const std::vector<fs::path>& writable) {
  for (const auto& w : writable)
    if (path_exists(w)) args.insert(args.end(), {"--bind", w.string(), w.string()});
}

// The data folder read-only over whatever the roots made writable, then only the turn's own
// folder writable again.
void bind_program_state(std::vector<std::string>& args, const std::optional<fs::path>& working_dir) {
  const fs::path data = core::data_dir();
  if (!path_exists(data)) return;
  args.insert(args.end(), {"--ro-bind", data.string(), data.string()});
  if (working_dir && file_manager::path_within_roots(*working_dir, {data}) && path_exists(*working_dir))
    args.insert(args.end(), {"--bind", working_dir->string(), working_dir->string()});
}

// Hidden last, so no bind uncovers them: folders get an empty tmpfs, files an empty file. The
// memory folder and the roles' folders go whole, so what is written there later is hidden too.
void hide_program_secrets(std::vector<std::string>& args) {
  std::vector<fs::path> hidden = file_manager::builtin_protected_roots();
  hidden.push_back(core::settings_dir());
  // The key file the variable names, in the very place the key is read from (bubblewrap would
  // take a relative name from its new root).
  if (auto key = settings::named_master_key_file(); key && !key->empty()) {
    std::error_code ec;
    if (fs::path whole = fs::absolute(*key, ec); !ec) hidden.push_back(std::move(whole));
  }
  const fs::path work = core::work_root_dir();
  hidden.push_back(work / "memory");
  hidden.push_back(work / "soul.md");
  hidden.push_back(core::characters_dir());
  for (const auto& h : hidden) {
    bool dir = false;
    if (!path_exists(h, dir)) continue;
    if (dir) args.insert(args.end(), {"--tmpfs", h.string()});
    else args.insert(args.end(), {"--ro-bind", "/dev/null", h.string()});
  }
}

// The file systems of the writable binds, once each, with the free space each must keep.
std::vector<DiskFloor> disk_floors(const std::vector<fs::path>& paths, const SandboxBounds& bounds) {
  std::vector<DiskFloor> out;
  std::set<dev_t> seen;
  for (const auto& p : paths) {
    struct stat st{};
    struct statvfs vfs{};
    if (::stat(p.c_str(), &st) != 0 || ::statvfs(p.c_str(), &vfs) != 0 || !seen.insert(st.st_dev).second) continue;
    const std::uint64_t size = static_cast<std::uint64_t>(vfs.f_blocks) * vfs.f_frsize;
    const std::uint64_t free_now = static_cast<std::uint64_t>(vfs.f_bavail) * vfs.f_frsize;
    if (size == 0) continue;  // a file system without blocks of its own
    DiskFloor d{p, disk_floor_bytes(size), disk_floor_bytes(size)};
    if (bounds.disk_bytes && free_now > *bounds.disk_bytes) d.min_free = std::max(d.floor, free_now - *bounds.disk_bytes);
    out.push_back(std::move(d));
  }
  return out;
}

// Whether the bubblewrap options from args[from] on put something else over `p` (an empty tmpfs,
// a file bound from elsewhere) that no later bind of the place onto itself uncovers: a line sees
// no host file there, so nothing there is to be held.
bool hidden_by_later_options(const std::vector<std::string>& args, std::size_t from, const fs::path& p) {
  bool hidden = false;
  for (std::size_t i = from; i < args.size();) {
    const std::string& o = args[i];
    if ((o == "--tmpfs" || o == "--dev" || o == "--proc") && i + 1 < args.size()) {
      if (file_manager::path_within(p, args[i + 1])) hidden = true;
      i += 2;
    } else if ((o == "--bind" || o == "--ro-bind" || o == "--dev-bind") && i + 2 < args.size()) {
      if (file_manager::path_within(p, args[i + 2])) hidden = args[i + 1] != args[i + 2];
      i += 3;
    } else if (o == "--size" || o == "--remount-ro" || o == "--chdir") {
      i += 2;
    } else {
      ++i;
    }
  }
  return hidden;
}

std::optional<std::string> disk_refusal(const std::vector<DiskFloor>& disks) {
  for (const auto& d : disks) {
    struct statvfs vfs{};
    if (::statvfs(d.path.c_str(), &vfs) != 0) continue;
    if (static_cast<std::uint64_t>(vfs.f_bavail) * vfs.f_frsize < d.floor)
      return fmt::format("沙箱不可用：{} 所在磁盘的剩余空间已不足 {}", core::path_display_string(d.path), bytes_text(d.floor));
  }
  return std::nullopt;
}

std::optional<std::string> scan_refusal(const RepositoryScan& scan) {
  if (scan.complete) return std::nullopt;
  return fmt::format("沙箱不可用：授权目录中的文件夹或 git 仓库过多（已查看 {} 个文件夹、{} 个 git 目录），"
                     "无法确认每个仓库的钩子与配置都不被改写",
                     scan.folders, scan.git_dirs.size());
}

ScanBounds scan_bounds(const SandboxBounds& b) { return {b.scan_folders, b.scan_git_dirs}; }

// The repositories of a walk less those in the sessions' package caches (a package manager's
// index, a module's sources), which a root holding the caches finds: the sandbox shows its own
// session's caches writable by design and the others as an empty folder, so nothing there is
// held, and a watch there could not even be made (every line failed to start).
RepositoryScan outside_caches(RepositoryScan scan) {
  const fs::path caches = sandbox_caches_root();
  const auto inside = [&](const fs::path& p) { return file_manager::path_within(p, caches); };
  std::erase_if(scan.git_dirs, [&](const GitDir& d) { return inside(d.git_dir) || inside(d.top); });
  std::erase_if(scan.containers, inside);
  std::erase_if(scan.project_files, inside);
  std::erase_if(scan.hard_linked, [&](const HardLinkedFile& f) { return inside(f.path); });
  return scan;
}

std::vector<fs::path> writable_paths(const std::vector<fs::path>& roots, const std::optional<SessionCaches>& caches) {
  std::vector<fs::path> paths = roots;
  if (caches) paths.push_back(caches->dir);
  return paths;
}

}  // namespace

std::string command_sandbox_program() { return command_sandbox_program(*sandbox_env()); }

std::string command_sandbox_program(const SandboxEnv& env) {
  return env.bwrap.empty() ? "/usr/bin/bwrap" : env.bwrap.string();
}

fs::path sandbox_init_path() { return sandbox_init_path(*sandbox_env()); }

fs::path sandbox_init_path(const SandboxEnv& env) {
  if (!env.init.empty()) return env.init;
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::path("zelvik-sandbox-init") : self.parent_path() / "zelvik-sandbox-init";
}

SandboxWritable sandbox_writable_roots(const std::optional<fs::path>& working_dir) {
  SandboxWritable w;
  if (working_dir) file_manager::push_unique_root(w.writable, *working_dir);
  if (auto roots = file_manager::load_effective_file_roots()) {
    for (const auto& r : roots->allowed) {
      // A root stored before such roots were refused stays, but read-only here.
      if (file_manager::is_too_broad_root(r)) file_manager::push_unique_root(w.read_only, r);
      else file_manager::push_unique_root(w.writable, r);
    }
    // A run-time root is the file tools' (file_roots.hpp): a line gains nothing from one. Only a
    // command's working folder approved outside the roots is shown (read-only) where the sandbox
    // has folders of its own, for a later line there.
    for (const auto& r : roots->runtime_command_folders) file_manager::push_unique_root(w.read_only, r);
  }
  std::sort(w.writable.begin(), w.writable.end(), [](const fs::path& a, const fs::path& b) {
    return a.native().size() < b.native().size();
  });
  return w;
}

std::vector<fs::path> effectively_writable_roots(const std::optional<fs::path>& working_dir) {
  const fs::path data = core::data_dir();
  std::vector<fs::path> out;
  for (const auto& r : sandbox_writable_roots(working_dir).writable) {
    const bool own = working_dir && file_manager::paths_equal(r, *working_dir);
    if ((own || !file_manager::path_within_roots(r, {data})) && path_exists(r)) out.push_back(r);
  }
  return out;
}

std::vector<fs::path> file_tool_roots(const std::optional<fs::path>& working_dir) {
  std::vector<fs::path> out = effectively_writable_roots(working_dir);
  const fs::path data = core::data_dir();
  for (const auto& r : file_manager::runtime_allowed_roots())
    if (!file_manager::path_within_roots(r, {data}) && path_exists(r)) file_manager::push_unique_root(out, r);
  return out;
}

std::vector<std::string> sandbox_base_args(const SandboxBounds& bounds) {
  std::vector<std::string> a(kSandboxIsolation.begin(), kSandboxIsolation.end());
  // The init keeps three capabilities in the sandbox's own user namespace for its set-up (the
  // holds, the inotify limits) and drops them, all of them, before anything else runs (init/setup.hpp).
  a.insert(a.end(), {"--cap-add", "CAP_SYS_ADMIN", "--cap-add", "CAP_SYS_RESOURCE", "--cap-add", "CAP_SETPCAP"});
  a.insert(a.end(), {"--unshare-ipc", "--as-pid-1", "--ro-bind", "/", "/", "--dev", "/dev", "--proc", "/proc", "--size",
                     std::to_string(bounds.tmp_bytes), "--tmpfs", "/tmp", "--size", std::to_string(bounds.shm_bytes),
                     "--tmpfs", "/dev/shm",
                     // bubblewrap's /dev is a tmpfs of half the RAM, writable: only its devices stay.
                     "--remount-ro", "/dev"});
  // /run holds the system's and the desktop's sockets (the session bus, the keyring's ssh-agent);
  // the resolver's configuration may live there, so it stays.
  if (is_real_dir("/run")) {
    a.insert(a.end(), {"--tmpfs", "/run"});
    std::error_code ec;
    const fs::path resolv = fs::canonical("/etc/resolv.conf", ec);
    struct stat st{};
    if (!ec && file_manager::path_within_roots(resolv, {fs::path("/run")}) && ::stat(resolv.c_str(), &st) == 0 &&
        S_ISREG(st.st_mode))
      a.insert(a.end(), {"--ro-bind", resolv.string(), resolv.string()});
  }
  if (is_real_dir("/var/run")) a.insert(a.end(), {"--tmpfs", "/var/run"});
  return a;
}

SandboxPlan plan_command_sandbox(const std::optional<fs::path>& working_dir, const std::optional<fs::path>& start_dir,
                                 const SandboxBounds& bounds, int first_fd) {
  SandboxPlan plan;
  plan.working_dir = working_dir;
  plan.start_dir = start_dir;
  std::vector<std::string>& args = plan.bwrap_args;
  args = sandbox_base_args(bounds);
  const SandboxWritable roots = sandbox_writable_roots(working_dir);
  plan.scan_roots = effectively_writable_roots(working_dir);
  const std::shared_ptr<const UserPlaces> picture = user_places(core::home_dir());
  const UserPlaces& places = *picture;
  plan.hidden_home = hide_home(args, places.home, roots.writable);
  const bool home_hidden = plan.hidden_home.has_value();
  // Before the writable ones: a writable root inside a read-only one stays writable.
  bind_read_only_grants(args, roots.read_only, plan.hidden_home);
  bind_writable(args, roots.writable);
  bind_program_state(args, working_dir);
  if (home_hidden) show_home_list(args, places, roots.writable);

  plan.repositories = scan_repositories(plan.scan_roots, scan_bounds(bounds));
  if (auto why = scan_refusal(plan.repositories)) plan.refusal = std::move(why);
  // A link of the home not seen yet may lead into a root: until the walk is done (and where it
  // cannot be kept) the line asks.
  if (!plan.refusal && !places.links_complete) plan.refusal = places.links_why.value_or("沙箱不可用：无法查看家目录中的链接");
  // The user's whole list (user_places.hpp) read-only where it lies in a writable root, or watched
  // for where it is not there yet: a dotfiles repository's files the configuration links to, what
  // the configuration names, an XDG folder in a root, a file whose other name is outside the roots.
  const RepositoryScan scanned = outside_caches(plan.repositories);
  std::vector<fs::path> user = user_config_list(places, plan.scan_roots);
  user.insert(user.end(), places.config_folders.begin(), places.config_folders.end());
  for (auto& p : held_hard_links(scanned, places, plan.scan_roots)) user.push_back(std::move(p));
  for (const auto& f : scanned.project_files)
    if (f.filename() == ".envrc")
      for (auto& p : envrc_named(f)) user.push_back(std::move(p));
  const LaterCodeHolds git = hold_later_code(scanned, plan.scan_roots, user);
  // After every bind of the roots: a runtime or agent folder inside a writable root would be
  // uncovered by the root's bind otherwise.
  const std::size_t after_roots = args.size();
  hide_desktop_sockets(args, roots.writable);
  hide_user_secrets(args, places, roots.writable, home_hidden);
  hide_home_linked(args, places, roots.writable);
  hide_program_secrets(args);
  const auto caches = session_caches(working_dir);
  if (caches) {
    args.insert(args.end(), caches->bwrap_args.begin(), caches->bwrap_args.end());
    plan.env = caches->env;
  }
  if (home_hidden) args.insert(args.end(), {"--remount-ro", plan.hidden_home->string()});

  // The holds are the init's, bound inside once bubblewrap has made the rest (init/setup.hpp):
  // where bubblewrap made each with a read of the whole mount table, their cost grew with the
  // square of their number. As bubblewrap would have made them before the hidden folders, one
  // there holds nothing the line can see and is left out.
  BeneathOpener opener(plan.scan_roots);
  std::set<fs::path> bound;
  for (const auto& m : git.mounts) {
    if (!bound.insert(m.path).second) continue;
    if (hidden_by_later_options(args, after_roots, m.path)) {
      (m.read_only ? plan.read_only : plan.fixed).push_back(m.path);
      continue;
    }
    if (plan.fds.size() >= kMaxBoundDescriptors) {
      plan.refusal = "沙箱不可用：授权目录中需要保护的 git 目录与配置文件过多，无法确认每个仓库的钩子与配置都不被改写";
      break;
    }
    core::UniqueFd fd = opener.open(m.path);
    if (!fd) {
      // Changed since the walk: gone is fine, a link now is bound nowhere and the line asks.
      struct stat st{};
      if (::lstat(m.path.c_str(), &st) == 0)
        plan.refusal = fmt::format("沙箱不可用：{} 在沙箱启动时变了，无法确认它不被改写", core::path_display_string(m.path));
      continue;
    }
    const int number = first_fd + static_cast<int>(plan.fds.size());
    struct stat st{};
    (void)::fstat(fd.get(), &st);  // the opener looked at it already
    plan.bound.push_back({st.st_dev, st.st_ino});
    plan.fds.push_back(std::move(fd));
    plan.init_args.insert(plan.init_args.end(), {"--hold", std::to_string(number), m.read_only ? "ro" : "rw",
                                                 opener.root_of(m.path)->string(), m.path.string()});
    (m.read_only ? plan.read_only : plan.fixed).push_back(m.path);
  }
  for (const auto& w : git.watches) {
    // Hidden too (a repository in the desktop's runtime folder inside a root): nothing the line
    // makes there reaches the folder, and a watch on it would fail the sandbox's start.
    if (hidden_by_later_options(args, after_roots, w.dir)) continue;
    std::string names;
    for (const auto& n : w.names) names += (names.empty() ? "" : "/") + n;
    plan.init_args.insert(plan.init_args.end(), {"--git-watch", w.dir.string(), names});
    for (const auto& n : w.names) plan.read_only.push_back(w.dir / n);
  }
  plan.disks = disk_floors(writable_paths(plan.scan_roots, caches), bounds);
  if (!plan.refusal) plan.refusal = disk_refusal(plan.disks);
  return plan;
}

std::vector<std::string> sandbox_entry_args(const SandboxPlan& plan, const fs::path& init) {
  std::vector<std::string> args{"--ro-bind", init.string(), std::string(kInsideInit)};
  if (plan.start_dir) args.insert(args.end(), {"--chdir", plan.start_dir->string()});
  args.insert(args.end(), {"--", std::string(kInsideInit)});
  return args;
}

bool SandboxPlan::same_sandbox(const SandboxPlan& o) const {
  const auto same_disks = [](const std::vector<DiskFloor>& a, const std::vector<DiskFloor>& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                      [](const DiskFloor& x, const DiskFloor& y) { return x.path == y.path && x.floor == y.floor; });
  };
  return !refusal && !o.refusal && bwrap_args == o.bwrap_args && bound == o.bound && init_args == o.init_args &&
         env == o.env && working_dir == o.working_dir && start_dir == o.start_dir && same_disks(disks, o.disks) &&
         scan_roots == o.scan_roots;
}

std::optional<std::string> command_sandbox_refusal(const std::optional<fs::path>& working_dir, const SandboxBounds& bounds) {
  const auto roots = effectively_writable_roots(working_dir);
  if (auto why = scan_refusal(scan_repositories(roots, scan_bounds(bounds)))) return why;
  // A link of the home not seen yet may lead into a root: the line asks, and its card says why.
  if (const auto places = user_places(core::home_dir()); !places->links_complete)
    return places->links_why.value_or("沙箱不可用：无法查看家目录中的链接");
  return disk_refusal(disk_floors(writable_paths(roots, session_caches(working_dir)), bounds));
}

std::vector<std::string> search_sandbox_args(const fs::path& program, const fs::path& shown, const std::vector<fs::path>& hidden) {
  std::vector<std::string> args(kSandboxIsolation.begin(), kSandboxIsolation.end());
  // No IPC namespace: its teardown costs more than a search (the program is ours to choose, and
  // what it may read is the point here). The network namespace has no way out at all.
  args.insert(args.end(), {"--ro-bind", "/usr", "/usr", "--dev", "/dev", "--proc", "/proc"});
  // The top-level links of a merged /usr (/bin, /lib, ...) as links; real folders there bound.
  for (const char* top : {"/bin", "/sbin", "/lib", "/lib32", "/lib64", "/libx32"}) {
    struct stat st{};
    if (::lstat(top, &st) != 0) continue;
    if (S_ISLNK(st.st_mode)) {
      std::error_code ec;
      const fs::path to = fs::read_symlink(top, ec);
      if (!ec) args.insert(args.end(), {"--symlink", to.string(), top});
    } else if (S_ISDIR(st.st_mode)) {
      args.insert(args.end(), {"--ro-bind", top, top});
    }
  }
  if (!file_manager::path_within_roots(program, {fs::path("/usr")})) args.insert(args.end(), {"--ro-bind", program.string(), program.string()});
  args.insert(args.end(), {"--ro-bind-fd", "4", shown.string()});
  for (const auto& h : hidden) args.insert(args.end(), {"--tmpfs", h.string()});
  args.insert(args.end(), {"--chdir", "/", "--"});
  return args;
}

}  // namespace sandbox
