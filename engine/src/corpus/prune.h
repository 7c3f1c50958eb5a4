// Pruning: archives stale memories (old, unimportant, rarely read) and near-duplicates (pairs whose
// embeddings are almost the same, of which the less important one goes). Nothing is deleted:
// archived memories can be restored. A dry run finds the same candidates and writes nothing.
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "common/async.h"
#include "common/json_text.h"
#include "core/models.h"
#include "corpus/recall_answers_drop.h"
#include "model/model_calls.h"

namespace mnera {

class MemoryStore;
class VectorStore;

// Two near-identical memories: the one kept, the one to archive and their similarity.
struct DuplicatePair {
  std::string keep_id;
  std::string drop_id;
  double similarity = 0.0;
};

// The parameters of one run.
struct PruneOptions {
  std::int64_t min_age_days = 30;
  double min_importance = 0.0;
  double max_importance = 0.25;
  std::int64_t max_access_count = 1;
  double dedup_threshold = 0.97;
  bool dry_run = false;
  std::optional<std::string> project_id;                 // a project id; names are not resolved
  std::optional<std::vector<std::string>> include_tags;  // stale only with at least one of these

  // The fixed profile of the automatic prune: 7 days, importance 0.3 to 0.59, at most 2 reads,
  // threshold 0.95, tags any of "agent-stack", every project.
  static PruneOptions automatic(bool dry_run);
};

struct PruneResult {
  std::vector<std::string> archived_stale;
  std::vector<std::string> archived_dupes;
  bool dry_run = false;
  std::vector<StoredMemoryRecord> stale;
  std::vector<DuplicatePair> pairs;
  std::map<std::string, StoredMemoryRecord> records;  // the known memories of the pairs

  // True when the run archived at least one memory.
  bool archived_any() const { return !archived_stale.empty() || !archived_dupes.empty(); }
  // {"dry_run", "archived_stale_count", "archived_dupes_count", "archived_stale_ids",
  //  "archived_dupes_ids", "stale_previews", "dupe_previews"}; pairs touching an archived stale id
  // are left out of dupe_previews, similarities are rounded to 4 decimals (half to even).
  nlohmann::ordered_json to_json() const;
};

// {"id", "content", "memory_type", "importance", "created_at", "last_accessed_at",
//  "access_count", "tags", "project_id"}
nlohmann::ordered_json memory_preview(const StoredMemoryRecord& memory);

class PruneService {
 public:
  // Memories read for staleness and previews, and embedded for duplicates, at most.
  static constexpr int STALE_SCAN_LIMIT = 2000;
  static constexpr int DUPLICATE_SCAN_LIMIT = 500;
  static constexpr int DUPLICATE_NEIGHBOURS = 5;

  // `embed_query` embeds memory contents for the duplicate scan; `generate_id` is kept for the
  // callers' symmetry and not used; `drop_recall_answers` (absent: nothing to drop) is called
  // after a run whose result names archived memories.
  PruneService(std::shared_ptr<MemoryStore> memory_store, std::shared_ptr<VectorStore> vector_store,
               EmbedTextFn embed_query, std::function<std::string()> generate_id = {},
               DropRecallAnswersFn drop_recall_answers = {});

  // Finds stale memories and duplicate pairs among the non-archived memories (of the project when
  // given) and, unless a dry run, archives them in the memory store and the vector index. The
  // neighbours of the duplicate scan are non-archived memories of the same project when one is
  // given. An embedding failure skips that memory; store and index errors end the run (archivings
  // done stay, the cached recall answers are not dropped). The cached recall answers are dropped
  // when the result names archived memories, a dry run's candidates included.
  Task<PruneResult> run(PruneOptions options);

 private:
  // run without the drop of the cached recall answers.
  Task<PruneResult> find_and_archive(PruneOptions options);
  Task<std::vector<StoredMemoryRecord>> find_stale(const PruneOptions& options);
  Task<std::vector<DuplicatePair>> find_dupes(const PruneOptions& options);

  const std::shared_ptr<MemoryStore> memory_store_;
  const std::shared_ptr<VectorStore> vector_store_;
  const EmbedTextFn embed_query_;
  const std::function<std::string()> generate_id_;
  const DropRecallAnswersFn drop_recall_answers_;
};

}  // namespace mnera
