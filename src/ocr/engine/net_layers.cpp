// The layers of ours in the patched graphs, each where OpenCV 4.6 runs the graphs' own form far
// below the speed of its convolutions (the reasons beside each).
#include "ocr/engine/net_layers.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>
#include <opencv2/core.hpp>
#include <opencv2/core/hal/intrin.hpp>
#include <opencv2/dnn/layer.details.hpp>

#include "ocr/engine/net_kernels.hpp"

namespace ocr::engine {

namespace {

bool has_avx2_fma() {
  static const bool yes = cv::checkHardwareSupport(CV_CPU_AVX2) && cv::checkHardwareSupport(CV_CPU_FMA3);
  return yes;
}

// The instruction set a layer of ours uses: the processor's best, or less where the attribute
// "simd" asks (0 baseline, 1 AVX2, 2 AVX-512) so every path can be checked on one machine.
Simd layer_simd(const cv::dnn::LayerParams& params) {
  return std::min(best_simd(), static_cast<Simd>(std::clamp(params.get<int>("simd", 2), 0, 2)));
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
    // "narrow" keeps the 4-column steps that every x86-64 processor runs, "simd" caps the rest.
    simd_ = params.get<bool>("narrow", false) ? Simd::baseline : layer_simd(params);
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
    int done = 0;
    if (sw == 1) done = depthwise_rows(simd_, src, pw, k, kh, kw, sh, bias, dst, oh, ow);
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
  Simd simd_ = Simd::baseline;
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
    return true;  // element by element: the output may take the input's place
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
      for (; i < end; ++i) dst[i] = hard_swish(src[i], scale / 6.0f, shift);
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
    return true;  // a row is read whole before it is written: the output may take the input's place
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

// A tensor [..., K] times a constant matrix [K, N] (blob 0), plus a bias of N values where
// blob 1 is given, for the recognition graph's classifier and the linear layers of its
// attention blocks, which OpenCV 4.6 runs well below the speed of its convolutions. With the
// attribute best = 1 (the classifier) each row of the product is reduced to its best column and
// that column's softmax probability, [..., 2]: a line's scores are never held whole (26 KB a
// step of the net, for 6,625 classes).
class MatMulLayer final : public cv::dnn::Layer {
 public:
  explicit MatMulLayer(const cv::dnn::LayerParams& params)
      : Layer(params),
        // "narrow" leaves out the vector tiles, "simd" caps them.
        simd_(params.get<bool>("narrow", false) ? Simd::baseline : layer_simd(params)),
        best_(params.get<int>("best", 0) == 1) {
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
    std::vector<float> packed(static_cast<std::size_t>(panels) * k_ * kPanel, 0.0f);
    const cv::Mat b = blobs[0].isContinuous() ? blobs[0] : blobs[0].clone();
    const float* src = b.ptr<float>();
    for (int p = 0; p < k_; ++p)
      for (int j = 0; j < n_; ++j)
        packed[(static_cast<std::size_t>(j / kPanel) * k_ + p) * kPanel + j % kPanel] = src[static_cast<std::size_t>(p) * n_ + j];
    packed_ = share_constants(std::move(packed));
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
    out.back() = best_ ? 2 : n_;
    outputs.assign(1, out);
    return false;
  }

  void forward(cv::InputArrayOfArrays inputs_arr, cv::OutputArrayOfArrays outputs_arr, cv::OutputArrayOfArrays) override {
    std::vector<cv::Mat> inputs, outputs;
    inputs_arr.getMatVector(inputs);
    outputs_arr.getMatVector(outputs);
    const cv::Mat& x = inputs.at(0);
    const int m = static_cast<int>(x.total() / static_cast<std::size_t>(k_));
    const float* a = x.ptr<float>();
    float* c = outputs.at(0).ptr<float>();
    const int panels = (n_ + kPanel - 1) / kPanel;
    if (!best_) {
      cv::parallel_for_(cv::Range(0, panels), [&](const cv::Range& r) {
        product(a, m, c, static_cast<std::size_t>(n_), r.start, r.end);
      });
      return;
    }
    constexpr int kRows = 12;  // rows of the product held at once, two of the tiles' height
    cv::parallel_for_(cv::Range(0, (m + kRows - 1) / kRows), [&](const cv::Range& r) {
      std::vector<float> rows(static_cast<std::size_t>(kRows) * n_);
      for (int chunk = r.start; chunk < r.end; ++chunk) {
        const int i0 = chunk * kRows, count = std::min(kRows, m - i0);
        product(a + static_cast<std::size_t>(i0) * k_, count, rows.data(), static_cast<std::size_t>(n_), 0, panels);
        for (int i = 0; i < count; ++i) {
          const RowPeak peak = row_peak(rows.data() + static_cast<std::size_t>(i) * n_, n_);
          c[static_cast<std::size_t>(i0 + i) * 2] = static_cast<float>(peak.index);
          c[static_cast<std::size_t>(i0 + i) * 2 + 1] = peak.probability;
        }
      }
    });
  }

 private:
  // Rows [0, m) of a (K apart) times the panels [first, last) of B, plus the bias, into c (rows ldc apart).
  void product(const float* a, int m, float* c, std::size_t ldc, int first, int last) const {
    const int k = k_, n = n_;
    std::vector<float> tail;
    for (int p = first; p < last;) {
      const float* panel = packed_->data() + static_cast<std::size_t>(p) * k * kPanel;
      const int j0 = p * kPanel, cols = std::min(kPanel, n - j0);
      // Two whole panels at a time where AVX-512 has the registers for them.
      const int step = simd_ == Simd::avx512 && p + 1 < last && j0 + 2 * kPanel <= n ? 2 : 1;
      if (step == 2) {
        matmul_panels(Simd::avx512, a, m, k, panel, c + j0, ldc);
      } else if (simd_ == Simd::baseline) {
        for (int i = 0; i < m; ++i)
          for (int j = 0; j < cols; ++j) {
            float acc = 0;
            for (int q = 0; q < k; ++q) acc += a[static_cast<std::size_t>(i) * k + q] * panel[q * kPanel + j];
            c[static_cast<std::size_t>(i) * ldc + j0 + j] = acc;
          }
      } else if (cols == kPanel) {
        matmul_panels(Simd::avx2, a, m, k, panel, c + j0, ldc);
      } else {
        // The last, partial panel goes through a buffer of whole rows.
        tail.resize(static_cast<std::size_t>(m) * kPanel);
        matmul_panels(Simd::avx2, a, m, k, panel, tail.data(), kPanel);
        for (int i = 0; i < m; ++i)
          std::copy_n(tail.data() + static_cast<std::size_t>(i) * kPanel, cols, c + static_cast<std::size_t>(i) * ldc + j0);
      }
      const int width = step == 2 ? 2 * kPanel : cols;
      if (!bias_.empty())
        for (int i = 0; i < m; ++i) {
          float* row = c + static_cast<std::size_t>(i) * ldc + j0;
          for (int j = 0; j < width; ++j) row[j] += bias_[static_cast<std::size_t>(j0 + j)];
        }
      p += step;
    }
  }

  Simd simd_;
  bool best_;
  int k_ = 0, n_ = 0;
  std::shared_ptr<const std::vector<float>> packed_;
  std::vector<float> bias_;
};


// A 1×1 convolution (stride 1, no padding, one group; blobs: weights [O, I, 1, 1] and a bias of
// O) with the activation after it (attribute activation: 0 none, 1 hard-swish with scale and
// shift, 2 ReLU). These are most of both graphs' arithmetic. Where the processor has AVX-512 they
// run as one product of the packed weights with each image's positions, the activation in the
// same pass: OpenCV 4.6 runs them on AVX2 at less than half of that. Elsewhere the layer runs
// OpenCV's own convolution (faster on AVX2 than a product of ours) and then the activation.
class PointwiseConvLayer final : public cv::dnn::Layer {
 public:
  explicit PointwiseConvLayer(const cv::dnn::LayerParams& params) : Layer(params) {
    if (blobs.empty() || blobs.size() > 2 || blobs[0].dims != 4 || blobs[0].size[2] != 1 || blobs[0].size[3] != 1)
      CV_Error(cv::Error::StsBadArg, "ZvPointwiseConv: needs weights [O, I, 1, 1]");
    outputs_ = blobs[0].size[0];
    inputs_ = blobs[0].size[1];
    if (blobs.size() == 2 && blobs[1].total() != static_cast<std::size_t>(outputs_))
      CV_Error(cv::Error::StsBadArg, "ZvPointwiseConv: bias size");
    const int kind = params.get<int>("activation", 0);
    if (kind < 0 || kind > 2) CV_Error(cv::Error::StsBadArg, "ZvPointwiseConv: unknown activation");
    act_.kind = static_cast<Activation::Kind>(kind);
    act_.scale = params.get<float>("scale", 1.0f);
    act_.shift = params.get<float>("shift", 0.0f);
    const cv::Mat w = blobs[0].isContinuous() ? blobs[0] : blobs[0].clone();
    cv::Mat b = blobs.size() == 2 ? (blobs[1].isContinuous() ? blobs[1] : blobs[1].clone()) : cv::Mat::zeros(1, outputs_, CV_32F);
    if (layer_simd(params) == Simd::avx512) {
      conv_.emplace(w.ptr<float>(), b.ptr<float>(), outputs_, inputs_, act_);
    } else {
      cv::dnn::LayerParams lp;
      lp.name = name + "/conv";
      lp.type = "Convolution";
      lp.blobs = {w, b.reshape(1, 1)};
      lp.set("kernel_h", 1);
      lp.set("kernel_w", 1);
      lp.set("num_output", outputs_);
      lp.set("bias_term", true);
      opencv_ = cv::dnn::LayerFactory::createLayerInstance("Convolution", lp);
      if (!opencv_) CV_Error(cv::Error::StsError, "ZvPointwiseConv: no convolution layer");
    }
    blobs.clear();  // the packed copy, or OpenCV's layer, keeps the weights
  }
  static cv::Ptr<cv::dnn::Layer> create(cv::dnn::LayerParams& params) {
    return cv::Ptr<cv::dnn::Layer>(new PointwiseConvLayer(params));
  }

  bool getMemoryShapes(const std::vector<cv::dnn::MatShape>& inputs, int required, std::vector<cv::dnn::MatShape>& outputs,
                       std::vector<cv::dnn::MatShape>& internals) const override {
    if (inputs.size() != 1 || inputs[0].size() != 4) CV_Error(cv::Error::StsBadArg, "ZvPointwiseConv: needs one 4-d input");
    // The importer probes graphs of unknown input size with empty dimensions: only known ones are checked.
    if (inputs[0][1] > 0 && inputs[0][1] != inputs_) CV_Error(cv::Error::StsBadArg, "ZvPointwiseConv: input channels differ");
    if (opencv_ && inputs[0][2] > 0 && inputs[0][3] > 0) {
      opencv_->getMemoryShapes(inputs, required, outputs, internals);
      return false;
    }
    auto out = inputs[0];
    out[1] = outputs_;
    outputs.assign(1, out);
    return false;
  }

  void finalize(cv::InputArrayOfArrays inputs, cv::OutputArrayOfArrays outputs) override {
    if (opencv_) opencv_->finalize(inputs, outputs);
  }

  void forward(cv::InputArrayOfArrays inputs_arr, cv::OutputArrayOfArrays outputs_arr, cv::OutputArrayOfArrays internals_arr) override {
    if (opencv_) {
      opencv_->forward(inputs_arr, outputs_arr, internals_arr);
      std::vector<cv::Mat> outputs;
      outputs_arr.getMatVector(outputs);
      activate_in_place(outputs.at(0));
      return;
    }
    std::vector<cv::Mat> inputs, outputs;
    inputs_arr.getMatVector(inputs);
    outputs_arr.getMatVector(outputs);
    const cv::Mat& x = inputs.at(0);
    cv::Mat& out = outputs.at(0);
    const int n = x.size[0], positions = x.size[2] * x.size[3];
    const std::size_t in_image = static_cast<std::size_t>(inputs_) * positions;
    const std::size_t out_image = static_cast<std::size_t>(outputs_) * positions;
    const int blocks = conv_->blocks(positions);
    cv::parallel_for_(cv::Range(0, n * blocks), [&](const cv::Range& r) {
      for (int k = r.start; k < r.end;) {
        const int image = k / blocks, first = k % blocks, last = std::min(blocks, first + (r.end - k));
        conv_->run(x.ptr<float>() + in_image * image, out.ptr<float>() + out_image * image, positions, first, last);
        k += last - first;
      }
    });
  }

 private:
  void activate_in_place(cv::Mat& m) const {
    float* v = m.ptr<float>();
    const int count = static_cast<int>(m.total());
    if (act_.kind == Activation::Kind::relu) {
      for (int i = 0; i < count; ++i) v[i] = std::max(v[i], 0.0f);
    } else if (act_.kind == Activation::Kind::hard_swish) {
      const float k = act_.scale / 6.0f, shift = act_.shift;
      int i = has_avx2_fma() ? hard_swish_avx2(v, v, 0, count, act_.scale, shift) : 0;
      for (; i < count; ++i) v[i] = hard_swish(v[i], k, shift);
    }
  }

  int outputs_ = 0, inputs_ = 0;
  Activation act_;
  std::optional<PointwiseConv> conv_;
  cv::Ptr<cv::dnn::Layer> opencv_;
};

// Multi-head self-attention over [N, T, 3 · heads · dim] (the q, k and v of each step side by
// side, as the blocks' first linear layer gives them) into [N, T, heads · dim]: the reshape,
// transposes, slices, scaling, two batched products and the softmax of the recognition graph's
// attention blocks in one layer (attributes heads, dim, scale). OpenCV 4.6 runs those products
// and that softmax at a small part of its convolutions' speed, on a [heads, T, T] tensor.
class AttentionLayer final : public cv::dnn::Layer {
 public:
  explicit AttentionLayer(const cv::dnn::LayerParams& params)
      : Layer(params),
        heads_(params.get<int>("heads", 0)),
        dim_(params.get<int>("dim", 0)),
        scale_(params.get<float>("scale", 1.0f)),
        simd_(layer_simd(params)) {
    if (heads_ <= 0 || dim_ <= 0) CV_Error(cv::Error::StsBadArg, "ZvAttention: needs heads and dim");
  }
  static cv::Ptr<cv::dnn::Layer> create(cv::dnn::LayerParams& params) {
    return cv::Ptr<cv::dnn::Layer>(new AttentionLayer(params));
  }

  bool getMemoryShapes(const std::vector<cv::dnn::MatShape>& inputs, int, std::vector<cv::dnn::MatShape>& outputs,
                       std::vector<cv::dnn::MatShape>&) const override {
    if (inputs.size() != 1 || inputs[0].size() != 3) CV_Error(cv::Error::StsBadArg, "ZvAttention: needs one [N, T, C] input");
    auto out = inputs[0];
    // The importer probes graphs of unknown input size with empty dimensions: only known ones are checked.
    if (out[2] > 0 && out[2] != 3 * heads_ * dim_) CV_Error(cv::Error::StsBadArg, "ZvAttention: the input is not q, k and v");
    out[2] = heads_ * dim_;
    outputs.assign(1, out);
    return false;
  }

  void forward(cv::InputArrayOfArrays inputs_arr, cv::OutputArrayOfArrays outputs_arr, cv::OutputArrayOfArrays) override {
    std::vector<cv::Mat> inputs, outputs;
    inputs_arr.getMatVector(inputs);
    outputs_arr.getMatVector(outputs);
    const cv::Mat& x = inputs.at(0);
    cv::Mat& out = outputs.at(0);
    const int n = x.size[0], steps = x.size[1];
    const std::size_t in_image = static_cast<std::size_t>(steps) * 3 * heads_ * dim_;
    const std::size_t out_image = static_cast<std::size_t>(steps) * heads_ * dim_;
    cv::parallel_for_(cv::Range(0, n * heads_), [&](const cv::Range& r) {
      for (int k = r.start; k < r.end; ++k) {
        const int image = k / heads_, h = k % heads_;
        attention(x.ptr<float>() + in_image * image, steps, heads_, dim_, scale_, out.ptr<float>() + out_image * image, h,
                  h + 1, simd_);
      }
    });
  }

 private:
  int heads_, dim_;
  float scale_;
  Simd simd_;
};

}  // namespace

void register_net_layers() {
  static std::once_flag once;
  std::call_once(once, [] {
    cv::setNumThreads(2);
    cv::dnn::LayerFactory::registerLayer("ZvDepthwiseConv", DepthwiseConvLayer::create);
    cv::dnn::LayerFactory::registerLayer("ZvChannelScale", ChannelScaleLayer::create);
    cv::dnn::LayerFactory::registerLayer("ZvHardSwish", HardSwishLayer::create);
    cv::dnn::LayerFactory::registerLayer("ZvMatMul", MatMulLayer::create);
    cv::dnn::LayerFactory::registerLayer("ZvLayerNorm", LayerNormLayer::create);
    cv::dnn::LayerFactory::registerLayer("ZvPointwiseConv", PointwiseConvLayer::create);
    cv::dnn::LayerFactory::registerLayer("ZvAttention", AttentionLayer::create);
  });
}

core::Result<cv::dnn::Net> load_net(std::span<const std::uint8_t> onnx, const char* what) {
  register_net_layers();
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

}  // namespace ocr::engine
