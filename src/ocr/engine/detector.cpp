/*
 * Finds the text lines of an image by running a neural net over a scaled, padded copy and mapping
 * the resulting boxes back to image pixels. Each detection asks for a net of its padded size,
 * which comes from the kept list, from the spare graph or from a fresh parse, in that order.
 * Giving the nets back refills the spare. The list and the spare change without a lock, so one
 * detector serves one call at a time.
 */
#include "ocr/engine/detector.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <opencv2/imgproc.hpp>

#include "ocr/engine/net_layers.hpp"

namespace ocr::engine {

core::Result<cv::dnn::Net*> Detector::net_for(int width, int height) {
  auto it = std::find_if(nets_.begin(), nets_.end(), [&](const SizedNet& d) { return d.width == width && d.height == height; });
  if (it == nets_.end()) {
    cv::dnn::Net made;
    if (unsized_) {
      made = std::move(*unsized_);
      unsized_.reset();
    } else {
      ++parses_;
      // Parsed before the eviction below, so a failed load leaves the kept nets as they were.
      ZV_TRY(net, load_net(model_, "detection"));
      made = std::move(*net);
    }
    if (nets_.size() >= kNetsKept) nets_.pop_back();
    nets_.insert(nets_.begin(), SizedNet{width, height, std::move(made)});
  } else if (it != nets_.begin()) {
    std::rotate(nets_.begin(), it, it + 1);
  }
  // Good only until the next call here or a release, either of which may move or destroy the
  // list's elements.
  return &nets_.front().net;
}

void Detector::release() {
  if (nets_.empty()) return;  // never used, or released already
  nets_.clear();
  if (!unsized_) {
    ++parses_;
    // A failed parse is not reported here; the next size asked for parses again and returns the
    // error.
    if (auto net = load_net(model_, "detection")) unsized_ = std::move(*net);
  }
}

core::Result<std::vector<Box>> Detector::detect(const cv::Mat& rgb) {
  const double scale = std::min(1.0, static_cast<double>(kDetMaxSide) / std::max(rgb.cols, rgb.rows));
  // At least one pixel: a 5000 × 1 image scales by 0.192 and its height would round to 0.
  const int rw = std::max(1, static_cast<int>(std::lround(rgb.cols * scale)));
  const int rh = std::max(1, static_cast<int>(std::lround(rgb.rows * scale)));
  cv::Mat resized;
  if (rw == rgb.cols && rh == rgb.rows) resized = rgb;
  else cv::resize(rgb, resized, cv::Size(rw, rh), 0, 0, cv::INTER_LINEAR);
  // A 1920 × 1080 image becomes 960 × 540 and is padded to 960 × 544.
  const int pw = (rw + 31) / 32 * 32, ph = (rh + 31) / 32 * 32;
  const int dims[] = {1, 3, ph, pw};
  cv::Mat blob(4, dims, CV_32F, cv::Scalar(0));
  static constexpr float kMean[] = {0.485f, 0.456f, 0.406f};
  static constexpr float kStd[] = {0.229f, 0.224f, 0.225f};
  const std::size_t plane = static_cast<std::size_t>(ph) * static_cast<std::size_t>(pw);
  auto* out = blob.ptr<float>();
  // The net takes its planes in BGR order, filled from the RGB pixels as they are.
  for (int y = 0; y < rh; ++y) {
    const auto* row = resized.ptr<std::uint8_t>(y);
    for (int x = 0; x < rw; ++x)
      for (int c = 0; c < 3; ++c)
        out[c * plane + static_cast<std::size_t>(y) * pw + x] = (row[x * 3 + 2 - c] / 255.0f - kMean[c]) / kStd[c];
  }
  ZV_TRY(det, net_for(pw, ph));
  cv::Mat prob;
  try {
    (*det)->setInput(blob);
    prob = (*det)->forward();
  } catch (const cv::Exception& e) {
    return core::fail(fmt::format("Detection error: {}", e.what()));
  }
  if (prob.dims != 4 || prob.size[2] != ph || prob.size[3] != pw) return core::fail("Detection error: unexpected output shape");
  std::vector<float> map(static_cast<std::size_t>(rw) * static_cast<std::size_t>(rh));
  const auto* p = prob.ptr<float>();
  // Drops the padding on the right and bottom, so no box can lie in it.
  for (int y = 0; y < rh; ++y) std::copy_n(p + static_cast<std::size_t>(y) * pw, rw, map.begin() + static_cast<std::ptrdiff_t>(y) * rw);
  auto boxes = find_text_boxes(map, rw, rh);
  const double sx = static_cast<double>(rgb.cols) / rw, sy = static_cast<double>(rgb.rows) / rh;
  for (auto& b : boxes) {
    // Starts round down and ends round up, so scaling never trims a box: at 1000 px wide, 10 to 20
    // becomes 10 to 21.
    b.x0 = std::clamp(static_cast<int>(std::floor(b.x0 * sx)), 0, rgb.cols);
    b.y0 = std::clamp(static_cast<int>(std::floor(b.y0 * sy)), 0, rgb.rows);
    b.x1 = std::clamp(static_cast<int>(std::ceil(b.x1 * sx)), 0, rgb.cols);
    b.y1 = std::clamp(static_cast<int>(std::ceil(b.y1 * sy)), 0, rgb.rows);
  }
  return boxes;
}

}  // namespace ocr::engine
