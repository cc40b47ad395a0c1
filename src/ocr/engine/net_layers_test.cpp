#include "ocr/engine/net_layers.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

#include <opencv2/core.hpp>

#include "ocr/engine/net_kernels.hpp"

namespace ocr::engine {
namespace {

// The output of a net of these layers one after the other (each named as its type), on OpenCV's
// own backend.
cv::Mat run_layers(std::initializer_list<cv::dnn::LayerParams> layers, const cv::Mat& input) {
  register_net_layers();
  cv::dnn::Net net;
  for (cv::dnn::LayerParams lp : layers) {
    lp.name = lp.type;
    net.addLayerToPrev(lp.name, lp.type, lp);
  }
  net.setPreferableBackend(cv::dnn::DNN_BACKEND_OPENCV);
  net.setInput(input);
  return net.forward().clone();
}

// A random input [1, channels, height, width], one filter per channel, geometry [kh, kw,
// stride_h, stride_w, pad_top, pad_left, pad_bottom, pad_right].
struct DepthwiseCase {
  int channels, height, width;
  int geometry[8];
  bool narrow = false;  // the 4-column steps even where the processor has AVX2
  int simd = 2;         // the widest instructions the layer may use
};

// The largest difference between our depthwise layer and OpenCV's grouped convolution on it.
core::Result<float> depthwise_difference(const DepthwiseCase& c) {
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
    cv::dnn::LayerParams ours;
    ours.type = "ZvDepthwiseConv";
    ours.blobs = {weights, bias};
    ours.set("geometry", cv::dnn::DictValue::arrayInt(g, 8));
    ours.set("narrow", c.narrow);
    ours.set("simd", c.simd);
    cv::dnn::LayerParams theirs;
    theirs.type = "Convolution";
    theirs.blobs = {weights, bias};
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
    const cv::Mat a = run_layers({ours}, input), b = run_layers({theirs}, input);
    if (a.dims != 4 || !std::equal(a.size.p, a.size.p + 4, b.size.p))
      return core::fail(fmt::format("output shapes differ: {} vs {}", a.total(), b.total()));
    return static_cast<float>(cv::norm(a, b, cv::NORM_INF));
  } catch (const cv::Exception& e) {
    return core::fail(e.what());
  }
}

// The largest difference between our per-channel gate layer, run in a net of its own, and a
// plain product on a random [n, channels, height, width] tensor and [n, channels, 1, 1] gate.
core::Result<float> channel_scale_difference(int n, int channels, int height, int width) {
  register_net_layers();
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

// The largest difference between our hard-swish layer with its affine block (scale, shift) and
// OpenCV's HardSwish followed by its Power layer, on `count` random values in [-5, 5];
// `narrow` keeps the 4-lane steps even where the processor has AVX2.
core::Result<float> hard_swish_difference(int count, float scale, float shift, bool narrow) {
  try {
    cv::RNG rng(static_cast<std::uint64_t>(count));
    const int dims[] = {1, 1, 1, count};
    cv::Mat x(4, dims, CV_32F);
    rng.fill(x, cv::RNG::UNIFORM, -5.0, 5.0);
    cv::dnn::LayerParams lp;
    lp.type = "ZvHardSwish";
    lp.set("scale", scale);
    lp.set("shift", shift);
    lp.set("narrow", narrow);
    cv::dnn::LayerParams hs, affine;
    hs.type = "HardSwish";
    affine.type = "Power";
    affine.set("scale", scale);
    affine.set("shift", shift);
    const cv::Mat a = run_layers({lp}, x), b = run_layers({hs, affine}, x);
    if (a.total() != b.total()) return core::fail(fmt::format("output sizes differ: {} vs {}", a.total(), b.total()));
    return static_cast<float>(cv::norm(a, b, cv::NORM_INF));
  } catch (const cv::Exception& e) {
    return core::fail(e.what());
  }
}

// The largest difference between our constant-matrix product layer and cv::gemm, on a random
// [1, m, k] tensor times a random [k, n] matrix (plus a random bias row where `bias`); `narrow`
// leaves out the AVX2 tiles.
core::Result<float> matmul_difference(int m, int k, int n, bool narrow, bool bias = false, int simd = 2) {
  try {
    cv::RNG rng(static_cast<std::uint64_t>(m * 131 + n));
    const int a_dims[] = {1, m, k};
    cv::Mat a(3, a_dims, CV_32F), b(k, n, CV_32F), row(1, n, CV_32F);
    rng.fill(a, cv::RNG::UNIFORM, -1.0, 1.0);
    rng.fill(b, cv::RNG::UNIFORM, -1.0, 1.0);
    rng.fill(row, cv::RNG::UNIFORM, -1.0, 1.0);
    cv::dnn::LayerParams lp;
    lp.type = "ZvMatMul";
    lp.blobs = {b};
    if (bias) lp.blobs.push_back(row);
    lp.set("narrow", narrow);
    lp.set("simd", simd);
    const cv::Mat got = run_layers({lp}, a);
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

// The classifier's reduction against its plain product: each row's best column (the first of
// equal ones) and that column's softmax probability, in double precision; the largest difference
// of the probabilities, or an error naming a row whose best column differs.
core::Result<float> matmul_best_difference(int m, int k, int n) {
  try {
    cv::RNG rng(static_cast<std::uint64_t>(m * 17 + n));
    const int a_dims[] = {1, m, k};
    cv::Mat a(3, a_dims, CV_32F), b(k, n, CV_32F), row(1, n, CV_32F);
    rng.fill(a, cv::RNG::UNIFORM, -1.0, 1.0);
    rng.fill(b, cv::RNG::UNIFORM, -1.0, 1.0);
    rng.fill(row, cv::RNG::UNIFORM, -2.0, 2.0);
    auto run = [&](int best) {
      cv::dnn::LayerParams lp;
      lp.type = "ZvMatMul";
      lp.blobs = {b, row};
      lp.set("best", best);
      return run_layers({lp}, a);
    };
    const cv::Mat whole = run(0), reduced = run(1);
    if (reduced.dims != 3 || reduced.size[1] != m || reduced.size[2] != 2)
      return core::fail(fmt::format("reduced shape: {} values", reduced.total()));
    double worst = 0;
    for (int i = 0; i < m; ++i) {
      const float* s = whole.ptr<float>() + static_cast<std::size_t>(i) * n;
      const auto best = static_cast<int>(std::max_element(s, s + n) - s);
      double total = 0;
      for (int j = 0; j < n; ++j) total += std::exp(static_cast<double>(s[j]) - s[best]);
      const float* got = reduced.ptr<float>() + static_cast<std::size_t>(i) * 2;
      if (static_cast<int>(got[0]) != best) return core::fail(fmt::format("row {}: best {} against {}", i, got[0], best));
      worst = std::max(worst, std::abs(got[1] - 1.0 / total));
    }
    return static_cast<float>(worst);
  } catch (const cv::Exception& e) {
    return core::fail(e.what());
  }
}

// The largest difference between our layer norm and a plain one in double precision, on a random
// [1, rows, channels] tensor with a random scale and shift.
core::Result<float> layer_norm_difference(int rows, int channels) {
  try {
    cv::RNG rng(static_cast<std::uint64_t>(rows * 977 + channels));
    const int dims[] = {1, rows, channels};
    cv::Mat x(3, dims, CV_32F), w(1, channels, CV_32F), b(1, channels, CV_32F);
    rng.fill(x, cv::RNG::UNIFORM, -3.0, 5.0);
    rng.fill(w, cv::RNG::UNIFORM, -2.0, 2.0);
    rng.fill(b, cv::RNG::UNIFORM, -1.0, 1.0);
    constexpr float kEpsilon = 1e-5f;
    cv::dnn::LayerParams lp;
    lp.type = "ZvLayerNorm";
    lp.blobs = {w, b};
    lp.set("epsilon", kEpsilon);
    const cv::Mat got = run_layers({lp}, x);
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

// The instruction sets this processor can run, each of which the layers of ours are checked on.
std::vector<int> simd_levels() {
  std::vector<int> levels;
  for (int s = 0; s <= static_cast<int>(best_simd()); ++s) levels.push_back(s);
  return levels;
}

struct PointwiseCase {
  int n, outputs, inputs, height, width;
  int activation;  // 0 none, 1 hard-swish, 2 ReLU
};

// The largest difference between our 1×1 convolution with its activation and OpenCV's
// convolution followed by the same activation in double precision, on a random input.
core::Result<float> pointwise_difference(const PointwiseCase& c, int simd) {
  try {
    cv::RNG rng(static_cast<std::uint64_t>(c.outputs * 7 + c.inputs * 131 + c.width));
    const int in_dims[] = {c.n, c.inputs, c.height, c.width}, w_dims[] = {c.outputs, c.inputs, 1, 1};
    cv::Mat input(4, in_dims, CV_32F), weights(4, w_dims, CV_32F), bias(1, c.outputs, CV_32F);
    rng.fill(input, cv::RNG::UNIFORM, -1.0, 1.0);
    rng.fill(weights, cv::RNG::UNIFORM, -0.5, 0.5);
    rng.fill(bias, cv::RNG::UNIFORM, -1.0, 1.0);
    constexpr float kScale = 0.4062f, kShift = -0.2786f;
    cv::dnn::LayerParams ours;
    ours.type = "ZvPointwiseConv";
    ours.blobs = {weights, bias};
    ours.set("activation", c.activation);
    ours.set("scale", kScale);
    ours.set("shift", kShift);
    ours.set("simd", simd);
    cv::dnn::LayerParams theirs;
    theirs.type = "Convolution";
    theirs.blobs = {weights, bias};
    theirs.set("kernel_h", 1);
    theirs.set("kernel_w", 1);
    theirs.set("num_output", c.outputs);
    theirs.set("bias_term", true);
    const cv::Mat a = run_layers({ours}, input), b = run_layers({theirs}, input);
    if (a.dims != 4 || !std::equal(a.size.p, a.size.p + 4, b.size.p))
      return core::fail(fmt::format("output shapes differ: {} vs {}", a.total(), b.total()));
    double worst = 0;
    for (std::size_t i = 0; i < b.total(); ++i) {
      const double v = b.ptr<float>()[i];
      const double want = c.activation == 1   ? v * std::clamp(v + 3.0, 0.0, 6.0) / 6.0 * kScale + kShift
                          : c.activation == 2 ? std::max(v, 0.0)
                                              : v;
      worst = std::max(worst, std::abs(want - a.ptr<float>()[i]));
    }
    return static_cast<float>(worst);
  } catch (const cv::Exception& e) {
    return core::fail(e.what());
  }
}

// The largest difference between our attention layer and a plain attention in double precision,
// on a random [2, steps, 3 · heads · dim] input.
core::Result<float> attention_difference(int steps, int heads, int dim, int simd) {
  try {
    cv::RNG rng(static_cast<std::uint64_t>(steps * 31 + heads * 7 + dim));
    const int c = heads * dim, dims[] = {2, steps, 3 * c};
    cv::Mat x(3, dims, CV_32F);
    rng.fill(x, cv::RNG::UNIFORM, -3.0, 3.0);
    const float scale = 1.0f / std::sqrt(static_cast<float>(dim));
    cv::dnn::LayerParams lp;
    lp.type = "ZvAttention";
    lp.set("heads", heads);
    lp.set("dim", dim);
    lp.set("scale", scale);
    lp.set("simd", simd);
    const cv::Mat got = run_layers({lp}, x);
    if (got.dims != 3 || got.size[0] != 2 || got.size[1] != steps || got.size[2] != c)
      return core::fail(fmt::format("output shape differs: {} values", got.total()));
    double worst = 0;
    std::vector<double> w(static_cast<std::size_t>(steps));
    for (int n = 0; n < 2; ++n)
      for (int h = 0; h < heads; ++h)
        for (int t = 0; t < steps; ++t) {
          const float* base = x.ptr<float>() + static_cast<std::size_t>(n) * steps * 3 * c;
          const float* q = base + static_cast<std::size_t>(t) * 3 * c + h * dim;
          double top = -1e300, total = 0;
          for (int u = 0; u < steps; ++u) {
            const float* k = base + static_cast<std::size_t>(u) * 3 * c + c + h * dim;
            double dot = 0;
            for (int d = 0; d < dim; ++d) dot += static_cast<double>(q[d]) * k[d];
            w[static_cast<std::size_t>(u)] = dot * scale;
            top = std::max(top, w[static_cast<std::size_t>(u)]);
          }
          for (auto& v : w) total += v = std::exp(v - top);
          for (int d = 0; d < dim; ++d) {
            double want = 0;
            for (int u = 0; u < steps; ++u)
              want += w[static_cast<std::size_t>(u)] * base[static_cast<std::size_t>(u) * 3 * c + 2 * c + h * dim + d];
            want /= total;
            const float have = got.ptr<float>()[(static_cast<std::size_t>(n) * steps + t) * c + h * dim + d];
            worst = std::max(worst, std::abs(want - have));
          }
        }
    return static_cast<float>(worst);
  } catch (const cv::Exception& e) {
    return core::fail(e.what());
  }
}

// The engine's depthwise layer against OpenCV's own grouped convolution: the model's 5x5 at
// stride 1 and [2, 1], a full stride 2, a 3x5 kernel, no padding, and planes whose width is no
// multiple of the four-lane step (the scalar tail) or narrower than the kernel.
TEST(DepthwiseLayer, MatchesOpenCvsGroupedConvolution) {
  const DepthwiseCase cases[] = {
      {24, 12, 80, {5, 5, 1, 1, 2, 2, 2, 2}},
      {24, 12, 80, {5, 5, 2, 1, 2, 2, 2, 2}},
      {16, 17, 31, {5, 5, 2, 2, 2, 2, 2, 2}},
      {8, 9, 13, {3, 5, 1, 1, 1, 2, 1, 2}},
      {8, 9, 10, {7, 7, 1, 1, 0, 0, 0, 0}},
      {4, 3, 3, {5, 5, 1, 1, 2, 2, 2, 2}},
      // Wide enough for the 32- and 8-column steps and a remainder after them.
      {6, 7, 77, {5, 5, 1, 1, 2, 2, 2, 2}},
      // The 64- and 16-column steps and a masked remainder.
      {3, 6, 150, {5, 5, 1, 1, 2, 2, 2, 2}},
  };
  for (bool narrow : {false, true})
    for (const int simd : simd_levels())
      for (auto c : cases) {
        c.narrow = narrow;
        c.simd = simd;
        auto diff = depthwise_difference(c);
        ASSERT_TRUE(diff) << diff.error().message;
        EXPECT_LT(*diff, 1e-4f) << c.channels << "x" << c.height << "x" << c.width << " kernel " << c.geometry[0] << "x"
                                << c.geometry[1] << " stride " << c.geometry[2] << "," << c.geometry[3]
                                << (narrow ? " narrow" : "") << " simd " << simd;
      }
}

TEST(ChannelScaleLayer, ScalesEachPlaneByItsGate) {
  for (auto [n, c, h, w] : {std::array{1, 96, 17, 30}, std::array{2, 3, 1, 1}, std::array{1, 8, 5, 1}}) {
    auto diff = channel_scale_difference(n, c, h, w);
    ASSERT_TRUE(diff) << diff.error().message;
    EXPECT_EQ(*diff, 0.0f) << n << "x" << c << "x" << h << "x" << w;
  }
}

// The activation with the affine block folded into it, on lengths that end inside the 8- and
// 4-lane steps and that span several of the layer's 4096-value chunks.
TEST(HardSwishLayer, MatchesOpenCvsHardSwishAndAffine) {
  for (bool narrow : {false, true})
    for (int count : {1, 7, 13, 4096 * 2 + 11})
      for (auto [scale, shift] : {std::array{1.0f, 0.0f}, std::array{0.4062f, -0.2786f}}) {
        auto diff = hard_swish_difference(count, scale, shift, narrow);
        ASSERT_TRUE(diff) << diff.error().message;
        EXPECT_LT(*diff, 1e-5f) << count << " scale " << scale << " shift " << shift << (narrow ? " narrow" : "");
      }
}

// The classifier's shape, and sizes whose rows end inside a 6-row tile and whose columns end
// inside a 16-column tile or span several of the layer's 256-column blocks.
TEST(MatMulLayer, MatchesOpenCvsGemm) {
  for (bool bias : {false, true})
    for (bool narrow : {false, true})
      for (const int simd : simd_levels())
        for (auto [m, k, n] : {std::array{80, 120, 6625}, std::array{7, 5, 13}, std::array{1, 3, 16}, std::array{11, 33, 529},
                               std::array{25, 9, 64}}) {
          auto diff = matmul_difference(m, k, n, narrow, bias, simd);
          ASSERT_TRUE(diff) << diff.error().message;
          EXPECT_LT(*diff, 1e-4f) << m << "x" << k << " by " << k << "x" << n << (narrow ? " narrow" : "")
                                  << (bias ? " with bias" : "") << " simd " << simd;
        }
}

// The classifier reduced to each step's best class: its shape, rows that end inside the tiles'
// height and the chunks of rows held at once, columns that end inside a panel and the vectors.
TEST(MatMulLayer, TheClassifiersBestColumnAndItsProbability) {
  for (auto [m, k, n] : {std::array{80, 120, 6625}, std::array{13, 7, 29}, std::array{1, 3, 5}, std::array{25, 33, 530}}) {
    auto diff = matmul_best_difference(m, k, n);
    ASSERT_TRUE(diff) << diff.error().message;
    EXPECT_LT(*diff, 1e-5f) << m << "x" << k << " by " << k << "x" << n;
  }
}

// The attention blocks' width, a single row, and rows whose values sit far from zero.
TEST(LayerNormLayer, MatchesAPlainLayerNorm) {
  for (auto [rows, channels] : {std::array{80, 120}, std::array{1, 7}, std::array{33, 1}}) {
    auto diff = layer_norm_difference(rows, channels);
    ASSERT_TRUE(diff) << diff.error().message;
    EXPECT_LT(*diff, 1e-4f) << rows << "x" << channels;
  }
}

// 1×1 convolutions of the graphs' shapes and of shapes whose outputs end inside a tile and whose
// positions end inside a block (and a batch of two), with each activation, on every instruction set.
TEST(PointwiseConvLayer, MatchesOpenCvsConvolutionAndActivation) {
  const PointwiseCase cases[] = {
      {1, 240, 240, 12, 64, 1}, {1, 480, 240, 6, 40, 0}, {1, 60, 480, 1, 1, 2},
      {2, 13, 7, 5, 11, 1},     {1, 4, 3, 1, 49, 2},     {1, 120, 60, 1, 97, 0},
  };
  for (const int simd : simd_levels())
    for (const auto& c : cases) {
      auto diff = pointwise_difference(c, simd);
      ASSERT_TRUE(diff) << diff.error().message;
      EXPECT_LT(*diff, 1e-4f) << c.n << "x" << c.inputs << "x" << c.height << "x" << c.width << " to " << c.outputs
                              << " activation " << c.activation << " simd " << simd;
    }
}

// The recognition graph's blocks (8 heads of 15 at 256 and at a single step), step counts that end
// inside a vector, a head as wide as the vector paths take and one wider, on every instruction set.
TEST(AttentionLayer, MatchesAPlainAttention) {
  for (const int simd : simd_levels())
    for (auto [steps, heads, dim] : {std::array{256, 8, 15}, std::array{1, 8, 15}, std::array{7, 2, 15},
                                     std::array{33, 3, 16}, std::array{20, 1, 64}, std::array{9, 2, 70}}) {
      auto diff = attention_difference(steps, heads, dim, simd);
      ASSERT_TRUE(diff) << diff.error().message;
      EXPECT_LT(*diff, 1e-5f) << steps << " steps, " << heads << " heads of " << dim << ", simd " << simd;
    }
}

}  // namespace
}  // namespace ocr::engine
