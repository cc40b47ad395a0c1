#include "ocr/engine/line_recognizer.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "ocr/engine/net_layers.hpp"

namespace ocr::engine {

core::Status LineRecognizer::prepare() {
  if (!made_) {
    ZV_TRY(net, load_net(models_->rec, "recognition"));
    net_ = std::move(*net);
    made_ = true;
  }
  return {};
}

void LineRecognizer::shrink() {
  if (!made_) return;
  // A line of two steps: every layer's output is remade for it and the larger ones go.
  const cv::Mat blank(kRecHeight, 2 * kRecWidthStep, CV_8UC3, cv::Scalar(0, 0, 0));
  (void)read(blank);
}

core::Result<Decoded> LineRecognizer::read(const cv::Mat& line) {
  const int width = std::max(2, (line.cols + kRecWidthStep - 1) / kRecWidthStep) * kRecWidthStep;
  ZV_CHECK(prepare());
  const int dims[] = {1, 3, kRecHeight, width};
  cv::Mat blob(4, dims, CV_32F, cv::Scalar(0));
  const std::size_t plane = static_cast<std::size_t>(kRecHeight) * static_cast<std::size_t>(width);
  auto* out = blob.ptr<float>();
  const int cols = std::min(line.cols, width);
  const int rows = std::min(line.rows, kRecHeight);
  // The net takes its planes in BGR order, filled from the RGB pixels as they are.
  for (int y = 0; y < rows; ++y) {
    const auto* row = line.ptr<std::uint8_t>(y);
    for (int x = 0; x < cols; ++x)
      for (int c = 0; c < 3; ++c)
        out[c * plane + static_cast<std::size_t>(y) * width + x] = (row[x * 3 + 2 - c] / 255.0f - 0.5f) / 0.5f;
  }
  cv::Mat scores;
  try {
    net_.setInput(blob);
    scores = net_.forward();
  } catch (const cv::Exception& e) {
    return core::fail(fmt::format("Recognition error: {}", e.what()));
  }
  // Each step's best class and its probability.
  if (scores.dims != 3 || scores.size[2] != 2) return core::fail("Recognition error: unexpected output shape");
  return ctc_collapse({scores.ptr<float>(), static_cast<std::size_t>(scores.size[1]) * 2}, *table_);
}

}  // namespace ocr::engine
