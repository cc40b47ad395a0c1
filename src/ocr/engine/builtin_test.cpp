// The built-in engine for real: the recognisers on the embedded nets and on tesseract, and
// ocr_image_file going through them as the chat engine calls it.

#include <gtest/gtest.h>
#include <sched.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "ocr/engine/lines.hpp"
#include "ocr/engine/recognizers.hpp"
#include "ocr/ocr.hpp"
#include "testing/screen_text.hpp"
#include "testing/temp_home.hpp"

namespace ocr::engine {
namespace {

namespace fs = std::filesystem;

// Lines of text drawn by ImageMagick, or the test stops.
void draw_text(const fs::path& out, const std::vector<std::string>& lines, int width = 900) {
  ASSERT_TRUE(zv_testing::draw_text_image(out, lines, width)) << out;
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

// The real engine, as the chat engine calls it: a two-line image gives the two lines, in order.
TEST(BuiltinOcr, ReadsTwoLinesDrawnInNotoCjk) {
  use_builtin_engine_directly();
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
  use_builtin_engine_directly();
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
  use_builtin_engine_directly();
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
}  // namespace ocr::engine
