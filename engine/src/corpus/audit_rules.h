// The cheap rules of the corpus audit, free of stores and models: time-sensitive phrases, content
// tokens and their overlap, contradictory choice statements, memory hygiene, reading model
// answers and the memory references in them, and finding suppression.
#pragma once
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/models.h"
#include "corpus/audit_types.h"

namespace mnera {

using TokenSet = std::set<std::string>;

// Words left out of content tokens.
extern const std::set<std::string, std::less<>> AUDIT_STOPWORDS;

// The first time-sensitive phrase in `content`, as written there; nullopt when there is none.
std::optional<std::string> first_stale_keyword(std::string_view content);

// The content tokens of `text`: runs of at least three ASCII letters, digits, "_", "+", "-"
// starting with a letter or digit, lower-cased, stop words removed.
TokenSet content_tokens(std::string_view text);

// |a ∩ b| / min(|a|, |b|); 0 when either is empty.
double overlap_coefficient(const TokenSet& a, const TokenSet& b);

// True when a choice statement of one text ("use X not Y") is reversed in the other ("prefer Y
// over X"). Symmetric.
bool looks_conflicting(std::string_view a, std::string_view b);

// The hygiene reasons of a memory, in their fixed order (empty when it is in good shape).
std::vector<std::string> hygiene_reasons(const StoredMemoryRecord& memory, const CorpusAuditProfile& profile);

// A model answer as JSON: surrounding white space and a fenced block are removed, then the whole
// text or else the span from the first "{" or "[" to the last closer of the same kind is parsed.
// nullopt when nothing parses.
std::optional<nlohmann::ordered_json> parse_model_json(std::string_view text);

// The memory references of a model answer against the numbered list `listed_ids`: positions
// (whole numbers or digit texts; counted from 0 when any is 0, else from 1) and listed ids, each
// once in first-seen order. A value that is not a list gives none.
std::vector<std::string> normalize_memory_ids(const nlohmann::ordered_json& value,
                                              const std::vector<std::string>& listed_ids);

// `value` with two decimals ("0.87").
std::string two_decimals(double value);

// The suppression key of a finding: category, ":" and the first 60 characters of its text,
// lower-cased.
std::string suppression_key(const AuditFinding& finding);
// True when the key of `finding` occurs in one of the (lower-cased) suppression texts.
bool is_suppressed(const AuditFinding& finding, const std::vector<std::string>& lowered_suppressions);

}  // namespace mnera
