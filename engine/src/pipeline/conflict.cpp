#include "pipeline/conflict.h"

#include <algorithm>
#include <array>
#include <cstdint>

#include "common/json_input.h"
#include "common/json_text.h"
#include "common/regex.h"
#include "common/text.h"
#include "model/tollvex_client.h"

namespace mnera {

const std::string_view CONFLICT_SYSTEM_PROMPT =
    "You settle conflicts between an existing engineering memory and a proposed new memory.\n"
    "Decide one outcome:\n"
    "- distinct: the two memories cover different topics or can coexist.\n"
    "- conflict: the two memories contradict each other.\n"
    "- supersedes: the proposed memory is a newer, temporal update of the existing one, such as "
    "a version upgrade or a change of tool.\n"
    "Answer with strict JSON only: {\"outcome\": \"distinct\" | \"conflict\" | \"supersedes\", "
    "\"reason\": \"<short explanation>\"}.\n"
    "Examples:\n"
    "- existing \"The API runs on Python 3.11\", proposed \"We upgraded the API to Python "
    "3.12\": {\"outcome\": \"supersedes\", \"reason\": \"runtime version upgrade\"}\n"
    "- existing \"The dev server listens on port 3000\", proposed \"The dev server listens on "
    "port 8080\": {\"outcome\": \"conflict\", \"reason\": \"contradicting port numbers\"}";

namespace {

// Substrings, not words: "moreover" holds "over", "known" holds "now", "removed" holds "moved".
constexpr std::array<std::string_view, 8> TEMPORAL_MARKERS{"now",      "switched", "migrated", "moved",
                                                           "replaced", "instead",  "over",     "updated"};
constexpr std::array<std::string_view, 4> REPLACEMENT_MARKERS{"over", "instead", "switched", "migrated"};
constexpr std::array<std::string_view, 6> NEGATION_TERMS{" not ",   " never ",  " no longer ",
                                                         " don't ", " doesnt ", "doesn't "};
constexpr double SUBJECT_OVERLAP_THRESHOLD = 0.55;

// Which of `needles` (at most 32, each at least two bytes) occur in `text`, as bits, found in one
// pass: a table of the needles' first two bytes lets most places of the text go after one look-up.
template <std::size_t N>
class NeedleScan {
 public:
  explicit NeedleScan(const std::array<std::string_view, N>& needles) : needles_(needles) {
    static_assert(N <= 32);
    for (std::size_t i = 0; i < N; ++i) {
      const auto pair = pair_at(needles[i], 0);
      starts_[pair / 64] |= std::uint64_t{1} << (pair % 64);
    }
  }

  std::uint32_t found(std::string_view text) const {
    std::uint32_t found = 0;
    constexpr std::uint32_t all = N == 32 ? ~0u : (1u << N) - 1;
    for (std::size_t at = 0; at + 1 < text.size() && found != all; ++at) {
      const auto pair = pair_at(text, at);
      if (!(starts_[pair / 64] >> (pair % 64) & 1)) continue;
      for (std::size_t i = 0; i < N; ++i) {
        if (!(found >> i & 1) && starts_with_at(text, at, needles_[i])) found |= 1u << i;
      }
    }
    return found;
  }

 private:
  // Byte by byte: the needles are a few bytes long, shorter than a call to memcmp.
  static bool starts_with_at(std::string_view text, std::size_t at, std::string_view needle) {
    if (text.size() - at < needle.size()) return false;
    for (std::size_t i = 0; i < needle.size(); ++i) {
      if (text[at + i] != needle[i]) return false;
    }
    return true;
  }
  static constexpr std::size_t pair_at(std::string_view text, std::size_t at) {
    return static_cast<std::size_t>(static_cast<unsigned char>(text[at])) << 8 |
           static_cast<unsigned char>(text[at + 1]);
  }

  std::array<std::string_view, N> needles_;
  std::array<std::uint64_t, 65536 / 64> starts_{};
};

// Every marker and negation, each list's bits among them in the order above.
constexpr auto ALL_NEEDLES = [] {
  std::array<std::string_view, TEMPORAL_MARKERS.size() + REPLACEMENT_MARKERS.size() + NEGATION_TERMS.size()> all{};
  auto at = std::copy(TEMPORAL_MARKERS.begin(), TEMPORAL_MARKERS.end(), all.begin());
  at = std::copy(REPLACEMENT_MARKERS.begin(), REPLACEMENT_MARKERS.end(), at);
  std::copy(NEGATION_TERMS.begin(), NEGATION_TERMS.end(), at);
  return all;
}();
constexpr std::uint32_t bits(std::size_t from, std::size_t count) { return ((1u << count) - 1) << from; }
constexpr std::uint32_t TEMPORAL_BITS = bits(0, TEMPORAL_MARKERS.size());
constexpr std::uint32_t REPLACEMENT_BITS = bits(TEMPORAL_MARKERS.size(), REPLACEMENT_MARKERS.size());
constexpr std::uint32_t NEGATION_BITS =
    bits(TEMPORAL_MARKERS.size() + REPLACEMENT_MARKERS.size(), NEGATION_TERMS.size());

std::uint32_t needles_found(std::string_view text) {
  static const NeedleScan<ALL_NEEDLES.size()> scan(ALL_NEEDLES);
  return scan.found(text);
}

// A "v" and digits standing as a whole word.
bool has_version_token(std::string_view text) {
  static const Regex version(R"((?<!\w)v\d+(?!\w))");
  return version.search(text);
}

// ICU's root lower-casing; text of ASCII alone lowers byte by byte to the same bytes.
std::string lowered_text(std::string_view text) {
  unsigned char high = 0;
  for (char c : text) high |= static_cast<unsigned char>(c);
  if (high >= 0x80) return to_lower(text);
  std::string out(text);
  for (char& c : out) c = static_cast<char>(c + (static_cast<unsigned char>(c - 'A') < 26 ? 'a' - 'A' : 0));
  return out;
}

bool is_word_byte(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

ConflictDecision decision(std::string_view outcome, std::string reason) {
  return {std::string(outcome), std::move(reason)};
}

// The text form of the model's `reason`; empty when it gave none.
std::string reason_text(const nlohmann::json& reason) {
  if (reason.is_null()) return {};
  if (reason.is_string()) return reason.get<std::string>();
  if (reason.is_boolean()) return reason.get<bool>() ? "True" : "False";
  if (reason.is_number_float()) return float_text(reason.get<double>());
  if ((reason.is_array() || reason.is_object()) && reason.empty()) return {};
  return reason.dump();
}

}  // namespace

ConflictText::ConflictText(std::string_view content)
    : content_(content), lowered_(lowered_text(content)), version_(has_version_token(lowered_)) {
  const std::uint32_t found = needles_found(lowered_);
  temporal_ = (found & TEMPORAL_BITS) != 0;
  replacement_ = (found & REPLACEMENT_BITS) != 0;
  negation_ = (found & NEGATION_BITS) != 0;
}

namespace {

// FNV-1a: words are short, and the table compares the words themselves on equal hashes.
std::uint64_t word_hash(std::string_view word) {
  std::uint64_t hash = 0xcbf29ce484222325ull;
  for (char c : word) hash = (hash ^ static_cast<unsigned char>(c)) * 0x100000001b3ull;
  return hash;
}

// Byte by byte: words are a few bytes long, shorter than a call to memcmp.
bool same_word(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

}  // namespace

// Keeps `word` in `table` (a power of two long, less than half full) unless it is there already;
// true when it was added.
bool add_word(std::vector<ConflictText::WordSlot>& table, std::string_view text, std::size_t at, std::size_t length,
              std::uint64_t hash) {
  const std::size_t mask = table.size() - 1;
  for (std::size_t slot = hash & mask;; slot = (slot + 1) & mask) {
    auto& s = table[slot];
    if (s.length == 0) {
      s = {hash, at, length};
      return true;
    }
    if (s.hash == hash && same_word(text.substr(s.at, s.length), text.substr(at, length))) return false;
  }
}

const std::vector<ConflictText::WordSlot>& ConflictText::words() const {
  if (words_made_) return words_;
  words_made_ = true;
  const std::string_view text = lowered_;
  words_.assign(64, WordSlot{});
  for (std::size_t at = 0; at < text.size();) {
    if (!is_word_byte(text[at])) {
      ++at;
      continue;
    }
    std::size_t end = at;
    while (end < text.size() && is_word_byte(text[end])) ++end;
    if (add_word(words_, text, at, end - at, word_hash(text.substr(at, end - at))) &&
        2 * ++word_count_ >= words_.size()) {
      std::vector<WordSlot> larger(2 * words_.size());
      for (const WordSlot& s : words_) {
        if (s.length > 0) add_word(larger, text, s.at, s.length, s.hash);
      }
      words_.swap(larger);
    }
    at = end;
  }
  return words_;
}

bool ConflictText::has_word(std::string_view word, std::uint64_t hash) const {
  const auto& table = words();
  const std::size_t mask = table.size() - 1;
  for (std::size_t slot = hash & mask;; slot = (slot + 1) & mask) {
    const WordSlot& s = table[slot];
    if (s.length == 0) return false;
    if (s.hash == hash && same_word(std::string_view(lowered_).substr(s.at, s.length), word)) return true;
  }
}

double ConflictText::word_overlap(const ConflictText& other) const {
  words();
  other.words();
  const ConflictText& fewer = word_count_ <= other.word_count_ ? *this : other;
  const ConflictText& more = word_count_ <= other.word_count_ ? other : *this;
  std::size_t shared = 0;
  for (const WordSlot& s : fewer.words_) {
    if (s.length > 0) shared += more.has_word(std::string_view(fewer.lowered_).substr(s.at, s.length), s.hash) ? 1 : 0;
  }
  std::size_t combined = word_count_ + other.word_count_ - shared;
  return static_cast<double>(shared) / static_cast<double>(combined == 0 ? 1 : combined);
}

std::optional<ConflictDecision> heuristic_conflict_decision(const ConflictText& existing, const ConflictText& proposed,
                                                            double similarity, double similarity_threshold) {
  if (similarity < similarity_threshold) {
    return decision(CONFLICT_DISTINCT, "similarity_below_threshold");
  }
  if (existing.lowered() == proposed.lowered()) return decision(CONFLICT_DISTINCT, "identical");

  if (proposed.temporal()) {
    if (existing.version() && proposed.version()) {
      return decision(CONFLICT_SUPERSEDES, "version_update");
    }
    if (proposed.replacement()) {
      return decision(CONFLICT_SUPERSEDES, "explicit_replacement");
    }
  }
  if (existing.negation() || proposed.negation()) {
    return decision(CONFLICT_CONFLICT, "negated_statement");
  }
  if (existing.word_overlap(proposed) >= SUBJECT_OVERLAP_THRESHOLD) {
    return decision(CONFLICT_CONFLICT, "high_subject_overlap");
  }
  return std::nullopt;
}

std::optional<ConflictDecision> heuristic_conflict_decision(std::string_view existing_content,
                                                            std::string_view proposed_content, double similarity,
                                                            double similarity_threshold) {
  if (similarity < similarity_threshold) {
    return decision(CONFLICT_DISTINCT, "similarity_below_threshold");
  }
  return heuristic_conflict_decision(ConflictText(existing_content), ConflictText(proposed_content), similarity,
                                     similarity_threshold);
}

std::string conflict_prompt(std::string_view existing_content, std::string_view proposed_content, double similarity) {
  std::string prompt;
  prompt.append("Existing Memory: ").append(existing_content).append("\n");
  prompt.append("Proposed Memory: ").append(proposed_content).append("\n");
  prompt.append("Similarity Score: ").append(float_text(similarity)).append("\n");
  return prompt;
}

ConflictDecision parse_conflict_answer(std::string_view answer) {
  nlohmann::json payload = parse_json_input_or_discarded<nlohmann::json>(answer);
  if (payload.is_discarded()) return decision(CONFLICT_DISTINCT, "llm_unparseable");
  if (!payload.is_object()) return decision(CONFLICT_DISTINCT, "llm_unknown");
  auto outcome = payload.find("outcome");
  if (outcome == payload.end() || !outcome->is_string()) {
    return decision(CONFLICT_DISTINCT, "llm_unknown");
  }
  const std::string& value = outcome->get_ref<const std::string&>();
  if (value != CONFLICT_CONFLICT && value != CONFLICT_DISTINCT && value != CONFLICT_SUPERSEDES) {
    return decision(CONFLICT_DISTINCT, "llm_unknown");
  }
  auto reason = payload.find("reason");
  std::string text = reason == payload.end() ? std::string() : reason_text(*reason);
  return decision(value, text.empty() ? "llm" : std::move(text));
}

ConflictResolver::ConflictResolver(GenerateTextFn generate_text, std::shared_ptr<const MneraEngineSettings> settings)
    : generate_text_(std::move(generate_text)),
      settings_(settings ? std::move(settings)
                         : std::make_shared<const MneraEngineSettings>(MneraEngineSettings::load())) {}

Task<ConflictDecision> ConflictResolver::resolve(StoredMemoryRecord existing, std::string proposed_content,
                                                 double similarity, bool ask_model) const {
  co_return co_await resolve(std::move(existing), std::make_shared<const ConflictText>(proposed_content), similarity,
                             ask_model);
}

Task<ConflictDecision> ConflictResolver::resolve(StoredMemoryRecord existing,
                                                 std::shared_ptr<const ConflictText> proposed, double similarity,
                                                 bool ask_model) const {
  const double threshold = settings_->conflict_similarity_threshold;
  // Below the threshold the texts are not read at all.
  std::optional<ConflictDecision> ruled =
      similarity < threshold
          ? decision(CONFLICT_DISTINCT, "similarity_below_threshold")
          : heuristic_conflict_decision(ConflictText(existing.content), *proposed, similarity, threshold);
  if (ruled) co_return *ruled;
  if (!ask_model) co_return decision(CONFLICT_DISTINCT, "llm_unavailable");
  std::string answer;
  try {
    answer = co_await generate_text_(settings_->conflict_model,
                                     conflict_prompt(existing.content, proposed->content(), similarity),
                                     std::string(CONFLICT_SYSTEM_PROMPT), std::string("json"));
  } catch (const TollvexClientError&) {
    ConflictDecision unavailable = decision(CONFLICT_DISTINCT, "llm_unavailable");
    unavailable.model_failed = true;
    co_return unavailable;
  }
  co_return parse_conflict_answer(answer);
}

}  // namespace mnera
