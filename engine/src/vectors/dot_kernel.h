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

// out[i] = dot(query, codes[i]) for i in [0, count): rows of small integers (a compact copy of
// float rows), each widened to float and summed in float like dot_rows.
void dot_codes_at(const float* query, const std::int8_t* const* codes, std::size_t count, std::size_t dims,
                  float* out);

// Sum of squares of `values`, accumulated in double.
double squared_norm(const float* values, std::size_t dims);

}  // namespace mnera
