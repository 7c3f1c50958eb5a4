// The inner loops of the in-RAM vector scan (float rows, and the one-byte compact copy against a
// query of small integers), built for several instruction sets (AVX-512, AVX2 and a portable
// default) and chosen for the running CPU.
#pragma once
#include <cstddef>
#include <cstdint>

namespace mnera {

// out[i] = dot(query, rows + i * dims) for i in [0, count); `dims` is any positive length.
void dot_rows(const float* query, const float* rows, std::size_t count, std::size_t dims, float* out);

// out[i] = dot(query, rows[i]) for i in [0, count): rows anywhere in memory.
void dot_rows_at(const float* query, const float* const* rows, std::size_t count, std::size_t dims, float* out);

// out[i] = dot(query, codes[i]) for i in [0, count), computed exactly in integers: the caller keeps
// dims x 127 x the largest |query[j]| within the range of int32 (see code_query_max).
void dot_codes_at(const std::int16_t* query, const std::int8_t* const* codes, std::size_t count, std::size_t dims,
                  std::int32_t* out);

// The largest |element| a query given to dot_codes_at may hold for rows of `dims` codes in
// [-127, 127] (at most 32767); 0 when even 1 is too large.
std::int32_t code_query_max(std::size_t dims);

// The float kernels of dot_rows and dot_rows_at: each instruction set's own. The scans use the
// widest the CPU runs; a row's score may differ in its last bits from one kernel to another, never
// within one.
enum class FloatKernel { portable, avx2, avx512 };
bool float_kernel_runs(FloatKernel kernel);
FloatKernel float_kernel();
// dot_rows_at with the given kernel (for tests of every kernel the CPU runs); invalid_argument
// when the CPU cannot run it.
void dot_rows_at_with(FloatKernel kernel, const float* query, const float* const* rows, std::size_t count,
                      std::size_t dims, float* out);

// Sum of squares of `values`, accumulated in double.
double squared_norm(const float* values, std::size_t dims);

}  // namespace mnera
