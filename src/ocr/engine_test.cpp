#include "ocr/engine.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <fstream>
#include <latch>
#include <mutex>
#include <thread>

#include "ocr/lines.hpp"
#include "ocr/ocr.hpp"
#include "testing/files.hpp"
#include "testing/screen_text.hpp"
#include "testing/temp_home.hpp"
#include "testing/wait.hpp"

extern char** environ;

namespace ocr {
namespace {

namespace fs = std::filesystem;

constexpr const char* kFont = "/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc";

// ImageMagick draws lines of text, black on white, in Noto Sans CJK.
void draw_text(const fs::path& out, const std::vector<std::string>& lines, int width = 900) {
  std::vector<std::string> args{"convert", "-size", std::to_string(width) + "x" + std::to_string(40 + 60 * lines.size()),
                                "xc:white", "-font", kFont, "-pointsize", "30", "-fill", "black"};
  for (std::size_t i = 0; i < lines.size(); ++i) {
    args.insert(args.end(), {"-annotate", "+30+" + std::to_string(60 + 60 * i), lines[i]});
  }
  args.push_back(out.string());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  ASSERT_EQ(posix_spawnp(&pid, "convert", nullptr, nullptr, argv.data(), environ), 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// Headless chromium renders lines of text at 19 px in Noto Sans CJK, as a page of the app shows
// them: one line per row, 34 px apart, on a light background.
void render_screen(const fs::path& dir, const fs::path& out, const std::vector<std::string>& lines) {
  std::string html = "<!doctype html><html><head><meta charset=\"utf-8\"></head>"
                     "<body style=\"margin:0;background:#fbfbfc;color:#222;font:19px 'Noto Sans CJK SC'\">";
  for (std::size_t i = 0; i < lines.size(); ++i)
    html += "<div style=\"position:absolute;white-space:nowrap;left:40px;top:" + std::to_string(20 + 34 * i) + "px\">" +
            lines[i] + "</div>";
  ASSERT_TRUE(zv_testing::render_with_chromium(html + "</body></html>", 1600, static_cast<int>(40 + 34 * lines.size()), out, dir));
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

// The real engine, as the chat engine calls it: a two-line image gives the two lines, in order.
TEST(BuiltinOcr, ReadsTwoLinesDrawnInNotoCjk) {
  zv_testing::TempDir dir("ocr");
  draw_text(dir.path() / "two.png", {"今天天气很好，我们去公园散步。", "Zelvik 2026 OCR 测试"});
  auto text = ocr_image_file(dir.path() / "two.png");
  ASSERT_TRUE(text) << text.error().message;
  EXPECT_EQ(*text, "今天天气很好，我们去公园散步。\nZelvik 2026 OCR 测试");
  // Concurrent callers share the engine; each borrows a worker with nets of its own.
  std::vector<std::string> texts(4);
  {
    std::vector<std::jthread> callers;
    for (auto& t : texts)
      callers.emplace_back([&t, &dir] {
        auto r = ocr_image_file(dir.path() / "two.png");
        t = r ? *r : r.error().message;
      });
  }
  for (const auto& t : texts) EXPECT_EQ(t, *text);
  draw_text(dir.path() / "blank.png", {});
  auto blank = ocr_image_file(dir.path() / "blank.png");
  ASSERT_TRUE(blank) << blank.error().message;
  EXPECT_EQ(*blank, "");
}

// Long screen lines (wider than one recognition graph at height 48) read with every letter: the
// narrow Latin letters where a line is cut into pieces were the ones lost ("Setings", "afer").
TEST(BuiltinOcr, ReadsLongBrowserRenderedLinesWhole) {
  zv_testing::TempDir dir("ocr");
  const std::vector<std::string> lines = {
      "Open Settings to choose the model; the sync finished after the service restarted cleanly.",
      "泽维克工作台是一个本地优先的桌面人工智能助手，数据默认保存在本机，设置会在重启后保留。",
      "The import finished with 3 files skipped; check the list after it restarted cleanly.",
      "All keys are encrypted before they are stored, and Settings only shows whether one is filled in.",
      "定时任务会在指定的时间自动运行，并把结果写回对应的会话记录里，完成后发送通知。",
      "Settings: the scheduler finished its last job after midnight and then restarted cleanly.",
  };
  render_screen(dir.path(), dir.path() / "screen.png", lines);
  auto text = ocr_image_file(dir.path() / "screen.png");
  ASSERT_TRUE(text) << text.error().message;
  std::vector<std::string> got;
  for (std::size_t at = 0; at <= text->size();) {
    const std::size_t nl = std::min(text->find('\n', at), text->size());
    got.push_back(text->substr(at, nl - at));
    at = nl + 1;
  }
  ASSERT_EQ(got.size(), lines.size()) << *text;
  for (std::size_t i : {0u, 2u, 3u, 5u}) {
    for (const char* word : {"Settings", "finished", "restarted cleanly", "after"}) {
      if (lines[i].find(word) != std::string::npos) {
        EXPECT_NE(got[i].find(word), std::string::npos) << word << " in " << got[i];
      }
    }
  }
  // A character or two may go astray elsewhere (a full stop, a look-alike Chinese character).
  std::size_t errors = 0;
  for (std::size_t i = 0; i < lines.size(); ++i) errors += zv_testing::text_errors(lines[i], got[i]);
  EXPECT_LE(errors, 2u) << *text;
}

// Lines are widened by how narrow their glyphs stand: a line of nothing but narrow letters with
// ascenders, capitals and digits, and Chinese with digits, keep every letter (spaces aside).
TEST(BuiltinOcr, NarrowLettersCapitalsAndDigitsKeepTheirLetters) {
  zv_testing::TempDir dir("ocr");
  const std::vector<std::string> lines = {
      "ill fill till still",
      "OCR 2026-12-17 11:11:11 ID 1111 LIST FILE TITLE",
      "HTTP 404 NOT FOUND: /API/V1/FILES/111",
      "版本 1.11.1 已于 2026-11-11 发布",
  };
  render_screen(dir.path(), dir.path() / "screen.png", lines);
  auto text = ocr_image_file(dir.path() / "screen.png");
  ASSERT_TRUE(text) << text.error().message;
  std::string letters = *text;
  std::erase(letters, ' ');
  for (const char* part : {"illfilltillstill", "11:11:11", "1111LISTFILETITLE", "NOTFOUND", "1.11.1", "2026-11-11"})
    EXPECT_NE(letters.find(part), std::string::npos) << part << " in " << *text;
}

// A screen of five lines or more fans out over as many lanes as the process has processors, up to
// kMaxLanes, each lane past the first on a thread of the lane pool; a call of fewer lines takes
// two. The engine counts its lanes where they run: this is what a dense screen's speed rests on,
// counted rather than timed.
TEST(BuiltinOcr, ADenseScreenFansOutOverTheLanes) {
  cpu_set_t set;
  CPU_ZERO(&set);
  ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
  const std::size_t fan_out = std::min(kMaxLanes, static_cast<std::size_t>(CPU_COUNT(&set)));
  ASSERT_GE(fan_out, 2u) << "one processor: nothing can fan out";

  auto engine = make_dnn_recognizer(embedded_models());
  ASSERT_TRUE(engine) << engine.error().message;
  zv_testing::TempDir dir("ocr");
  struct Case {
    std::vector<std::string> lines;
    std::size_t lanes;
  } cases[] = {
      {{"第一行文字", "Second line", "第三行", "Fourth line", "第五行文字", "Sixth line", "第七行", "Eighth line"}, fan_out},
      {{"今天天气很好", "Zelvik 2026"}, 2},
  };
  for (const auto& c : cases) {
    draw_text(dir.path() / "screen.png", c.lines);
    auto img = decode_image_file(dir.path() / "screen.png");
    ASSERT_TRUE(img) << img.error().message;
    const LaneCount before = (*engine)->lane_count();
    auto regions = (*engine)->recognize(*img);
    ASSERT_TRUE(regions) << regions.error().message;
    ASSERT_EQ(regions->size(), c.lines.size()) << join_region_texts(*regions);
    const LaneCount after = (*engine)->lane_count();
    EXPECT_EQ(after.lanes - before.lanes, c.lanes) << c.lines.size() << " lines";
    EXPECT_EQ(after.pooled - before.pooled, c.lanes - 1) << c.lines.size() << " lines: lanes on the caller's thread";
  }
}

TEST(BuiltinOcr, TesseractServesWhenAModelIsMissing) {
  ModelBlobs models = embedded_models();
  models.det = {};
  auto engine = make_builtin_recognizer(models);
  ASSERT_TRUE(engine) << engine.error().message;
  EXPECT_EQ((*engine)->backend(), "tesseract");
  zv_testing::TempDir dir("ocr");
  draw_text(dir.path() / "t.png", {"今天天气很好", "Zelvik 2026"});
  auto img = decode_image_file(dir.path() / "t.png");
  ASSERT_TRUE(img);
  auto regions = (*engine)->recognize(*img);
  ASSERT_TRUE(regions) << regions.error().message;
  EXPECT_EQ(join_region_texts(*regions), "今天天气很好\nZelvik 2026");

  // Without the nets the creation error names the missing model.
  auto dnn = make_dnn_recognizer(models);
  ASSERT_FALSE(dnn);
  EXPECT_EQ(dnn.error().message, "Model loading failed: the detection model is missing");
}

}  // namespace
}  // namespace ocr
