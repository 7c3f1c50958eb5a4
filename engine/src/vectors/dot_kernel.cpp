#include "vectors/dot_kernel.h"


namespace mnera {
namespace {

// Sixteen floats; the compiler lowers it to one zmm, two ymm or four xmm registers per clone.
// aligned(4) and may_alias allow loads from any float address.
typedef float Lanes __attribute__((vector_size(64), aligned(4), may_alias));
constexpr std::size_t LANES = 16;

// Sixteen small integers (a compact row's elements).
typedef signed char Codes __attribute__((vector_size(16), aligned(1), may_alias));
typedef short Shorts __attribute__((vector_size(32)));
typedef int Ints __attribute__((vector_size(64)));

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

__attribute__((target_clones("avx512f", "avx2", "default")))
void widen_codes(const std::int8_t* const* codes, std::size_t count, std::size_t dims, float* out) {
  for (std::size_t r = 0; r < count; ++r) {
    const std::int8_t* row = codes[r];
    float* to = out + r * dims;
    std::size_t i = 0;
    for (; i + LANES <= dims; i += LANES) {
      // Sign-extended to 16 and then 32 bits first: GCC widens bytes to floats one at a time otherwise.
      Shorts shorts = __builtin_convertvector(*reinterpret_cast<const Codes*>(row + i), Shorts);
      Ints ints = __builtin_convertvector(shorts, Ints);
      *reinterpret_cast<Lanes*>(to + i) = __builtin_convertvector(ints, Lanes);
    }
    for (; i < dims; ++i) to[i] = static_cast<float>(row[i]);
  }
}

__attribute__((target_clones("avx512f", "avx2", "default")))
void dot_rows(const float* query, const float* rows, std::size_t count, std::size_t dims, float* out) {
  for (std::size_t r = 0; r < count; ++r) out[r] = dot_one(query, rows + r * dims, dims);
}

__attribute__((target_clones("avx512f", "avx2", "default")))
void dot_rows_at(const float* query, const float* const* rows, std::size_t count, std::size_t dims, float* out) {
  for (std::size_t r = 0; r < count; ++r) out[r] = dot_one(query, rows[r], dims);
}

double squared_norm(const float* values, std::size_t dims) {
  double sum = 0.0;
  for (std::size_t i = 0; i < dims; ++i) sum += static_cast<double>(values[i]) * values[i];
  return sum;
}

}  // namespace mnera
