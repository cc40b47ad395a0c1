// Each kernel is built for its instruction set whatever the build's baseline (plain x86-64) and
// called only where the processor has it; those of AVX2 and AVX-512 come from one body
// (net_simd.inc), compiled once for each.
#include "ocr/engine/net_kernels.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>

// GCC 12 takes the placeholder registers inside its AVX-512 intrinsics (`__Y = __Y`) for values
// used before they are set.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#include <immintrin.h>

namespace ocr::engine {

Simd best_simd() {
  static const Simd best = [] {
    // The feature checks read data this call fills in, which matters if a static initializer asks
    // before the runtime's own constructors have run.
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx512f")) return Simd::avx512;
    // The x256 kernels are compiled for both AVX2 and FMA, so a processor with only one of them
    // gets the baseline.
    if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) return Simd::avx2;
    return Simd::baseline;
  }();
  return best;
}

namespace {

// One head's keys transposed ([dim][steps], `stride` apart, zeros past the last step) and values
// by step ([steps][16 · vecs], zeros past dim), so the scores of a query and the sum over the
// steps each read one stream.
struct HeadPack {
  // `scores` is scratch for one query at a time: it is overwritten for each step's query, so a
  // HeadPack belongs to one head on one thread.
  std::vector<float> keys, values, scores;
  int stride = 0, width = 0;
  // A step's row in `qkv` is the queries of all heads, then all keys, then all values, `dim`
  // floats per head. With 8 heads of 15 a row is 360 floats, and head 2 has its query at 30, its
  // keys at 150 and its values at 270.
  HeadPack(const float* qkv, int steps, int heads, int dim, int h, int lanes) {
    const int row = 3 * heads * dim;
    // Rounded up to whole vectors: 20 steps at 16 lanes give a stride of 32, at 1 lane they stay
    // 20.
    stride = (steps + lanes - 1) / lanes * lanes;
    width = (dim + lanes - 1) / lanes * lanes;
    keys.assign(static_cast<std::size_t>(dim) * stride, 0.0f);
    values.assign(static_cast<std::size_t>(steps) * width, 0.0f);
    scores.assign(static_cast<std::size_t>(stride), 0.0f);
    for (int u = 0; u < steps; ++u) {
      const float* k = qkv + static_cast<std::size_t>(u) * row + heads * dim + h * dim;
      const float* v = qkv + static_cast<std::size_t>(u) * row + 2 * heads * dim + h * dim;
      for (int d = 0; d < dim; ++d) {
        // Keys turn from one row per step to one row per dimension, so one query value can be
        // multiplied into the scores of neighbouring steps at once.
        keys[static_cast<std::size_t>(d) * stride + u] = k[d];
        values[static_cast<std::size_t>(u) * width + d] = v[d];
      }
    }
  }
};

// ---- the kernels of AVX-512 ----

namespace x512 {
#pragma GCC push_options
#pragma GCC target("avx512f")

// The vector operations net_simd.inc is written against; x256 has a V of its own under the same
// names, so an operation the shared body uses unconditionally must be in both.
struct V {
  using F = __m512;
  static constexpr int lanes = 16;
  static constexpr int tile_rows = 12;  // 24 accumulators of a product's 32 registers
  static constexpr bool masks = true;
  [[gnu::always_inline]] static F zero() { return _mm512_setzero_ps(); }
  [[gnu::always_inline]] static F set1(float x) { return _mm512_set1_ps(x); }
  // Unaligned loads and stores, since the float vectors the kernels work on promise no 64-byte
  // alignment.
  [[gnu::always_inline]] static F load(const float* p) { return _mm512_loadu_ps(p); }
  [[gnu::always_inline]] static void store(float* p, F v) { _mm512_storeu_ps(p, v); }
  // One bit per kept lane: n = 3 gives 0b111, n = 16 all sixteen bits, n = 0 none.
  [[gnu::always_inline]] static __mmask16 mask(int n) { return static_cast<__mmask16>((1u << n) - 1); }
  // The first n lanes (n < 16), zeros after them.
  [[gnu::always_inline]] static F load_first(const float* p, int n) { return _mm512_maskz_loadu_ps(mask(n), p); }
  // Memory past the first n floats is left untouched, so a row's tail can be written without
  // reaching into what follows it.
  [[gnu::always_inline]] static void store_first(float* p, F v, int n) { _mm512_mask_storeu_ps(p, mask(n), v); }
  // v's first n lanes, fill's after them.
  [[gnu::always_inline]] static F first(F v, int n, F fill) { return n < lanes ? _mm512_mask_blend_ps(mask(n), fill, v) : v; }
  [[gnu::always_inline]] static F add(F a, F b) { return _mm512_add_ps(a, b); }
  [[gnu::always_inline]] static F sub(F a, F b) { return _mm512_sub_ps(a, b); }
  [[gnu::always_inline]] static F mul(F a, F b) { return _mm512_mul_ps(a, b); }
  [[gnu::always_inline]] static F min(F a, F b) { return _mm512_min_ps(a, b); }
  [[gnu::always_inline]] static F max(F a, F b) { return _mm512_max_ps(a, b); }
  [[gnu::always_inline]] static F fmadd(F a, F b, F c) { return _mm512_fmadd_ps(a, b, c); }
  // c - a * b, rounded once.
  [[gnu::always_inline]] static F fnmadd(F a, F b, F c) { return _mm512_fnmadd_ps(a, b, c); }
  [[gnu::always_inline]] static F round(F x) { return _mm512_roundscale_ps(x, _MM_FROUND_TO_NEAREST_INT); }
  // 2^n for whole n.
  [[gnu::always_inline]] static F pow2(F n) {
    // Builds the float from its exponent bits: n = 3 gives 130 << 23, which is 8.0f. It holds for
    // n from -126 to 127; beyond that the bits no longer spell a power of two, so the caller has
    // to limit n first.
    return _mm512_castsi512_ps(_mm512_slli_epi32(_mm512_add_epi32(_mm512_cvtps_epi32(n), _mm512_set1_epi32(127)), 23));
  }
  [[gnu::always_inline]] static float reduce_max(F v) { return _mm512_reduce_max_ps(v); }
  // The lanes are added in the intrinsic's own order, not one by one as in the AVX2 version, so
  // the last bits of a sum may differ between the two.
  [[gnu::always_inline]] static float reduce_add(F v) { return _mm512_reduce_add_ps(v); }
};

#include "ocr/engine/net_simd.inc"

// ---- 1×1 convolution ----
//
// A tile is 8 outputs × 48 positions: 24 AVX-512 accumulators that stay in registers (the loops
// are unrolled; at -O2 GCC would otherwise keep them on the stack), one load of each position
// vector per input, used by every output.

inline F activate(F v, const Activation& act) {
  switch (act.kind) {
    // The division by 6 is folded into the factor before the call, just as hard_swish_run does it;
    // a change to one belongs in the other too.
    case Activation::Kind::hard_swish: return hard_swish(v, V::set1(act.scale / 6.0f), V::set1(act.shift));
    case Activation::Kind::relu: return V::max(v, V::zero());
    case Activation::Kind::none: break;
  }
  return v;
}

// What one tile reads and writes; it owns none of it. Each of the k input rows must have 48
// readable floats and each stored output row room for 48, whatever number of positions the caller
// really needs.
struct Tile {
  const float* panel;  // [k][MR]
  int k;
  const float* x;  // [k] rows `ldx` apart
  std::size_t ldx;
  const float* bias;  // MR values
  float* c;           // rows `ldc` apart
  std::size_t ldc;
  int rows;  // outputs to store, at most MR
};

// Computes 8 outputs at 48 positions: for each input, its weight for an output is multiplied into
// that input's 48 values and added to the output's three accumulators. The activation is applied
// once, on the way out, when the sums are complete.
void pointwise_tile(const Tile& t, const Activation& act) {
  constexpr int MR = 8;
  F acc[MR][3];
  // Starting from the bias saves adding it at the end.
  _Pragma("GCC unroll 8") for (int r = 0; r < MR; ++r) acc[r][0] = acc[r][1] = acc[r][2] = V::set1(t.bias[r]);
  for (int i = 0; i < t.k; ++i) {
    const float* xr = t.x + static_cast<std::size_t>(i) * t.ldx;
    const F x0 = V::load(xr), x1 = V::load(xr + 16), x2 = V::load(xr + 32);
    // The eight outputs' weights for one input lie side by side, so the panel is read straight
    // through as i grows.
    const float* w = t.panel + static_cast<std::size_t>(i) * MR;
    _Pragma("GCC unroll 8") for (int r = 0; r < MR; ++r) {
      const F a = V::set1(w[r]);
      acc[r][0] = V::fmadd(a, x0, acc[r][0]);
      acc[r][1] = V::fmadd(a, x1, acc[r][1]);
      acc[r][2] = V::fmadd(a, x2, acc[r][2]);
    }
  }
  _Pragma("GCC unroll 8") for (int r = 0; r < MR; ++r) {
    // A short last panel still computes all eight rows, the surplus from the zero weights of the
    // packing, but only `rows` are stored: with 20 outputs the third panel writes 4, and the rows
    // after them are not the tile's to write.
    if (r >= t.rows) break;
    float* out = t.c + static_cast<std::size_t>(r) * t.ldc;
    V::store(out, activate(acc[r][0], act));
    V::store(out + 16, activate(acc[r][1], act));
    V::store(out + 32, activate(acc[r][2], act));
  }
}

#pragma GCC pop_options
}  // namespace x512

// ---- the kernels of AVX2 ----

namespace x256 {
#pragma GCC push_options
#pragma GCC target("avx2,fma")

struct V {
  using F = __m256;
  static constexpr int lanes = 8;
  static constexpr int tile_rows = 6;  // 12 accumulators of a product's 16 registers
  // This V has no load_first or store_first, so the shared body may use those two only where
  // `masks` is true.
  static constexpr bool masks = false;
  [[gnu::always_inline]] static F zero() { return _mm256_setzero_ps(); }
  [[gnu::always_inline]] static F set1(float x) { return _mm256_set1_ps(x); }
  [[gnu::always_inline]] static F load(const float* p) { return _mm256_loadu_ps(p); }
  [[gnu::always_inline]] static void store(float* p, F v) { _mm256_storeu_ps(p, v); }
  // v's first n lanes, fill's after them.
  [[gnu::always_inline]] static F first(F v, int n, F fill) {
    if (n >= lanes) return v;
    // n is compared with each lane's number: for n = 3 lanes 0, 1 and 2 come out as all ones, and
    // the blend takes v there and `fill` in the other five.
    const __m256i kept = _mm256_cmpgt_epi32(_mm256_set1_epi32(n), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
    return _mm256_blendv_ps(fill, v, _mm256_castsi256_ps(kept));
  }
  [[gnu::always_inline]] static F add(F a, F b) { return _mm256_add_ps(a, b); }
  [[gnu::always_inline]] static F sub(F a, F b) { return _mm256_sub_ps(a, b); }
  [[gnu::always_inline]] static F mul(F a, F b) { return _mm256_mul_ps(a, b); }
  [[gnu::always_inline]] static F min(F a, F b) { return _mm256_min_ps(a, b); }
  [[gnu::always_inline]] static F max(F a, F b) { return _mm256_max_ps(a, b); }
  [[gnu::always_inline]] static F fmadd(F a, F b, F c) { return _mm256_fmadd_ps(a, b, c); }
  [[gnu::always_inline]] static F fnmadd(F a, F b, F c) { return _mm256_fnmadd_ps(a, b, c); }
  [[gnu::always_inline]] static F round(F x) { return _mm256_round_ps(x, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC); }
  // 2^n for whole n.
  [[gnu::always_inline]] static F pow2(F n) {
    // Exponent bits as in the AVX-512 version, with the same range for n.
    return _mm256_castsi256_ps(_mm256_slli_epi32(_mm256_add_epi32(_mm256_cvtps_epi32(n), _mm256_set1_epi32(127)), 23));
  }
  // Lane by lane, from the first: the order these sums have always had.
  [[gnu::always_inline]] static float reduce_max(F v) {
    // _mm256_store_ps faults on an address that is not a multiple of 32, hence the alignas.
    alignas(32) float lanes_of[8];
    _mm256_store_ps(lanes_of, v);
    return *std::max_element(lanes_of, lanes_of + 8);
  }
  [[gnu::always_inline]] static float reduce_add(F v) {
    alignas(32) float lanes_of[8];
    _mm256_store_ps(lanes_of, v);
    float total = 0;
    for (float x : lanes_of) total += x;
    return total;
  }
};

#include "ocr/engine/net_simd.inc"

// Handles whole vectors only and returns the first index it left undone: from 0 to 20 it does 0-15
// and returns 16, and with fewer than 8 values it returns `begin`. The caller finishes the rest.
int hard_swish_run(const float* src, float* dst, int begin, int end, float scale, float shift) {
  const F k = V::set1(scale / 6.0f), b = V::set1(shift);
  int i = begin;
  for (; i + kLanes <= end; i += kLanes) V::store(dst + i, hard_swish(V::load(src + i), k, b));
  return i;
}

#pragma GCC pop_options
}  // namespace x256

// ---- attention on any processor ----

void head_baseline(const float* qkv, int steps, int heads, int dim, float scale, float* out, int h) {
  // With one lane nothing is padded: the stride equals `steps` and the width equals `dim`.
  HeadPack pack(qkv, steps, heads, dim, h, 1);
  const int row = 3 * heads * dim;
  float* s = pack.scores.data();
  std::vector<float> o(static_cast<std::size_t>(dim));
  for (int t = 0; t < steps; ++t) {
    const float* q = qkv + static_cast<std::size_t>(t) * row + h * dim;
    // The largest score is found while the scores are made, because the softmax below needs it
    // before its first exponential.
    float top = -std::numeric_limits<float>::infinity();
    for (int u = 0; u < steps; ++u) {
      float acc = 0;
      for (int d = 0; d < dim; ++d) acc += q[d] * scale * pack.keys[static_cast<std::size_t>(d) * pack.stride + u];
      s[u] = acc;
      top = std::max(top, acc);
    }
    float total = 0;
    // Taking the top score off first keeps exp from overflowing: scores of 1000 and 999 become 1
    // and about 0.37. For finite scores the top one always adds exactly 1, so the total cannot be
    // zero when it divides.
    for (int u = 0; u < steps; ++u) total += s[u] = std::exp(s[u] - top);
    std::fill(o.begin(), o.end(), 0.0f);
    for (int u = 0; u < steps; ++u)
      for (int d = 0; d < dim; ++d) o[static_cast<std::size_t>(d)] += s[u] * pack.values[static_cast<std::size_t>(u) * pack.width + d];
    // Each head fills its own `dim` columns of a step's output row: with 8 heads of 15, head 3 at
    // step 2 starts at 2 * 120 + 45 = 285.
    for (int d = 0; d < dim; ++d) out[static_cast<std::size_t>(t) * heads * dim + h * dim + d] = o[static_cast<std::size_t>(d)] / total;
  }
}

}  // namespace

// Gives equal vectors one shared copy, so convolutions packed from the same weights and bias hold
// them once. The list keeps only weak pointers: the values are freed with their last user. The
// lock lets nets be built on several threads.
std::shared_ptr<const std::vector<float>> share_constants(std::vector<float> values) {
  static std::mutex mu;
  static std::vector<std::weak_ptr<const std::vector<float>>> held;
  std::lock_guard lock(mu);
  // Entries whose users are gone are dropped at each call, so the list does not grow as nets come
  // and go.
  std::erase_if(held, [](const auto& w) { return w.expired(); });
  for (const auto& w : held)
    if (auto live = w.lock(); live && *live == values) return live;
  // The contents are const because other holders may be reading the same copy.
  auto made = std::make_shared<const std::vector<float>>(std::move(values));
  held.push_back(made);
  return made;
}

// Repacks `w` from [outputs][inputs] into panels of kOutputs outputs, the order in which
// pointwise_tile reads them, so kOutputs must equal its MR. The biases follow the weights in the
// same buffer. Missing outputs of the last panel, and all biases when `bias` is null, stay zero.
PointwiseConv::PointwiseConv(const float* w, const float* bias, int outputs, int inputs, Activation act)
    : outputs_(outputs), inputs_(inputs), act_(act) {
  const int panels = (outputs + kOutputs - 1) / kOutputs;
  const std::size_t weights = static_cast<std::size_t>(panels) * inputs * kOutputs;
  std::vector<float> packed(weights + static_cast<std::size_t>(panels) * kOutputs, 0.0f);
  for (int o = 0; o < outputs; ++o) {
    // With 4 inputs and panels of 8, output 11's weight for input 2 goes to panel 1, lane 3: (1 *
    // 4 + 2) * 8 + 3 = 51.
    for (int i = 0; i < inputs; ++i)
      packed[(static_cast<std::size_t>(o / kOutputs) * inputs + i) * kOutputs + o % kOutputs] = w[static_cast<std::size_t>(o) * inputs + i];
    if (bias) packed[weights + static_cast<std::size_t>(o)] = bias[o];
  }
  packed_ = share_constants(std::move(packed));
}

// Runs blocks [first_block, last_block) of kBlock positions each; `x` and `out` hold one row of
// `positions` floats per input and output. Blocks write separate columns, so ranges can run side
// by side. It goes straight to the AVX-512 tile, so callers must have checked for that set.
void PointwiseConv::run(const float* x, float* out, int positions, int first_block, int last_block) const {
  const int panels = (outputs_ + kOutputs - 1) / kOutputs;
  const float* weights = packed_->data();
  const float* bias = weights + static_cast<std::size_t>(panels) * inputs_ * kOutputs;
  std::vector<float> part_x, part_c;  // the last, partial block goes through buffers of whole tiles
  for (int b = first_block; b < last_block; ++b) {
    // 100 positions in blocks of 48 make two full blocks and a third of 4. `last_block` must not
    // go past that third one, or n would drop to zero or below.
    const int p0 = b * kBlock, n = std::min(kBlock, positions - p0);
    const float* xs = x + p0;
    std::size_t ldx = static_cast<std::size_t>(positions);
    // A tile loads and stores 48 positions whatever n is. Used directly on a short block it would
    // overwrite the start of the next output row, and on the last row run off the end of the
    // buffer.
    if (n < kBlock) {
      part_x.assign(static_cast<std::size_t>(inputs_) * kBlock, 0.0f);
      for (int i = 0; i < inputs_; ++i)
        std::copy_n(x + static_cast<std::size_t>(i) * positions + p0, n, part_x.begin() + static_cast<std::ptrdiff_t>(i) * kBlock);
      // Needs no clearing: each panel's tile writes the rows that are then copied out.
      part_c.resize(static_cast<std::size_t>(kOutputs) * kBlock);
      xs = part_x.data();
      ldx = static_cast<std::size_t>(kBlock);
    }
    for (int q = 0; q < panels; ++q) {
      const int rows = std::min(kOutputs, outputs_ - q * kOutputs);
      float* c = out + static_cast<std::size_t>(q) * kOutputs * positions + p0;
      x512::Tile t{weights + static_cast<std::size_t>(q) * inputs_ * kOutputs, inputs_, xs, ldx, bias + static_cast<std::size_t>(q) * kOutputs,
             c, static_cast<std::size_t>(positions), rows};
      if (n < kBlock) {
        t.c = part_c.data();
        t.ldc = static_cast<std::size_t>(kBlock);
      }
      x512::pointwise_tile(t, act_);
      // Only the n real positions go back; the columns computed from the zero padding are dropped.
      if (n < kBlock)
        for (int r = 0; r < rows; ++r)
          std::copy_n(part_c.data() + static_cast<std::size_t>(r) * kBlock, n, c + static_cast<std::size_t>(r) * positions);
    }
  }
}

// There is no baseline path: any value but avx512 runs the AVX2 kernel, and `simd` is not checked
// against the processor here, so the caller has to choose one it supports.
void matmul_panels(Simd simd, const float* a, int rows, int k, const float* panel, float* c, std::size_t ldc) {
  if (simd == Simd::avx512) x512::matmul_rows(a, rows, k, panel, c, ldc);
  else x256::matmul_rows(a, rows, k, panel, c, ldc);
}

// On the baseline it returns 0 with `dst` untouched, which leaves all the rows to the caller.
int depthwise_rows(Simd simd, const float* src, int pw, const float* k, int kh, int kw, int sh, float bias, float* dst,
                   int oh, int ow) {
  if (simd == Simd::avx512) return x512::depthwise_rows(src, pw, k, kh, kw, sh, bias, dst, oh, ow);
  if (simd == Simd::avx2) return x256::depthwise_rows(src, pw, k, kh, kw, sh, bias, dst, oh, ow);
  return 0;
}

// Returns the first index not done, as hard_swish_run does; callers need a processor with AVX2 and
// FMA.
int hard_swish_avx2(const float* src, float* dst, int begin, int end, float scale, float shift) {
  return x256::hard_swish_run(src, dst, begin, end, scale, shift);
}

// The best class of a row and its softmax probability, without computing the other classes'
// probabilities: that is 1 / sum(exp(score - best)). Scores 2, 0 and 1 give 1 / (1 + 0.135 +
// 0.368), about 0.67, at index 0.
RowPeak row_peak(const float* scores, int n, Simd simd) {
  if (n <= 0) return {};
  // Caps the request at what the processor has; this relies on Simd's values rising from baseline
  // through avx2 to avx512.
  simd = std::min(simd, best_simd());
  if (simd == Simd::avx512) return x512::row_peak(scores, n);
  if (simd == Simd::avx2) return x256::row_peak(scores, n);
  RowPeak peak;
  // On a tie the first of the equal scores wins.
  peak.index = static_cast<int>(std::max_element(scores, scores + n) - scores);
  const float best = scores[peak.index];
  // Summed in double, so that many tiny terms are not lost beside the 1 of the best score.
  double total = 0;
  for (int i = 0; i < n; ++i) total += std::exp(static_cast<double>(scores[i] - best));
  peak.probability = static_cast<float>(1.0 / total);
  return peak;
}

// Runs heads [first_head, last_head). A head reads only `qkv`, packs its own copy of keys and
// values and writes only its own columns of `out`, so separate ranges can run on separate threads.
void attention(const float* qkv, int steps, int heads, int dim, float scale, float* out, int first_head, int last_head,
               Simd simd) {
  simd = std::min(simd, best_simd());
  // The vector paths keep a query's sum in at most four AVX-512 or eight AVX2 registers.
  if (dim > 64) simd = Simd::baseline;
  for (int h = first_head; h < last_head; ++h) {
    if (simd == Simd::avx512) x512::head(qkv, steps, heads, dim, scale, out, h);
    else if (simd == Simd::avx2) x256::head(qkv, steps, heads, dim, scale, out, h);
    else head_baseline(qkv, steps, heads, dim, scale, out, h);
  }
}

}  // namespace ocr::engine
