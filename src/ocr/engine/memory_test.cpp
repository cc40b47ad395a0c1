// Peak resident memory of OCR on a huge image, measured in a child process of this test binary
// (its peak is its own): one 11000 × 11000 PNG within +400 MiB of the warmed-up engine's
// resident size, three at once within +500 MiB.

#include <fcntl.h>
#include <png.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "ocr/engine.hpp"
#include "ocr/engine/recognizers.hpp"
#include "ocr/ocr.hpp"
#include "testing/files.hpp"
#include "testing/temp_home.hpp"

extern char** environ;

namespace ocr::engine {
namespace {

namespace fs = std::filesystem;

constexpr const char* kChildVariable = "ZELVIK_OCR_MEMORY_CHILD";

// kB of a line of /proc/self/status ("VmRSS", "VmHWM").
long status_kb(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with(key) && line.size() > std::strlen(key) && line[std::strlen(key)] == ':')
      return std::strtol(line.c_str() + std::strlen(key) + 1, nullptr, 10);
  return -1;
}

// A white RGB image with dark bars across it, written row by row (it is never whole in memory).
bool write_png(const fs::path& path, std::uint32_t width, std::uint32_t height) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    std::fclose(f);
    return false;
  }
  png_init_io(png, f);
  png_set_compression_level(png, 1);
  png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  std::vector<png_byte> white(static_cast<std::size_t>(width) * 3, 255), bar = white;
  for (std::uint32_t x = width / 10; x < width - width / 10; ++x)
    if ((x / 40) % 3 != 2) bar[x * 3] = bar[x * 3 + 1] = bar[x * 3 + 2] = 20;
  for (std::uint32_t y = 0; y < height; ++y) {
    const bool dark = (y % 1000) >= 400 && (y % 1000) < 520;
    png_write_row(png, dark ? bar.data() : white.data());
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return std::fclose(f) == 0;
}

// The release child: read the screen-sized image three times, give the working memory back,
// read it once more, and print "resident-after-calls resident-released same-text" in kB.
[[noreturn]] void run_release_child(const fs::path& screen) {
  use_builtin_engine_directly();
  std::string text;
  for (int i = 0; i < 3; ++i) {
    auto t = ocr_image_file(screen);
    if (!t) std::_Exit(3);
    text = *t;
  }
  const long held = status_kb("VmRSS");
  release_builtin_ocr_memory();
  const long released = status_kb("VmRSS");
  auto again = ocr_image_file(screen);
  std::fprintf(stdout, "%ld %ld %d\n", held, released, again && *again == text ? 1 : 0);
  std::fflush(stdout);
  std::_Exit(0);
}

// The child: warm the engine up on a small image, reset the peak, read the big one `count` times
// at once, and print "resident-before peak-after" in kB.
void run_child(const char* order) {
  const std::string s(order);
  if (s.starts_with("release|")) run_release_child(s.substr(8));
  const auto bar = s.find('|');
  const int count = std::atoi(s.substr(0, bar).c_str());
  const fs::path small = s.substr(bar + 1, s.find('|', bar + 1) - bar - 1);
  const fs::path big = s.substr(s.find('|', bar + 1) + 1);
  use_builtin_engine_directly();
  if (!ocr_image_file(small)) std::_Exit(3);
  { std::ofstream("/proc/self/clear_refs") << "5"; }  // the peak starts again from here
  const long idle = status_kb("VmRSS");
  std::vector<std::string> results(static_cast<std::size_t>(count));
  {
    std::vector<std::jthread> callers;
    for (auto& r : results)
      callers.emplace_back([&r, &big] {
        auto t = ocr_image_file(big);
        r = t ? "ok" : t.error().message;
      });
  }
  for (const auto& r : results)
    if (r != "ok") {
      std::fprintf(stdout, "error %s\n", r.c_str());
      std::_Exit(4);
    }
  std::fprintf(stdout, "%ld %ld\n", idle, status_kb("VmHWM"));
  std::fflush(stdout);
  std::_Exit(0);
}

// Before the tests run: a child started by the test below does its work and ends here.
[[maybe_unused]] const bool child_done = [] {
  if (const char* order = std::getenv(kChildVariable)) run_child(order);
  return true;
}();

struct Peak {
  long idle_kb = -1, peak_kb = -1;
  std::string out;
};

// The child run with `order` (after the variable's name); its standard output.
std::string run_child_process(const std::string& order_text, const fs::path& out, bool* ok) {
  const std::string order = std::string(kChildVariable) + "=" + order_text;
  std::vector<std::string> env{order};
  for (char** e = environ; *e; ++e)
    if (!std::string_view(*e).starts_with(kChildVariable)) env.emplace_back(*e);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string self = fs::read_symlink("/proc/self/exe").string();
  char* argv[] = {self.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = 0;
  const bool spawned = posix_spawn(&pid, self.c_str(), &actions, nullptr, argv, envp.data()) == 0;
  posix_spawn_file_actions_destroy(&actions);
  *ok = false;
  if (!spawned) return {};
  int status = 0;
  ::waitpid(pid, &status, 0);
  *ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return zv_testing::read_file(out);
}

Peak measure_child(int count, const fs::path& small, const fs::path& big, const fs::path& out) {
  Peak p;
  bool ok = false;
  p.out = run_child_process(std::to_string(count) + "|" + small.string() + "|" + big.string(), out, &ok);
  if (ok) std::sscanf(p.out.c_str(), "%ld %ld", &p.idle_kb, &p.peak_kb);
  return p;
}

TEST(OcrMemory, AHugeImageIsReadWithinItsMemoryBound) {
  zv_testing::TempDir dir("ocr-memory");
  const fs::path big = dir.path() / "huge.png", small = dir.path() / "small.png";
  ASSERT_TRUE(write_png(big, 11000, 11000));
  ASSERT_TRUE(write_png(small, 800, 600));
  struct Case {
    int count;
    long bound_kb;
  } cases[] = {{1, 400 * 1024}, {3, 500 * 1024}};
  for (const auto& c : cases) {
    const Peak p = measure_child(c.count, small, big, dir.path() / "child.out");
    ASSERT_GT(p.peak_kb, 0) << c.count << " at once: " << p.out;
    EXPECT_LE(p.peak_kb - p.idle_kb, c.bound_kb)
        << c.count << " at once: resident " << p.idle_kb << " kB before, peak " << p.peak_kb << " kB";
    std::printf("%d at once: +%ld MiB\n", c.count, (p.peak_kb - p.idle_kb) / 1024);
  }
}

// What a screen's calls left in memory goes back on release, the engine staying loaded: the next
// call reads the same text.
TEST(OcrMemory, ReleasingGivesTheCallsWorkingMemoryBack) {
  zv_testing::TempDir dir("ocr-release");
  const fs::path screen = dir.path() / "screen.png";
  ASSERT_TRUE(write_png(screen, 1920, 1080));
  bool ok = false;
  const std::string out = run_child_process("release|" + screen.string(), dir.path() / "child.out", &ok);
  long held = -1, released = -1;
  int same = 0;
  ASSERT_TRUE(ok && std::sscanf(out.c_str(), "%ld %ld %d", &held, &released, &same) == 3) << out;
  std::printf("resident %ld MiB after the calls, %ld MiB released\n", held / 1024, released / 1024);
  EXPECT_GE(held - released, 96 * 1024) << "given back: " << (held - released) / 1024 << " MiB of " << held / 1024;
  EXPECT_EQ(same, 1) << "the call after the release read another text";
}

}  // namespace
}  // namespace ocr::engine
