#include "vectors/dot_kernel.h"

#include <algorithm>
#include <limits>

namespace mnera {
namespace {

// Sixteen floats; the compiler lowers it to one zmm, two ymm or four xmm registers per clone.
// aligned(4) and may_alias allow loads from any float address.
typedef float Lanes __attribute__((vector_size(64), aligned(4), may_alias));
constexpr std::size_t LANES = 16;

#define LOAD(p) (*reinterpret_cast<const Lanes*>(p))

inline float dot_one(const float* a, const float* b, std::size_t dims) {
  Lanes acc0{}, acc1{};
  std::size_t i = 0;
  for (; i + 2 * LANES <= dims; i += 2 * LANES) {
    acc0 += LOAD(a + i) * LOAD(b + i);
    acc1 += LOAD(a + i + LANES) * LOAD(b + i + LANES);
  }
  for (; i + LANES <= dims; i += LANES) acc0 += LOAD(a + i) * LOAD(b + i);
  acc0 += acc1;
  float sum = 0.0f;
  for (std::size_t l = 0; l < LANES; ++l) sum += acc0[l];
  for (; i < dims; ++i) sum += a[i] * b[i];
  return sum;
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

__attribute__((target_clones("avx512f", "avx2", "default"))) void dot_rows(const float* query, const float* rows,
                                                                           std::size_t count, std::size_t dims,
                                                                           float* out) {
  for (std::size_t r = 0; r < count; ++r) out[r] = dot_one(query, rows + r * dims, dims);
}

__attribute__((target_clones("avx512f", "avx2", "default"))) void dot_rows_at(const float* query,
                                                                              const float* const* rows,
                                                                              std::size_t count, std::size_t dims,
                                                                              float* out) {
  for (std::size_t r = 0; r < count; ++r) out[r] = dot_one(query, rows[r], dims);
}

double squared_norm(const float* values, std::size_t dims) {
  double sum = 0.0;
  for (std::size_t i = 0; i < dims; ++i) sum += static_cast<double>(values[i]) * values[i];
  return sum;
}

}  // namespace mnera
