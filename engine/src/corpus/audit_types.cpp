#include "corpus/audit_types.h"

#include <algorithm>

#include "common/text.h"
#include "common/validation.h"

namespace mnera {

using ojson = nlohmann::ordered_json;

ojson AuditFinding::to_json() const {
  ojson j;
  j["id"] = id;
  j["category"] = category;
  j["severity"] = severity;
  j["confidence"] = confidence;
  j["memory_ids"] = memory_ids;
  j["finding"] = finding;
  j["suggested_fix"] = suggested_fix;
  return j;
}

AuditFinding AuditFinding::from_stored(const ojson& j) {
  AuditFinding f;
  if (!j.is_object()) return f;
  auto text = [&](const char* key, std::string& out) {
    auto it = j.find(key);
    if (it != j.end() && it->is_string()) out = it->get<std::string>();
  };
  text("id", f.id);
  text("category", f.category);
  text("severity", f.severity);
  text("finding", f.finding);
  text("suggested_fix", f.suggested_fix);
  if (auto it = j.find("confidence"); it != j.end() && it->is_number()) f.confidence = it->get<double>();
  if (auto it = j.find("memory_ids"); it != j.end() && it->is_array()) {
    for (const auto& id : *it) {
      if (id.is_string()) f.memory_ids.push_back(id.get<std::string>());
    }
  }
  return f;
}

AuditFileEntry AuditFileEntry::read(ObjectReader& reader) {
  AuditFileEntry e;
  e.name = reader.required_string("name");
  e.path = reader.required_string("path");
  e.content = reader.required_string("content");
  return e;
}

ojson AuditResponse::findings_json() const {
  ojson list = ojson::array();
  for (const auto& f : findings) list.push_back(f.to_json());
  return list;
}

ojson AuditResponse::to_json() const {
  ojson j;
  j["run_id"] = run_id;
  j["scope"] = scope;
  j["project_id"] = project_id ? ojson(*project_id) : ojson(nullptr);
  j["findings"] = findings_json();
  j["memories_analyzed"] = memories_analyzed;
  j["suppressed_count"] = suppressed_count;
  j["run_at"] = run_at;
  return j;
}

CorpusAuditProfile CorpusAuditProfile::from_memories(const std::vector<StoredMemoryRecord>& memories) {
  std::vector<std::int64_t> lengths;
  lengths.reserve(memories.size());
  for (const auto& m : memories) lengths.push_back(static_cast<std::int64_t>(cp_len(strip(m.content))));
  return from_lengths(std::move(lengths));
}

CorpusAuditProfile CorpusAuditProfile::from_lengths(std::vector<std::int64_t> lengths) {
  CorpusAuditProfile p;
  if (lengths.empty()) return p;
  std::sort(lengths.begin(), lengths.end());
  const auto n = lengths.size();
  p.memory_count = static_cast<std::int64_t>(n);
  p.median_length = lengths[n / 2];
  const auto p90_index = std::min(n - 1, static_cast<std::size_t>(static_cast<double>(n - 1) * 0.9));
  p.p90_length = lengths[p90_index];
  p.long_entry_threshold = std::max({std::int64_t{700}, static_cast<std::int64_t>(p.median_length * 2.5),
                                     static_cast<std::int64_t>(p.p90_length * 1.25)});
  return p;
}

ojson AuditApplyAction::to_json() const {
  ojson j;
  j["finding_id"] = finding_id;
  j["action"] = action;
  j["memory_ids"] = memory_ids;
  j["detail"] = detail;
  return j;
}

}  // namespace mnera
