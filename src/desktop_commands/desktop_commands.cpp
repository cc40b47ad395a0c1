/*
 * Starts desktop programs for the page and hands text to the clipboard. To open a folder or a
 * link, the input is checked and normalized first, then a Launch describes the program, its
 * arguments and its working folder, and run_external_opener starts it and turns its exit code into
 * a result. Clipboard text goes to a function that must have been installed through
 * set_clipboard_writer. Failures come back as texts for the user.
 */
#include "desktop_commands/desktop_commands.hpp"

#include <fmt/format.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <string_view>
#include <vector>

#include "core/child_env.hpp"
#include "core/paths.hpp"
#include "net/url.hpp"
#include "core/strings.hpp"

extern char** environ;

namespace desktop_commands {

namespace {

// Ends the not-found message when a Launch brings no hint of its own.
constexpr std::string_view kDefaultHint = "请确认应用已安装，并可通过命令行直接调用。";
constexpr std::string_view kOfficialSite = "https://www.zelvik.work/";
constexpr std::string_view kOfficialHost = "www.zelvik.work";

// Guards g_clipboard, which is both set and read under this lock.
std::mutex g_clipboard_mutex;
ClipboardWriter g_clipboard;

// The regular-file test is needed because folders usually carry the execute bit too. Both calls
// follow links, so a link to a program counts.
bool is_executable_file(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::is_regular_file(p, ec) && ::access(p.c_str(), X_OK) == 0;
}

}  // namespace

void set_clipboard_writer(ClipboardWriter writer) {
  std::lock_guard lock(g_clipboard_mutex);
  g_clipboard = std::move(writer);
}

// Works like a shell's lookup: a name with a slash is taken as a path and not searched for, any
// other is tried in the PATH folders in order, and the first hit wins.
std::optional<std::filesystem::path> find_program(std::string_view name) {
  if (name.empty()) return std::nullopt;
  if (name.find('/') != std::string_view::npos) {
    std::filesystem::path p(name);
    if (is_executable_file(p)) return p;
    return std::nullopt;
  }
  const char* path = std::getenv("PATH");
  for (const auto& dir : core::split(path ? path : "/usr/local/bin:/usr/bin:/bin", ":")) {
    // An empty PATH entry means the current folder: with /usr/bin::/bin the second try is ./name.
    std::filesystem::path candidate = std::filesystem::path(dir.empty() ? "." : dir) / std::string(name);
    if (is_executable_file(candidate)) return candidate;
  }
  return std::nullopt;
}

std::optional<std::string> choose_terminal() {
  // The value is looked up as one program name. With arguments in it, such as "xterm -e", it
  // normally matches no file, and the list below decides.
  if (const char* t = std::getenv("TERMINAL"); t && *t && find_program(t)) return std::string(t);
  for (const char* name : {"x-terminal-emulator", "gnome-terminal", "xterm"})
    if (find_program(name)) return std::string(name);
  return std::nullopt;
}

core::Result<Launch> plan_open_directory(const std::filesystem::path& folder, std::string_view target) {
  Launch l;
  const std::string dir = folder.string();
  if (target == "file_manager") {
    l = {"在资源管理器打开目录", "xdg-open", {dir}, {}, false, {}};
  } else if (target == "vscode") {
    l = {"使用 VS Code 打开目录", "code", {dir}, {}, false, "请确认 VS Code 已安装，并已启用 `code` 命令。"};
  } else if (target == "cursor") {
    l = {"使用 Cursor 打开目录", "cursor", {dir}, {}, false, "请确认 Cursor 已安装，并已启用 `cursor` 命令。"};
  } else if (target == "terminal") {
    // The folder reaches the terminal only as its working directory; the terminal stays open,
    // so nobody waits for it.
    const char* preferred = std::getenv("TERMINAL");
    // If no terminal is found, the user's own choice still goes into the plan, so the not-found
    // message names it and not a default.
    std::string program = choose_terminal().value_or(preferred && *preferred ? preferred : "x-terminal-emulator");
    l = {"使用终端打开目录", program, {}, folder, true, {}};
  } else if (target == "warp") {
    // open_working_directory lets this target through, so the user gets this message and not the
    // one for unknown targets.
    return core::fail("Warp 打开目录当前仅支持在 macOS 使用");
  } else {
    return core::fail(fmt::format("不支持的打开方式: {}", target));
  }
  return l;
}

core::Status run_external_opener(const Launch& launch) {
  const std::string_view hint = launch.hint.empty() ? kDefaultHint : std::string_view(launch.hint);
  // Matters most for detached programs: their shell ends with success even if the program then
  // fails to start, so a missing one has to be noticed here.
  if (!find_program(launch.program))
    return core::fail(fmt::format("{}失败：未找到命令 `{}`。{}", launch.description, launch.program, hint));

  // A detached program is started by a shell that leaves it running in the background and ends
  // at once: waited for here, it leaves the program to the system's reaper, not to a thread of ours.
  std::vector<std::string> argv_storage;
  // The string after the script becomes $0, so launch.program is $1. The quoted "$@" passes the
  // program and each argument on as one word, even with spaces inside.
  if (launch.detached) argv_storage = {"/bin/sh", "-c", "\"$@\" &", "zelvik-launch"};
  argv_storage.push_back(launch.program);
  argv_storage.insert(argv_storage.end(), launch.args.begin(), launch.args.end());
  // These pointers lead into argv_storage, so its strings must not change or move until the spawn
  // is done.
  std::vector<char*> argv;
  for (auto& a : argv_storage) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Changes the folder in the child only; this process keeps its own.
  if (!launch.working_dir.empty()) posix_spawn_file_actions_addchdir_np(&actions, launch.working_dir.c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // A session of its own separates the program from this process's controlling terminal.
  if (launch.detached) posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);

  // This process's environment, less what was set for the web engine's own processes only.
  std::vector<char*> envp;
  for (char** e = environ; e && *e; ++e) {
    const std::string_view entry(*e);
    // For "LANG=C" the name tested is LANG. An entry without '=' is tested whole, because substr
    // accepts npos as a length.
    if (!core::kept_from_user_programs(entry.substr(0, entry.find('=')))) envp.push_back(*e);
  }
  envp.push_back(nullptr);

  pid_t pid = -1;
  int err = posix_spawnp(&pid, argv_storage.front().c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (err == ENOENT)
    return core::fail(fmt::format("{}失败：未找到命令 `{}`。{}", launch.description, launch.program, hint));
  if (err != 0) return core::fail(fmt::format("{}失败: {}", launch.description, core::errno_text(err)));

  int status = 0;
  pid_t r;
  // A signal can interrupt the wait. Without the retry a running program would be reported as
  // failed and its process never collected.
  while ((r = ::waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
  }
  if (r < 0) return core::fail(fmt::format("{}失败: {}", launch.description, core::errno_text(errno)));
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  // A program ended by a signal has no exit code to show.
  std::string code = WIFEXITED(status) ? std::to_string(WEXITSTATUS(status)) : "未知";
  return core::fail(fmt::format("{}失败（退出码: {}）", launch.description, code));
}

core::Status open_working_directory(std::string_view path, std::optional<std::string> target_arg) {
  std::string target(target_arg ? core::trim(*target_arg) : std::string_view());
  if (target.empty()) target = "file_manager";
  // Has to name the same targets as plan_open_directory: one added only there would be refused
  // here. An unknown target is reported even when the path is wrong too.
  if (target != "file_manager" && target != "vscode" && target != "cursor" && target != "terminal" && target != "warp")
    return core::fail(fmt::format("不支持的打开方式: {}", target));

  std::string trimmed(core::trim(path));
  if (trimmed.empty()) return core::fail("路径不能为空");
  std::error_code ec;
  auto st = std::filesystem::status(trimmed, ec);
  if (ec || !std::filesystem::exists(st)) return core::fail(fmt::format("路径不存在: {}", trimmed));
  // Gives an absolute path with links and dots resolved, so the opened folder does not depend on
  // the started program's current folder.
  auto canonical = std::filesystem::canonical(trimmed, ec);
  if (ec) return core::fail(fmt::format("解析路径失败 {}: {}", trimmed, ec.message()));
  if (!std::filesystem::is_directory(canonical, ec))
    return core::fail(fmt::format("目标不是目录: {}", core::path_display_string(canonical)));

  ZV_TRY(launch, plan_open_directory(core::strip_verbatim_prefix(canonical), target));
  return run_external_opener(*launch);
}

core::Result<std::string> checked_external_url(std::string_view text) {
  std::string_view trimmed = core::trim(text);
  if (trimmed.empty()) return core::fail("链接不能为空");
  auto url = net::parse_url(trimmed);
  if (!url) return core::fail("链接格式无效");
  // Any https host will do, while plain http is kept for this machine.
  if (url->scheme == "https") {
    if (url->host.empty()) return core::fail("链接缺少主机名");
  } else if (url->scheme == "http") {
    if (url->host.empty()) return core::fail("链接缺少主机名");
    // The host is already lower-cased and in canonical form, so 127.1 or [0::1] compare right.
    if (url->host != "localhost" && url->host != "127.0.0.1" && url->host != "[::1]")
      return core::fail("出于安全考虑，仅允许打开 https 链接；如需 http，请使用 localhost");
  } else {
    return core::fail("仅支持打开 http 或 https 链接");
  }
  // Returns the parsed form written out again and not the input, so the address opened is the one
  // that was checked.
  return url->serialize();
}

core::Status open_external_url(std::string_view text) {
  ZV_TRY(url, checked_external_url(text));
  return run_external_opener({"打开链接", "xdg-open", {*url}, {}, false, {}});
}

core::Status write_clipboard_text(const std::string& text) {
  // Only tests the text; what reaches the clipboard keeps its outer spaces and line ends.
  if (core::is_blank(text)) return core::fail("文本不能为空");
  ClipboardWriter writer;
  {
    std::lock_guard lock(g_clipboard_mutex);
    // Copied under the lock and called after its release, so a slow writer does not hold up
    // set_clipboard_writer, and a writer that calls it does not block itself.
    writer = g_clipboard;
  }
  if (!writer) return core::fail("写入系统剪贴板失败: 没有可用的剪贴板（需要桌面窗口）");
  if (auto r = writer(text); !r) return core::with_context(r.error(), "写入系统剪贴板失败: {}");
  return {};
}

core::Status open_official_website_cmd() {
  auto url = net::parse_url(kOfficialSite);
  // Ties the two constants together: if one is changed without the other, the command fails and
  // opens nothing.
  if (!url || url->scheme != "https" || url->host != kOfficialHost) return core::fail("官网地址配置无效，请联系维护者修复。");
  return open_external_url(kOfficialSite);
}

core::Status open_macos_screen_recording_settings_cmd() {
  return core::fail("该功能仅支持 macOS，请手动前往系统设置开启屏幕录制权限。");
}

}  // namespace desktop_commands
