#include "core/fs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <system_error>

#include "core/clock.hpp"
#include "core/executor.hpp"
#include "core/installed.hpp"
#include "core/paths.hpp"
#include "core/time.hpp"
#include "core/unique_fd.hpp"

namespace core {

namespace {

// No room (ENOSPC, or the user's quota: EDQUOT) is the disk_full kind, so a writer's caller can
// tell a full disk from other faults.
std::unexpected<Error> system_error(int err) {
  return std::unexpected(Error(errno_text(err), err == ENOSPC || err == EDQUOT ? ErrorKind::disk_full : ErrorKind::none));
}

}  // namespace

bool exists_no_follow(const std::filesystem::path& p) {
  struct stat st{};
  return ::lstat(p.c_str(), &st) == 0;
}

Status write_all(int fd, std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return system_error(errno);
    }
    if (n == 0) return fail("failed to write whole buffer");
    done += static_cast<std::size_t>(n);
  }
  return ok();
}

namespace {

Result<std::vector<std::string>> read_names(DIR* d) {
  std::vector<std::string> out;
  for (;;) {
    errno = 0;
    const dirent* e = ::readdir(d);
    if (!e) {
      const int err = errno;
      ::closedir(d);
      if (err != 0) return std::unexpected(Error(errno_text(err), ErrorKind::read));
      return out;
    }
    const std::string_view name(e->d_name);
    if (name != "." && name != "..") out.emplace_back(name);
  }
}

}  // namespace

Result<std::vector<std::string>> list_dir_names(const std::filesystem::path& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return std::unexpected(Error(errno_text(errno), ErrorKind::open));
  return read_names(d);
}

Result<std::vector<std::string>> list_dir_names_at(int dir_fd) {
  UniqueFd fd(::dup(dir_fd));
  if (!fd) return std::unexpected(Error(errno_text(errno), ErrorKind::open));
  DIR* d = ::fdopendir(fd.get());
  if (!d) return std::unexpected(Error(errno_text(errno), ErrorKind::open));
  (void)fd.release();  // the stream owns it now
  return read_names(d);
}

namespace {

Installed<SyncEnv>& installed_sync_env() {
  static Installed<SyncEnv> e;
  return e;
}

void tell_sync(const std::filesystem::path& path) {
  const auto env = sync_env();
  if (env->on_sync) env->on_sync(path);
}

}  // namespace

void install_sync_env(SyncEnv env) { installed_sync_env().install(std::move(env)); }

std::shared_ptr<const SyncEnv> sync_env() { return installed_sync_env().get(); }

Status sync_file_data(int fd, const std::filesystem::path& path) {
  tell_sync(path);
  if (::fdatasync(fd) != 0) return system_error(errno);
  return ok();
}

Status sync_file(int fd, const std::filesystem::path& path) {
  tell_sync(path);
  if (::fsync(fd) != 0) return system_error(errno);
  return ok();
}

Status sync_folder(const std::filesystem::path& dir) {
  const std::filesystem::path target = dir.empty() ? std::filesystem::path(".") : dir;
  UniqueFd fd(::open(target.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return system_error(errno);
  tell_sync(target);
  // Some file systems cannot sync a folder at all; that is no reason to call the write failed.
  if (::fsync(fd.get()) != 0 && errno != EINVAL && errno != ENOTSUP) return system_error(errno);
  return ok();
}

namespace {

bool is_folder(const std::filesystem::path& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

Status ensure_dir(const std::filesystem::path& dir) {
  if (dir.empty() || is_folder(dir)) return ok();
  auto failed = [&](int err) {
    return fail_with_cause(fmt::format("创建目录失败: {}", path_display_string(dir)), errno_text(err));
  };
  // Create each missing ancestor ourselves: create_directories would use 0777 minus the umask.
  std::filesystem::path prefix;
  for (const auto& part : dir) {
    prefix /= part;
    if (part.empty()) continue;  // a trailing separator
    if (::mkdir(prefix.c_str(), 0700) == 0) continue;
    const int err = errno;
    if (err == EEXIST && is_folder(prefix)) continue;
    return failed(err == EEXIST ? ENOTDIR : err);
  }
  return ok();
}

namespace {

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The writer's pid of a name ".{name}.{pid}.{nanos}.tmp", or 0 when the name is not one.
pid_t temp_file_owner(std::string_view name) {
  if (!name.starts_with('.') || !name.ends_with(".tmp")) return 0;
  std::string_view rest = name.substr(1, name.size() - 5);
  const auto nanos_at = rest.rfind('.');
  if (nanos_at == std::string_view::npos || !all_digits(rest.substr(nanos_at + 1))) return 0;
  rest = rest.substr(0, nanos_at);
  const auto pid_at = rest.rfind('.');
  if (pid_at == std::string_view::npos || pid_at == 0) return 0;
  const std::string_view pid_text = rest.substr(pid_at + 1);
  if (!all_digits(pid_text) || pid_text.size() > 10) return 0;
  const unsigned long long pid = std::stoull(std::string(pid_text));
  if (pid == 0 || pid > 0x7fffffffULL) return 0;
  return static_cast<pid_t>(pid);
}

bool process_runs(pid_t pid) { return ::kill(pid, 0) == 0 || errno == EPERM; }

}  // namespace

std::size_t remove_stale_temp_files(const std::filesystem::path& dir) {
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return 0;
  return remove_stale_temp_files_at(fd.get());
}

std::size_t remove_stale_temp_files_at(int dir_fd) {
  // The listing straight from the kernel: no second descriptor and no stream for one pass.
  alignas(8) char buf[32768];
  std::vector<std::string> stale;
  std::optional<pid_t> self;
  for (;;) {
    const ssize_t n = ::getdents64(dir_fd, buf, sizeof buf);
    if (n <= 0) break;
    for (ssize_t at = 0; at < n;) {
      const auto* e = reinterpret_cast<const struct dirent64*>(buf + at);
      at += e->d_reclen;
      const std::string_view name(e->d_name);
      if (e->d_type != DT_REG && e->d_type != DT_UNKNOWN) continue;
      const pid_t owner = temp_file_owner(name);
      if (owner == 0) continue;
      if (!self) self = ::getpid();
      if (owner == *self || process_runs(owner)) continue;
      stale.emplace_back(name);
    }
  }
  std::size_t removed = 0;
  for (const std::string& name : stale) {
    struct stat st{};
    if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    if (::unlinkat(dir_fd, name.c_str(), 0) == 0) ++removed;
  }
  return removed;
}

void sweep_stale_temp_files_once(const std::filesystem::path& dir) {
  // The folders swept lately: every session's folder gets written, and a set of them all would
  // grow with the sessions. Past the bound they are forgotten, and swept once more if written.
  constexpr std::size_t kRemembered = 256;
  static std::mutex mu;
  static std::set<std::string> swept;
  {
    std::lock_guard lock(mu);
    std::string key = dir.lexically_normal().native();
    if (swept.contains(key)) return;
    if (swept.size() >= kRemembered) swept.clear();
    swept.insert(std::move(key));
  }
  remove_stale_temp_files(dir);
}

namespace {

// The temporaries this process has made and not yet renamed or removed. Two writes of one file
// may overlap (a turn's end syncs beside its start), and under a clock that stands still both
// would take the same name: the later one takes the next free time part instead. A name held by
// anything else is left alone and fails the write, as before.
class TempNames {
 public:
  std::filesystem::path take(const std::filesystem::path& parent, const std::string& name, std::uint64_t nanos) {
    std::lock_guard lock(mu_);
    for (;; ++nanos) {
      auto tmp = parent / fmt::format(".{}.{}.{}.tmp", name, static_cast<std::uint32_t>(::getpid()), nanos);
      if (held_.insert(tmp.native()).second) return tmp;
    }
  }
  void give_back(const std::filesystem::path& tmp) {
    std::lock_guard lock(mu_);
    held_.erase(tmp.native());
  }

 private:
  std::mutex mu_;
  std::set<std::string> held_;
};

TempNames& temp_names() {
  static TempNames names;
  return names;
}

void drop_temporary(const std::filesystem::path& tmp) {
  ::unlink(tmp.c_str());
  temp_names().give_back(tmp);
}

// A target's bytes in its temporary file beside it, written whole and not yet synced. A failure
// leaves no temporary behind.
struct Temporary {
  std::filesystem::path path;
  UniqueFd fd;
};

Result<Temporary> write_temporary(const std::filesystem::path& path, std::string_view bytes) {
  const std::filesystem::path parent = path.parent_path();
  ZV_CHECK(ensure_dir(parent));
  sweep_stale_temp_files_once(parent.empty() ? std::filesystem::path(".") : parent);

  const auto since_epoch = clock().now().time_since_epoch();
  const auto nanos_signed = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  const std::uint64_t nanos = nanos_signed < 0 ? 0 : static_cast<std::uint64_t>(nanos_signed);
  std::string name = path.filename().native();
  if (name.empty() || !is_valid_utf8(name)) name = "config";
  const std::filesystem::path tmp = temp_names().take(parent, name, nanos);

  UniqueFd fd(::open(tmp.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600));
  if (fd.get() < 0) {
    const int err = errno;
    temp_names().give_back(tmp);
    return fail_with_cause(fmt::format("创建临时文件失败: {}", path_display_string(tmp)), errno_text(err));
  }
  ZV_CHECK(on_failure(write_all(fd.get(), bytes), [&](const Error&) {
    fd.reset();
    drop_temporary(tmp);
  }));
  return Temporary{tmp, std::move(fd)};
}

// The temporary's bytes on the disk and the file closed; its path. A failure removes it.
Result<std::filesystem::path> sync_temporary(Result<Temporary> written, const std::filesystem::path& target) {
  ZV_TRY(made, std::move(written));
  Temporary t = std::move(*made);
  auto abandon = [&](Error e) -> Result<std::filesystem::path> {
    t.fd.reset();
    drop_temporary(t.path);
    return std::unexpected(std::move(e));
  };
  if (auto st = sync_file(t.fd.get(), target); !st) return abandon(st.error());
  if (t.fd.reset() != 0) return abandon(Error(errno_text(errno)));
  return std::move(t.path);
}

}  // namespace

std::vector<Status> replace_files_atomically(std::span<const FileReplacement> files, bool stop_at_failure,
                                             const std::function<Status()>& alongside, bool sync_folders,
                                             const RenameGate& gate, std::vector<UniqueFd>* replaced) {
  // Every temporary is written before any sync begins, and then all the syncs run at once (the
  // first here, the others and `alongside` on the store pool, or on this thread after all when
  // no worker took them in time): what they put down is in one open transaction of the file
  // system's journal, which one commit makes lasting for all of them. A sync begun while another
  // file of the round was still being written would need a commit of its own after it.
  std::vector<Result<Temporary>> written;
  written.reserve(files.size());
  for (const auto& f : files) written.push_back(write_temporary(f.path, f.bytes));
  std::vector<PooledWork<Result<std::filesystem::path>>> later;
  for (std::size_t i = 1; i < files.size(); ++i) {
    later.emplace_back(store_pool(), [&written, &files, i] { return sync_temporary(std::move(written[i]), files[i].path); });
  }
  PooledWork<Status> beside;
  if (alongside) beside = PooledWork<Status>(store_pool(), [&alongside] { return alongside(); });
  std::vector<Result<std::filesystem::path>> temps;
  temps.reserve(files.size());
  if (!files.empty()) temps.push_back(sync_temporary(std::move(written[0]), files[0].path));
  for (auto& f : later) temps.push_back(f.get());
  const Status beside_status = beside.valid() ? beside.get() : ok();

  std::vector<Status> out(files.size());
  std::vector<std::filesystem::path> folders;
  std::vector<std::size_t> renamed;
  auto renames = [&] {
    // Once set, the files not yet renamed stay as they were and fail with this.
    std::optional<Error> stop;
    if (!beside_status) stop = beside_status.error();
    for (std::size_t i = 0; i < files.size(); ++i) {
      if (stop) {
        if (temps[i]) drop_temporary(*temps[i]);
        out[i] = std::unexpected(*stop);
        continue;
      }
      if (!temps[i]) {
        out[i] = std::unexpected(temps[i].error());
        if (stop_at_failure) stop = temps[i].error();
        continue;
      }
      // The file replaced stays open past the rename when the caller asks: the system frees its
      // blocks when the last descriptor closes, which the caller does later, off its way.
      if (replaced) {
        if (UniqueFd old(::open(files[i].path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW)); old) replaced->push_back(std::move(old));
      }
      const bool moved = ::rename(temps[i]->c_str(), files[i].path.c_str()) == 0;
      const int err = errno;
      if (moved) temp_names().give_back(*temps[i]);
      if (!moved) {
        Error e(errno_text(err));
        drop_temporary(*temps[i]);
        out[i] = std::unexpected(e);
        if (stop_at_failure) stop = std::move(e);
        continue;
      }
      renamed.push_back(i);
      const std::filesystem::path parent = files[i].path.parent_path();
      if (std::find(folders.begin(), folders.end(), parent) == folders.end()) folders.push_back(parent);
    }
  };
  if (gate && !gate(renames)) {
    // Taken over by another write: nothing of this one lands.
    for (auto& t : temps)
      if (t) drop_temporary(*t);
    return out;
  }
  if (!gate) renames();
  // A rename is only durable once the folder entry is on disk: one sync per folder, for all.
  if (!sync_folders) folders.clear();
  for (const auto& folder : folders) {
    auto st = sync_folder(folder);
    if (st) continue;
    for (std::size_t i : renamed)
      if (files[i].path.parent_path() == folder) out[i] = std::unexpected(st.error());
  }
  return out;
}

Status write_file_atomically(const std::filesystem::path& path, std::string_view bytes) {
  const FileReplacement one{path, bytes};
  return replace_files_atomically(std::span(&one, 1), true).front();
}

Result<std::optional<std::string>> read_store_file(const std::filesystem::path& path) {
  auto failed = [&](int err, ErrorKind kind) {
    return std::unexpected(
        Error(fmt::format("读取文件失败: {}: {}", path_display_string(path), errno_text(err)), kind, errno_text(err)));
  };
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return failed(errno, ErrorKind::open);
  }
  std::string out;
  struct stat st{};
  if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    out.reserve(static_cast<std::size_t>(st.st_size));
  }
  char buf[65536];
  while (true) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return failed(errno, ErrorKind::read);  // e.g. EISDIR when the path is a folder
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return std::optional<std::string>(std::move(out));
}

Result<std::filesystem::path> move_aside_broken(const std::filesystem::path& path) {
  const std::string base = path.native() + ".broken-" + local_stamp_millis(clock().now());
  // Never replace an earlier broken copy (two failures in the same millisecond, or a fixed
  // clock): the first free name of base, base-2, base-3, ... is taken.
  for (int attempt = 1; attempt <= 1000; ++attempt) {
    std::filesystem::path target(attempt == 1 ? base : fmt::format("{}-{}", base, attempt));
    if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) return target;
    int err = errno;
    if (err == EINVAL || err == ENOSYS) {
      // The file system has no no-replace rename: check, then rename.
      struct stat st{};
      if (::lstat(target.c_str(), &st) == 0) continue;
      if (::rename(path.c_str(), target.c_str()) == 0) return target;
      err = errno;
    }
    if (err == EEXIST) continue;
    return fail_with_cause(fmt::format("备份损坏文件失败: {}", path_display_string(path)), errno_text(err));
  }
  return fail_with_cause(fmt::format("备份损坏文件失败: {}", path_display_string(path)), errno_text(EEXIST));
}

}  // namespace core
