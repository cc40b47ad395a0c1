/*
 * Runs convert and chromium as child processes to make images, and measures how far a reading of
 * such an image is from the text drawn. Both image functions spawn a program found on PATH, wait
 * for it and turn its exit status into a bool; chromium also gets a time limit and up to three
 * attempts. The measuring half starts no process: both of its functions reduce UTF-8 to code
 * points through one helper, so a length and an error count leave out the same characters.
 */
#include "testing/screen_text.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unicode/utf8.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <vector>

#include "core/unique_fd.hpp"

extern char** environ;

namespace zv_testing {

namespace fs = std::filesystem;

namespace {

// One screenshot by a chromium of its own process group, with a profile of its own: false when it
// failed, or when it has not ended within `limit` (a headless chromium on a busy machine now and
// then stops before its screenshot and waits for ever), after ending its group.
bool screenshot_once(const std::vector<std::string>& args, const fs::path& png, std::chrono::milliseconds limit) {
  // The pointers borrow from `args`, which must stay unchanged until the spawn; the closing null
  // ends the list for posix_spawnp.
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t quiet;  // chromium talks a lot on stderr
  posix_spawn_file_actions_init(&quiet);
  posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&quiet, 2, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Group 0 means a new group whose id is the child's own pid, so kill(-pid) below also reaches
  // the helper processes chromium starts.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, "chromium", &quiet, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&quiet);
  posix_spawnattr_destroy(&attr);
  if (spawned != 0) return false;
  {
    // A pidfd turns readable when the process ends, which gives the wait a limit without reaping
    // the child; waitpid below still collects its status.
    const core::UniqueFd exit_fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    pollfd ended{exit_fd.get(), POLLIN, 0};
    // poll returns 0 only when the limit ran out. The killed child then ends by a signal, so
    // WIFEXITED is false and the attempt counts as failed.
    if (exit_fd && ::poll(&ended, 1, static_cast<int>(limit.count())) == 0) ::kill(-pid, SIGKILL);
  }
  int status = 0;
  const bool ok = ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  ::kill(-pid, SIGKILL);  // whatever of its group is left
  std::error_code ec;
  return ok && fs::exists(png, ec);
}

}  // namespace

bool draw_text_image(const fs::path& out, const std::vector<std::string>& lines, int width) {
  // Three lines give a height of 220: baselines at 60, 120 and 180, with 40 pixels left under the
  // last.
  std::vector<std::string> args{"convert", "-size", std::to_string(width) + "x" + std::to_string(40 + 60 * lines.size()),
                                "xc:white", "-font", "/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc",
                                "-pointsize", "30", "-fill", "black"};
  for (std::size_t i = 0; i < lines.size(); ++i) args.insert(args.end(), {"-annotate", "+30+" + std::to_string(60 + 60 * i), lines[i]});
  args.push_back(out.string());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, "convert", nullptr, nullptr, argv.data(), environ) != 0) return false;
  int status = 0;
  return ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool render_with_chromium(const std::string& html, int width, int height, const fs::path& png, const fs::path& work) {
  const fs::path page = work / (png.filename().string() + ".html");
  // The unnamed stream closes at the end of this statement, so the whole page is on disk before
  // chromium opens it.
  std::ofstream(page) << html;
  // A screenshot takes 1-3 s, some 20 s on a machine busy with other builds.
  constexpr std::chrono::seconds kLimit{120};
  // Each attempt has its own profile folder, so a retry does not meet what a killed chromium left
  // in the last one.
  for (int attempt = 0; attempt < 3; ++attempt) {
    std::vector<std::string> args{"chromium", "--headless", "--disable-gpu", "--hide-scrollbars", "--no-first-run",
                                  "--user-data-dir=" + (work / ("chromium-" + std::to_string(attempt))).string(),
                                  "--window-size=" + std::to_string(width) + "," + std::to_string(height),
                                  "--screenshot=" + png.string(), "file://" + page.string()};
    if (::geteuid() == 0) args.emplace_back("--no-sandbox");  // chromium refuses to start as root otherwise
    if (screenshot_once(args, png, kLimit)) return true;
  }
  return false;
}

namespace {

std::vector<UChar32> code_points(std::string_view s) {
  std::vector<UChar32> out;
  const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
  const auto n = static_cast<std::int32_t>(s.size());
  for (std::int32_t i = 0; i < n;) {
    UChar32 c = 0;
    // U8_NEXT moves `i` past what it read and gives a negative value for ill-formed bytes; that
    // value is kept, so broken UTF-8 counts as characters.
    U8_NEXT(p, i, n, c);
    if (c != ' ' && c != '\n' && c != '\t' && c != 0x3000) out.push_back(c);
  }
  return out;
}

}  // namespace

std::size_t text_length(std::string_view text) { return code_points(text).size(); }

std::size_t text_errors(std::string_view truth, std::string_view got) {
  const auto a = code_points(truth), b = code_points(got);
  // Two rows of the edit distance table are enough: `prev[j]` is the cost of turning the first i-1
  // code points of `a` into the first j of `b`. For "abc" read as "axc" the result is 1, one
  // substitution.
  std::vector<std::size_t> prev(b.size() + 1), cur(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) prev[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    cur[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j)
      cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1)});
    std::swap(prev, cur);
  }
  // The last swap left the finished row in `prev`. With an empty truth no row was computed and
  // this is the length of `b`, every character an insertion.
  return prev[b.size()];
}

}  // namespace zv_testing
