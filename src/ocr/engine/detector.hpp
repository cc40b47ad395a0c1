#pragma once
// Text detection: the image scaled so its longer side is at most 960 pixels, padded to multiples
// of 32, normalised with the ImageNet mean and deviation and run through the detection net; the
// boxes of its probability map (postprocess.hpp) scaled back to the image's coordinates.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/dnn.hpp>

#include "core/error.hpp"
#include "ocr/postprocess.hpp"

namespace ocr::engine {

inline constexpr int kDetMaxSide = 960;

class Detector {
 public:
  explicit Detector(std::span<const std::uint8_t> model) : model_(model) {}

  // Boxes in scan order, in the coordinates of `rgb` (8-bit RGB).
  core::Result<std::vector<Box>> detect(const cv::Mat& rgb);
  // The net for an input of width × height (multiples of 32), made if it is not kept yet.
  core::Result<cv::dnn::Net*> net_for(int width, int height);
  // Its nets go with their buffers (a net's graph serves one input size, so its buffers cannot be
  // shrunk in place); one graph is parsed again now and kept without buffers, for the next
  // detection's size, so that detection does not wait for the parse.
  void release();
  // How many times the detection graph was parsed: once at the first detection, then once at each
  // release that gave nets back.
  std::size_t parses() const { return parses_; }

 private:
  // The detection graph keeps some layer shapes from its first forward pass, so a net serves one
  // input shape: the nets of the last two padded sizes are kept, most recently used first.
  struct SizedNet {
    int width = 0, height = 0;
    cv::dnn::Net net;
  };
  static constexpr std::size_t kNetsKept = 2;

  std::span<const std::uint8_t> model_;
  std::vector<SizedNet> nets_;
  std::optional<cv::dnn::Net> unsized_;  // parsed, never run: taken by the next size not kept
  std::size_t parses_ = 0;
};

}  // namespace ocr::engine
