// The read side of the corpus: recall (the best memories for a question) and search (the same,
// paged). Vector hits are ranked by one composite score of similarity, importance, type weight and
// recency; when the local-model service or the vector search is unavailable, recall degrades to a
// keyword search in the memory store and says so in its answer.
#pragma once
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/async.h"
#include "common/time_iso.h"
#include "core/models.h"
#include "model/model_calls.h"
#include "pipeline/scorer.h"
#include "store/memory_store.h"
#include "vectors/vector_filter.h"
#include "vectors/vector_store.h"

namespace mnera {

// A memory loses its recency linearly over this many days.
inline constexpr int RECENCY_WINDOW_DAYS = 30;
// Words that never become keyword terms.
inline constexpr std::array<std::string_view, 9> KEYWORD_STOP_WORDS{"and",  "for",  "the",  "was", "from",
                                                                    "that", "this", "were", "with"};

inline constexpr std::string_view RETRIEVAL_SEMANTIC = "semantic";
inline constexpr std::string_view RETRIEVAL_KEYWORD = "keyword";

// Weights of the composite score.
inline constexpr double SCORE_WEIGHT_SIMILARITY = 0.5;
inline constexpr double SCORE_WEIGHT_IMPORTANCE = 0.25;
inline constexpr double SCORE_WEIGHT_TYPE = 0.1;
inline constexpr double SCORE_WEIGHT_RECENCY = 0.15;

// Least number of vector hits a recall asks for (else limit x 5).
inline constexpr int RECALL_MIN_VECTOR_HITS = 20;

struct RecallResponse {
  std::vector<ScoredMemoryRecord> memories;  // best first
  std::int64_t total = 0;                    // ranked memories before the cut to the limit
  std::int64_t query_ms = 0;
  std::string retrieval_mode = std::string(RETRIEVAL_SEMANTIC);
};

// One page of a search; the routes add `truncated` and `deferred` when they cut the page.
struct SearchResponse {
  std::vector<ScoredMemoryRecord> memories;
  std::int64_t total = 0;
  int page = 1;
  int page_size = 1;
  bool has_more = false;
  std::string retrieval_mode = std::string(RETRIEVAL_SEMANTIC);
};

// The query without surrounding (Unicode) white space.
std::string normalize_query(std::string_view query);

// Lower-cased white-space-separated pieces reduced to their letters and digits, keeping those of
// 3 or more code points that are no stop words, each once, in order of first appearance.
std::vector<std::string> keyword_terms(std::string_view query);

// max(0, 1 - age in days / RECENCY_WINDOW_DAYS); a future creation time counts as age 0.
// Throws TimeParseError when created_at is no ISO 8601 text.
double calculate_recency_score(const StoredMemoryRecord& memory, Instant now);

// 0.5 x similarity + 0.25 x importance + 0.1 x type weight + 0.15 x recency.
double calculate_composite_score(const StoredMemoryRecord& memory, double similarity, Instant now);

// Scores every memory (similarity from its hit, 0 without one; a later hit of the same id wins)
// and sorts best first by score, then by later creation time, then by smaller id (the order of
// core/result_order.h), so that equal scores never depend on the order the memories came in.
std::vector<ScoredMemoryRecord> rank_memories(std::vector<StoredMemoryRecord> memories,
                                              const std::vector<VectorHit>& hits, Instant now);

// The vector-payload conditions of a recall filter, in a fixed order: not archived (unless
// included), type, project, writer, least importance, creation range, tags (any of them).
// nullopt when there is no condition at all.
VectorFilter build_memory_filter(const std::optional<MemoryFilterModel>& filter_model, bool include_archived);

// A failure of the local-model service: its client's error or a time-out anywhere in the chain.
bool is_model_failure(const std::exception& e);

class MemoryQueryService {
 public:
  MemoryQueryService(std::shared_ptr<MemoryStore> memory_store, std::shared_ptr<VectorStore> vector_store,
                     EmbedTextFn embed_query, NowFn now = now_utc);

  // The embedding of a query; routes embed a query once and pass the vector on.
  Task<std::vector<float>> embed_query(std::string query) const;

  // The best `limit` memories for `query`, touching the ones returned. A blank query lists the
  // most important recent memories without touching them. A TollvexClientError or a time-out
  // anywhere in the error's cause chain switches to keyword mode; other errors propagate.
  // Without `embedding` the query is embedded here.
  Task<RecallResponse> recall(std::string query, int limit, std::optional<MemoryFilterModel> filter_model,
                              std::optional<std::vector<float>> embedding = std::nullopt) const;

  // As recall, for a caller that trimmed (see normalize_query) and embedded the query itself and
  // records the accesses itself (after its answer, see RecallActivity): nothing is trimmed,
  // embedded or touched here. Without `embedding` (the caller's embedding failed, and a second
  // wait for the model would only double the delay) keyword mode follows at once.
  Task<RecallResponse> rank(std::string trimmed, int limit, std::optional<MemoryFilterModel> filter_model,
                            std::optional<std::vector<float>> embedding) const;

  // Page `page` (from 1) of `page_size` recalled memories. Every memory up to the end of the
  // page, and one more that tells whether more exist, is touched.
  Task<SearchResponse> search(std::string query, int page, int page_size,
                              std::optional<MemoryFilterModel> filter_model) const;

 private:
  enum class Embedding { given, embed_here, failed };
  Task<RecallResponse> ranked(std::string normalized, int limit, std::optional<MemoryFilterModel> filter_model,
                              std::optional<std::vector<float>> embedding, Embedding how, bool touch) const;

  const std::shared_ptr<MemoryStore> memory_store_;
  const std::shared_ptr<VectorStore> vector_store_;
  const EmbedTextFn embed_query_;
  const NowFn now_;
};

}  // namespace mnera
