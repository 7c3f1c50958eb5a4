// Acting on a saved audit run: archive stale and oversized memories, resolve redundancy clusters
// by archiving hollow duplicates or merging the cluster into one memory; and the merge on its own.
#include <algorithm>
#include <set>
#include <tuple>

#include <spdlog/spdlog.h>

#include "common/ids.h"
#include "common/secrets.h"
#include "common/text.h"
#include "common/time_iso.h"
#include "core/models.h"
#include "corpus/audit.h"
#include "model/generate_within.h"
#include "store/memory_store.h"
#include "vectors/memory_with_vector.h"
#include "vectors/vector_store.h"

namespace mnera {

namespace {

using ojson = nlohmann::ordered_json;

// True when every member found is shorter than the hollow limit (also when none is found).
bool all_hollow(const std::vector<StoredMemoryRecord>& members) {
  return std::all_of(members.begin(), members.end(),
                     [](const StoredMemoryRecord& m) { return cp_len(strip(m.content)) < HOLLOW_LIMIT_CHARS; });
}

std::string merge_prompt(const std::vector<StoredMemoryRecord>& members) {
  std::string prompt =
      "Merge the memory entries below into one short memory text. Keep every distinct fact they hold, add "
      "nothing else, and answer with the merged text only.\n\n";
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (i) prompt += "\n\n---\n\n";
    prompt += "Memory " + std::to_string(i + 1) + ":\n" + members[i].content;
  }
  return prompt;
}

// The member that survives a merge without the model: greatest by importance, then content
// length, then update time.
const StoredMemoryRecord& fallback_member(const std::vector<StoredMemoryRecord>& members) {
  return *std::max_element(members.begin(), members.end(), [](const auto& x, const auto& y) {
    return std::make_tuple(x.importance, cp_len(x.content), std::string_view(x.updated_at)) <
           std::make_tuple(y.importance, cp_len(y.content), std::string_view(y.updated_at));
  });
}

}  // namespace

Task<std::vector<std::string>> AuditService::archive_all(const std::vector<std::string>& ids) {
  const std::string archived_at = format_offset(now_utc());
  std::vector<std::string> archived;
  for (const auto& id : ids) {
    if (!co_await memory_store_->archive_memory(id, archived_at)) continue;
    co_await vector_store_->mark_memory_archived(id);
    archived.push_back(id);
  }
  co_return archived;
}

Task<std::vector<AuditApplyAction>> AuditService::apply_findings(std::string run_id,
                                                                 std::vector<std::string> finding_ids) {
  auto run = co_await memory_store_->get_audit_run(run_id);
  if (!run) throw AuditRunNotFoundError("Audit run '" + run_id + "' not found");
  std::map<std::string, AuditFinding> findings;
  if (run->findings.is_array()) {
    for (const auto& stored : run->findings) {
      AuditFinding f = AuditFinding::from_stored(stored);
      findings.emplace(f.id, std::move(f));
    }
  }

  std::vector<AuditApplyAction> actions;
  for (const auto& finding_id : finding_ids) {
    auto found = findings.find(finding_id);
    if (found == findings.end()) {
      actions.push_back({finding_id, "skipped", {}, "Finding ID not found in run"});
      continue;
    }
    const AuditFinding& f = found->second;
    const auto& ids = f.memory_ids;

    if (f.category == "redundancy" && ids.size() >= 2) {
      bool hollow = false;
      try {
        hollow = all_hollow(co_await memory_store_->get_memories_by_ids(ids));
      } catch (const std::exception& e) {
        spdlog::warn("audit apply: cannot load the members of {}: {}", finding_id, e.what());
      }
      if (hollow) {
        std::vector<std::string> archived = co_await archive_all(ids);
        const std::size_t count = archived.size();
        actions.push_back({finding_id, "archived", std::move(archived),
                           "Archived " + std::to_string(count) + " hollow duplicate(s) (content < " +
                               std::to_string(HOLLOW_LIMIT_CHARS) + " chars); skipped merge to avoid cascade"});
        continue;
      }
      std::optional<MergeOutcome> merged;
      std::string error;
      try {
        merged = co_await merge_into_one(ids);
      } catch (const std::exception& e) {
        error = e.what();
      }
      if (!merged) {
        actions.push_back({finding_id, "skipped", ids, "Merge failed: " + error});
        continue;
      }
      std::vector<std::string> touched{merged->merged_id};
      touched.insert(touched.end(), merged->archived_ids.begin(), merged->archived_ids.end());
      actions.push_back({finding_id, "merged", std::move(touched),
                         "Merged into " + merged->merged_id + "; archived " +
                             std::to_string(merged->archived_ids.size()) + " originals"});
      continue;
    }

    if ((f.category == "staleness" || f.category == "size") && !ids.empty()) {
      std::vector<std::string> archived = co_await archive_all(ids);
      const std::size_t count = archived.size();
      actions.push_back({finding_id, "archived", std::move(archived),
                         "Archived " + std::to_string(count) + " memory(s) (" + f.category + ")"});
      continue;
    }

    actions.push_back({finding_id, "skipped", ids, "Category '" + f.category + "' has no automated fix"});
  }
  const bool applied_any = std::any_of(actions.begin(), actions.end(),
                                       [](const AuditApplyAction& action) { return action.action != "skipped"; });
  if (applied_any && drop_recall_answers_) co_await drop_recall_answers_();
  co_return actions;
}

Task<MergeOutcome> AuditService::merge_memories(std::vector<std::string> memory_ids) {
  MergeOutcome outcome = co_await merge_into_one(std::move(memory_ids));
  if (drop_recall_answers_) co_await drop_recall_answers_();
  co_return outcome;
}

Task<MergeOutcome> AuditService::merge_into_one(std::vector<std::string> memory_ids) {
  const std::vector<StoredMemoryRecord> members = co_await memory_store_->get_memories_by_ids(memory_ids);
  if (members.size() < 2) throw MergeTooFewError("Need at least two memories to merge");

  std::string merged_text;
  try {
    if (!generate_) throw std::runtime_error("no model client");
    merged_text = strip(co_await generate_within(generate_, llm_timeout_, model_, merge_prompt(members)));
  } catch (const std::exception& e) {
    spdlog::warn("audit merge: the model gave no merged text, keeping the most important member: {}", e.what());
    merged_text.clear();
  }
  // An empty answer would store an empty memory and lose every member's content.
  if (merged_text.empty()) merged_text = strip(fallback_member(members).content);

  const std::string content = redact_sensitive_content(merged_text).first;
  const std::string hash = content_hash(content);

  MergeOutcome outcome;
  std::vector<std::string> originals;
  if (auto existing = co_await memory_store_->find_by_hash(hash)) {
    outcome.merged_id = existing->id;
    for (const auto& id : memory_ids) {
      if (id != existing->id) originals.push_back(id);
    }
  } else {
    outcome.merged_id = co_await insert_merged(members, content, hash);
    originals = std::move(memory_ids);
  }
  // Only the given ids that name a stored memory are archived and reported.
  outcome.archived_ids = co_await archive_all(originals);
  co_return outcome;
}

Task<std::string> AuditService::insert_merged(const std::vector<StoredMemoryRecord>& members,
                                              const std::string& content, const std::string& hash) {
  StoredMemoryRecord record;
  record.id = uuid4();
  record.content = content;
  record.content_hash = hash;
  record.memory_type = members.front().memory_type;
  record.project_id = members.front().project_id;
  record.source_agent = AUDIT_MERGE_SOURCE;
  for (const auto& m : members) {
    record.importance = std::max(record.importance, m.importance);
    for (const auto& tag : m.tags) {
      if (std::find(record.tags.begin(), record.tags.end(), tag) == record.tags.end()) record.tags.push_back(tag);
    }
  }
  record.created_at = format_offset(now_utc());
  record.updated_at = record.created_at;

  // The vector first, so that the stored row names an embedding only when there is one; merged
  // knowledge then stays recallable and later audits pair it.
  std::optional<std::vector<float>> embedding;
  if (embed_) {
    try {
      embedding = co_await embed_(content);
    } catch (const std::exception& e) {
      spdlog::warn("audit merge: merged memory {} stored without a vector: {}", record.id, e.what());
    }
  }
  co_await insert_memory_with_vector(*memory_store_, *vector_store_, record, std::move(embedding));
  co_return record.id;
}

}  // namespace mnera
