#pragma once
// The arithmetic under three of our layers: 1×1 convolutions as a product of the packed weights
// with each image's positions (AVX-512), the attention of the recognition graph's blocks done per
// query row, and the classifier's best class (both with a path per instruction set). No OpenCV
// here: net_layers.cpp wraps them.

#include <cstddef>
#include <memory>
#include <vector>

namespace ocr {

// The widest instructions a kernel uses; a layer may be held below the processor's best.
enum class Simd { baseline = 0, avx2 = 1, avx512 = 2 };
Simd best_simd();

// The nets of one graph (each lane has its own) hold the same constants: a packed copy equal to
// one that a live net holds already is that one, shared, so each lane's net adds only its buffers.
std::shared_ptr<const std::vector<float>> share_constants(std::vector<float> values);

// What follows a 1×1 convolution in the same pass.
struct Activation {
  enum class Kind { none = 0, hard_swish = 1, relu = 2 };
  Kind kind = Kind::none;
  float scale = 1.0f, shift = 0.0f;  // hard-swish(x) * scale + shift
};

// out[o][p] = act(bias[o] + sum_i w[o][i] * x[i][p]) for one image of `positions` positions
// (rows of x and out `positions` apart), on AVX-512 only: with AVX2 it ran at 33-37 GMAC/s where
// OpenCV's own convolution gets 38-55 (and 80-97 on AVX-512), so elsewhere the layer keeps that.
class PointwiseConv {
 public:
  // w: outputs × inputs, row-major. Made only where best_simd() is Simd::avx512.
  PointwiseConv(const float* w, const float* bias, int outputs, int inputs, Activation act);

  int outputs() const { return outputs_; }
  int inputs() const { return inputs_; }
  // Columns per block: run takes [first, last) of the position blocks.
  int block() const { return kBlock; }
  int blocks(int positions) const { return (positions + kBlock - 1) / kBlock; }
  void run(const float* x, float* out, int positions, int first_block, int last_block) const;

 private:
  static constexpr int kOutputs = 8, kBlock = 48;  // a tile
  int outputs_, inputs_;
  Activation act_;
  // Panels of 8 outputs ([panel][input][8], zeros past the last output), then the bias padded to
  // whole panels.
  std::shared_ptr<const std::vector<float>> packed_;
};

// The best of n scores (the first of equal ones) and its softmax probability, 1 / sum e^(x - best).
struct RowPeak {
  int index = 0;
  float probability = 0;
};
RowPeak row_peak(const float* scores, int n, Simd simd = Simd::avx512);

// Multi-head self-attention on qkv [steps, 3 × heads × dim] (q, k and v side by side, each
// heads × dim): out[t][h × dim + d] = sum_u softmax_u(scale · q_t · k_u) v_u[d], for the heads
// [first_head, last_head). `out` is [steps, heads × dim].
void attention(const float* qkv, int steps, int heads, int dim, float scale, float* out, int first_head, int last_head,
               Simd simd);

}  // namespace ocr
