#include "ocr/engine/detector.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "ocr/engine/models.hpp"
#include "ocr/image.hpp"
#include "testing/screen_text.hpp"
#include "testing/temp_home.hpp"

namespace ocr::engine {
namespace {

struct DrawnLine {
  int x, y, px;
  std::string text;
  Box window;  // where its ink is looked for
};

struct Screen {
  const char* name;
  int width, height;
  std::vector<DrawnLine> lines;  // in the scan order the boxes must come in
};

// The bounding box of the pixels in `window` darker than the white page by more than a quarter.
Box ink_within(const RgbImage& img, const Box& window) {
  Box ink{window.x1, window.y1, window.x0, window.y0};
  for (int y = std::max(0, window.y0); y < std::min(img.height, window.y1); ++y)
    for (int x = std::max(0, window.x0); x < std::min(img.width, window.x1); ++x) {
      const std::uint8_t* p = &img.pixels[(static_cast<std::size_t>(y) * img.width + x) * 3];
      if ((p[0] + p[1] + p[2]) / 3 < 190) {
        ink.x0 = std::min(ink.x0, x);
        ink.y0 = std::min(ink.y0, y);
        ink.x1 = std::max(ink.x1, x + 1);
        ink.y1 = std::max(ink.y1, y + 1);
      }
    }
  return ink;
}

bool contains(const Box& outer, const Box& inner) {
  return outer.x0 <= inner.x0 && outer.y0 <= inner.y0 && outer.x1 >= inner.x1 && outer.y1 >= inner.y1;
}

bool overlaps(const Box& a, const Box& b) { return a.x0 < b.x1 && b.x0 < a.x1 && a.y0 < b.y1 && b.y0 < a.y1; }

// Screens larger than the detection size (scaled down by 0.5 and by 0.4, so every box is scaled
// back), and a label read at its own size. On the first screen the right-hand line stands 12 px
// higher than the left-hand one of its row, so the scan meets it first.
TEST(Detector, BoxesHoldEachLinesInkInTheImagesCoordinatesInScanOrder) {
  const Screen screens[] = {
      {"1920x1080",
       1920,
       1080,
       {{1100, 88, 22, "右栏里的一行 Settings", {1080, 70, 1920, 140}},
        {40, 100, 22, "泽维克工作台是一个本地优先的桌面助手", {20, 70, 1000, 150}},
        {40, 600, 19, "Open Settings to choose the model", {20, 580, 1000, 650}}}},
      {"2400x600", 2400, 600, {{60, 40, 30, "定时任务会在指定的时间自动运行", {30, 20, 2400, 110}},
                               {60, 300, 30, "The import finished with 3 files skipped", {30, 280, 2400, 370}}}},
      {"240x40", 240, 40, {{12, 6, 19, "模型设置 Settings", {0, 0, 240, 40}}}},
  };
  zv_testing::TempDir dir("ocr-det");
  Detector det(embedded_models().det);
  for (const Screen& s : screens) {
    std::string html = "<!doctype html><html><head><meta charset=\"utf-8\"></head>"
                       "<body style=\"margin:0;background:white;color:black;font-family:'Noto Sans CJK SC'\">";
    for (const auto& l : s.lines)
      html += "<div style=\"position:absolute;white-space:nowrap;left:" + std::to_string(l.x) + "px;top:" + std::to_string(l.y) +
              "px;font-size:" + std::to_string(l.px) + "px\">" + l.text + "</div>";
    const auto png = dir.path() / (std::string(s.name) + ".png");
    ASSERT_TRUE(zv_testing::render_with_chromium(html + "</body></html>", s.width, s.height, png, dir.path())) << s.name;
    auto img = decode_image_file(png);
    ASSERT_TRUE(img) << img.error().message;
    cv::Mat rgb(img->height, img->width, CV_8UC3, img->pixels.data());
    auto boxes = det.detect(rgb);
    ASSERT_TRUE(boxes) << boxes.error().message;
    ASSERT_EQ(boxes->size(), s.lines.size()) << s.name;
    std::vector<Box> inks;
    for (const auto& l : s.lines) inks.push_back(ink_within(*img, l.window));
    for (std::size_t i = 0; i < inks.size(); ++i) {
      const Box& b = (*boxes)[i];
      const Box& ink = inks[i];
      ASSERT_LT(ink.x0, ink.x1) << s.name << ": no ink for line " << i;
      // The box holds the whole line with its rim (the map's growth), no more than a line's height around it.
      const int rim = std::max(8, (ink.y1 - ink.y0) * 6 / 5);
      EXPECT_TRUE(contains(b, ink)) << s.name << " line " << i << ": box " << b.x0 << "," << b.y0 << "-" << b.x1 << ","
                                    << b.y1 << " ink " << ink.x0 << "," << ink.y0 << "-" << ink.x1 << "," << ink.y1;
      EXPECT_TRUE(contains(Box{ink.x0 - rim, ink.y0 - rim, ink.x1 + rim, ink.y1 + rim}, b))
          << s.name << " line " << i << ": box " << b.x0 << "," << b.y0 << "-" << b.x1 << "," << b.y1;
      for (std::size_t j = 0; j < inks.size(); ++j)
        EXPECT_TRUE(j == i || !overlaps(b, inks[j])) << s.name << ": box " << i << " reaches line " << j;
    }
  }
}

// Its nets given back after the idle time, the detector parses its graph again there and then: the
// next detection, of a size kept before or a new one, runs without waiting for a parse. A give-back
// with nothing run since (or before any detection) parses nothing.
TEST(Detector, TheDetectionAfterAGiveBackWaitsForNoParse) {
  Detector det(embedded_models().det);
  det.release();
  EXPECT_EQ(det.parses(), 0u);
  const cv::Mat small(64, 96, CV_8UC3, cv::Scalar(255, 255, 255)), large(320, 480, CV_8UC3, cv::Scalar(255, 255, 255));
  ASSERT_TRUE(det.detect(small));
  ASSERT_EQ(det.parses(), 1u);
  for (const cv::Mat* next : {&small, &large}) {
    det.release();
    det.release();
    const std::size_t before = det.parses();
    auto boxes = det.detect(*next);
    ASSERT_TRUE(boxes) << boxes.error().message;
    EXPECT_TRUE(boxes->empty());
    EXPECT_EQ(det.parses(), before) << "the detection after the give-back (" << next->cols << " px wide) parsed its graph";
  }
  EXPECT_EQ(det.parses(), 3u) << "one parse at each give-back that had nets to give";
}

}  // namespace
}  // namespace ocr::engine
