#include "shell/desktop/web_process_dirs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <glib.h>
#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace shell::desktop {

namespace {

std::string env_or_empty(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// The sandbox makes the folder by the very string it is given, before its links, so the test is on
// that string: a folder below one of the two places the links take.
bool lies_below(std::string_view dir, std::string_view top) {
  while (dir.size() > 1 && dir.ends_with('/')) dir.remove_suffix(1);
  return dir == top || (dir.starts_with(top) && dir.size() > top.size() && dir[top.size()] == '/');
}

// A folder fit to be a runtime folder: a real folder (not a link), this user's, closed to others.
core::Status check_own_folder(const std::string& path, uid_t uid) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) return core::fail(fmt::format("{}：{}", path, core::errno_text(errno)));
  if (!S_ISDIR(st.st_mode)) return core::fail(fmt::format("{} 不是目录", path));
  if (st.st_uid != uid) return core::fail(fmt::format("{} 属于其他用户", path));
  if ((st.st_mode & 077) != 0) return core::fail(fmt::format("{} 对其他用户开放", path));
  return core::ok();
}

}  // namespace

std::string runtime_dir_glib_uses(const RuntimeDirFacts& facts) {
  if (!facts.xdg_runtime_dir.empty()) return facts.xdg_runtime_dir;
  // GLib takes a relative XDG_CACHE_HOME as unset, as it does for every XDG folder.
  if (!facts.xdg_cache_home.empty() && facts.xdg_cache_home.front() == '/') return facts.xdg_cache_home;
  return facts.home + "/.cache";
}

bool runtime_dir_too_deep(const std::string& dir) { return dir.size() > kLongestRuntimeDir; }

bool runtime_dir_breaks_web_sandbox(const std::string& dir) {
  return lies_below(dir, "/var/tmp") || lies_below(dir, "/var/run") || runtime_dir_too_deep(dir);
}

core::Result<std::string> own_runtime_dir(const std::string& base, uid_t uid) {
  const std::string dir = fmt::format("{}/zelvik-runtime-{}", base, uid);
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return core::fail(fmt::format("{}：{}", dir, core::errno_text(errno)));
  // Made now or found: either way it must be ours alone (someone else may have made it first).
  ZV_CHECK(check_own_folder(dir, uid));
  return dir;
}

core::Status settle_web_process_runtime_dir() {
  const RuntimeDirFacts facts{env_or_empty("XDG_RUNTIME_DIR"), env_or_empty("XDG_CACHE_HOME"), env_or_empty("HOME")};
  const std::string current = runtime_dir_glib_uses(facts);
  if (!runtime_dir_breaks_web_sandbox(current)) return core::ok();
  const uid_t uid = ::getuid();
  const std::string why = runtime_dir_too_deep(current) ? "路径过长，网页进程的套接字无法建在其中"
                                                         : "位于 /var/tmp 或 /var/run 下，网页进程的沙箱无法在其中启动";
  std::string chosen;
  if (const std::string run_user = fmt::format("/run/user/{}", uid); check_own_folder(run_user, uid)) {
    chosen = run_user;
  } else if (auto own = own_runtime_dir("/tmp", uid)) {
    chosen = *own;
  } else {
    return core::with_context(
        own.error(),
        "无法打开桌面窗口：运行时目录 {} {}，也无法另建运行时目录（{}）。请把 XDG_RUNTIME_DIR 设为其他位置的私有目录后重试",
        current, why);
  }
  ::setenv("XDG_RUNTIME_DIR", chosen.c_str(), 1);
  std::fprintf(stderr, "运行时目录 %s %s；本次改用 %s\n", current.c_str(), why.c_str(), chosen.c_str());
  return core::ok();
}

void end_with_a_sentence_on_fatal_ui_errors() {
  g_log_set_default_handler(
      [](const gchar* domain, GLogLevelFlags level, const gchar* message, gpointer) {
        if ((level & (G_LOG_LEVEL_ERROR | G_LOG_FLAG_FATAL)) == 0) {
          g_log_default_handler(domain, level, message, nullptr);
          return;
        }
        std::fprintf(stderr,
                     "桌面窗口无法继续运行，程序退出：图形界面库报告了致命错误（%s%s%s）。"
                     "若错误与沙箱或 dbus-proxy 有关，请检查 bubblewrap 能否运行，以及 HOME 与 XDG 目录所在的位置\n",
                     domain ? domain : "", domain ? "：" : "", message ? message : "");
        std::fflush(stderr);
        ::_exit(1);
      },
      nullptr);
}

}  // namespace shell::desktop
