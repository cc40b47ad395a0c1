// The DNN recogniser: text detection (a probability map, boxes from postprocess.cpp) and line
// recognition at height 48, on OpenCV's DNN module. The only source that sees OpenCV's headers.
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <optional>
#include <tuple>
#include <utility>
#include <immintrin.h>
#include <opencv2/core.hpp>
#include <opencv2/core/hal/intrin.hpp>
#include <opencv2/dnn.hpp>
#include <opencv2/dnn/layer.details.hpp>
#include <opencv2/imgproc.hpp>

#include "ocr/engine.hpp"
#include "ocr/workers.hpp"

namespace ocr {

namespace {

constexpr int kDetMaxSide = 960;
constexpr int kRecHeight = 48;
// The recognition net takes a line at its own width, rounded up to a multiple of this (the
// backbone halves the width three times).
constexpr int kRecWidthStep = 8;
// Lines wider than this at height 48 (a 1920-pixel line of 16 px text is about 4,000 once widened) are
// read in pieces cut in the blank columns between glyphs, so a net's buffers stay bounded.
constexpr int kMaxPieceWidth = 4096;

// The crop's margin around a detected box, a twelfth of its height: the box already holds the
// glyphs with a rim, and each pixel more of margin makes them smaller at height 48 (a fixed 5
// around 19 px screen text lost narrow letters; less than this loses the spaces of larger text).
int crop_pad(const Box& b) { return std::max(2, static_cast<int>(std::lround((b.y1 - b.y0) / 12.0))); }

// A line is scaled to height 48 and then widened by a factor from kCjkWidening (a line of
// Chinese) to kLatinWidening (a line of Latin lower case): the net reads one step per 8
// columns, and at their own proportions the narrow Latin letters of screen text (i, l, t, f)
// get less than a step each and drop out; Chinese characters get three or four steps each and
// read as well at four fifths of their width. Which one a line is comes from the runs of inked
// columns (a glyph, or a few touching ones): their median width is 0.89-1.0 of the glyph rows'
// height in Chinese lines and 0.38-0.45 in English ones at 19-22 px, 0.19 in "ill fill till";
// between kLatinRun and kCjkRun the factor goes linearly.
constexpr double kLatinWidening = 1.2, kCjkWidening = 0.8;
constexpr double kLatinRun = 0.45, kCjkRun = 0.85;

// One output plane of a depthwise convolution with column stride 1, 8 columns per AVX2 step and four steps
// interleaved: a single accumulator would wait on each fused multiply-add before the next tap.
// Returns the first column it left to the caller. Built for AVX2 + FMA whatever the baseline;
// called only where the processor has them.
__attribute__((target("avx2,fma"))) int depthwise_rows_avx2(const float* src, int pw, const float* k, int kh, int kw,
                                                            int sh, float bias, float* dst, int oh, int ow) {
  const int wide = ow / 8 * 8;
  for (int oy = 0; oy < oh; ++oy) {
    const float* top = src + static_cast<std::size_t>(oy) * sh * pw;
    float* out = dst + static_cast<std::size_t>(oy) * ow;
    int ox = 0;
    for (; ox + 32 <= ow; ox += 32) {
      __m256 a0 = _mm256_set1_ps(bias), a1 = a0, a2 = a0, a3 = a0;
      for (int ky = 0; ky < kh; ++ky) {
        const float* r = top + static_cast<std::size_t>(ky) * pw + ox;
        for (int kx = 0; kx < kw; ++kx) {
          const __m256 w = _mm256_set1_ps(k[ky * kw + kx]);
          a0 = _mm256_fmadd_ps(_mm256_loadu_ps(r + kx), w, a0);
          a1 = _mm256_fmadd_ps(_mm256_loadu_ps(r + kx + 8), w, a1);
          a2 = _mm256_fmadd_ps(_mm256_loadu_ps(r + kx + 16), w, a2);
          a3 = _mm256_fmadd_ps(_mm256_loadu_ps(r + kx + 24), w, a3);
        }
      }
      _mm256_storeu_ps(out + ox, a0);
      _mm256_storeu_ps(out + ox + 8, a1);
      _mm256_storeu_ps(out + ox + 16, a2);
      _mm256_storeu_ps(out + ox + 24, a3);
    }
    for (; ox < wide; ox += 8) {
      __m256 a = _mm256_set1_ps(bias);
      for (int ky = 0; ky < kh; ++ky) {
        const float* r = top + static_cast<std::size_t>(ky) * pw + ox;
        for (int kx = 0; kx < kw; ++kx) a = _mm256_fmadd_ps(_mm256_loadu_ps(r + kx), _mm256_set1_ps(k[ky * kw + kx]), a);
      }
      _mm256_storeu_ps(out + ox, a);
    }
  }
  return wide;
}

bool has_avx2_fma() {
  static const bool yes = cv::checkHardwareSupport(CV_CPU_AVX2) && cv::checkHardwareSupport(CV_CPU_FMA3);
  return yes;
}

// Depthwise convolution (one filter per channel) with bias, for the kernels OpenCV 4.6 only
// runs through its slow grouped path. The graphs name it ZvDepthwiseConv, geometry in one
// attribute: [kh, kw, stride_h, stride_w, pad_top, pad_left, pad_bottom, pad_right].
class DepthwiseConvLayer final : public cv::dnn::Layer {
 public:
  explicit DepthwiseConvLayer(const cv::dnn::LayerParams& params) : Layer(params) {
    const cv::dnn::DictValue& g = params.get("geometry");
    if (g.size() != 8 || blobs.size() != 2) CV_Error(cv::Error::StsBadArg, "ZvDepthwiseConv: bad geometry or blobs");
    for (int i = 0; i < 8; ++i) geo_[i] = g.get<int>(i);
    // "narrow" (tests only) keeps the 4-column steps that every x86-64 processor runs.
    wide_ = has_avx2_fma() && !params.get<bool>("narrow", false);
    if (geo_[0] <= 0 || geo_[1] <= 0 || geo_[2] <= 0 || geo_[3] <= 0)
      CV_Error(cv::Error::StsBadArg, "ZvDepthwiseConv: bad geometry");
    const int c = blobs[0].size[0];
    if (blobs[0].total() != static_cast<std::size_t>(c) * geo_[0] * geo_[1] || blobs[1].total() != static_cast<std::size_t>(c))
      CV_Error(cv::Error::StsBadArg, "ZvDepthwiseConv: weights do not match the geometry");
  }
  static cv::Ptr<cv::dnn::Layer> create(cv::dnn::LayerParams& params) {
    return cv::Ptr<cv::dnn::Layer>(new DepthwiseConvLayer(params));
  }

  bool getMemoryShapes(const std::vector<cv::dnn::MatShape>& inputs, int, std::vector<cv::dnn::MatShape>& outputs,
                       std::vector<cv::dnn::MatShape>&) const override {
    const auto& in = inputs.at(0);
    if (in.size() != 4 || in[1] != blobs[0].size[0]) CV_Error(cv::Error::StsBadArg, "ZvDepthwiseConv: bad input shape");
    outputs.assign(1, cv::dnn::MatShape{in[0], in[1], out_size(in[2], 0), out_size(in[3], 1)});
    return false;
  }

  void forward(cv::InputArrayOfArrays inputs_arr, cv::OutputArrayOfArrays outputs_arr, cv::OutputArrayOfArrays) override {
    std::vector<cv::Mat> inputs, outputs;
    inputs_arr.getMatVector(inputs);
    outputs_arr.getMatVector(outputs);
    const cv::Mat& in = inputs.at(0);
    cv::Mat& out = outputs.at(0);
    const int n = in.size[0], c = in.size[1], h = in.size[2], w = in.size[3];
    const int oh = out.size[2], ow = out.size[3];
    const int kh = geo_[0], kw = geo_[1], pt = geo_[4], pl = geo_[5];
    const float* src = in.ptr<float>();
    float* dst = out.ptr<float>();
    const float* weights = blobs[0].ptr<float>();
    const float* bias = blobs[1].ptr<float>();
    const std::size_t in_plane = static_cast<std::size_t>(h) * w, out_plane = static_cast<std::size_t>(oh) * ow;
    const int pw = w + pl + geo_[7], ph = h + pt + geo_[6];
    cv::parallel_for_(cv::Range(0, n * c), [&](const cv::Range& r) {
      // Each channel's plane is copied into a zero border once, so the taps need no bounds.
      std::vector<float> padded(static_cast<std::size_t>(pw) * ph, 0.0f);
      for (int p = r.start; p < r.end; ++p) {
        const int ch = p % c;
        const float* x = src + in_plane * p;
        for (int iy = 0; iy < h; ++iy)
          std::copy_n(x + static_cast<std::size_t>(iy) * w, w, padded.begin() + static_cast<std::ptrdiff_t>(iy + pt) * pw + pl);
        plane(padded.data(), pw, weights + static_cast<std::size_t>(ch) * kh * kw, bias[ch], dst + out_plane * p, oh, ow);
      }
    });
  }

 private:
  void plane(const float* src, int pw, const float* k, float bias, float* dst, int oh, int ow) const {
    const int kh = geo_[0], kw = geo_[1], sh = geo_[2], sw = geo_[3];
    const int done = wide_ && sw == 1 ? depthwise_rows_avx2(src, pw, k, kh, kw, sh, bias, dst, oh, ow) : 0;
    for (int oy = 0; oy < oh; ++oy) {
      const float* top = src + static_cast<std::size_t>(oy) * sh * pw;
      float* out = dst + static_cast<std::size_t>(oy) * ow;
      int ox = done;
      if (sw == 1) {
        for (; ox + 4 <= ow; ox += 4) {
          cv::v_float32x4 acc = cv::v_setall_f32(bias);
          for (int ky = 0; ky < kh; ++ky) {
            const float* r = top + static_cast<std::size_t>(ky) * pw + ox;
            for (int kx = 0; kx < kw; ++kx) acc = cv::v_fma(cv::v_load(r + kx), cv::v_setall_f32(k[ky * kw + kx]), acc);
          }
          cv::v_store(out + ox, acc);
        }
      }
      for (; ox < ow; ++ox) {
        float acc = bias;
        for (int ky = 0; ky < kh; ++ky) {
          const float* r = top + static_cast<std::size_t>(ky) * pw + static_cast<std::size_t>(ox) * sw;
          for (int kx = 0; kx < kw; ++kx) acc += r[kx] * k[ky * kw + kx];
        }
        out[ox] = acc;
      }
    }
  }
  // The importer probes graphs of unknown input size with empty dimensions: they stay empty.
  int out_size(int in, int axis) const {
    if (in <= 0) return in;
    const int k = geo_[axis], s = geo_[2 + axis], pad = geo_[4 + axis] + geo_[6 + axis];
    return (in + pad - k) / s + 1;
  }
  int geo_[8] = {};
  bool wide_ = false;
};

// Input 0 ([N, C, H, W]) times input 1 ([N, C, 1, 1]), one factor per plane: the gate of a
// squeeze-and-excitation block, which OpenCV 4.6 broadcasts element by element.
class ChannelScaleLayer final : public cv::dnn::Layer {
 public:
  explicit ChannelScaleLayer(const cv::dnn::LayerParams& params) : Layer(params) {}
  static cv::Ptr<cv::dnn::Layer> create(cv::dnn::LayerParams& params) {
    return cv::Ptr<cv::dnn::Layer>(new ChannelScaleLayer(params));
  }

  bool getMemoryShapes(const std::vector<cv::dnn::MatShape>& inputs, int, std::vector<cv::dnn::MatShape>& outputs,
                       std::vector<cv::dnn::MatShape>&) const override {
    if (inputs.size() != 2 || inputs[0].size() != 4 || inputs[1].size() != 4)
      CV_Error(cv::Error::StsBadArg, "ZvChannelScale: needs a 4-d tensor and a 4-d gate");
    const auto &x = inputs[0], &g = inputs[1];
    // The importer probes graphs of unknown input size with empty dimensions: only known ones are checked.
    if ((x[1] > 0 && g[1] > 0 && x[1] != g[1]) || (g[2] > 1) || (g[3] > 1))
      CV_Error(cv::Error::StsBadArg, "ZvChannelScale: the gate is not one value per channel");
    outputs.assign(1, x);
    return false;
  }

  void forward(cv::InputArrayOfArrays inputs_arr, cv::OutputArrayOfArrays outputs_arr, cv::OutputArrayOfArrays) override {
    std::vector<cv::Mat> inputs, outputs;
    inputs_arr.getMatVector(inputs);
    outputs_arr.getMatVector(outputs);
    const cv::Mat &x = inputs.at(0), &gate = inputs.at(1);
    cv::Mat& out = outputs.at(0);
    const int planes = x.size[0] * x.size[1];
    if (static_cast<int>(gate.total()) != planes) CV_Error(cv::Error::StsBadArg, "ZvChannelScale: gate size");
    const std::size_t plane = x.total() / static_cast<std::size_t>(planes);
    const float* src = x.ptr<float>();
    const float* g = gate.ptr<float>();
    float* dst = out.ptr<float>();
    cv::parallel_for_(cv::Range(0, planes), [&](const cv::Range& r) {
      for (int p = r.start; p < r.end; ++p) {
        const float f = g[p];
        const float* a = src + plane * static_cast<std::size_t>(p);
        float* b = dst + plane * static_cast<std::size_t>(p);
        for (std::size_t i = 0; i < plane; ++i) b[i] = a[i] * f;
      }
    });
  }
};

// x * clip(x + 3, 0, 6) / 6 in one pass, for the graphs' hard-swish written out as four
// element-wise ops; the scalar affine block after it (attributes scale and shift) in the same pass.
__attribute__((target("avx2,fma"))) int hard_swish_avx2(const float* src, float* dst, int begin, int end, float scale,
                                                       float shift) {
  const __m256 three = _mm256_set1_ps(3.0f), six = _mm256_set1_ps(6.0f), zero = _mm256_setzero_ps(),
               k = _mm256_set1_ps(scale / 6.0f), b = _mm256_set1_ps(shift);
  int i = begin;
  for (; i + 8 <= end; i += 8) {
    const __m256 v = _mm256_loadu_ps(src + i);
    const __m256 gate = _mm256_min_ps(_mm256_max_ps(_mm256_add_ps(v, three), zero), six);
    _mm256_storeu_ps(dst + i, _mm256_fmadd_ps(_mm256_mul_ps(v, gate), k, b));
  }
  return i;
}

class HardSwishLayer final : public cv::dnn::Layer {
 public:
  explicit HardSwishLayer(const cv::dnn::LayerParams& params)
      : Layer(params),
        scale_(params.get<float>("scale", 1.0f)),
        shift_(params.get<float>("shift", 0.0f)),
        // "narrow" (tests only) keeps the 4-lane steps that every x86-64 processor runs.
        wide_(has_avx2_fma() && !params.get<bool>("narrow", false)) {}
  static cv::Ptr<cv::dnn::Layer> create(cv::dnn::LayerParams& params) {
    return cv::Ptr<cv::dnn::Layer>(new HardSwishLayer(params));
  }

  bool getMemoryShapes(const std::vector<cv::dnn::MatShape>& inputs, int, std::vector<cv::dnn::MatShape>& outputs,
                       std::vector<cv::dnn::MatShape>&) const override {
    if (inputs.size() != 1) CV_Error(cv::Error::StsBadArg, "ZvHardSwish: needs one input");
    outputs.assign(1, inputs[0]);
    return false;
  }

  void forward(cv::InputArrayOfArrays inputs_arr, cv::OutputArrayOfArrays outputs_arr, cv::OutputArrayOfArrays) override {
    std::vector<cv::Mat> inputs, outputs;
    inputs_arr.getMatVector(inputs);
    outputs_arr.getMatVector(outputs);
    const cv::Mat& x = inputs.at(0);
    const float* src = x.ptr<float>();
    float* dst = outputs.at(0).ptr<float>();
    const int n = static_cast<int>(x.total());
    const float scale = scale_, shift = shift_;
    const bool wide = wide_;
    constexpr int kStep = 4096;
    cv::parallel_for_(cv::Range(0, (n + kStep - 1) / kStep), [&](const cv::Range& r) {
      const int end = std::min(n, r.end * kStep);
      int i = r.start * kStep;
      if (wide) i = hard_swish_avx2(src, dst, i, end, scale, shift);
      const cv::v_float32x4 three = cv::v_setall_f32(3.0f), six = cv::v_setall_f32(6.0f), zero = cv::v_setzero_f32(),
                            k = cv::v_setall_f32(scale / 6.0f), b = cv::v_setall_f32(shift);
      for (; i + 4 <= end; i += 4) {
        const cv::v_float32x4 v = cv::v_load(src + i);
        cv::v_store(dst + i, cv::v_fma(v * cv::v_min(cv::v_max(v + three, zero), six), k, b));
      }
      for (; i < end; ++i) dst[i] = src[i] * std::min(std::max(src[i] + 3.0f, 0.0f), 6.0f) * (scale / 6.0f) + shift;
    });
  }

 private:
  float scale_, shift_;
  bool wide_;
};

// (x - mean) / sqrt(var + epsilon) * w + b over the last axis (blobs w and b, one value per
// element of that axis): the attention blocks' layer norm, which the importer would otherwise
// take as nine element-wise layers broadcasting per-channel constants it cannot resize.
class LayerNormLayer final : public cv::dnn::Layer {
 public:
  explicit LayerNormLayer(const cv::dnn::LayerParams& params)
      : Layer(params), epsilon_(params.get<float>("epsilon", 1e-5f)) {
    if (blobs.size() != 2 || blobs[0].total() != blobs[1].total() || blobs[0].total() == 0)
      CV_Error(cv::Error::StsBadArg, "ZvLayerNorm: needs a scale and a shift of one size");
  }
  static cv::Ptr<cv::dnn::Layer> create(cv::dnn::LayerParams& params) {
    return cv::Ptr<cv::dnn::Layer>(new LayerNormLayer(params));
  }

  bool getMemoryShapes(const std::vector<cv::dnn::MatShape>& inputs, int, std::vector<cv::dnn::MatShape>& outputs,
                       std::vector<cv::dnn::MatShape>&) const override {
    if (inputs.size() != 1 || inputs[0].empty()) CV_Error(cv::Error::StsBadArg, "ZvLayerNorm: needs one input");
    // The importer probes graphs of unknown input size with empty dimensions: only known ones are checked.
    if (inputs[0].back() > 0 && static_cast<std::size_t>(inputs[0].back()) != blobs[0].total())
      CV_Error(cv::Error::StsBadArg, "ZvLayerNorm: the last axis does not match the scale");
    outputs.assign(1, inputs[0]);
    return false;
  }

  void forward(cv::InputArrayOfArrays inputs_arr, cv::OutputArrayOfArrays outputs_arr, cv::OutputArrayOfArrays) override {
    std::vector<cv::Mat> inputs, outputs;
    inputs_arr.getMatVector(inputs);
    outputs_arr.getMatVector(outputs);
    const cv::Mat& x = inputs.at(0);
    const int c = static_cast<int>(blobs[0].total());
    const int rows = static_cast<int>(x.total() / static_cast<std::size_t>(c));
    const float* src = x.ptr<float>();
    float* dst = outputs.at(0).ptr<float>();
    const float* w = blobs[0].ptr<float>();
    const float* b = blobs[1].ptr<float>();
    cv::parallel_for_(cv::Range(0, rows), [&](const cv::Range& r) {
      for (int i = r.start; i < r.end; ++i) {
        const float* a = src + static_cast<std::size_t>(i) * c;
        float* o = dst + static_cast<std::size_t>(i) * c;
        double sum = 0;
        for (int j = 0; j < c; ++j) sum += a[j];
        const float mean = static_cast<float>(sum / c);
        double sq = 0;
        for (int j = 0; j < c; ++j) sq += static_cast<double>(a[j] - mean) * (a[j] - mean);
        const float inv = 1.0f / std::sqrt(static_cast<float>(sq / c) + epsilon_);
        for (int j = 0; j < c; ++j) o[j] = (a[j] - mean) * inv * w[j] + b[j];
      }
    });
  }

 private:
  float epsilon_;
};

// B of a constant product, in panels of 16 columns: panel p holds B[k][16p..16p+15] for k in
// order (zeros past the last column), so a tile reads its part of B as one stream.
constexpr int kPanel = 16;

// Rows [r0, r0 + R) of A·B for one panel into c (row stride ldc): 2R accumulators, the panel's
// two vectors loaded once per step of k and used by every row. The row loops are unrolled so
// the accumulators stay in registers (at -O2 they would live on the stack).
template <int R>
__attribute__((target("avx2,fma"))) void matmul_tile_avx2(const float* a, int k, const float* panel, float* c,
                                                         std::size_t ldc) {
  __m256 acc[R][2];
  _Pragma("GCC unroll 8") for (int r = 0; r < R; ++r) acc[r][0] = acc[r][1] = _mm256_setzero_ps();
  for (int p = 0; p < k; ++p) {
    const __m256 b0 = _mm256_loadu_ps(panel + p * kPanel);
    const __m256 b1 = _mm256_loadu_ps(panel + p * kPanel + 8);
    _Pragma("GCC unroll 8") for (int r = 0; r < R; ++r) {
      const __m256 x = _mm256_broadcast_ss(a + static_cast<std::size_t>(r) * k + p);
      acc[r][0] = _mm256_fmadd_ps(x, b0, acc[r][0]);
      acc[r][1] = _mm256_fmadd_ps(x, b1, acc[r][1]);
    }
  }
  _Pragma("GCC unroll 8") for (int r = 0; r < R; ++r) {
    _mm256_storeu_ps(c + r * ldc, acc[r][0]);
    _mm256_storeu_ps(c + r * ldc + 8, acc[r][1]);
  }
}

// Rows [r0, r0 + rows) of one panel, up to 6 at a time.
__attribute__((target("avx2,fma"))) void matmul_panel_avx2(const float* a, int rows, int k, const float* panel,
                                                          float* c, std::size_t ldc) {
  int r = 0;
  for (; r + 6 <= rows; r += 6) matmul_tile_avx2<6>(a + static_cast<std::size_t>(r) * k, k, panel, c + r * ldc, ldc);
  const float* ar = a + static_cast<std::size_t>(r) * k;
  float* cr = c + r * ldc;
  switch (rows - r) {
    case 5: matmul_tile_avx2<5>(ar, k, panel, cr, ldc); break;
    case 4: matmul_tile_avx2<4>(ar, k, panel, cr, ldc); break;
    case 3: matmul_tile_avx2<3>(ar, k, panel, cr, ldc); break;
    case 2: matmul_tile_avx2<2>(ar, k, panel, cr, ldc); break;
    case 1: matmul_tile_avx2<1>(ar, k, panel, cr, ldc); break;
    default: break;
  }
}

// A tensor [..., K] times a constant matrix [K, N] (blob 0), plus a bias of N values where
// blob 1 is given, for the recognition graph's classifier and the linear layers of its
// attention blocks, which OpenCV 4.6 runs well below the speed of its convolutions.
class MatMulLayer final : public cv::dnn::Layer {
 public:
  explicit MatMulLayer(const cv::dnn::LayerParams& params)
      : Layer(params), wide_(has_avx2_fma() && !params.get<bool>("narrow", false)) {
    if (blobs.empty() || blobs.size() > 2 || blobs[0].dims != 2)
      CV_Error(cv::Error::StsBadArg, "ZvMatMul: needs one 2-d weight matrix");
    k_ = blobs[0].size[0];
    n_ = blobs[0].size[1];
    if (blobs.size() == 2) {
      if (blobs[1].total() != static_cast<std::size_t>(n_)) CV_Error(cv::Error::StsBadArg, "ZvMatMul: bias size");
      const cv::Mat bias = blobs[1].isContinuous() ? blobs[1] : blobs[1].clone();
      bias_.assign(bias.ptr<float>(), bias.ptr<float>() + n_);
    }
    const int panels = (n_ + kPanel - 1) / kPanel;
    packed_.assign(static_cast<std::size_t>(panels) * k_ * kPanel, 0.0f);
    const cv::Mat b = blobs[0].isContinuous() ? blobs[0] : blobs[0].clone();
    const float* src = b.ptr<float>();
    for (int p = 0; p < k_; ++p)
      for (int j = 0; j < n_; ++j)
        packed_[(static_cast<std::size_t>(j / kPanel) * k_ + p) * kPanel + j % kPanel] = src[static_cast<std::size_t>(p) * n_ + j];
    blobs.clear();  // the packed copies are the only ones kept
  }
  static cv::Ptr<cv::dnn::Layer> create(cv::dnn::LayerParams& params) {
    return cv::Ptr<cv::dnn::Layer>(new MatMulLayer(params));
  }

  bool getMemoryShapes(const std::vector<cv::dnn::MatShape>& inputs, int, std::vector<cv::dnn::MatShape>& outputs,
                       std::vector<cv::dnn::MatShape>&) const override {
    if (inputs.size() != 1 || inputs[0].empty()) CV_Error(cv::Error::StsBadArg, "ZvMatMul: needs one input");
    auto out = inputs[0];
    // The importer probes graphs of unknown input size with empty dimensions: only known ones are checked.
    if (out.back() > 0 && out.back() != k_) CV_Error(cv::Error::StsBadArg, "ZvMatMul: inner sizes differ");
    out.back() = n_;
    outputs.assign(1, out);
    return false;
  }

  void forward(cv::InputArrayOfArrays inputs_arr, cv::OutputArrayOfArrays outputs_arr, cv::OutputArrayOfArrays) override {
    std::vector<cv::Mat> inputs, outputs;
    inputs_arr.getMatVector(inputs);
    outputs_arr.getMatVector(outputs);
    const cv::Mat& x = inputs.at(0);
    const int k = k_, n = n_;
    const int m = static_cast<int>(x.total() / static_cast<std::size_t>(k));
    const float* a = x.ptr<float>();
    float* c = outputs.at(0).ptr<float>();
    const int panels = (n + kPanel - 1) / kPanel;
    cv::parallel_for_(cv::Range(0, panels), [&](const cv::Range& r) {
      std::vector<float> tail;
      for (int p = r.start; p < r.end; ++p) {
        const float* panel = packed_.data() + static_cast<std::size_t>(p) * k * kPanel;
        const int j0 = p * kPanel, cols = std::min(kPanel, n - j0);
        if (!wide_) {
          for (int i = 0; i < m; ++i)
            for (int j = 0; j < cols; ++j) {
              float acc = 0;
              for (int q = 0; q < k; ++q) acc += a[static_cast<std::size_t>(i) * k + q] * panel[q * kPanel + j];
              c[static_cast<std::size_t>(i) * n + j0 + j] = acc;
            }
        } else if (cols == kPanel) {
          matmul_panel_avx2(a, m, k, panel, c + j0, static_cast<std::size_t>(n));
        } else {
          // The last, partial panel goes through a buffer of whole rows.
          tail.resize(static_cast<std::size_t>(m) * kPanel);
          matmul_panel_avx2(a, m, k, panel, tail.data(), kPanel);
          for (int i = 0; i < m; ++i)
            std::copy_n(tail.data() + static_cast<std::size_t>(i) * kPanel, cols, c + static_cast<std::size_t>(i) * n + j0);
        }
        if (!bias_.empty())
          for (int i = 0; i < m; ++i) {
            float* row = c + static_cast<std::size_t>(i) * n + j0;
            for (int j = 0; j < cols; ++j) row[j] += bias_[static_cast<std::size_t>(j0 + j)];
          }
      }
    });
  }

 private:
  bool wide_;
  int k_ = 0, n_ = 0;
  std::vector<float> packed_, bias_;
};

core::Result<cv::dnn::Net> load_net(std::span<const std::uint8_t> onnx, const char* what) {
  if (onnx.empty()) return core::fail(fmt::format("Model loading failed: the {} model is missing", what));
  try {
    cv::dnn::Net net = cv::dnn::readNetFromONNX(reinterpret_cast<const char*>(onnx.data()), onnx.size());
    if (net.empty()) return core::fail(fmt::format("Model loading failed: the {} model is empty", what));
    net.setPreferableBackend(cv::dnn::DNN_BACKEND_OPENCV);
    net.setPreferableTarget(cv::dnn::DNN_TARGET_CPU);
    return net;
  } catch (const cv::Exception& e) {
    return core::fail(fmt::format("Model loading failed: {}: {}", what, e.what()));
  }
}

// The detection graph keeps some layer shapes from its first forward pass, so a detection net
// serves one input shape: the nets of the last two padded sizes are kept. The recognition net
// takes any width: a new width re-allocates its buffers at the next forward pass.
struct DetNet {
  int width = 0, height = 0;
  cv::dnn::Net net;
};
constexpr std::size_t kDetNetsKept = 2;

struct RecNet {
  cv::dnn::Net net;  // made on first use
  bool made = false;
};

// A call's lines are read on two lanes at once, each with nets of its own. The lanes run inside
// one cv::parallel_for_, so OpenCV runs each net's layers on the lane's own thread: on small
// line tensors that beats splitting every layer over the two threads, whose hand-offs cost more
// than the layer itself once the machine is busy.
constexpr int kLanes = 2;

struct DnnWorker {
  std::vector<DetNet> det;  // most recently used first
  RecNet rec[kLanes];
};

class DnnRecognizer final : public Recognizer {
 public:
  DnnRecognizer(const ModelBlobs& models, CharTable table, std::vector<std::unique_ptr<DnnWorker>> workers)
      : models_(models), table_(std::move(table)), workers_(std::move(workers)) {}
  std::string_view backend() const override { return "dnn"; }

  core::Result<std::vector<Region>> recognize(const RgbImage& image) override {
    if (image.width <= 0 || image.height <= 0 ||
        image.pixels.size() < static_cast<std::size_t>(image.width) * static_cast<std::size_t>(image.height) * 3)
      return core::fail("Invalid parameter: empty image");
    auto w = workers_.borrow();
    try {
      cv::Mat rgb(image.height, image.width, CV_8UC3, const_cast<std::uint8_t*>(image.pixels.data()));
      // The nets take their planes in BGR order; they are filled from the RGB pixels as they
      // are, so the image is never copied whole.
      ZV_TRY(boxes, detect(*w, rgb));
      return read_lines(*w, rgb, *boxes);
    } catch (const cv::Exception& e) {
      return core::fail(fmt::format("Image processing error: {}", e.what()));
    }
  }

  core::Result<cv::dnn::Net*> det_net(DnnWorker& w, int width, int height) {
    auto it = std::find_if(w.det.begin(), w.det.end(), [&](const DetNet& d) { return d.width == width && d.height == height; });
    if (it == w.det.end()) {
      ZV_TRY(net, load_net(models_.det, "detection"));
      if (w.det.size() >= kDetNetsKept) w.det.pop_back();
      w.det.insert(w.det.begin(), DetNet{width, height, std::move(*net)});
    } else if (it != w.det.begin()) {
      std::rotate(w.det.begin(), it, it + 1);
    }
    return &w.det.front().net;
  }

  core::Status prepare(RecNet& rec) {
    if (!rec.made) {
      ZV_TRY(net, load_net(models_.rec, "recognition"));
      rec.net = std::move(*net);
      rec.made = true;
    }
    return {};
  }

 private:
  core::Result<std::vector<Box>> detect(DnnWorker& w, const cv::Mat& rgb) {
    const double scale = std::min(1.0, static_cast<double>(kDetMaxSide) / std::max(rgb.cols, rgb.rows));
    const int rw = std::max(1, static_cast<int>(std::lround(rgb.cols * scale)));
    const int rh = std::max(1, static_cast<int>(std::lround(rgb.rows * scale)));
    cv::Mat resized;
    if (rw == rgb.cols && rh == rgb.rows) resized = rgb;
    else cv::resize(rgb, resized, cv::Size(rw, rh), 0, 0, cv::INTER_LINEAR);
    const int pw = (rw + 31) / 32 * 32, ph = (rh + 31) / 32 * 32;
    const int dims[] = {1, 3, ph, pw};
    cv::Mat blob(4, dims, CV_32F, cv::Scalar(0));
    static constexpr float kMean[] = {0.485f, 0.456f, 0.406f};
    static constexpr float kStd[] = {0.229f, 0.224f, 0.225f};
    const std::size_t plane = static_cast<std::size_t>(ph) * static_cast<std::size_t>(pw);
    auto* out = blob.ptr<float>();
    for (int y = 0; y < rh; ++y) {
      const auto* row = resized.ptr<std::uint8_t>(y);
      for (int x = 0; x < rw; ++x)
        for (int c = 0; c < 3; ++c)
          out[c * plane + static_cast<std::size_t>(y) * pw + x] = (row[x * 3 + 2 - c] / 255.0f - kMean[c]) / kStd[c];
    }
    ZV_TRY(det, det_net(w, pw, ph));
    cv::Mat prob;
    try {
      (*det)->setInput(blob);
      prob = (*det)->forward();
    } catch (const cv::Exception& e) {
      return core::fail(fmt::format("Detection error: {}", e.what()));
    }
    if (prob.dims != 4 || prob.size[2] != ph || prob.size[3] != pw)
      return core::fail("Detection error: unexpected output shape");
    std::vector<float> map(static_cast<std::size_t>(rw) * static_cast<std::size_t>(rh));
    const auto* p = prob.ptr<float>();
    for (int y = 0; y < rh; ++y) std::copy_n(p + static_cast<std::size_t>(y) * pw, rw, map.begin() + static_cast<std::ptrdiff_t>(y) * rw);
    auto boxes = find_text_boxes(map, rw, rh);
    const double sx = static_cast<double>(rgb.cols) / rw, sy = static_cast<double>(rgb.rows) / rh;
    for (auto& b : boxes) {
      b.x0 = std::clamp(static_cast<int>(std::floor(b.x0 * sx)), 0, rgb.cols);
      b.y0 = std::clamp(static_cast<int>(std::floor(b.y0 * sy)), 0, rgb.rows);
      b.x1 = std::clamp(static_cast<int>(std::ceil(b.x1 * sx)), 0, rgb.cols);
      b.y1 = std::clamp(static_cast<int>(std::ceil(b.y1 * sy)), 0, rgb.rows);
    }
    return boxes;
  }

  // Lines go to the lane with less width so far, widest first; each lane reads its lines in
  // order into their places.
  core::Result<std::vector<Region>> read_lines(DnnWorker& w, const cv::Mat& rgb, const std::vector<Box>& boxes) {
    std::vector<std::size_t> order(boxes.size());
    std::vector<double> widen(boxes.size()), scaled_width(boxes.size());
    for (std::size_t i = 0; i < order.size(); ++i) {
      const Box& b = boxes[i];
      order[i] = i;
      const int y0 = std::clamp(b.y0, 0, rgb.rows - 1), y1 = std::clamp(b.y1, y0 + 1, rgb.rows);
      const int x0 = std::clamp(b.x0, 0, rgb.cols - 1), x1 = std::clamp(b.x1, x0 + 1, rgb.cols);
      widen[i] = widening(rgb(cv::Rect(x0, y0, x1 - x0, y1 - y0)));
      scaled_width[i] = widen[i] * (b.x1 - b.x0 + 2 * crop_pad(b)) / std::max(1, b.y1 - b.y0 + 2 * crop_pad(b));
    }
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return scaled_width[a] > scaled_width[b]; });
    std::vector<std::size_t> lanes[kLanes];
    double load[kLanes] = {};
    for (std::size_t i : order) {
      const int lane = static_cast<int>(std::min_element(load, load + kLanes) - load);
      lanes[lane].push_back(i);
      load[lane] += scaled_width[i];
    }
    std::vector<Region> regions(boxes.size());
    std::optional<core::Error> failed[kLanes];
    cv::parallel_for_(cv::Range(0, kLanes), [&](const cv::Range& r) {
      for (int lane = r.start; lane < r.end; ++lane) {
        try {
          for (std::size_t i : lanes[lane]) {
            auto line = recognize_line(w.rec[lane], rgb, boxes[i], widen[i]);
            if (!line) {
              failed[lane] = line.error();
              break;
            }
            regions[i] = std::move(*line);
          }
        } catch (const std::exception& e) {
          failed[lane] = core::Error(fmt::format("Recognition error: {}", e.what()));
        }
      }
    }, kLanes);
    for (const auto& f : failed)
      if (f) return std::unexpected(*f);
    return regions;
  }

  core::Result<Region> recognize_line(RecNet& rec, const cv::Mat& rgb, const Box& b, double widen) {
    const int pad = crop_pad(b);
    const int x0 = std::max(0, b.x0 - pad), y0 = std::max(0, b.y0 - pad);
    const int x1 = std::min(rgb.cols, b.x1 + pad), y1 = std::min(rgb.rows, b.y1 + pad);
    if (x1 <= x0 || y1 <= y0) return Region{};
    const cv::Mat crop = rgb(cv::Rect(x0, y0, x1 - x0, y1 - y0));
    const double scale = static_cast<double>(kRecHeight) / crop.rows;
    const int tw = std::max(1, static_cast<int>(std::ceil(widen * scale * crop.cols)));
    cv::Mat line;
    cv::resize(crop, line, cv::Size(tw, kRecHeight), 0, 0, cv::INTER_LINEAR);
    const int max_w = kMaxPieceWidth;
    // The box's own rows decide which columns are blank: the margin may hold a neighbour's strokes.
    const int top = std::clamp(static_cast<int>(std::lround((b.y0 - y0) * scale)), 0, kRecHeight - 1);
    const int bottom = std::clamp(static_cast<int>(std::lround((b.y1 - y0) * scale)), top + 1, kRecHeight);
    const std::vector<int> runs = tw > max_w ? blank_runs(line.rowRange(top, bottom)) : std::vector<int>{};
    Region out;
    double conf_sum = 0;
    std::size_t kept = 0;
    bool word_gap = false;
    for (int start = 0; start < tw;) {
      int end = tw;
      bool cut_at_word = false;
      if (tw - start > max_w) std::tie(end, cut_at_word) = cut_column(line, runs, start, max_w);
      ZV_TRY(d, read_piece(rec, line.colRange(start, end)));
      // A cut in a word gap takes the space with it; Latin text wants it back.
      if (word_gap && !out.text.empty() && !d->text.empty() && is_latin_edge(out.text.back()) &&
          is_latin_edge(d->text.front()))
        out.text += ' ';
      out.text += d->text;
      conf_sum += static_cast<double>(d->confidence) * static_cast<double>(d->kept);
      kept += d->kept;
      start = end;
      word_gap = cut_at_word;
    }
    out.confidence = kept ? static_cast<float>(conf_sum / static_cast<double>(kept)) : 0.0f;
    return out;
  }

  // The widening of a line from its box's pixels (see kLatinWidening): a Chinese character is
  // about as wide as tall and its strokes join across it, Latin letters are narrower and mostly
  // stand apart.
  static double widening(const cv::Mat& band) {
    const double latin = std::clamp((kCjkRun - glyph_run_ratio(band)) / (kCjkRun - kLatinRun), 0.0, 1.0);
    return kCjkWidening + (kLatinWidening - kCjkWidening) * latin;
  }

  // The median width of the runs of inked columns over the height of the rows that hold ink (ink:
  // off the commonest grey by a third of the strongest contrast, at least 24); 1 when the band
  // holds no ink, so a blank band is not widened.
  static double glyph_run_ratio(const cv::Mat& band) {
    cv::Mat gray;
    cv::cvtColor(band, gray, cv::COLOR_RGB2GRAY);
    int hist[256] = {};
    for (int y = 0; y < gray.rows; ++y)
      for (int x = 0; x < gray.cols; ++x) ++hist[gray.at<std::uint8_t>(y, x)];
    const int background = static_cast<int>(std::max_element(hist, hist + 256) - hist);
    int contrast = 0;
    for (int v = 0; v < 256; ++v)
      if (hist[v]) contrast = std::max(contrast, std::abs(v - background));
    const int limit = std::max(24, contrast / 3);
    cv::Mat ink(gray.size(), CV_8U);
    for (int y = 0; y < gray.rows; ++y)
      for (int x = 0; x < gray.cols; ++x) ink.at<std::uint8_t>(y, x) = std::abs(gray.at<std::uint8_t>(y, x) - background) > limit;
    int first = -1, last = -1;
    const int row_min = std::max(1, gray.cols / 100);
    for (int y = 0; y < gray.rows; ++y) {
      if (cv::countNonZero(ink.row(y)) < row_min) continue;
      if (first < 0) first = y;
      last = y;
    }
    if (first < 0) return 1.0;
    std::vector<int> runs;
    int run = 0;
    for (int x = 0; x <= gray.cols; ++x) {
      bool any = false;
      for (int y = first; x < gray.cols && y <= last && !any; ++y) any = ink.at<std::uint8_t>(y, x) != 0;
      if (any) {
        ++run;
      } else if (run) {
        runs.push_back(run);
        run = 0;
      }
    }
    if (runs.empty()) return 1.0;
    const auto mid = runs.begin() + static_cast<std::ptrdiff_t>(runs.size() / 2);
    std::nth_element(runs.begin(), mid, runs.end());
    return static_cast<double>(*mid) / (last - first + 1);
  }

  static bool is_latin_edge(char c) { return c != ' ' && static_cast<unsigned char>(c) < 0x80; }

  // Runs of columns without ink, as [first, end) pairs: a column is blank when its spread of grey
  // is within an eighth of the line's strongest, so anti-aliased edges of strokes count as ink.
  static std::vector<int> blank_runs(const cv::Mat& band) {
    cv::Mat gray, lo, hi;
    cv::cvtColor(band, gray, cv::COLOR_RGB2GRAY);
    cv::reduce(gray, lo, 0, cv::REDUCE_MIN);
    cv::reduce(gray, hi, 0, cv::REDUCE_MAX);
    std::vector<int> spread(static_cast<std::size_t>(gray.cols));
    int strongest = 0;
    for (int x = 0; x < gray.cols; ++x) {
      spread[static_cast<std::size_t>(x)] = hi.at<std::uint8_t>(0, x) - lo.at<std::uint8_t>(0, x);
      strongest = std::max(strongest, spread[static_cast<std::size_t>(x)]);
    }
    const int limit = std::max(6, strongest / 8);
    std::vector<int> runs;
    for (int x = 0; x < gray.cols;) {
      if (spread[static_cast<std::size_t>(x)] > limit) {
        ++x;
        continue;
      }
      const int first = x;
      while (x < gray.cols && spread[static_cast<std::size_t>(x)] <= limit) ++x;
      runs.insert(runs.end(), {first, x});
    }
    return runs;
  }

  // Where the piece from `start` ends: in the middle of the last word gap (a run of blank columns
  // a sixth of the line's height wide) in its second half, else of the widest blank run there, else
  // of the widest in the whole piece; never inside a stroke while a blank column is within reach.
  // Says whether it was a word gap.
  static std::pair<int, bool> cut_column(const cv::Mat& line, const std::vector<int>& runs, int start, int max_w) {
    constexpr int kWordGap = kRecHeight / 6;
    const int to = start + max_w;
    for (const int from : {start + max_w / 2, start + 1}) {
      int word = -1, widest = -1, widest_len = 0;
      for (std::size_t i = 0; i + 1 < runs.size(); i += 2) {
        const int first = std::max(runs[i], from), end = std::min(runs[i + 1], to);
        if (end <= first) continue;
        const int mid = first + (end - first + 1) / 2;  // the piece keeps half the gap
        if (runs[i + 1] - runs[i] >= kWordGap) word = mid;
        if (end - first >= widest_len) {
          widest = mid;
          widest_len = end - first;
        }
      }
      if (word > 0) return {word, true};
      if (widest > 0) return {widest, false};
    }
    return {quiet_column(line, start + max_w * 3 / 4, to), false};
  }

  static int quiet_column(const cv::Mat& line, int from, int to) {
    cv::Mat gray;
    cv::cvtColor(line.colRange(from, to), gray, cv::COLOR_RGB2GRAY);
    int best = to;
    double best_var = -1;
    for (int x = 0; x < gray.cols; ++x) {
      cv::Scalar mean, dev;
      cv::meanStdDev(gray.col(x), mean, dev);
      if (best_var < 0 || dev[0] < best_var) {
        best_var = dev[0];
        best = from + x + 1;
      }
    }
    return best;
  }

  core::Result<Decoded> read_piece(RecNet& rec, const cv::Mat& piece) {
    const int width = std::max(2, (piece.cols + kRecWidthStep - 1) / kRecWidthStep) * kRecWidthStep;
    ZV_CHECK(prepare(rec));
    const int dims[] = {1, 3, kRecHeight, width};
    cv::Mat blob(4, dims, CV_32F, cv::Scalar(0));
    const std::size_t plane = static_cast<std::size_t>(kRecHeight) * static_cast<std::size_t>(width);
    auto* out = blob.ptr<float>();
    const int cols = std::min(piece.cols, width);
    for (int y = 0; y < kRecHeight; ++y) {
      const auto* row = piece.ptr<std::uint8_t>(y);
      for (int x = 0; x < cols; ++x)
        for (int c = 0; c < 3; ++c)
          out[c * plane + static_cast<std::size_t>(y) * width + x] = (row[x * 3 + 2 - c] / 255.0f - 0.5f) / 0.5f;
    }
    cv::Mat scores;
    try {
      rec.net.setInput(blob);
      scores = rec.net.forward();
    } catch (const cv::Exception& e) {
      return core::fail(fmt::format("Recognition error: {}", e.what()));
    }
    if (scores.dims != 3 || static_cast<std::size_t>(scores.size[2]) != models_.rec_bias.size())
      return core::fail("Recognition error: unexpected output shape");
    const std::size_t steps = static_cast<std::size_t>(scores.size[1]);
    return ctc_decode({scores.ptr<float>(), steps * models_.rec_bias.size()}, steps, models_.rec_bias, table_);
  }

  ModelBlobs models_;
  CharTable table_;
  WorkerSet<DnnWorker> workers_;
};

}  // namespace

namespace {

void set_up_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    cv::setNumThreads(2);
    cv::dnn::LayerFactory::registerLayer("ZvDepthwiseConv", DepthwiseConvLayer::create);
    cv::dnn::LayerFactory::registerLayer("ZvChannelScale", ChannelScaleLayer::create);
    cv::dnn::LayerFactory::registerLayer("ZvHardSwish", HardSwishLayer::create);
    cv::dnn::LayerFactory::registerLayer("ZvMatMul", MatMulLayer::create);
    cv::dnn::LayerFactory::registerLayer("ZvLayerNorm", LayerNormLayer::create);
  });
}

}  // namespace

core::Result<float> channel_scale_difference(int n, int channels, int height, int width) {
  set_up_once();
  try {
    cv::RNG rng(static_cast<std::uint64_t>(channels * 31 + width));
    const int x_dims[] = {n, channels, height, width}, g_dims[] = {n, channels, 1, 1};
    cv::Mat x(4, x_dims, CV_32F), gate(4, g_dims, CV_32F);
    rng.fill(x, cv::RNG::UNIFORM, -4.0, 4.0);
    rng.fill(gate, cv::RNG::UNIFORM, 0.0, 1.0);
    cv::Mat expected(4, x_dims, CV_32F);
    const std::size_t plane = static_cast<std::size_t>(height) * width;
    for (int p = 0; p < n * channels; ++p)
      for (std::size_t i = 0; i < plane; ++i)
        expected.ptr<float>()[plane * p + i] = x.ptr<float>()[plane * p + i] * gate.ptr<float>()[p];
    cv::dnn::Net net;
    cv::dnn::LayerParams lp;
    lp.name = lp.type = "ZvChannelScale";
    const int id = net.addLayer(lp.name, lp.type, lp);
    net.connect(0, 0, id, 0);
    net.connect(0, 1, id, 1);
    net.setInputsNames({"x", "gate"});
    net.setPreferableBackend(cv::dnn::DNN_BACKEND_OPENCV);
    net.setInput(x, "x");
    net.setInput(gate, "gate");
    const cv::Mat got = net.forward();
    if (got.dims != 4 || !std::equal(got.size.p, got.size.p + 4, expected.size.p))
      return core::fail(fmt::format("output shapes differ: {} vs {}", got.total(), expected.total()));
    return static_cast<float>(cv::norm(got, expected, cv::NORM_INF));
  } catch (const cv::Exception& e) {
    return core::fail(e.what());
  }
}

core::Result<float> hard_swish_difference(int count, float scale, float shift, bool narrow) {
  set_up_once();
  try {
    cv::RNG rng(static_cast<std::uint64_t>(count));
    const int dims[] = {1, 1, 1, count};
    cv::Mat x(4, dims, CV_32F);
    rng.fill(x, cv::RNG::UNIFORM, -5.0, 5.0);
    cv::dnn::Net ours, theirs;
    cv::dnn::LayerParams lp;
    lp.name = lp.type = "ZvHardSwish";
    lp.set("scale", scale);
    lp.set("shift", shift);
    lp.set("narrow", narrow);
    ours.addLayerToPrev(lp.name, lp.type, lp);
    cv::dnn::LayerParams hs, affine;
    hs.name = hs.type = "HardSwish";
    affine.name = affine.type = "Power";
    affine.set("scale", scale);
    affine.set("shift", shift);
    theirs.addLayerToPrev(hs.name, hs.type, hs);
    theirs.addLayerToPrev(affine.name, affine.type, affine);
    for (auto* net : {&ours, &theirs}) {
      net->setPreferableBackend(cv::dnn::DNN_BACKEND_OPENCV);
      net->setInput(x);
    }
    const cv::Mat a = ours.forward().clone(), b = theirs.forward().clone();
    if (a.total() != b.total()) return core::fail(fmt::format("output sizes differ: {} vs {}", a.total(), b.total()));
    return static_cast<float>(cv::norm(a, b, cv::NORM_INF));
  } catch (const cv::Exception& e) {
    return core::fail(e.what());
  }
}

core::Result<float> matmul_difference(int m, int k, int n, bool narrow, bool bias) {
  set_up_once();
  try {
    cv::RNG rng(static_cast<std::uint64_t>(m * 131 + n));
    const int a_dims[] = {1, m, k};
    cv::Mat a(3, a_dims, CV_32F), b(k, n, CV_32F), row(1, n, CV_32F);
    rng.fill(a, cv::RNG::UNIFORM, -1.0, 1.0);
    rng.fill(b, cv::RNG::UNIFORM, -1.0, 1.0);
    rng.fill(row, cv::RNG::UNIFORM, -1.0, 1.0);
    cv::dnn::LayerParams lp;
    lp.name = lp.type = "ZvMatMul";
    lp.blobs = {b};
    if (bias) lp.blobs.push_back(row);
    lp.set("narrow", narrow);
    cv::dnn::Net net;
    net.addLayerToPrev(lp.name, lp.type, lp);
    net.setPreferableBackend(cv::dnn::DNN_BACKEND_OPENCV);
    net.setInput(a);
    const cv::Mat got = net.forward().clone();
    cv::Mat expected;
    cv::gemm(a.reshape(1, m), b, 1.0, cv::noArray(), 0.0, expected);
    if (bias)
      for (int i = 0; i < m; ++i) expected.row(i) += row;
    if (got.dims != 3 || got.size[0] != 1 || got.size[1] != m || got.size[2] != n)
      return core::fail(fmt::format("output shape differs: {} values", got.total()));
    return static_cast<float>(cv::norm(got.reshape(1, m), expected, cv::NORM_INF));
  } catch (const cv::Exception& e) {
    return core::fail(e.what());
  }
}

core::Result<float> layer_norm_difference(int rows, int channels) {
  set_up_once();
  try {
    cv::RNG rng(static_cast<std::uint64_t>(rows * 977 + channels));
    const int dims[] = {1, rows, channels};
    cv::Mat x(3, dims, CV_32F), w(1, channels, CV_32F), b(1, channels, CV_32F);
    rng.fill(x, cv::RNG::UNIFORM, -3.0, 5.0);
    rng.fill(w, cv::RNG::UNIFORM, -2.0, 2.0);
    rng.fill(b, cv::RNG::UNIFORM, -1.0, 1.0);
    constexpr float kEpsilon = 1e-5f;
    cv::dnn::LayerParams lp;
    lp.name = lp.type = "ZvLayerNorm";
    lp.blobs = {w, b};
    lp.set("epsilon", kEpsilon);
    cv::dnn::Net net;
    net.addLayerToPrev(lp.name, lp.type, lp);
    net.setPreferableBackend(cv::dnn::DNN_BACKEND_OPENCV);
    net.setInput(x);
    const cv::Mat got = net.forward().clone();
    if (got.total() != x.total()) return core::fail(fmt::format("output size differs: {} values", got.total()));
    double worst = 0;
    for (int r = 0; r < rows; ++r) {
      const float* in = x.ptr<float>() + static_cast<std::size_t>(r) * channels;
      double mean = 0, var = 0;
      for (int j = 0; j < channels; ++j) mean += in[j];
      mean /= channels;
      for (int j = 0; j < channels; ++j) var += (in[j] - mean) * (in[j] - mean);
      var /= channels;
      for (int j = 0; j < channels; ++j) {
        const double want = (in[j] - mean) / std::sqrt(var + kEpsilon) * w.at<float>(j) + b.at<float>(j);
        worst = std::max(worst, std::abs(want - got.ptr<float>()[static_cast<std::size_t>(r) * channels + j]));
      }
    }
    return static_cast<float>(worst);
  } catch (const cv::Exception& e) {
    return core::fail(e.what());
  }
}

core::Result<float> rec_width_difference(const ModelBlobs& models, std::span<const int> widths) {
  set_up_once();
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

core::Result<float> depthwise_difference(const DepthwiseCase& c) {
  set_up_once();
  const int* g = c.geometry;
  try {
    cv::RNG rng(static_cast<std::uint64_t>(c.channels * 7919 + c.width));
    const int in_dims[] = {1, c.channels, c.height, c.width};
    cv::Mat input(4, in_dims, CV_32F);
    rng.fill(input, cv::RNG::UNIFORM, -1.0, 1.0);
    const int w_dims[] = {c.channels, 1, g[0], g[1]};
    cv::Mat weights(4, w_dims, CV_32F), bias(1, c.channels, CV_32F);
    rng.fill(weights, cv::RNG::UNIFORM, -1.0, 1.0);
    rng.fill(bias, cv::RNG::UNIFORM, -1.0, 1.0);
    auto run = [&](const char* type, cv::dnn::LayerParams lp) {
      lp.name = type;
      lp.type = type;
      lp.blobs = {weights, bias};
      cv::dnn::Net net;
      net.addLayerToPrev(lp.name, lp.type, lp);
      net.setPreferableBackend(cv::dnn::DNN_BACKEND_OPENCV);
      net.setInput(input);
      return net.forward().clone();
    };
    cv::dnn::LayerParams ours;
    ours.set("geometry", cv::dnn::DictValue::arrayInt(g, 8));
    ours.set("narrow", c.narrow);
    cv::dnn::LayerParams theirs;
    theirs.set("kernel_h", g[0]);
    theirs.set("kernel_w", g[1]);
    theirs.set("stride_h", g[2]);
    theirs.set("stride_w", g[3]);
    theirs.set("pad_t", g[4]);
    theirs.set("pad_l", g[5]);
    theirs.set("pad_b", g[6]);
    theirs.set("pad_r", g[7]);
    theirs.set("num_output", c.channels);
    theirs.set("group", c.channels);
    theirs.set("bias_term", true);
    const cv::Mat a = run("ZvDepthwiseConv", ours), b = run("Convolution", theirs);
    if (a.dims != 4 || !std::equal(a.size.p, a.size.p + 4, b.size.p))
      return core::fail(fmt::format("output shapes differ: {} vs {}", a.total(), b.total()));
    return static_cast<float>(cv::norm(a, b, cv::NORM_INF));
  } catch (const cv::Exception& e) {
    return core::fail(e.what());
  }
}

core::Result<std::unique_ptr<Recognizer>> make_dnn_recognizer(const ModelBlobs& models) {
  set_up_once();
  if (models.rec.empty()) return core::fail("Model loading failed: no recognition model");
  CharTable table = CharTable::parse(models.keys);
  if (table.classes() != models.rec_bias.size())
    return core::fail(fmt::format("Charset parsing error: {} classes for a model of {}", table.classes(),
                                  models.rec_bias.size()));
  std::vector<std::unique_ptr<DnnWorker>> workers;
  for (int i = 0; i < kWorkers; ++i) workers.push_back(std::make_unique<DnnWorker>());
  DnnWorker& first = *workers.front();
  auto rec = std::make_unique<DnnRecognizer>(models, std::move(table), std::move(workers));
  // One worker's nets are made now, so a model that cannot load fails the creation.
  ZV_CHECK(rec->det_net(first, 960, 544));
  ZV_CHECK(rec->prepare(first.rec[0]));
  return std::unique_ptr<Recognizer>(std::move(rec));
}

}  // namespace ocr
