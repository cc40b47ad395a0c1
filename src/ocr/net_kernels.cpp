// Each kernel is built for its instruction set whatever the build's baseline (plain x86-64) and
// called only where the processor has it.
#include "ocr/net_kernels.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>

// GCC 12 takes the placeholder registers inside its AVX-512 intrinsics (`__Y = __Y`) for values
// used before they are set.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#include <immintrin.h>

namespace ocr {

// The probe runs once, inside the initialiser of a function-local static, so concurrent first
// calls wait for one result and later calls only read it. The widest set is tested first. AVX2
// counts only together with FMA, because the AVX2 kernels are built for both and use fused
// multiply-adds throughout.
Simd best_simd() {
  static const Simd best = [] {
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx512f")) return Simd::avx512;
    if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) return Simd::avx2;
    return Simd::baseline;
  }();
  return best;
}

namespace {

// ---- 1×1 convolution ----
//
// A tile is 8 outputs × 48 positions: 24 AVX-512 accumulators that stay in registers (the loops
// are unrolled; at -O2 GCC would otherwise keep them on the stack), one load of each position
// vector per input, used by every output.

__attribute__((target("avx512f"))) inline __m512 activate512(__m512 v, const Activation& act) {
  switch (act.kind) {
    case Activation::Kind::hard_swish: {
      // The gate is v + 3 held between 0 and 6. For v = 1 it is 4, so with scale 1 and shift 0 the
      // result is 1 · 4 / 6 ≈ 0.667; at v ≤ -3 only the shift is left, and at v ≥ 3 the result is
      // v · scale + shift.
      const __m512 gate = _mm512_min_ps(_mm512_max_ps(_mm512_add_ps(v, _mm512_set1_ps(3.0f)), _mm512_setzero_ps()),
                                        _mm512_set1_ps(6.0f));
      // The division by 6 is folded into the scale, so the activation costs one multiply and one
      // fused multiply-add per vector.
      return _mm512_fmadd_ps(_mm512_mul_ps(v, gate), _mm512_set1_ps(act.scale / 6.0f), _mm512_set1_ps(act.shift));
    }
    case Activation::Kind::relu: return _mm512_max_ps(v, _mm512_setzero_ps());
    case Activation::Kind::none: break;
  }
  return v;
}

// A borrowed view of one tile's inputs and destination; it owns nothing. Whatever `rows` says, the
// kernel reads 8 weights per input and 8 bias values, which is why the packed data is padded to
// whole panels.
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

// Computes 8 outputs at 48 positions whatever the tile's real extent. It reads 48 floats from each
// row of x and writes 48 to each stored row, so a caller with fewer positions left must point both
// x and c at buffers of full tile width.
__attribute__((target("avx512f"))) void tile_avx512(const Tile& t, const Activation& act) {
  constexpr int MR = 8;
  __m512 acc[MR][3];
  // The accumulators start at the bias, so it needs no separate addition after the products.
  _Pragma("GCC unroll 8") for (int r = 0; r < MR; ++r) acc[r][0] = acc[r][1] = acc[r][2] = _mm512_set1_ps(t.bias[r]);
  for (int i = 0; i < t.k; ++i) {
    // One row of x holds a single input at successive positions. Its three vectors are loaded
    // once, then each of the 8 outputs multiplies them by its own weight for that input.
    const float* xr = t.x + static_cast<std::size_t>(i) * t.ldx;
    const __m512 x0 = _mm512_loadu_ps(xr), x1 = _mm512_loadu_ps(xr + 16), x2 = _mm512_loadu_ps(xr + 32);
    const float* w = t.panel + static_cast<std::size_t>(i) * MR;
    _Pragma("GCC unroll 8") for (int r = 0; r < MR; ++r) {
      const __m512 a = _mm512_set1_ps(w[r]);
      acc[r][0] = _mm512_fmadd_ps(a, x0, acc[r][0]);
      acc[r][1] = _mm512_fmadd_ps(a, x1, acc[r][1]);
      acc[r][2] = _mm512_fmadd_ps(a, x2, acc[r][2]);
    }
  }
  _Pragma("GCC unroll 8") for (int r = 0; r < MR; ++r) {
    // In the last panel the outputs past `rows` were computed from zero padding. They must not be
    // stored, as there may be no destination row for them.
    if (r >= t.rows) break;
    float* out = t.c + static_cast<std::size_t>(r) * t.ldc;
    // The activation is not linear, so it can be applied only here, when all the inputs have been
    // summed.
    _mm512_storeu_ps(out, activate512(acc[r][0], act));
    _mm512_storeu_ps(out + 16, activate512(acc[r][1], act));
    _mm512_storeu_ps(out + 32, activate512(acc[r][2], act));
  }
}

// ---- attention ----

// e^x for x ≤ 0 (scores less their maximum), to a few units in the last place: x = n·ln 2 + r
// with |r| ≤ ln 2 / 2, e^r by its degree-6 polynomial, 2^n put into the exponent.
__attribute__((target("avx512f"))) inline __m512 exp512(__m512 x) {
  // At -87, n rounds to -126 and the exponent field built below is 1, the smallest a normal float
  // has. A lower x would make that field zero or negative and the result meaningless. The clamp
  // also turns -infinity into a tiny positive result rather than zero, so callers have to clear
  // the padded lanes themselves.
  x = _mm512_max_ps(x, _mm512_set1_ps(-87.0f));
  // For x = -1, n is -1 and r is about -0.307; e^r ≈ 0.736, and halving it gives 0.368.
  const __m512 n = _mm512_roundscale_ps(_mm512_mul_ps(x, _mm512_set1_ps(1.44269504088896341f)), _MM_FROUND_TO_NEAREST_INT);
  // ln 2 is subtracted in two parts. The first has so few significant bits that n times it is
  // exact; the second, which is negative, corrects the remainder. A single rounded constant would
  // lose low bits of r when n is large.
  __m512 r = _mm512_fnmadd_ps(n, _mm512_set1_ps(0.693359375f), x);
  r = _mm512_fnmadd_ps(n, _mm512_set1_ps(-2.12194440e-4f), r);
  __m512 p = _mm512_set1_ps(1.9875691500e-4f);
  p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(1.3981999507e-3f));
  p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(8.3334519073e-3f));
  p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(4.1665795894e-2f));
  p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(1.6666665459e-1f));
  p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(5.0000001201e-1f));
  // p holds the terms from r² upwards, so this is 1 + r + r² · p, with the 1 added last to keep
  // the rounding error small.
  const __m512 y = _mm512_add_ps(_mm512_fmadd_ps(_mm512_mul_ps(p, r), r, r), _mm512_set1_ps(1.0f));
  // Adding the bias of 127 and shifting by the 23 mantissa bits builds the float 2^n directly: n =
  // -1 gives a field of 126, which is 0.5.
  const __m512i e = _mm512_slli_epi32(_mm512_add_epi32(_mm512_cvtps_epi32(n), _mm512_set1_epi32(127)), 23);
  return _mm512_mul_ps(y, _mm512_castsi512_ps(e));
}

// The same reduction, polynomial and clamp as exp512 on eight lanes, so the same conditions hold:
// x must not be above 0 by any large amount, and a lane of -infinity comes out small but not zero.
__attribute__((target("avx2,fma"))) inline __m256 exp256(__m256 x) {
  x = _mm256_max_ps(x, _mm256_set1_ps(-87.0f));
  const __m256 n = _mm256_round_ps(_mm256_mul_ps(x, _mm256_set1_ps(1.44269504088896341f)),
                                   _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
  __m256 r = _mm256_fnmadd_ps(n, _mm256_set1_ps(0.693359375f), x);
  r = _mm256_fnmadd_ps(n, _mm256_set1_ps(-2.12194440e-4f), r);
  __m256 p = _mm256_set1_ps(1.9875691500e-4f);
  p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(1.3981999507e-3f));
  p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(8.3334519073e-3f));
  p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(4.1665795894e-2f));
  p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(1.6666665459e-1f));
  p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(5.0000001201e-1f));
  const __m256 y = _mm256_add_ps(_mm256_fmadd_ps(_mm256_mul_ps(p, r), r, r), _mm256_set1_ps(1.0f));
  const __m256i e = _mm256_slli_epi32(_mm256_add_epi32(_mm256_cvtps_epi32(n), _mm256_set1_epi32(127)), 23);
  return _mm256_mul_ps(y, _mm256_castsi256_ps(e));
}

// One head's keys transposed ([dim][steps], `stride` apart, zeros past the last step) and values
// by step ([steps][16 · vecs], zeros past dim), so the scores of a query and the sum over the
// steps each read one stream.
struct HeadPack {
  // `keys` and `values` are filled once per head and then only read; `scores` is scratch that each
  // query overwrites, first with its scores and then with its weights.
  std::vector<float> keys, values, scores;
  int stride = 0, width = 0;
  HeadPack(const float* qkv, int steps, int heads, int dim, int h, int lanes) {
    const int row = 3 * heads * dim;
    // Rounding up to whole vectors lets the kernels load without a special tail: 20 steps with 16
    // lanes give a stride of 32, and a dim of 15 gives a width of 16.
    stride = (steps + lanes - 1) / lanes * lanes;
    width = (dim + lanes - 1) / lanes * lanes;
    keys.assign(static_cast<std::size_t>(dim) * stride, 0.0f);
    values.assign(static_cast<std::size_t>(steps) * width, 0.0f);
    scores.assign(static_cast<std::size_t>(stride), 0.0f);
    for (int u = 0; u < steps; ++u) {
      // A row holds q, k and v for all the heads in turn. With 8 heads of 15 a row is 360 floats,
      // and head 2 has its query at 30, its keys at 120 + 30 = 150 and its values at 240 + 30 =
      // 270.
      const float* k = qkv + static_cast<std::size_t>(u) * row + heads * dim + h * dim;
      const float* v = qkv + static_cast<std::size_t>(u) * row + 2 * heads * dim + h * dim;
      for (int d = 0; d < dim; ++d) {
        keys[static_cast<std::size_t>(d) * stride + u] = k[d];
        values[static_cast<std::size_t>(u) * width + d] = v[d];
      }
    }
  }
};

// For each query this scores all keys, takes the softmax weights and sums the values by them. It
// writes only head h's columns of `out`, so heads can be computed independently. dim must not
// exceed 64, the size of the stack buffers; attention() sends larger heads to the baseline.
__attribute__((target("avx512f"))) void head_avx512(const float* qkv, int steps, int heads, int dim, float scale,
                                                    float* out, int h) {
  HeadPack pack(qkv, steps, heads, dim, h, 16);
  const int row = 3 * heads * dim, vecs = pack.width / 16;
  float* s = pack.scores.data();
  for (int t = 0; t < steps; ++t) {
    const float* q = qkv + static_cast<std::size_t>(t) * row + h * dim;
    float qs[64];
    // Scaling the query once gives the same scores as scaling each dot product, without a multiply
    // per key.
    for (int d = 0; d < dim; ++d) qs[d] = q[d] * scale;
    __m512 top = _mm512_set1_ps(-std::numeric_limits<float>::infinity());
    for (int u = 0; u < pack.stride; u += 16) {
      __m512 acc = _mm512_setzero_ps();
      for (int d = 0; d < dim; ++d)
        acc = _mm512_fmadd_ps(_mm512_set1_ps(qs[d]), _mm512_loadu_ps(pack.keys.data() + static_cast<std::size_t>(d) * pack.stride + u), acc);
      // Steps past the last are no keys: they take no weight.
      const int left = steps - u;
      // The zero padding would score 0 and could beat real scores that are all negative, so it is
      // set to -infinity before the maximum is taken. With 20 steps the second vector has left =
      // 4, and the mask 0b1111 keeps its first four lanes.
      if (left < 16) acc = _mm512_mask_blend_ps(static_cast<__mmask16>((1u << left) - 1), _mm512_set1_ps(-std::numeric_limits<float>::infinity()), acc);
      _mm512_storeu_ps(s + u, acc);
      top = _mm512_max_ps(top, acc);
    }
    // With the maximum subtracted the largest exponent is 0, so nothing overflows and the sum of
    // weights is at least 1.
    const __m512 m = _mm512_set1_ps(_mm512_reduce_max_ps(top));
    __m512 sum = _mm512_setzero_ps();
    for (int u = 0; u < pack.stride; u += 16) {
      const __m512 e = exp512(_mm512_sub_ps(_mm512_loadu_ps(s + u), m));
      const int left = steps - u;
      // The padded lanes are masked a second time because exp512 lifts -infinity to -87 and would
      // leave them a small weight in the sum.
      const __m512 kept = left < 16 ? _mm512_maskz_mov_ps(static_cast<__mmask16>((1u << left) - 1), e) : e;
      _mm512_storeu_ps(s + u, kept);
      sum = _mm512_add_ps(sum, kept);
    }
    // The weights stay unnormalised; multiplying the finished sums by this inverse replaces a
    // division for each step.
    const float inv = 1.0f / _mm512_reduce_add_ps(sum);
    __m512 o[4] = {_mm512_setzero_ps(), _mm512_setzero_ps(), _mm512_setzero_ps(), _mm512_setzero_ps()};
    const float* v = pack.values.data();
    if (vecs == 1) {  // heads of up to 16 (the recognition graph's are 15): the sum stays in a register
      // Even and odd steps go to separate sums, so one multiply-add need not wait for the one
      // before it. An odd last step is added to sum0 afterwards.
      __m512 sum0 = _mm512_setzero_ps(), sum1 = sum0;
      int u = 0;
      for (; u + 2 <= steps; u += 2) {
        sum0 = _mm512_fmadd_ps(_mm512_set1_ps(s[u]), _mm512_loadu_ps(v + static_cast<std::size_t>(u) * 16), sum0);
        sum1 = _mm512_fmadd_ps(_mm512_set1_ps(s[u + 1]), _mm512_loadu_ps(v + static_cast<std::size_t>(u + 1) * 16), sum1);
      }
      if (u < steps) sum0 = _mm512_fmadd_ps(_mm512_set1_ps(s[u]), _mm512_loadu_ps(v + static_cast<std::size_t>(u) * 16), sum0);
      o[0] = _mm512_add_ps(sum0, sum1);
    } else {
      for (int u = 0; u < steps; ++u) {
        const __m512 w = _mm512_set1_ps(s[u]);
        const float* vu = v + static_cast<std::size_t>(u) * pack.width;
        for (int j = 0; j < vecs && j < 4; ++j) o[j] = _mm512_fmadd_ps(w, _mm512_loadu_ps(vu + 16 * j), o[j]);
      }
    }
    // Whole vectors are stored here first and only dim floats copied on. Storing straight to `out`
    // would run over the next head's columns, or past the end for the last head.
    float row_out[64];
    for (int j = 0; j < vecs && j < 4; ++j) _mm512_storeu_ps(row_out + 16 * j, _mm512_mul_ps(o[j], _mm512_set1_ps(inv)));
    std::copy_n(row_out, dim, out + static_cast<std::size_t>(t) * heads * dim + h * dim);
  }
}

// Follows head_avx512 step by step on eight lanes, but handles the padding past the last step with
// scalar loops instead of masks. The limit of 64 on dim applies here too.
__attribute__((target("avx2,fma"))) void head_avx2(const float* qkv, int steps, int heads, int dim, float scale,
                                                   float* out, int h) {
  HeadPack pack(qkv, steps, heads, dim, h, 8);
  const int row = 3 * heads * dim, vecs = pack.width / 8;
  float* s = pack.scores.data();
  const float minus_inf = -std::numeric_limits<float>::infinity();
  for (int t = 0; t < steps; ++t) {
    const float* q = qkv + static_cast<std::size_t>(t) * row + h * dim;
    float qs[64];
    for (int d = 0; d < dim; ++d) qs[d] = q[d] * scale;
    __m256 tops = _mm256_set1_ps(minus_inf);
    for (int u = 0; u < pack.stride; u += 8) {
      __m256 acc = _mm256_setzero_ps();
      for (int d = 0; d < dim; ++d)
        acc = _mm256_fmadd_ps(_mm256_set1_ps(qs[d]), _mm256_loadu_ps(pack.keys.data() + static_cast<std::size_t>(d) * pack.stride + u), acc);
      _mm256_storeu_ps(s + u, acc);
      // A vector that includes padding is left out of this maximum, since its zero scores could
      // win. With 20 steps the vectors at 0 and 8 count here, and steps 16 to 19 are scanned one
      // by one below.
      if (u + 8 <= steps) tops = _mm256_max_ps(tops, acc);
    }
    alignas(32) float top_lanes[8];
    _mm256_store_ps(top_lanes, tops);
    float top = *std::max_element(top_lanes, top_lanes + 8);
    for (int u = steps / 8 * 8; u < steps; ++u) top = std::max(top, s[u]);
    for (int u = steps; u < pack.stride; ++u) s[u] = minus_inf;  // no keys there: no weight
    const __m256 m = _mm256_set1_ps(top);
    __m256 sum = _mm256_setzero_ps();
    for (int u = 0; u < pack.stride; u += 8) {
      __m256 e = exp256(_mm256_sub_ps(_mm256_loadu_ps(s + u), m));
      _mm256_storeu_ps(s + u, e);
      // exp256 leaves the padded lanes slightly above zero, so they are cleared before the sum is
      // taken. For a full vector steps - u is at least 8 and the loop does nothing; with 20 steps
      // and u = 16 it clears lanes 4 to 7.
      for (int j = std::max(0, steps - u); j < 8; ++j) s[u + j] = 0.0f;
      sum = _mm256_add_ps(sum, _mm256_loadu_ps(s + u));
    }
    alignas(32) float parts[8];
    _mm256_store_ps(parts, sum);
    float total = 0;
    for (float p : parts) total += p;
    const float inv = 1.0f / total;
    __m256 o[8] = {};
    const float* v = pack.values.data();
    if (vecs == 2) {  // heads of 9 to 16 (the recognition graph's are 15): the sums stay in registers
      __m256 lo = _mm256_setzero_ps(), hi = lo;
      for (int u = 0; u < steps; ++u) {
        const __m256 w = _mm256_set1_ps(s[u]);
        lo = _mm256_fmadd_ps(w, _mm256_loadu_ps(v + static_cast<std::size_t>(u) * 16), lo);
        hi = _mm256_fmadd_ps(w, _mm256_loadu_ps(v + static_cast<std::size_t>(u) * 16 + 8), hi);
      }
      o[0] = lo;
      o[1] = hi;
    } else {
      for (int u = 0; u < steps; ++u) {
        const __m256 w = _mm256_set1_ps(s[u]);
        const float* vu = v + static_cast<std::size_t>(u) * pack.width;
        for (int j = 0; j < vecs && j < 8; ++j) o[j] = _mm256_fmadd_ps(w, _mm256_loadu_ps(vu + 8 * j), o[j]);
      }
    }
    float row_out[64];
    for (int j = 0; j < vecs && j < 8; ++j) _mm256_storeu_ps(row_out + 8 * j, _mm256_mul_ps(o[j], _mm256_set1_ps(inv)));
    std::copy_n(row_out, dim, out + static_cast<std::size_t>(t) * heads * dim + h * dim);
  }
}

// With one lane there is no padding: stride equals steps and width equals dim. The sum lives in a
// vector sized by dim, so this path also takes heads wider than 64.
void head_baseline(const float* qkv, int steps, int heads, int dim, float scale, float* out, int h) {
  HeadPack pack(qkv, steps, heads, dim, h, 1);
  const int row = 3 * heads * dim;
  float* s = pack.scores.data();
  std::vector<float> o(static_cast<std::size_t>(dim));
  for (int t = 0; t < steps; ++t) {
    const float* q = qkv + static_cast<std::size_t>(t) * row + h * dim;
    float top = -std::numeric_limits<float>::infinity();
    for (int u = 0; u < steps; ++u) {
      float acc = 0;
      for (int d = 0; d < dim; ++d) acc += q[d] * scale * pack.keys[static_cast<std::size_t>(d) * pack.stride + u];
      s[u] = acc;
      top = std::max(top, acc);
    }
    float total = 0;
    // Each score is replaced by its weight and added to the total in the same expression; the
    // value loop below reads the weights from s.
    for (int u = 0; u < steps; ++u) total += s[u] = std::exp(s[u] - top);
    std::fill(o.begin(), o.end(), 0.0f);
    for (int u = 0; u < steps; ++u)
      for (int d = 0; d < dim; ++d) o[static_cast<std::size_t>(d)] += s[u] * pack.values[static_cast<std::size_t>(u) * pack.width + d];
    for (int d = 0; d < dim; ++d) out[static_cast<std::size_t>(t) * heads * dim + h * dim + d] = o[static_cast<std::size_t>(d)] / total;
  }
}

}  // namespace

std::shared_ptr<const std::vector<float>> share_constants(std::vector<float> values) {
  static std::mutex mu;
  // Weak references let the data be freed with its last user; the table alone keeps nothing alive.
  // Dead entries are dropped on each call.
  static std::vector<std::weak_ptr<const std::vector<float>>> held;
  // The lock covers both the search and the insertion, so two threads that bring equal values at
  // once still end up with one copy.
  std::lock_guard lock(mu);
  std::erase_if(held, [](const auto& w) { return w.expired(); });
  // Equality is by content. Locking the weak pointer first keeps the candidate alive while it is
  // compared.
  for (const auto& w : held)
    if (auto live = w.lock(); live && *live == values) return live;
  auto made = std::make_shared<const std::vector<float>>(std::move(values));
  held.push_back(made);
  return made;
}

// Copies w and the bias into panel order, so the caller's arrays are not needed afterwards. Ten
// outputs make two panels: output 9 goes to slot 1 of panel 1, and slots 2 to 7 there stay zero. A
// null bias leaves zeros.
PointwiseConv::PointwiseConv(const float* w, const float* bias, int outputs, int inputs, Activation act)
    : outputs_(outputs), inputs_(inputs), act_(act) {
  const int panels = (outputs + kOutputs - 1) / kOutputs;
  const std::size_t weights = static_cast<std::size_t>(panels) * inputs * kOutputs;
  std::vector<float> packed(weights + static_cast<std::size_t>(panels) * kOutputs, 0.0f);
  for (int o = 0; o < outputs; ++o) {
    for (int i = 0; i < inputs; ++i)
      packed[(static_cast<std::size_t>(o / kOutputs) * inputs + i) * kOutputs + o % kOutputs] = w[static_cast<std::size_t>(o) * inputs + i];
    if (bias) packed[weights + static_cast<std::size_t>(o)] = bias[o];
  }
  packed_ = share_constants(std::move(packed));
}

// Computes the columns of the blocks [first_block, last_block) for all outputs. The scratch
// buffers are local and the weights only read, so calls on separate block ranges can share one x
// and one out. last_block must not exceed blocks(positions).
void PointwiseConv::run(const float* x, float* out, int positions, int first_block, int last_block) const {
  const int panels = (outputs_ + kOutputs - 1) / kOutputs;
  const float* weights = packed_->data();
  const float* bias = weights + static_cast<std::size_t>(panels) * inputs_ * kOutputs;
  std::vector<float> part_x, part_c;  // the last, partial block goes through buffers of whole tiles
  for (int b = first_block; b < last_block; ++b) {
    // With 100 positions, blocks 0 and 1 are full and block 2 starts at 96 with n = 4.
    const int p0 = b * kBlock, n = std::min(kBlock, positions - p0);
    const float* xs = x + p0;
    std::size_t ldx = static_cast<std::size_t>(positions);
    // A full-width tile here would read past the end of x in its last row and overwrite the start
    // of the next row of out. The input is therefore copied into zero-filled rows of 48.
    if (n < kBlock) {
      part_x.assign(static_cast<std::size_t>(inputs_) * kBlock, 0.0f);
      for (int i = 0; i < inputs_; ++i)
        std::copy_n(x + static_cast<std::size_t>(i) * positions + p0, n, part_x.begin() + static_cast<std::ptrdiff_t>(i) * kBlock);
      part_c.resize(static_cast<std::size_t>(kOutputs) * kBlock);
      xs = part_x.data();
      ldx = static_cast<std::size_t>(kBlock);
    }
    for (int q = 0; q < panels; ++q) {
      const int rows = std::min(kOutputs, outputs_ - q * kOutputs);
      float* c = out + static_cast<std::size_t>(q) * kOutputs * positions + p0;
      Tile t{weights + static_cast<std::size_t>(q) * inputs_ * kOutputs, inputs_, xs, ldx, bias + static_cast<std::size_t>(q) * kOutputs,
             c, static_cast<std::size_t>(positions), rows};
      if (n < kBlock) {
        // The tile writes to the scratch buffer instead, and only the n real columns of each real
        // output are copied back.
        t.c = part_c.data();
        t.ldc = static_cast<std::size_t>(kBlock);
      }
      tile_avx512(t, act_);
      if (n < kBlock)
        for (int r = 0; r < rows; ++r)
          std::copy_n(part_c.data() + static_cast<std::size_t>(r) * kBlock, n, c + static_cast<std::size_t>(r) * positions);
    }
  }
}

namespace {

// Finds the maximum in one pass and sums e^(x - best) in a second, since the exponentials need the
// final maximum. Expects n > 0. Below 16 scores the vector loops do not run, and the scalar tails
// do all the work.
__attribute__((target("avx512f"))) RowPeak row_peak_avx512(const float* x, int n) {
  int i = 0;
  __m512 top = _mm512_set1_ps(-std::numeric_limits<float>::infinity());
  for (; i + 16 <= n; i += 16) top = _mm512_max_ps(top, _mm512_loadu_ps(x + i));
  float best = _mm512_reduce_max_ps(top);
  for (; i < n; ++i) best = std::max(best, x[i]);
  RowPeak peak;
  // The maximum is an exact copy of one of the scores, so searching for equality finds it, and
  // finds the first of equal ones.
  peak.index = static_cast<int>(std::find(x, x + n, best) - x);
  const __m512 m = _mm512_set1_ps(best);
  __m512 sum = _mm512_setzero_ps();
  for (i = 0; i + 16 <= n; i += 16) sum = _mm512_add_ps(sum, exp512(_mm512_sub_ps(_mm512_loadu_ps(x + i), m)));
  float total = _mm512_reduce_add_ps(sum);
  for (; i < n; ++i) total += std::exp(x[i] - best);
  // The best score contributes 1 to the total. Scores of 1 and 0 give 1 / (1 + 0.368) ≈ 0.731, and
  // two equal scores give 0.5.
  peak.probability = 1.0f / total;
  return peak;
}

// The same two passes as row_peak_avx512, eight scores at a time; `lanes` serves first for the
// maximum and then for the sum.
__attribute__((target("avx2,fma"))) RowPeak row_peak_avx2(const float* x, int n) {
  int i = 0;
  __m256 top = _mm256_set1_ps(-std::numeric_limits<float>::infinity());
  for (; i + 8 <= n; i += 8) top = _mm256_max_ps(top, _mm256_loadu_ps(x + i));
  alignas(32) float lanes[8];
  _mm256_store_ps(lanes, top);
  float best = *std::max_element(lanes, lanes + 8);
  for (; i < n; ++i) best = std::max(best, x[i]);
  RowPeak peak;
  peak.index = static_cast<int>(std::find(x, x + n, best) - x);
  const __m256 m = _mm256_set1_ps(best);
  __m256 sum = _mm256_setzero_ps();
  for (i = 0; i + 8 <= n; i += 8) sum = _mm256_add_ps(sum, exp256(_mm256_sub_ps(_mm256_loadu_ps(x + i), m)));
  _mm256_store_ps(lanes, sum);
  float total = 0;
  for (float v : lanes) total += v;
  for (; i < n; ++i) total += std::exp(x[i] - best);
  peak.probability = 1.0f / total;
  return peak;
}

}  // namespace

RowPeak row_peak(const float* scores, int n, Simd simd) {
  if (n <= 0) return {};
  // The enum's values rise with vector width, so the minimum lowers a request to what the
  // processor has. The default of avx512 thus means the best available.
  simd = std::min(simd, best_simd());
  if (simd == Simd::avx512) return row_peak_avx512(scores, n);
  if (simd == Simd::avx2) return row_peak_avx2(scores, n);
  RowPeak peak;
  peak.index = static_cast<int>(std::max_element(scores, scores + n) - scores);
  const float best = scores[peak.index];
  double total = 0;
  for (int i = 0; i < n; ++i) total += std::exp(static_cast<double>(scores[i] - best));
  peak.probability = static_cast<float>(1.0 / total);
  return peak;
}

void attention(const float* qkv, int steps, int heads, int dim, float scale, float* out, int first_head, int last_head,
               Simd simd) {
  simd = std::min(simd, best_simd());
  // The vector paths keep a query's sum in at most four AVX-512 or eight AVX2 registers.
  if (dim > 64) simd = Simd::baseline;
  // Each head fills its own columns of every output row, so callers may split the heads into
  // ranges that share one `out`.
  for (int h = first_head; h < last_head; ++h) {
    if (simd == Simd::avx512) head_avx512(qkv, steps, heads, dim, scale, out, h);
    else if (simd == Simd::avx2) head_avx2(qkv, steps, heads, dim, scale, out, h);
    else head_baseline(qkv, steps, heads, dim, scale, out, h);
  }
}

}  // namespace ocr
