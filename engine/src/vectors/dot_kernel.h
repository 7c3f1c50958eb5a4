// The inner loop of the in-RAM vector scan, built for several instruction sets (AVX-512, AVX2 and
// a portable default) and chosen for the running CPU when the program loads.
#pragma once
#include <cstddef>
#include <cstdint>

namespace mnera {

// out[i] = dot(query, rows + i * dims) for i in [0, count); `dims` is any positive length.
void dot_rows(const float* query, const float* rows, std::size_t count, std::size_t dims, float* out);

// out[i] = dot(query, rows[i]) for i in [0, count): rows anywhere in memory.
void dot_rows_at(const float* query, const float* const* rows, std::size_t count, std::size_t dims, float* out);

// Row i of `out` (dims floats from out + i * dims) = the small integers of codes[i] as floats, for
// i in [0, count): a compact copy of float rows made ready for dot_rows_at.
void widen_codes(const std::int8_t* const* codes, std::size_t count, std::size_t dims, float* out);

// Sum of squares of `values`, accumulated in double.
double squared_norm(const float* values, std::size_t dims);

}  // namespace mnera
