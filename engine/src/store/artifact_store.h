// The context artifacts topic of the memory store: artifacts, their sources and the expansion
// totals. A backend reads and writes rows; cutting an expansion out of a body is done once, here,
// above every backend. The rules every store topic keeps (times, ids, commits) are told in
// store/memory_store.h.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/async.h"
#include "store/context_artifacts.h"

namespace mnera {

// An artifact's metadata and its stored text (empty once the body was cleaned up).
struct ArtifactBody {
  ArtifactCreateResponse artifact;
  std::string text;
};

class ArtifactStore {
 public:
  virtual ~ArtifactStore() = default;

  // The project's artifact with the upload's digest, unchanged, with deduplicated true; else a
  // new artifact. The quota checks (ArtifactQuotaExceededError, nothing written) and the insert
  // are one transaction, so concurrent uploads cannot both take the last place. An upload naming
  // a source leaves one source row, for a found artifact too.
  virtual Task<ArtifactCreateResult> create_or_get_artifact(ArtifactUpload upload) = 0;
  // The artifact only when it belongs to the project.
  virtual Task<std::optional<ArtifactCreateResponse>> get_artifact_by_id(std::string project_id,
                                                                         std::string artifact_id) = 0;
  virtual Task<std::optional<ArtifactCreateResponse>> get_artifact_by_id_any_project(std::string artifact_id) = 0;
  // The project's artifact with its text, nullopt when the project has none of that id.
  virtual Task<std::optional<ArtifactBody>> read_artifact_body(std::string project_id, std::string artifact_id) = 0;
  // Empties the bodies of artifacts expired at `now` (rows and metadata stay).
  virtual Task<ArtifactCleanupResult> cleanup_expired_artifact_bodies(std::string now) = 0;
  // The artifact's source rows, oldest first.
  virtual Task<std::vector<ArtifactSourceModel>> list_artifact_sources(std::string artifact_id) = 0;
  // Adds one expansion to the running totals.
  virtual Task<void> record_expansion_metrics(std::int64_t latency_ms, std::int64_t returned_tokens) = 0;
  virtual Task<ExpansionStatsResponse> get_expansion_stats() = 0;

  // A slice of the project's artifact (see slice_artifact_*), nullopt when the project has none
  // of that id. An emptied body slices as an empty text.
  Task<std::optional<ArtifactExpansion>> expand_artifact_lines(std::string project_id, std::string artifact_id,
                                                               std::int64_t start_line, std::int64_t end_line,
                                                               SliceLimits limits);
  Task<std::optional<ArtifactExpansion>> expand_artifact_head_tail(std::string project_id, std::string artifact_id,
                                                                   std::int64_t head_lines, std::int64_t tail_lines,
                                                                   SliceLimits limits);
  Task<std::optional<ArtifactExpansion>> expand_artifact_search(std::string project_id, std::string artifact_id,
                                                                std::string query, SliceLimits limits);
};

}  // namespace mnera
