#include "vectors/dot_kernel.h"


namespace mnera {
namespace {

// Sixteen floats; the compiler lowers it to one zmm, two ymm or four xmm registers per clone.
// aligned(4) and may_alias allow loads from any float address.
typedef float Lanes __attribute__((vector_size(64), aligned(4), may_alias));
constexpr std::size_t LANES = 16;

// Sixteen small integers.
typedef signed char Codes __attribute__((vector_size(16), aligned(1), may_alias));

#define LOAD(p) (*reinterpret_cast<const Lanes*>(p))

// Sixteen elements from `p` as floats (written through a reference: a function that returned
// Lanes would have another calling convention in each clone).
inline void load(Lanes& out, const float* p) { out = LOAD(p); }
inline void load(Lanes& out, const std::int8_t* p) {
  out = __builtin_convertvector(*reinterpret_cast<const Codes*>(p), Lanes);
}

template <class T>
inline float dot_one(const float* a, const T* b, std::size_t dims) {
  Lanes acc0{}, acc1{}, b0, b1;
  std::size_t i = 0;
  for (; i + 2 * LANES <= dims; i += 2 * LANES) {
    load(b0, b + i);
    load(b1, b + i + LANES);
    acc0 += LOAD(a + i) * b0;
    acc1 += LOAD(a + i + LANES) * b1;
  }
  for (; i + LANES <= dims; i += LANES) {
    load(b0, b + i);
    acc0 += LOAD(a + i) * b0;
  }
  acc0 += acc1;
  float sum = 0.0f;
  for (std::size_t l = 0; l < LANES; ++l) sum += acc0[l];
  for (; i < dims; ++i) sum += a[i] * static_cast<float>(b[i]);
  return sum;
}

}  // namespace

__attribute__((target_clones("avx512f", "avx2", "default")))
void dot_codes_at(const float* query, const std::int8_t* const* codes, std::size_t count, std::size_t dims,
                  float* out) {
  for (std::size_t r = 0; r < count; ++r) out[r] = dot_one(query, codes[r], dims);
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
