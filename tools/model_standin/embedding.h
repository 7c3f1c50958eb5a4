// Deterministic text embeddings of the stand-in: feature hashing into 767 signed buckets plus one
// constant component, so that similar texts get similar vectors and no vector is ever zero.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace standin {

inline constexpr std::size_t EMBED_DIMS = 768;

// The lower-cased word tokens of `text`: maximal runs of Unicode letters and digits.
std::vector<std::string> word_tokens(std::string_view text);

// The unit-length embedding of `text` with `dims` components (768 unless a test asks otherwise;
// fewer than 2 gives a vector of ones scaled to unit length).
std::vector<float> embed_text(std::string_view text, std::size_t dims = EMBED_DIMS);

// Cosine similarity of two vectors of the same length (0 when either is zero).
double cosine(const std::vector<float>& a, const std::vector<float>& b);

}  // namespace standin
