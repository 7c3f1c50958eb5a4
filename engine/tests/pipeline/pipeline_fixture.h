// Shared pieces of the pipeline tests: the real SQLite memory store and sqlite-vec index in a
// temporary folder, a vector store wrapper that records searches and can fail them, and pinned
// unit vectors with known similarities.
#pragma once
#include <cmath>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/time_iso.h"
#include "core/config.h"
#include "core/models.h"
#include "store/sqlite/sqlite_store.h"
#include "support/forwarding_vector_store.h"
#include "support/test_support.h"
#include "vectors/sqlite_vec_store.h"

namespace mnera::test {

// A unit vector whose similarity (cosine) to axis(0) is `similarity`, leaning towards axis
// `other` (1..767) for the rest.
inline std::vector<float> pinned_vector(double similarity, int other = 1) {
  std::vector<float> v(EMBED_DIMS, 0.0f);
  v[0] = static_cast<float>(similarity);
  v[other] = static_cast<float>(std::sqrt(std::max(0.0, 1.0 - similarity * similarity)));
  return v;
}

// Forwards to a real vector store; records the memory searches and can make them fail.
class RecordingVectorStore : public ForwardingVectorStore {
 public:
  using ForwardingVectorStore::ForwardingVectorStore;

  std::vector<int> memory_search_limits;
  std::vector<VectorFilter> memory_search_filters;
  std::exception_ptr memory_search_error;   // thrown by every memory search while set
  bool drop_memory_filter = false;          // search without the filter (an index lagging behind)
  std::optional<Instant> cache_search_now;  // the cache search sees this time instead

  Task<std::vector<CacheVectorHit>> search_cache(std::vector<float> v, double threshold, std::string model,
                                                 int context_depth, Instant now, int limit) override {
    return inner().search_cache(std::move(v), threshold, std::move(model), context_depth,
                                cache_search_now.value_or(now), limit);
  }
  Task<std::vector<VectorHit>> search_memory_embeddings(std::vector<float> v, int limit, VectorFilter filter,
                                                        std::optional<double> min_similarity = std::nullopt) override {
    memory_search_limits.push_back(limit);
    memory_search_filters.push_back(filter);
    if (memory_search_error) std::rethrow_exception(memory_search_error);
    if (drop_memory_filter) filter = std::nullopt;
    return inner().search_memory_embeddings(std::move(v), limit, std::move(filter), min_similarity);
  }
};

// The real stores over one fresh database file.
struct RealStores {
  TempDir dir;
  std::shared_ptr<MneraEngineSettings> settings = [this] {
    auto s = std::make_shared<MneraEngineSettings>();
    s->backend = "embedded";
    s->data_dir = dir.path().string();
    return s;
  }();
  std::shared_ptr<SqliteMemoryStore> memory_store = std::make_shared<SqliteMemoryStore>(settings);
  std::shared_ptr<RecordingVectorStore> vector_store = std::make_shared<RecordingVectorStore>(
      std::make_shared<SqliteVectorStore>(settings, bin_path("vec0.so"), memory_store->worker()));
};

}  // namespace mnera::test
