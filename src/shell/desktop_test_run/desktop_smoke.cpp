// The real program under Xvfb: the window loads the embedded page, a page script makes round
// trips through the bridge (commands, a rejection, the ACL, events), the view is captured as a
// PNG, and closing the main window without a tray host ends the process with code 0.
//
// The run's files stay in desktop-smoke/ of the folder it runs in (the build folder under ctest), so
// the screenshot can be looked at; in a checkout under /var/tmp or /var/run, or one so deep that the
// engine's socket paths would not fit, they go to a private folder under /tmp, named at the start.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <set>
#include <thread>
#include <utility>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/unique_fd.hpp"
#include "testing/files.hpp"
#include "testing/http_server.hpp"
#include "testing/require_tool.hpp"
#include "testing/wait.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;


using zv_testing::read_file;

std::uint32_t be32(const std::string& s, std::size_t at) {
  return (std::uint32_t(static_cast<unsigned char>(s[at])) << 24) | (std::uint32_t(static_cast<unsigned char>(s[at + 1])) << 16) |
         (std::uint32_t(static_cast<unsigned char>(s[at + 2])) << 8) | std::uint32_t(static_cast<unsigned char>(s[at + 3]));
}

const core::Json& at(const core::Json& obj, std::string_view key) {
  static const core::Json null;
  const core::Json* v = obj.find(key);
  return v ? *v : null;
}

bool tools_missing(std::string& which) {
  for (const char* tool : {"Xvfb", "dbus-run-session"})
    if (zv_testing::find_program(tool).empty()) {
      which = tool;
      return true;
    }
  return false;
}

// Where a run's files and home go. A home under /var/tmp or /var/run, or a deep one, is one the
// program must move the web engine's runtime folder away from (and says so on stderr): the runs
// here are of an ordinary home, which the test of that case makes on its own.
fs::path run_folder(std::string_view name) {
  static const fs::path base = [] {
    const fs::path here = fs::current_path();
    const std::string text = here.string();
    // The deepest run's cache folder (its runtime folder) must leave room for the engine's socket
    // names within a socket path's 107 bytes: 80 bytes, as the program reckons it.
    constexpr std::size_t kDeepest = std::string_view("/desktop-smoke-beside-serve/home/cache").size();
    const bool usable = !text.starts_with("/var/tmp") && !text.starts_with("/var/run") && text.size() + kDeepest <= 80;
    if (usable) return here;
    std::string tmpl = "/tmp/zelvik-smoke-XXXXXX";
    if (!::mkdtemp(tmpl.data())) return here;
    std::fprintf(stderr, "the runs' files are in %s (the build folder %s is no ordinary home's place)\n", tmpl.c_str(),
                 text.c_str());
    return fs::path(tmpl);
  }();
  return base / name;
}

// The environment of a run: the test's own without the desktop session and our variables, a home
// of its own under out, test commands on.
std::vector<std::string> run_environment(const fs::path& out, const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string_view kv = *e;
    bool drop = false;
    for (std::string_view prefix : {"HOME=", "XDG_", "DBUS_SESSION_BUS_ADDRESS=", "DISPLAY=", "WAYLAND_DISPLAY=",
                                    "ZELVIK_", "TERMINAL="})
      drop = drop || kv.starts_with(prefix);
    if (!drop) env.emplace_back(kv);
  }
  const fs::path home = out / "home";
  env.push_back("HOME=" + home.string());
  env.push_back("XDG_DATA_HOME=" + (home / "data").string());
  env.push_back("XDG_CACHE_HOME=" + (home / "cache").string());
  env.push_back("XDG_CONFIG_HOME=" + (home / "config").string());
  env.push_back("ZELVIK_TEST_COMMANDS=1");
  env.push_back("ZELVIK_DESKTOP_SMOKE=" + out.string());
  for (const auto& e : extra) env.push_back(e);
  return env;
}

// Starts argv with env; standard output to a pipe when out_fd is given, standard error to the
// file err when it is not empty. The pid, or -1.
pid_t spawn(const std::vector<std::string>& args, const std::vector<std::string>& env, core::UniqueFd* out_fd = nullptr,
            const fs::path& err = {}) {
  std::vector<std::string> a = args, e = env;
  std::vector<char*> argv, envp;
  for (auto& x : a) argv.push_back(x.data());
  argv.push_back(nullptr);
  for (auto& x : e) envp.push_back(x.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  int pipe_fds[2] = {-1, -1};
  if (out_fd && ::pipe(pipe_fds) != 0) return -1;
  core::UniqueFd pipe_read(pipe_fds[0]), pipe_write(pipe_fds[1]);
  if (out_fd) {
    posix_spawn_file_actions_adddup2(&actions, pipe_write.get(), STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, pipe_read.get());
    posix_spawn_file_actions_addclose(&actions, pipe_write.get());
  }
  if (!err.empty()) posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  if (out_fd) *out_fd = std::move(pipe_read);
  return pid;
}

int wait_exit_code(pid_t pid) {
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// Runs its arguments on an X server of its own. The server picks a free display number itself
// (-displayfd) and writes it when it is ready, so runs beside each other (this test's, other
// tests', another checkout's) never take the same number, as a look at the lock files could.
constexpr const char* kOnOwnXServer = R"(d=$(mktemp -d) || exit 96
mkfifo "$d/display" || exit 96
Xvfb -displayfd 3 -screen 0 1600x1000x24 -nolisten tcp 3>"$d/display" 2>/dev/null &
x=$!
read -r n < "$d/display"
rm -rf "$d"
[ -n "$n" ] || { wait $x; exit 97; }
DISPLAY=":$n" "$@"
rc=$?
kill $x
wait $x
exit $rc)";

// command run in a fresh session bus and X server (with a stand-in tray host when asked).
std::vector<std::string> under_x(const std::vector<std::string>& command, bool with_tray_host) {
  std::vector<std::string> args = {"dbus-run-session", "--"};
  if (with_tray_host) args.emplace_back(ZELVIK_TRAY_HOST_STUB);
  for (const char* a : {"sh", "-c", kOnOwnXServer, "on-own-x-server"}) args.emplace_back(a);
  args.insert(args.end(), command.begin(), command.end());
  return args;
}

// Runs the program once in a fresh session bus and X server; returns its exit code.
int run_program(const fs::path& out, bool with_tray_host) {
  fs::remove_all(out);
  fs::create_directories(out / "home");
  return wait_exit_code(spawn(under_x({ZELVIK_BINARY}, with_tray_host), run_environment(out, {})));
}

TEST(DesktopSmoke, WindowBridgeEventsAndScreenshot) {
  std::string missing;
  ZV_REQUIRE_TOOL(!tools_missing(missing), "`" + missing + "` (apt-get install xvfb xauth dbus)");
  const fs::path out = run_folder("desktop-smoke");
  const fs::path home = out / "home";
  EXPECT_EQ(run_program(out, false), 0) << "closing the main window without a tray host ends the process with code 0";

  auto bridge = core::parse_json(read_file(out / "bridge.json"));
  ASSERT_TRUE(bridge) << read_file(out / "bridge.json");
  EXPECT_EQ(at(*bridge, "transport"), core::Json(true));
  // A command round trip, with text that must survive every hop unchanged.
  EXPECT_EQ(at(*bridge, "echo").dump(),
            R"({"ok":{"ok":true,"data":"泽维克 \"</script>\" )" "\u2028" R"(","error":null}})");
  // Python of the agent's tools runs in the window's sandboxed frame on the bundled runtime.
  const core::Json& python = at(at(at(*bridge, "python"), "ok"), "data");
  ASSERT_TRUE(python.is_object()) << at(*bridge, "python").dump();
  EXPECT_EQ(at(python, "success"), core::Json(true)) << python.dump();
  EXPECT_TRUE(at(python, "output").as_string().starts_with(R"({"stdout":"42\n","stderr":"","exit_code":0)")) << python.dump();
  // The frame's own policy in this window (it differs from a browser's): no network, no bridge,
  // and nothing of the page that holds the token.
  const core::Json& probe = at(at(at(*bridge, "pythonProbe"), "ok"), "data");
  ASSERT_TRUE(probe.is_object()) << at(*bridge, "pythonProbe").dump();
  EXPECT_TRUE(at(probe, "output").as_string().starts_with(
      R"({"stdout":"fetch refused xhr refused no bridge no parent\n","stderr":"","exit_code":0)"))
      << probe.dump();
  EXPECT_EQ(at(*bridge, "unknown").dump(), R"({"err":"Command no_such_command not found"})");
  EXPECT_EQ(at(*bridge, "refused").dump(), R"({"err":"Command plugin:window|hide not allowed by ACL"})");
  EXPECT_EQ(at(*bridge, "size").dump(), R"({"ok":{"width":1200,"height":800}})");
  EXPECT_EQ(at(*bridge, "title").dump(), R"({"ok":"泽维克工作台"})");
  // Events from a command and over the page bus reach the page's listeners.
  EXPECT_EQ(at(*bridge, "event").dump(), R"({"text":"</script>'\"","n":7})");
  EXPECT_EQ(at(*bridge, "emit").dump(), R"({"ok":null})");
  EXPECT_EQ(at(*bridge, "bus").dump(), R"([1,"two"])");
  EXPECT_TRUE(at(at(*bridge, "badEvent"), "err").is_string());
  // Xvfb's one screen, in physical pixels.
  const core::Json& monitors = at(at(*bridge, "monitors"), "ok");
  ASSERT_TRUE(monitors.is_array() && monitors.size() == 1) << at(*bridge, "monitors").dump();
  EXPECT_EQ(at(monitors.items()[0], "size").dump(), R"({"width":1600,"height":1000})");
  // No notification service in the test session: a clear refusal, not a hang.
  const core::Json& notify = at(at(*bridge, "notify"), "err");
  ASSERT_TRUE(notify.is_string()) << at(*bridge, "notify").dump();
  EXPECT_TRUE(notify.as_string().starts_with("发送系统通知失败")) << notify.as_string();
  EXPECT_EQ(at(*bridge, "version").dump(), R"({"ok":"0.1.43"})");
  // The clipboard command runs on the command thread and hands the text to the GTK thread.
  EXPECT_EQ(at(*bridge, "clipboard").dump(), R"({"ok":{"ok":true,"data":null,"error":null}})");
  // The page's policy is enforced in the window: no eval in production.
  EXPECT_EQ(at(*bridge, "evalBlocked"), core::Json(true));

  auto closed = core::parse_json(read_file(out / "close.json"));
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->dump(), R"({"tray":false,"hidden":false,"quit":true,"shown_again":true})");

  // A PNG of the whole view.
  std::string png = read_file(out / "window.png");
  ASSERT_GT(png.size(), 24u);
  EXPECT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
  EXPECT_EQ(be32(png, 16), 1200u);
  EXPECT_EQ(be32(png, 20), 800u);

  // Browser data went to the identifier's folders.
  EXPECT_TRUE(fs::is_directory(home / "data" / "work.zelvik"));
  EXPECT_TRUE(fs::is_directory(home / "cache" / "work.zelvik"));
}

TEST(DesktopSmoke, WithATrayHostClosingOnlyHides) {
  std::string missing;
  ZV_REQUIRE_TOOL(!tools_missing(missing), "`" + missing + "` (apt-get install xvfb xauth dbus)");
  const fs::path out = run_folder("desktop-smoke-tray");
  ASSERT_EQ(run_program(out, true), 0);
  auto closed = core::parse_json(read_file(out / "close.json"));
  ASSERT_TRUE(closed) << read_file(out / "close.json");
  EXPECT_EQ(closed->dump(), R"({"tray":true,"hidden":true,"quit":false,"shown_again":true})");
  EXPECT_TRUE(fs::is_regular_file(out / "home" / "cache" / "work.zelvik" / "tray" / "zelvik-tray.png"));
}

// A home under /var/tmp, where the engine's own sandbox cannot make the runtime folder that GLib
// falls back to: the program takes a runtime folder of its own elsewhere, says so, and the window
// opens and answers as anywhere else.
TEST(DesktopSmoke, AHomeUnderVarTmpStillOpensTheWindow) {
  std::string missing;
  ZV_REQUIRE_TOOL(!tools_missing(missing), "`" + missing + "` (apt-get install xvfb xauth dbus)");
  std::string tmpl = "/var/tmp/zelvik-smoke-home-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  const fs::path out = tmpl;
  // The session's services (the document portal's mount among them) can outlive the program by a
  // moment and hold or write into the home: removed again until it is gone, for up to 30 s. The web
  // engine's sandbox shows /var/tmp as a link to /tmp, so what its processes wrote into this home
  // lies in /tmp under the same (unique) name: removed too.
  struct Remove {
    fs::path p;
    ~Remove() {
      for (const fs::path& dir : {p, fs::path("/tmp") / p.filename()}) {
        std::error_code ec;
        (void)zv_testing::until([&] { return fs::remove_all(dir, ec), !fs::exists(dir, ec); }, std::chrono::seconds(30));
      }
    }
  } remove{out};
  fs::create_directories(out / "home");
  const int rc = wait_exit_code(spawn(under_x({ZELVIK_BINARY}, false), run_environment(out, {}), nullptr, out / "stderr.txt"));
  const std::string err = read_file(out / "stderr.txt");
  ASSERT_EQ(rc, 0) << err;
  auto bridge = core::parse_json(read_file(out / "bridge.json"));
  ASSERT_TRUE(bridge) << err;
  EXPECT_EQ(at(*bridge, "transport"), core::Json(true));
  EXPECT_EQ(at(*bridge, "title").dump(), R"({"ok":"泽维克工作台"})");
  EXPECT_NE(err.find("网页进程的沙箱无法在其中启动；本次改用 "), std::string::npos) << err;
  EXPECT_EQ(err.find("ERROR **"), std::string::npos) << err;
}

// A second launch on the same desktop hands over to the running program: its window comes
// forward, and the second process ends at once without opening anything.
TEST(DesktopSmoke, ASecondLaunchBringsTheFirstWindowForward) {
  std::string missing;
  ZV_REQUIRE_TOOL(!tools_missing(missing), "`" + missing + "` (apt-get install xvfb xauth dbus)");
  const fs::path out = run_folder("desktop-smoke-instance");
  fs::remove_all(out);
  fs::create_directories(out / "home");
  // The first window says it is up through a pipe; the second launch waits for that, not a timer.
  const char* script =
      "mkfifo \"$1/ready\" || exit 90\n"
      "timeout 120 \"$2\" 2>\"$1/first.err\" & first=$!\n"
      "timeout 120 sh -c 'read line < \"$1/ready\"' sh \"$1\" || exit 91\n"
      "timeout 60 \"$2\" 2>\"$1/second.err\"; echo $? > \"$1/second.rc\"\n"
      "wait $first; echo $? > \"$1/first.rc\"\n";
  const int rc = wait_exit_code(spawn(under_x({"sh", "-c", script, "sh", out.string(), ZELVIK_BINARY}, false),
                                      run_environment(out, {"ZELVIK_DESKTOP_SMOKE_MODE=instance"})));
  ASSERT_EQ(rc, 0) << read_file(out / "first.err");
  EXPECT_EQ(read_file(out / "second.rc"), "0\n") << read_file(out / "second.err");
  EXPECT_EQ(read_file(out / "first.rc"), "0\n") << read_file(out / "first.err");
  EXPECT_EQ(read_file(out / "activated.json"), R"({"activated":true,"visible":true})");
  EXPECT_EQ(read_file(out / "second.err"), "");
}

// The speech preview in the real window: the page sets two providers on a stand-in vendor on
// 127.0.0.1, the active one down, clicks the preview, and the bytes the fallback streamed are what
// the page plays.
// The chat's welcome dialog of a fresh home stays open behind the settings the whole time.
TEST(DesktopSmoke, SpeechPreviewPlaysTheVendorsAudio) {
  std::string missing;
  ZV_REQUIRE_TOOL(!tools_missing(missing), "`" + missing + "` (apt-get install xvfb xauth dbus)");
  // Half a second of silence as MPEG-1 Layer III frames (a header, then zeros): audio that the
  // window really plays, since the preview says 成功 only once it does.
  std::string audio;
  for (int i = 0; i < 20; ++i) audio += std::string("\xff\xfb\x90\xc0", 4) + std::string(413, '\0');
  zv_testing::TestServer vendor([&](const std::string& req) -> zv_testing::TestServer::Reply {
    const std::string target = req.substr(req.find(' ') + 1, req.find(' ', req.find(' ') + 1) - req.find(' ') - 1);
    if (target.starts_with("/volc/")) return {{zv_testing::http_reply(503, R"({"message":"fake outage"})", "Content-Type: application/json\r\n")}};
    if (!target.starts_with("/stream/v1/tts?") || target.find("token=desk-token") == std::string::npos)
      return {{zv_testing::http_reply(403, R"({"message":"bad token"})", "Content-Type: application/json\r\n")}};
    // Chunked, in three pieces, so the page gets the audio as the stream's events.
    std::vector<std::string> pieces{"HTTP/1.1 200 OK\r\nContent-Type: audio/mpeg\r\nTransfer-Encoding: chunked\r\n\r\n"};
    for (std::size_t at = 0; at < audio.size(); at += 110) {
      const std::string piece = audio.substr(at, 110);
      pieces.push_back(fmt::format("{:x}\r\n{}\r\n", piece.size(), piece));
    }
    pieces.push_back("0\r\n\r\n");
    return {pieces};
  });
  const fs::path out = run_folder("desktop-smoke-speech");
  fs::remove_all(out);
  fs::create_directories(out / "home");
  const int rc = wait_exit_code(spawn(under_x({ZELVIK_BINARY}, false),
                                      run_environment(out, {"ZELVIK_DESKTOP_SMOKE_MODE=tts",
                                                            "ZELVIK_DESKTOP_SMOKE_TTS_URL=" + vendor.url("/stream/v1/tts")}),
                                      nullptr, out / "stderr.txt"));
  EXPECT_EQ(rc, 0) << read_file(out / "stderr.txt");
  auto got = core::parse_json(read_file(out / "bridge.json"));
  ASSERT_TRUE(got) << read_file(out / "bridge.json");
  EXPECT_EQ(at(*got, "welcome"), core::Json(true)) << got->dump();
  EXPECT_EQ(at(*got, "down").dump(), R"({"ok":{"ok":true,"data":null,"error":null}})");
  EXPECT_EQ(at(*got, "update").dump(), R"({"ok":{"ok":true,"data":null,"error":null}})");
  ASSERT_EQ(at(*got, "button"), core::Json(true)) << got->dump();
  EXPECT_EQ(at(*got, "result"), core::Json("语音合成成功（已从默认服务商回退到 阿里云智能语音交互）")) << got->dump();
  EXPECT_TRUE(at(*got, "audioSrc").is_string() && at(*got, "audioSrc").as_string().starts_with("blob:")) << got->dump();
  const core::Json& blob = at(*got, "blob");
  EXPECT_EQ(at(blob, "type"), core::Json("audio/mpeg"));
  std::string played;
  if (at(blob, "bytes").is_array())
    for (const auto& b : at(blob, "bytes").items()) played.push_back(static_cast<char>(b.as_uint()));
  EXPECT_EQ(played, audio);
  std::vector<std::string> down, played_from;
  for (const auto& r : vendor.requests()) (r.find(" /volc/") != std::string::npos ? down : played_from).push_back(r);
  EXPECT_FALSE(down.empty()) << "the active provider was asked first";
  ASSERT_EQ(played_from.size(), 1u);
  EXPECT_NE(played_from[0].find("appkey=desk-app"), std::string::npos) << played_from[0];
}

// Every process below root (root included), with its name, from the parent links in /proc.
std::vector<std::pair<pid_t, std::string>> process_tree(pid_t root) {
  std::multimap<pid_t, pid_t> children;
  std::map<pid_t, std::string> names;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string id = entry.path().filename();
    if (id.empty() || id.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = read_file(entry.path() / "stat");
    const auto open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    char state = 0;
    int ppid = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) != 2) continue;
    const pid_t pid = static_cast<pid_t>(std::stol(id));
    children.emplace(static_cast<pid_t>(ppid), pid);
    names[pid] = stat.substr(open + 1, close - open - 1);
  }
  std::vector<std::pair<pid_t, std::string>> tree{{root, names[root]}};
  for (std::size_t i = 0; i < tree.size(); ++i) {
    auto [a, b] = children.equal_range(tree[i].first);
    for (auto it = a; it != b; ++it) tree.emplace_back(it->second, names[it->second]);
  }
  return tree;
}

// The files a process maps that are Mesa's GL drivers or come with a GL context, and its
// threads of Mesa's software rasteriser (started with the first context).
std::set<std::string> gl_in(pid_t pid, bool with_driver) {
  std::set<std::string> found;
  std::istringstream maps(read_file("/proc/" + std::to_string(pid) + "/maps"));
  std::vector<std::string> context_only = {"libGLESv2", "libGLX_mesa", "libgallium"};
  std::vector<std::string> driver = {"libLLVM", "_dri.so", "libEGL_mesa", "llvmpipe"};
  for (std::string line; std::getline(maps, line);) {
    const auto slash = line.find('/');
    if (slash == std::string::npos) continue;
    const std::string file = fs::path(line.substr(slash)).filename();
    for (const auto& p : context_only)
      if (file.find(p) != std::string::npos) found.insert(file);
    if (with_driver)
      for (const auto& p : driver)
        if (file.find(p) != std::string::npos) found.insert(file);
  }
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::string name = read_file(task.path() / "comm");
    if (name.starts_with("llvmpipe")) found.insert("thread " + name.substr(0, name.find('\n')));
  }
  return found;
}

// One variable of a process's environment, empty when it has none.
std::string environment_of(pid_t pid, std::string_view name) {
  const std::string env = read_file("/proc/" + std::to_string(pid) + "/environ");
  const std::string key = std::string(name) + "=";
  for (std::size_t at = 0; at < env.size();) {
    const std::size_t end = std::min(env.find('\0', at), env.size());
    if (std::string_view(env).substr(at, end - at).starts_with(key)) return env.substr(at + key.size(), end - at - key.size());
    at = end + 1;
  }
  return {};
}

// The services the session bus at address started (they leave its process tree as they start).
std::set<std::string> services_started_by(const std::string& address) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string id = entry.path().filename();
    if (id.empty() || id.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = static_cast<pid_t>(std::stol(id));
    if (environment_of(pid, "DBUS_STARTER_ADDRESS") != address) continue;
    std::string comm = read_file(entry.path() / "comm");
    names.insert(comm.substr(0, comm.find('\n')));
  }
  return names;
}

std::string joined(const std::set<std::string>& names) {
  std::string out;
  for (const auto& n : names) out += (out.empty() ? "" : " ") + n;
  return out;
}

// Without a graphics card (Xvfb here) GL would be Mesa's software renderer: the window makes no
// GL context, and this process loads none of Mesa's drivers (libLLVM alone is some 20 MiB). The
// web process does not paint with GL either, and the EGL display the engine insists on at its
// start (it stops with "Could not create default EGL display" without one) is the program's own
// vendor without GL, so it maps none of Mesa's drivers either. Nothing of the desktop portal is
// woken: nothing here asked for it.
TEST(DesktopSmoke, WithoutAGpuNoGlAndNoPortal) {
  std::string missing;
  ZV_REQUIRE_TOOL(!tools_missing(missing), "`" + missing + "` (apt-get install xvfb xauth dbus)");
  const fs::path out = run_folder("desktop-smoke-no-gl");
  fs::remove_all(out);
  fs::create_directories(out / "home");
  std::vector<std::string> env;
  for (auto& kv : run_environment(out, {"ZELVIK_DESKTOP_BENCH=" + (out / "steps").string()}))
    if (!kv.starts_with("ZELVIK_DESKTOP_SMOKE=")) env.push_back(kv);
  // On a machine with a card the same path is taken when software drawing is asked for.
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/dev/dri", ec))
    if (e.path().filename().string().starts_with("renderD")) env.push_back("LIBGL_ALWAYS_SOFTWARE=1");
  const pid_t session = spawn(under_x({ZELVIK_BINARY}, false), env, nullptr, out / "stderr.txt");
  ASSERT_GT(session, 0);
  pid_t program = -1;
  const auto stop = [&] {
    if (program > 0) ::kill(program, SIGTERM);
    if (!zv_testing::until([&] { return ::waitpid(session, nullptr, WNOHANG) == session; }))
      for (const auto& [pid, name] : process_tree(session)) ::kill(pid, SIGKILL);
  };
  // The page is up once it has had its first answer and finished loading.
  const bool up = zv_testing::until([&] {
    const std::string steps = read_file(out / "steps");
    return steps.find("answered\n") != std::string::npos && steps.find("loaded\n") != std::string::npos;
  }, std::chrono::seconds(90));
  if (!up) stop();
  ASSERT_TRUE(up) << read_file(out / "steps") << read_file(out / "stderr.txt");

  // Watched for a while after that: a context would come with the first frames painted.
  std::vector<pid_t> web;
  std::set<std::string> in_program, in_web, portal;
  bool web_has_vendor = false;
  std::string bus;
  for (int i = 0; i < 12; ++i) {
    for (const auto& [pid, name] : process_tree(session)) {
      if (name == "zelvik") {
        program = pid;
        bus = environment_of(pid, "DBUS_SESSION_BUS_ADDRESS");
        for (const auto& f : gl_in(pid, true)) in_program.insert(f);
      }
      if (name == "WebKitWebProces") {
        if (std::find(web.begin(), web.end(), pid) == web.end()) web.push_back(pid);
        for (const auto& f : gl_in(pid, true)) in_web.insert(f);
        web_has_vendor = web_has_vendor || read_file("/proc/" + std::to_string(pid) + "/maps").find("/zelvik-null-egl.so") != std::string::npos;
      }
    }
    if (!bus.empty())
      for (const auto& name : services_started_by(bus))
        if (name.starts_with("xdg-")) portal.insert(name);
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  stop();
  ASSERT_GT(program, 0);
  ASSERT_FALSE(web.empty()) << "no web process below the program";
  EXPECT_EQ(joined(in_program), "") << "the program maps Mesa's GL";
  EXPECT_EQ(joined(in_web), "") << "the web process maps Mesa's GL";
  EXPECT_TRUE(web_has_vendor) << "the web process's EGL display is not the program's vendor without GL";
  EXPECT_EQ(joined(portal), "") << "the desktop portal was started";
}

// A desktop program beside a `--serve` one on the same data folder refuses to start, saying why.
TEST(DesktopSmoke, BesideAServeOneTheDesktopRefusesToStart) {
  std::string missing;
  ZV_REQUIRE_TOOL(!tools_missing(missing), "`" + missing + "` (apt-get install xvfb xauth dbus)");
  const fs::path out = run_folder("desktop-smoke-beside-serve");
  fs::remove_all(out);
  fs::create_directories(out / "home");
  const auto env = run_environment(out, {});
  core::UniqueFd serve_out;
  const pid_t serve = spawn({ZELVIK_BINARY, "--serve"}, env, &serve_out);
  ASSERT_GT(serve, 0);
  std::string address;
  char c = 0;
  while (::read(serve_out.get(), &c, 1) == 1 && c != '\n') address += c;  // the address: it holds the folder now
  serve_out.reset();
  ASSERT_TRUE(address.starts_with("http://127.0.0.1:")) << address;

  const int rc = wait_exit_code(spawn(under_x({ZELVIK_BINARY}, false), env, nullptr, out / "desktop.err"));
  ::kill(serve, SIGTERM);
  (void)wait_exit_code(serve);
  EXPECT_EQ(rc, 1);
  EXPECT_NE(read_file(out / "desktop.err")
                .find("泽维克工作台已在运行：数据目录 " + (out / "home" / ".zelvik").string() + " 正被另一个进程使用"),
            std::string::npos)
      << read_file(out / "desktop.err");
  EXPECT_FALSE(fs::exists(out / "home" / "data" / "work.zelvik"));  // it stopped before making anything
}

}  // namespace
