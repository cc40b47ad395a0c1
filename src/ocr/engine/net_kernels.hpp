#pragma once
// The arithmetic under our layers: 1×1 convolutions as a product of the packed weights with each
// image's positions (AVX-512), the attention of the recognition graph's blocks done per query row,
// the classifier's best class, the constant products, depthwise convolutions and hard-swish (each
// with a path per instruction set, the AVX2 and AVX-512 ones from one body: net_simd.inc). No
// OpenCV here: net_layers.cpp wraps them.
//
// The kernels keep no state and run on any thread; the shared constant tables are handed out under
// a mutex.

#include <algorithm>
#include <cstddef>
#include <memory>
#include <vector>

namespace ocr::engine {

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

// B of a constant product, in panels of 16 columns: panel p holds B[k][16p..16p+15] for k in
// order (zeros past the last column), so a tile reads its part of B as one stream.
inline constexpr int kPanel = 16;

// Rows [0, rows) of A (rows k apart) times B's columns at `panel` into c (rows ldc apart): one
// panel on AVX2, two neighbouring ones on AVX-512 (`simd` is one of the two).
void matmul_panels(Simd simd, const float* a, int rows, int k, const float* panel, float* c, std::size_t ldc);

// One output plane of a depthwise convolution with column stride 1 and bias, from a plane with
// its zero border (rows pw apart) and a kernel kh × kw at row stride sh, into oh rows of ow, on
// AVX2 or AVX-512; the first column it left to the caller (AVX2 leaves the last partial step).
int depthwise_rows(Simd simd, const float* src, int pw, const float* k, int kh, int kw, int sh, float bias, float* dst,
                   int oh, int ow);

// x * clip(x + 3, 0, 6) * scale / 6 + shift for [begin, end) of src into dst on AVX2; where it
// stopped (the last partial step is the caller's).
int hard_swish_avx2(const float* src, float* dst, int begin, int end, float scale, float shift);
// One value of it, with scale_6 the scale over 6.
inline float hard_swish(float x, float scale_6, float shift) {
  return x * std::min(std::max(x + 3.0f, 0.0f), 6.0f) * scale_6 + shift;
}

// Multi-head self-attention on qkv [steps, 3 × heads × dim] (q, k and v side by side, each
// heads × dim): out[t][h × dim + d] = sum_u softmax_u(scale · q_t · k_u) v_u[d], for the heads
// [first_head, last_head). `out` is [steps, heads × dim].
void attention(const float* qkv, int steps, int heads, int dim, float scale, float* out, int first_head, int last_head,
               Simd simd);

}  // namespace ocr::engine
