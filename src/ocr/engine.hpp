#pragma once
// The engine behind run_builtin_ocr: a recogniser (the DNN pipeline, or tesseract when the nets
// cannot be made) held in a slot that is filled once per process.

#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "ocr/image.hpp"
#include "ocr/models.hpp"
#include "ocr/postprocess.hpp"

namespace ocr {

class Recognizer {
 public:
  virtual ~Recognizer() = default;
  // Regions in detection order; thread-safe (each call borrows one of the engine's workers).
  virtual core::Result<std::vector<Region>> recognize(const RgbImage& image) = 0;
  virtual std::string_view backend() const = 0;  // "dnn" or "tesseract"
};

using RecognizerFactory = std::function<core::Result<std::unique_ptr<Recognizer>>()>;

// Filled at most once: the first caller runs the factory while the others wait; an error is
// kept as "OCR 引擎初始化失败: {}" and returned to every later caller, never retried.
class EngineSlot {
 public:
  explicit EngineSlot(RecognizerFactory factory) : factory_(std::move(factory)) {}
  core::Result<Recognizer*> get();

 private:
  RecognizerFactory factory_;
  std::once_flag once_;
  std::unique_ptr<Recognizer> engine_;
  std::string error_;
};

// Recognition through the slot, as run_builtin_ocr does it.
core::Result<std::string> recognize_text(EngineSlot& slot, const RgbImage& image);

inline constexpr int kWorkers = 2;

// dnn_engine.cpp: detection and recognition nets from the blobs, one set per worker.
core::Result<std::unique_ptr<Recognizer>> make_dnn_recognizer(const ModelBlobs& models);
// For tests: the largest difference between the engine's own depthwise layer and OpenCV's
// grouped convolution on the same random input ([1, channels, height, width], one filter per
// channel, geometry [kh, kw, stride_h, stride_w, pad_top, pad_left, pad_bottom, pad_right]).
struct DepthwiseCase {
  int channels, height, width;
  int geometry[8];
  bool narrow = false;  // the 4-column steps even where the processor has AVX2
};
core::Result<float> depthwise_difference(const DepthwiseCase& c);
// The largest difference between our per-channel gate layer, run in a net of its own, and a
// plain product on a random [n, channels, height, width] tensor and [n, channels, 1, 1] gate.
core::Result<float> channel_scale_difference(int n, int channels, int height, int width);
// The largest difference between our hard-swish layer with its affine block (scale, shift) and
// OpenCV's HardSwish followed by its Power layer, on `count` random values in [-5, 5];
// `narrow` keeps the 4-lane steps even where the processor has AVX2.
core::Result<float> hard_swish_difference(int count, float scale, float shift, bool narrow);
// The largest difference between our constant-matrix product layer and cv::gemm, on a random
// [1, m, k] tensor times a random [k, n] matrix (plus a random bias row where `bias`); `narrow`
// leaves out the AVX2 tiles.
core::Result<float> matmul_difference(int m, int k, int n, bool narrow, bool bias = false);
// The largest difference between our layer norm and a plain one in double precision, on a random
// [1, rows, channels] tensor with a random scale and shift.
core::Result<float> layer_norm_difference(int rows, int channels);
// The recognition net of `models` given each of `widths` in turn (one net, as a lane reuses it)
// against a fresh net per width, on the same random line: the largest difference of their
// scores. Fails where a net's output has other than width / 8 steps.
core::Result<float> rec_width_difference(const ModelBlobs& models, std::span<const int> widths);
// tesseract_engine.cpp: chi_sim+eng through the API, one instance per worker.
core::Result<std::unique_ptr<Recognizer>> make_tesseract_recognizer();
// The nets, else tesseract; both failing gives both descriptions.
core::Result<std::unique_ptr<Recognizer>> make_builtin_recognizer(const ModelBlobs& models);

}  // namespace ocr
