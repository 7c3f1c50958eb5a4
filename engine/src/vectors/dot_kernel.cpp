#include "vectors/dot_kernel.h"

#include <immintrin.h>

#include <algorithm>
#include <limits>
#include <stdexcept>

namespace mnera {
namespace {

// The float scans (dot_rows, dot_rows_at) score GROUP_ROWS rows at a time: each element of the
// query is loaded once for all of them, and their sums are independent chains that the CPU runs
// side by side (one row's chain alone would wait on each addition before it). A row's sum takes
// the same steps in the same order whether it is scored in a group or alone (the last rows of a
// call), so a row scores the same wherever it sits; the lanes are added as a tree. Each
// instruction set has a body of its own, chosen once for the running CPU: AVX-512 and AVX2 with
// FMA, and a portable one.
constexpr std::size_t GROUP_ROWS = 4;
using RowsAtFn = void (*)(const float*, const float* const*, std::size_t, std::size_t, float*);

// ---- AVX-512 ----

// The sum of eight lanes as a tree: halves, then pairs, then the last two.
__attribute__((target("avx"), always_inline)) inline float lane_sum_256(__m256 v) {
  __m128 s = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
  s = _mm_add_ps(s, _mm_movehl_ps(s, s));
  s = _mm_add_ss(s, _mm_movehdup_ps(s));
  return _mm_cvtss_f32(s);
}

// Sixteen lanes: the upper half added to the lower, then as eight.
__attribute__((target("avx512f"), always_inline)) inline float lane_sum_512(__m512 v) {
  const __m256 low = __builtin_shufflevector(v, v, 0, 1, 2, 3, 4, 5, 6, 7);
  const __m256 high = __builtin_shufflevector(v, v, 8, 9, 10, 11, 12, 13, 14, 15);
  return lane_sum_256(_mm256_add_ps(low, high));
}

__attribute__((target("avx512f"), always_inline)) inline float dot_one_512(const float* q, const float* r,
                                                                           std::size_t dims) {
  __m512 acc = _mm512_setzero_ps();
  std::size_t i = 0;
  for (; i + 16 <= dims; i += 16) acc = _mm512_fmadd_ps(_mm512_loadu_ps(q + i), _mm512_loadu_ps(r + i), acc);
  float sum = lane_sum_512(acc);
  for (; i < dims; ++i) sum = __builtin_fmaf(q[i], r[i], sum);
  return sum;
}

__attribute__((target("avx512f"))) void rows_at_512(const float* q, const float* const* rows, std::size_t count,
                                                    std::size_t dims, float* out) {
  std::size_t r = 0;
  for (; r + GROUP_ROWS <= count; r += GROUP_ROWS) {
    const float *r0 = rows[r], *r1 = rows[r + 1], *r2 = rows[r + 2], *r3 = rows[r + 3];
    __m512 a0 = _mm512_setzero_ps(), a1 = a0, a2 = a0, a3 = a0;
    std::size_t i = 0;
    for (; i + 16 <= dims; i += 16) {
      const __m512 x = _mm512_loadu_ps(q + i);
      a0 = _mm512_fmadd_ps(x, _mm512_loadu_ps(r0 + i), a0);
      a1 = _mm512_fmadd_ps(x, _mm512_loadu_ps(r1 + i), a1);
      a2 = _mm512_fmadd_ps(x, _mm512_loadu_ps(r2 + i), a2);
      a3 = _mm512_fmadd_ps(x, _mm512_loadu_ps(r3 + i), a3);
    }
    float s0 = lane_sum_512(a0), s1 = lane_sum_512(a1), s2 = lane_sum_512(a2), s3 = lane_sum_512(a3);
    for (; i < dims; ++i) {
      s0 = __builtin_fmaf(q[i], r0[i], s0);
      s1 = __builtin_fmaf(q[i], r1[i], s1);
      s2 = __builtin_fmaf(q[i], r2[i], s2);
      s3 = __builtin_fmaf(q[i], r3[i], s3);
    }
    out[r] = s0;
    out[r + 1] = s1;
    out[r + 2] = s2;
    out[r + 3] = s3;
  }
  for (; r < count; ++r) out[r] = dot_one_512(q, rows[r], dims);
}

// ---- AVX2 with FMA ----

__attribute__((target("avx2,fma"), always_inline)) inline float dot_one_256(const float* q, const float* r,
                                                                            std::size_t dims) {
  __m256 acc = _mm256_setzero_ps();
  std::size_t i = 0;
  for (; i + 8 <= dims; i += 8) acc = _mm256_fmadd_ps(_mm256_loadu_ps(q + i), _mm256_loadu_ps(r + i), acc);
  float sum = lane_sum_256(acc);
  for (; i < dims; ++i) sum = __builtin_fmaf(q[i], r[i], sum);
  return sum;
}

__attribute__((target("avx2,fma"))) void rows_at_256(const float* q, const float* const* rows, std::size_t count,
                                                     std::size_t dims, float* out) {
  std::size_t r = 0;
  for (; r + GROUP_ROWS <= count; r += GROUP_ROWS) {
    const float *r0 = rows[r], *r1 = rows[r + 1], *r2 = rows[r + 2], *r3 = rows[r + 3];
    __m256 a0 = _mm256_setzero_ps(), a1 = a0, a2 = a0, a3 = a0;
    std::size_t i = 0;
    for (; i + 8 <= dims; i += 8) {
      const __m256 x = _mm256_loadu_ps(q + i);
      a0 = _mm256_fmadd_ps(x, _mm256_loadu_ps(r0 + i), a0);
      a1 = _mm256_fmadd_ps(x, _mm256_loadu_ps(r1 + i), a1);
      a2 = _mm256_fmadd_ps(x, _mm256_loadu_ps(r2 + i), a2);
      a3 = _mm256_fmadd_ps(x, _mm256_loadu_ps(r3 + i), a3);
    }
    float s0 = lane_sum_256(a0), s1 = lane_sum_256(a1), s2 = lane_sum_256(a2), s3 = lane_sum_256(a3);
    for (; i < dims; ++i) {
      s0 = __builtin_fmaf(q[i], r0[i], s0);
      s1 = __builtin_fmaf(q[i], r1[i], s1);
      s2 = __builtin_fmaf(q[i], r2[i], s2);
      s3 = __builtin_fmaf(q[i], r3[i], s3);
    }
    out[r] = s0;
    out[r + 1] = s1;
    out[r + 2] = s2;
    out[r + 3] = s3;
  }
  for (; r < count; ++r) out[r] = dot_one_256(q, rows[r], dims);
}

// ---- Portable ----

// Four floats; aligned(4) and may_alias allow loads from any float address.
typedef float Quad __attribute__((vector_size(16), aligned(4), may_alias));
#define LOAD_QUAD(p) (*reinterpret_cast<const Quad*>(p))

inline float lane_sum_quad(Quad v) { return (v[0] + v[2]) + (v[1] + v[3]); }

inline float dot_one_quad(const float* q, const float* r, std::size_t dims) {
  Quad acc{};
  std::size_t i = 0;
  for (; i + 4 <= dims; i += 4) acc += LOAD_QUAD(q + i) * LOAD_QUAD(r + i);
  float sum = lane_sum_quad(acc);
  for (; i < dims; ++i) sum += q[i] * r[i];
  return sum;
}

void rows_at_quad(const float* q, const float* const* rows, std::size_t count, std::size_t dims, float* out) {
  std::size_t r = 0;
  for (; r + GROUP_ROWS <= count; r += GROUP_ROWS) {
    const float *r0 = rows[r], *r1 = rows[r + 1], *r2 = rows[r + 2], *r3 = rows[r + 3];
    Quad a0{}, a1{}, a2{}, a3{};
    std::size_t i = 0;
    for (; i + 4 <= dims; i += 4) {
      const Quad x = LOAD_QUAD(q + i);
      a0 += x * LOAD_QUAD(r0 + i);
      a1 += x * LOAD_QUAD(r1 + i);
      a2 += x * LOAD_QUAD(r2 + i);
      a3 += x * LOAD_QUAD(r3 + i);
    }
    float s0 = lane_sum_quad(a0), s1 = lane_sum_quad(a1), s2 = lane_sum_quad(a2), s3 = lane_sum_quad(a3);
    for (; i < dims; ++i) {
      s0 += q[i] * r0[i];
      s1 += q[i] * r1[i];
      s2 += q[i] * r2[i];
      s3 += q[i] * r3[i];
    }
    out[r] = s0;
    out[r + 1] = s1;
    out[r + 2] = s2;
    out[r + 3] = s3;
  }
  for (; r < count; ++r) out[r] = dot_one_quad(q, rows[r], dims);
}

RowsAtFn kernel_of(FloatKernel kernel) {
  switch (kernel) {
    case FloatKernel::avx512:
      return rows_at_512;
    case FloatKernel::avx2:
      return rows_at_256;
    default:
      return rows_at_quad;
  }
}

RowsAtFn rows_at() {
  static const RowsAtFn chosen = kernel_of(float_kernel());
  return chosen;
}

}  // namespace

// The compiler turns the sum into multiply-adds of 16-bit pairs (vpmaddwd), the codes sign-extended
// on the way; the build lets it vectorise this file's loops of unknown length (see CMakeLists.txt).
__attribute__((target_clones("arch=x86-64-v4", "avx2", "default"))) void dot_codes_at(const std::int16_t* query,
                                                                                      const std::int8_t* const* codes,
                                                                                      std::size_t count,
                                                                                      std::size_t dims,
                                                                                      std::int32_t* out) {
  for (std::size_t r = 0; r < count; ++r) {
    const std::int8_t* row = codes[r];
    std::int32_t sum = 0;
    for (std::size_t i = 0; i < dims; ++i)
      sum += static_cast<std::int32_t>(query[i]) * static_cast<std::int16_t>(row[i]);
    out[r] = sum;
  }
}

std::int32_t code_query_max(std::size_t dims) {
  const std::uint64_t limit =
      std::numeric_limits<std::int32_t>::max() / (127 * static_cast<std::uint64_t>(std::max<std::size_t>(dims, 1)));
  return static_cast<std::int32_t>(std::min<std::uint64_t>(limit, std::numeric_limits<std::int16_t>::max()));
}

void dot_rows(const float* query, const float* rows, std::size_t count, std::size_t dims, float* out) {
  const RowsAtFn score = rows_at();
  constexpr std::size_t STEP = 64;
  const float* at[STEP];
  for (std::size_t begin = 0; begin < count; begin += STEP) {
    const std::size_t n = std::min(STEP, count - begin);
    for (std::size_t i = 0; i < n; ++i) at[i] = rows + (begin + i) * dims;
    score(query, at, n, dims, out + begin);
  }
}

void dot_rows_at(const float* query, const float* const* rows, std::size_t count, std::size_t dims, float* out) {
  rows_at()(query, rows, count, dims, out);
}

bool float_kernel_runs(FloatKernel kernel) {
  __builtin_cpu_init();
  switch (kernel) {
    case FloatKernel::avx512:
      return __builtin_cpu_supports("avx512f");
    case FloatKernel::avx2:
      return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    default:
      return true;
  }
}

FloatKernel float_kernel() {
  for (FloatKernel kernel : {FloatKernel::avx512, FloatKernel::avx2}) {
    if (float_kernel_runs(kernel)) return kernel;
  }
  return FloatKernel::portable;
}

void dot_rows_at_with(FloatKernel kernel, const float* query, const float* const* rows, std::size_t count,
                      std::size_t dims, float* out) {
  if (!float_kernel_runs(kernel)) throw std::invalid_argument("this CPU cannot run that kernel");
  kernel_of(kernel)(query, rows, count, dims, out);
}

double squared_norm(const float* values, std::size_t dims) {
  double sum = 0.0;
  for (std::size_t i = 0; i < dims; ++i) sum += static_cast<double>(values[i]) * values[i];
  return sum;
}

}  // namespace mnera
