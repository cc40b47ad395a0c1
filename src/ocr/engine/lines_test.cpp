#include "ocr/engine/lines.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "ocr/engine/detector.hpp"
#include "ocr/engine/models.hpp"
#include "ocr/image.hpp"
#include "testing/screen_text.hpp"
#include "testing/temp_home.hpp"

namespace ocr::engine {
namespace {

struct TextLine {
  std::string text;
  int px;
};

// Lines rendered by chromium in Noto Sans CJK at 40 px from the left, `gap` px apart.
RgbImage render_lines(const zv_testing::TempDir& dir, const std::string& name, const std::vector<TextLine>& lines, int gap) {
  std::string html = "<!doctype html><html><head><meta charset=\"utf-8\"></head>"
                     "<body style=\"margin:0;background:white;color:#222;font-family:'Noto Sans CJK SC'\">";
  for (std::size_t i = 0; i < lines.size(); ++i)
    html += "<div style=\"position:absolute;white-space:nowrap;left:40px;top:" + std::to_string(10 + gap * static_cast<int>(i)) +
            "px;font-size:" + std::to_string(lines[i].px) + "px\">" + lines[i].text + "</div>";
  const auto png = dir.path() / (name + ".png");
  EXPECT_TRUE(zv_testing::render_with_chromium(html + "</body></html>", 1600, 20 + gap * static_cast<int>(lines.size()), png,
                                               dir.path()));
  auto img = decode_image_file(png);
  EXPECT_TRUE(img) << img.error().message;
  return img ? std::move(*img) : RgbImage{};
}

// A line of Chinese keeps four fifths of its width at height 48, Latin lower case gets a fifth
// more (narrow letters need their steps), a blank band is not widened.
TEST(LineWidening, ChineseNarrowsLatinWidensBlankStays) {
  struct Case {
    TextLine line;
    double low, high;
  } cases[] = {
      {{"泽维克工作台是一个本地优先的桌面人工智能助手", 22}, 0.8, 0.8},
      {{"定时任务会在指定的时间自动运行", 19}, 0.8, 0.8},
      {{"the sync finished after the service restarted cleanly", 22}, 1.15, 1.2},
      {{"ill fill till still", 19}, 1.2, 1.2},
  };
  std::vector<TextLine> lines;
  for (const auto& c : cases) lines.push_back(c.line);
  zv_testing::TempDir dir("ocr-lines");
  RgbImage img = render_lines(dir, "widening", lines, 60);
  ASSERT_GT(img.width, 0);
  cv::Mat rgb(img.height, img.width, CV_8UC3, img.pixels.data());
  // Each line's band is its detected box, as the line work takes it.
  Detector det(embedded_models().det);
  auto boxes = det.detect(rgb);
  ASSERT_TRUE(boxes) << boxes.error().message;
  ASSERT_EQ(boxes->size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    const Box& b = (*boxes)[i];
    const double w = line_widening(rgb(cv::Rect(b.x0, b.y0, b.x1 - b.x0, b.y1 - b.y0)));
    EXPECT_GE(w, c.low - 1e-9) << c.line.text;
    EXPECT_LE(w, c.high + 1e-9) << c.line.text;
  }
  const cv::Mat blank(48, 300, CV_8UC3, cv::Scalar(255, 255, 255));
  EXPECT_DOUBLE_EQ(line_widening(blank), 0.8);
}

// A line at height 48 drawn as dark glyph blocks over rows 10-37: 14 columns each, 3 blank columns
// between the glyphs of a word and 12 after it (a word gap is 8 or more), `words` words of 5
// glyphs, 94 columns a word.
cv::Mat glyph_line(int words, bool gaps = true) {
  const int width = words * (5 * 14 + 4 * 3 + 12);
  cv::Mat line(kRecHeight, width, CV_8UC3, cv::Scalar(250, 250, 250));
  int x = 0;
  for (int w = 0; w < words; ++w) {
    for (int g = 0; g < 5; ++g) {
      cv::rectangle(line, cv::Rect(x, 10, 14, 28), cv::Scalar(20, 20, 20), cv::FILLED);
      x += 14 + (g < 4 ? 3 : 12);
    }
  }
  if (!gaps) line.rowRange(20, 22).setTo(cv::Scalar(20, 20, 20));  // a stroke through every column
  return line;
}

// Pieces are whole (they tile the line), none wider than asked, and every cut falls in a word gap
// when there are word gaps; with no blank column at all the cuts still keep to the width.
TEST(LinePieces, CutsInWordGapsAndKeepToTheWidth) {
  const cv::Mat words = glyph_line(40);  // 3,760 columns
  for (const int max_width : {300, 1000, 4096}) {
    const auto pieces = plan_pieces(words, 4, 44, max_width);
    ASSERT_FALSE(pieces.empty());
    EXPECT_EQ(pieces.front().start, 0);
    EXPECT_EQ(pieces.back().end, words.cols);
    EXPECT_FALSE(pieces.back().word_gap);
    if (max_width >= words.cols) {
      EXPECT_EQ(pieces.size(), 1u);
    }
    for (std::size_t i = 0; i < pieces.size(); ++i) {
      const Piece& p = pieces[i];
      EXPECT_LE(p.end - p.start, max_width) << "piece " << i << " of max " << max_width;
      if (i + 1 < pieces.size()) {
        // The last word gap of the piece's second half: a piece keeps at least half the width.
        EXPECT_GT(p.end - p.start, max_width / 2) << "piece " << i << " of max " << max_width;
        EXPECT_EQ(pieces[i + 1].start, p.end);
        // Inside the 12 blank columns that end each word of 94.
        EXPECT_GE(p.end % 94, 83) << "cut at " << p.end << " of max " << max_width;
        EXPECT_TRUE(p.word_gap) << "cut at " << p.end;
      }
    }
  }
  const cv::Mat solid = glyph_line(40, false);
  const auto pieces = plan_pieces(solid, 4, 44, 1000);
  ASSERT_GE(pieces.size(), 4u);
  for (const Piece& p : pieces) {
    EXPECT_LE(p.end - p.start, 1000);
    EXPECT_FALSE(p.word_gap);
  }
  EXPECT_EQ(pieces.back().end, solid.cols);
}

// However many lanes read them, the lines of a screen come back as the same texts, one region
// per box in the boxes' order.
TEST(ReadLines, LanesKeepTheBoxesOrderAndTexts) {
  const std::vector<std::string> truth = {
      "泽维克工作台是一个本地优先的桌面人工智能助手",
      "Open Settings to choose the model",
      "定时任务会在指定的时间自动运行",
      "The import finished with 3 files skipped",
      "图片附件会先在本机识别文字",
      "All keys are encrypted before they are stored",
      "统计页面按天汇总令牌用量和费用",
  };
  zv_testing::TempDir dir("ocr-lines");
  std::vector<TextLine> lines;
  for (const auto& t : truth) lines.push_back({t, 22});
  RgbImage img = render_lines(dir, "lanes", lines, 40);
  ASSERT_GT(img.width, 0);
  cv::Mat rgb(img.height, img.width, CV_8UC3, img.pixels.data());
  const ModelBlobs& models = embedded_models();
  const CharTable table = CharTable::parse(models.keys);
  Detector det(models.det);
  auto boxes = det.detect(rgb);
  ASSERT_TRUE(boxes) << boxes.error().message;
  ASSERT_EQ(boxes->size(), truth.size());
  std::vector<std::string> first;
  for (const std::size_t n : {std::size_t{1}, std::size_t{2}, std::size_t{3}, kMaxLanes}) {
    std::vector<LineRecognizer> lanes;
    for (std::size_t i = 0; i < n; ++i) lanes.emplace_back(models, table);
    auto read = read_lines(lanes, rgb, *boxes);
    ASSERT_TRUE(read) << read.error().message;
    ASSERT_EQ(read->regions.size(), truth.size());
    std::vector<std::string> texts;
    for (const auto& r : read->regions) texts.push_back(r.text);
    if (first.empty()) {
      first = texts;
      for (std::size_t i = 0; i < truth.size(); ++i) EXPECT_LE(zv_testing::text_errors(truth[i], texts[i]), 1u) << texts[i];
    } else {
      EXPECT_EQ(texts, first) << n << " lanes";
    }
  }
}

}  // namespace
}  // namespace ocr::engine
