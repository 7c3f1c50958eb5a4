// What the audit's two sources (audit.cpp: the run and its rule detectors; audit_model_findings.cpp:
// the findings the model is asked for) share: the state of one run and the readers of the model's
// answers. Not part of the corpus layer's interface.
#pragma once
#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "corpus/audit.h"
#include "corpus/audit_rules.h"

namespace mnera {

// Two memories the similar-pair search found close, with their similarity.
struct RedundancyEdge {
  std::string a;
  std::string b;
  double similarity = 0.0;
};

struct AuditService::Pair {
  const StoredMemoryRecord* a;
  const StoredMemoryRecord* b;
  double similarity;
};

struct AuditService::RunContext {
  std::string scope;
  std::vector<StoredMemoryRecord> project_memories;
  std::vector<StoredMemoryRecord> global_memories;
  std::vector<StoredMemoryRecord> audited;
  CorpusAuditProfile profile;
  Instant now;
  std::vector<AuditFinding> findings;
  std::map<std::string, int> counters;
  std::vector<RedundancyEdge> redundancy_edges;
  std::unordered_map<std::string, TokenSet> tokens;

  std::string next_id(const std::string& prefix) { return prefix + std::to_string(++counters[prefix]); }
  const TokenSet& tokens_of(const StoredMemoryRecord& m) {
    auto it = tokens.find(m.id);
    if (it == tokens.end()) it = tokens.emplace(m.id, content_tokens(m.content)).first;
    return it->second;
  }
  void add(std::string prefix, std::string category, std::string severity, double confidence,
           std::vector<std::string> memory_ids, std::string finding, std::string fix) {
    findings.push_back(AuditFinding{next_id(prefix), std::move(category), std::move(severity), confidence,
                                    std::move(memory_ids), std::move(finding), std::move(fix)});
  }
};

namespace audit_answers {

using ojson = nlohmann::ordered_json;

inline double clamp(double v, double lo, double hi) { return std::min(hi, std::max(lo, v)); }

// A model answer member as a number; nullopt when absent or null, `bad` set when of another type.
inline std::optional<double> number_member(const ojson& object, const char* key, bool& bad) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::nullopt;
  if (!it->is_number()) {
    bad = true;
    return std::nullopt;
  }
  return it->get<double>();
}

inline std::string text_member(const ojson& object, const char* key, const std::string& fallback) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return fallback;
  return it->get<std::string>();
}

inline std::string joined(const std::vector<std::string>& items, std::size_t limit, const std::string& sep) {
  std::string out;
  for (std::size_t i = 0; i < items.size() && i < limit; ++i) out += (i ? sep : "") + items[i];
  return out;
}

}  // namespace audit_answers

}  // namespace mnera
