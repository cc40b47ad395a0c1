#include "ocr/engine/line_recognizer.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <span>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "ocr/engine/models.hpp"
#include "ocr/engine/net_layers.hpp"
#include "ocr/image.hpp"
#include "testing/screen_text.hpp"
#include "testing/temp_home.hpp"

namespace ocr::engine {
namespace {

// The recognition net of `models` given each of `widths` in turn (one net, as a lane reuses it)
// against a fresh net per width, on the same random line: the largest difference of their
// scores. Fails where a net's output has other than width / 8 steps.
core::Result<float> rec_width_difference(const ModelBlobs& models, std::span<const int> widths) {
  ZV_TRY(reused, load_net(models.rec, "recognition"));
  float worst = 0;
  try {
    for (const int width : widths) {
      cv::RNG rng(static_cast<std::uint64_t>(width));
      const int dims[] = {1, 3, kRecHeight, width};
      cv::Mat line(4, dims, CV_32F);
      rng.fill(line, cv::RNG::UNIFORM, -1.0, 1.0);
      ZV_TRY(fresh, load_net(models.rec, "recognition"));
      reused->setInput(line);
      const cv::Mat a = reused->forward().clone();
      fresh->setInput(line);
      const cv::Mat b = fresh->forward().clone();
      if (a.dims != 3 || a.size[1] != width / kRecWidthStep || b.dims != 3 || b.size[1] != a.size[1] ||
          a.size[2] != b.size[2])
        return core::fail(fmt::format("width {}: {} steps reused, {} fresh", width, a.dims == 3 ? a.size[1] : -1,
                                      b.dims == 3 ? b.size[1] : -1));
      worst = std::max(worst, static_cast<float>(cv::norm(a, b, cv::NORM_INF)));
    }
  } catch (const cv::Exception& e) {
    return core::fail(e.what());
  }
  return worst;
}

// One recognition net serves every line width: given narrow, wide and odd widths in turn (and a
// width again after others) it scores a line as a net made for that width alone does, with one
// step per 8 columns.
TEST(RecognitionNet, EveryWidthScoresAsAFreshNet) {
  const int widths[] = {640, 16, 328, 2048, 640, 1000};
  auto diff = rec_width_difference(embedded_models(), widths);
  ASSERT_TRUE(diff) << diff.error().message;
  EXPECT_LT(*diff, 1e-4f);
}

// A line scaled to height 48 reads as its text, through one net for lines of any width; a sliver
// narrower than a step and a blank line read as nothing.
TEST(LineRecognizer, ReadsLinesOfAnyWidthAndNothingFromBlanks) {
  zv_testing::TempDir dir("ocr-rec");
  const auto png = dir.path() / "line.png";
  ASSERT_TRUE(zv_testing::render_with_chromium(
      "<!doctype html><html><head><meta charset=\"utf-8\"></head><body style=\"margin:0;background:white\">"
      "<div style=\"position:absolute;left:8px;top:4px;font:30px 'Noto Sans CJK SC';white-space:nowrap\">"
      "识别结果 Recognised 2026</div></body></html>",
      520, 52, png, dir.path()));
  auto img = decode_image_file(png);
  ASSERT_TRUE(img) << img.error().message;
  const cv::Mat rgb(img->height, img->width, CV_8UC3, img->pixels.data());
  const ModelBlobs& models = embedded_models();
  const CharTable table = CharTable::parse(models.keys);
  LineRecognizer rec(models, table);
  for (const double widen : {1.0, 1.3}) {
    cv::Mat line;
    cv::resize(rgb, line, cv::Size(static_cast<int>(rgb.cols * widen * kRecHeight / rgb.rows), kRecHeight), 0, 0,
               cv::INTER_LINEAR);
    auto d = rec.read(line);
    ASSERT_TRUE(d) << d.error().message;
    // The blank columns after the text may read as a space.
    EXPECT_EQ(zv_testing::text_errors("识别结果 Recognised 2026", d->text), 0u) << d->text << ", widened by " << widen;
    EXPECT_GT(d->confidence, 0.8f);
  }
  for (const int width : {1, 300}) {
    const cv::Mat blank(kRecHeight, width, CV_8UC3, cv::Scalar(255, 255, 255));
    auto d = rec.read(blank);
    ASSERT_TRUE(d) << d.error().message;
    EXPECT_EQ(d->text, "") << width;
  }
}

}  // namespace
}  // namespace ocr::engine
