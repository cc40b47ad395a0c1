#include "ocr/engine.hpp"

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <latch>
#include <mutex>
#include <thread>

#include "ocr/env.hpp"
#include "ocr/ocr.hpp"
#include "testing/files.hpp"
#include "testing/screen_text.hpp"
#include "testing/temp_home.hpp"
#include "testing/wait.hpp"

namespace ocr {
namespace {

namespace fs = std::filesystem;

// Lines of text drawn by ImageMagick, or the test stops.
void draw_text(const fs::path& out, const std::vector<std::string>& lines, int width = 900) {
  ASSERT_TRUE(zv_testing::draw_text_image(out, lines, width)) << out;
}

std::uint32_t crc32(std::string_view bytes) {
  std::uint32_t c = 0xffffffffu;
  for (unsigned char b : bytes) {
    c ^= b;
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xedb88320u & (0u - (c & 1u)));
  }
  return ~c;
}

std::string be32(std::uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

std::string png_chunk(std::string_view type, std::string_view data) {
  const std::string body = std::string(type) + std::string(data);
  return be32(static_cast<std::uint32_t>(data.size())) + body + be32(crc32(body));
}

// A PNG that claims width × height and whose pixel data stops after a few bytes.
std::string png_header(std::uint32_t width, std::uint32_t height) {
  return std::string("\x89PNG\r\n\x1a\n", 8) +
         png_chunk("IHDR", be32(width) + be32(height) + std::string("\x08\x06\x00\x00\x00", 5)) +
         png_chunk("IDAT", std::string("\x78\x9c\x01\x00\x00", 5));
}

// The bytes tell the format, for files as for bytes: the name's extension does not count.
TEST(ImageDecoding, TheSignatureDecidesForFilesAndBytes) {
  zv_testing::TempDir dir("ocr");
  draw_text(dir.path() / "a.png", {"x"}, 120);
  const std::string png = zv_testing::read_file(dir.path() / "a.png");
  zv_testing::write_file(dir.path() / "noext", png);
  zv_testing::write_file(dir.path() / "a.weird", png);
  zv_testing::write_file(dir.path() / "A.PNG", png);
  zv_testing::write_file(dir.path() / "cut.png", png.substr(0, png.size() / 2));
  zv_testing::write_file(dir.path() / "text.png", "not an image at all");

  auto ok = decode_image_file(dir.path() / "A.PNG");
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_EQ(ok->width, 120);
  EXPECT_EQ(ok->pixels.size(), static_cast<std::size_t>(ok->width * ok->height * 3));
  for (const char* kind : {"webp", "jpg", "gif", "bmp", "tiff"}) {
    draw_text(dir.path() / (std::string("b.") + kind), {"x"}, 120);
    auto other = decode_image_file(dir.path() / (std::string("b.") + kind));
    ASSERT_TRUE(other) << kind << ": " << other.error().message;
    EXPECT_EQ(other->width, 120) << kind;
  }
  EXPECT_TRUE(decode_image_bytes(png));
  zv_testing::write_file(dir.path() / "jpeg.png", zv_testing::read_file(dir.path() / "b.jpg"));
  for (const char* name : {"noext", "a.weird", "jpeg.png"}) {
    auto r = decode_image_file(dir.path() / name);
    ASSERT_TRUE(r) << name << ": " << r.error().message;
    EXPECT_EQ(r->width, 120) << name;
  }
  for (const char* name : {"cut.png", "text.png", "missing.png"}) {
    auto r = ocr_image_file(dir.path() / name);
    ASSERT_FALSE(r) << name;
    EXPECT_TRUE(r.error().message.starts_with("打开图片失败: ")) << r.error().message;
    EXPECT_GT(r.error().message.size(), std::string_view("打开图片失败: ").size()) << name;
  }
  EXPECT_EQ(ocr_image_file(dir.path() / "missing.png").error().message, "打开图片失败: No such file or directory");
  for (std::string bytes : {std::string(), std::string("not an image at all"), png.substr(0, 40)}) {
    auto r = ocr_image_bytes(bytes);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message.starts_with("解码图片失败: ")) << r.error().message;
  }
}

TEST(ImageDecoding, HugeHeaderIsRefusedBeforeAllocating) {
  auto r = decode_image_bytes(png_header(100000, 100000));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Image of 100000×100000 pixels exceeds the decoding limit of 512 MiB");
  auto wide = ocr_image_bytes(png_header(16384, 16385));
  ASSERT_FALSE(wide);
  EXPECT_EQ(wide.error().message, "解码图片失败: Image of 16384×16385 pixels exceeds the decoding limit of 512 MiB");
}

class FakeRecognizer : public Recognizer {
 public:
  core::Result<std::vector<Region>> recognize(const RgbImage&) override { return std::vector<Region>{{"甲", 0.9f}}; }
  std::string_view backend() const override { return "fake"; }
};

TEST(EngineSlot, FailedCreationIsCachedAndNeverRetried) {
  int made = 0;
  EngineSlot slot([&]() -> core::Result<std::unique_ptr<Recognizer>> {
    ++made;
    return core::fail("Model loading failed: gone");
  });
  const RgbImage img{1, 1, {255, 255, 255}};
  for (int i = 0; i < 3; ++i) {
    auto r = recognize_text(slot, img);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "OCR 引擎初始化失败: Model loading failed: gone");
  }
  EXPECT_EQ(made, 1);
}

// Whether the thread sleeps in a futex wait (as a caller waiting on the slot does).
bool waits_in_futex(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
  long number = -1;
  return (in >> number) && number == SYS_futex;
}

TEST(EngineSlot, TenConcurrentFirstCallsMakeOneEngine) {
  std::atomic<int> made{0};
  std::mutex mu;
  std::vector<pid_t> callers;
  std::latch arrived(10);
  EngineSlot slot([&]() -> core::Result<std::unique_ptr<Recognizer>> {
    // The first build is held open until every other caller waits on the slot, or until a
    // second build starts (the fault this test is for).
    if (++made == 1) {
      arrived.wait();
      const pid_t self = ::gettid();
      EXPECT_TRUE(zv_testing::until([&] {
        if (made.load() > 1) return true;
        std::lock_guard lock(mu);
        return std::ranges::all_of(callers, [&](pid_t t) { return t == self || waits_in_futex(t); });
      }));
    }
    return std::unique_ptr<Recognizer>(std::make_unique<FakeRecognizer>());
  });
  std::latch start(10);
  std::vector<std::string> results(10);
  std::vector<std::jthread> threads;
  for (int i = 0; i < 10; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      {
        std::lock_guard lock(mu);
        callers.push_back(::gettid());
      }
      // From here a futex wait can only be the slot's.
      arrived.count_down();
      auto r = recognize_text(slot, RgbImage{1, 1, {0, 0, 0}});
      results[static_cast<std::size_t>(i)] = r ? *r : r.error().message;
    });
  }
  threads.clear();
  EXPECT_EQ(made.load(), 1);
  for (const auto& r : results) EXPECT_EQ(r, "甲");
}

// The built-in engine gives back what its calls left in memory once no call has come for the
// idle time, while it stays made: once per quiet spell, each call starting the time again. (The
// only test of this binary that makes the process's built-in engine.)
TEST(BuiltinEngine, GivesItsWorkingMemoryBackAfterAMinuteWithoutACall) {
  struct Counting : FakeRecognizer {
    std::atomic<int>* releases;
    void release_working_memory() override { ++*releases; }
  };
  static std::atomic<int> releases{0}, made{0};
  zv_testing::TempHome home;
  auto clock = home.fix_clock("2026-03-01T10:00:00Z");
  install_ocr_env({.make_engine = []() -> core::Result<std::unique_ptr<Recognizer>> {
    ++made;
    auto r = std::make_unique<Counting>();
    r->releases = &releases;
    return std::unique_ptr<Recognizer>(std::move(r));
  }});
  const RgbImage img{1, 1, {255, 255, 255}};
  auto released = [](int n) { return zv_testing::until([n] { return releases.load() == n; }); };

  release_builtin_ocr_memory();  // before the first call there is no engine to ask
  ASSERT_EQ(run_builtin_ocr(img), std::string("甲"));
  clock->advance(std::chrono::seconds(59));
  EXPECT_EQ(releases.load(), 0);
  clock->advance(std::chrono::seconds(1));
  EXPECT_TRUE(released(1));

  // A call within the minute starts it again.
  ASSERT_EQ(run_builtin_ocr(img), std::string("甲"));
  clock->advance(std::chrono::seconds(30));
  ASSERT_EQ(run_builtin_ocr(img), std::string("甲"));
  clock->advance(std::chrono::seconds(30));
  EXPECT_EQ(releases.load(), 1);
  clock->advance(std::chrono::seconds(30));
  EXPECT_TRUE(released(2));
  clock->advance(std::chrono::minutes(10));
  EXPECT_EQ(releases.load(), 2) << "released again with nothing used since";
  EXPECT_EQ(made.load(), 1) << "the engine was made again";
  install_ocr_env({});
}

}  // namespace
}  // namespace ocr
