#include "embedding.h"

#include <unicode/uchar.h>

#include <cmath>
#include <cstdint>
#include <set>

#include "common/text.h"

namespace standin {

namespace {

// Weights of the three feature families (see README.md): whole words carry most of the meaning,
// character trigrams make inflections and near spellings close, word pairs reward shared phrasing.
// Stop words (and their trigrams) count for little, so filler alone does not make texts similar.
constexpr double WORD_WEIGHT = 1.0;
constexpr double TRIGRAM_WEIGHT = 0.5;
constexpr double BIGRAM_WEIGHT = 0.3;
constexpr double STOP_WORD_FACTOR = 0.3;

bool is_stop_word(std::string_view word) {
  static const std::set<std::string_view> words = {"a",  "an",  "the", "of",   "for",  "to",   "in",  "on", "at",
                                                   "is", "are", "was", "were", "be",   "with", "and", "or", "we",
                                                   "i",  "you", "it",  "this", "that", "by",   "as"};
  return words.count(word) > 0;
}

std::uint64_t fnv1a(std::string_view bytes) {
  std::uint64_t h = 0xcbf29ce484222325ULL;
  for (unsigned char c : bytes) {
    h ^= c;
    h *= 0x100000001b3ULL;
  }
  // Final avalanche (splitmix64) so that bucket and sign bits are independent.
  h ^= h >> 30;
  h *= 0xbf58476d1ce4e5b9ULL;
  h ^= h >> 27;
  h *= 0x94d049bb133111ebULL;
  h ^= h >> 31;
  return h;
}

void add_feature(std::vector<double>& buckets, std::string_view feature, double weight) {
  std::uint64_t h = fnv1a(feature);
  double sign = (h >> 63) ? -1.0 : 1.0;
  buckets[(h & 0x7fffffffffffffffULL) % buckets.size()] += sign * weight;
}

// Code points of a word, each as its UTF-8 bytes.
std::vector<std::string> code_points(std::string_view word) {
  std::vector<std::string> out;
  for (std::size_t pos = 0; pos < word.size();) {
    auto unit = mnera::utf8_next(word, pos);
    out.emplace_back(word.substr(pos, unit.len));
    pos += unit.len;
  }
  return out;
}

}  // namespace

std::vector<std::string> word_tokens(std::string_view text) {
  std::string lower = mnera::to_lower(text);
  std::vector<std::string> words;
  std::string current;
  for (std::size_t pos = 0; pos < lower.size();) {
    auto unit = mnera::utf8_next(lower, pos);
    if (unit.valid && u_isalnum(static_cast<UChar32>(unit.cp))) {
      current.append(lower, pos, unit.len);
    } else if (!current.empty()) {
      words.push_back(std::move(current));
      current.clear();
    }
    pos += unit.len;
  }
  if (!current.empty()) words.push_back(std::move(current));
  return words;
}

std::vector<float> embed_text(std::string_view text, std::size_t dims) {
  if (dims == 0) return {};
  if (dims == 1) return {1.0f};
  std::vector<double> buckets(dims - 1, 0.0);
  auto words = word_tokens(text);
  for (std::size_t i = 0; i < words.size(); ++i) {
    const double factor = is_stop_word(words[i]) ? STOP_WORD_FACTOR : 1.0;
    add_feature(buckets, "w:" + words[i], WORD_WEIGHT * factor);
    if (i + 1 < words.size()) add_feature(buckets, "b:" + words[i] + " " + words[i + 1], BIGRAM_WEIGHT);
    auto cps = code_points(words[i]);
    cps.insert(cps.begin(), "<");
    cps.push_back(">");
    for (std::size_t j = 0; j + 3 <= cps.size(); ++j) {
      add_feature(buckets, "t:" + cps[j] + cps[j + 1] + cps[j + 2], TRIGRAM_WEIGHT * factor);
    }
  }
  double norm = 0.0;
  for (double b : buckets) norm += b * b;
  norm = std::sqrt(norm);

  std::vector<float> out(dims, 0.0f);
  if (norm == 0.0) {
    out.back() = 1.0f;
    return out;
  }
  // Half of the squared length goes to the features, half to the constant component: unrelated
  // texts then score 0.5 and identical features 1.0.
  const double scale = std::sqrt(0.5);
  for (std::size_t i = 0; i + 1 < dims; ++i) out[i] = static_cast<float>(scale * buckets[i] / norm);
  out.back() = static_cast<float>(scale);
  return out;
}

double cosine(const std::vector<float>& a, const std::vector<float>& b) {
  double dot = 0.0, na = 0.0, nb = 0.0;
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
    dot += static_cast<double>(a[i]) * b[i];
    na += static_cast<double>(a[i]) * a[i];
    nb += static_cast<double>(b[i]) * b[i];
  }
  if (na == 0.0 || nb == 0.0) return 0.0;
  return dot / std::sqrt(na * nb);
}

}  // namespace standin
