// A vector store that hands every call to another one: the base of test decorators that change or
// record a few calls and leave the rest to a real index.
#pragma once
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vectors/vector_store.h"

namespace mnera::test {

// The batched searches and the sweep's id lists keep the base class's forms, which go through
// the single calls below, so a decorator that overrides a single call sees every one. The joint
// row-and-vector write is never offered: it would pass the decorator by.
class ForwardingVectorStore : public VectorStore {
 public:
  explicit ForwardingVectorStore(std::shared_ptr<VectorStore> inner) : inner_(std::move(inner)) {}

  Task<void> connect() override { return inner_->connect(); }
  Task<void> close() override { return inner_->close(); }
  Task<void> upsert_memory_embedding(std::string id, std::vector<float> v, nlohmann::ordered_json payload) override {
    return inner_->upsert_memory_embedding(std::move(id), std::move(v), std::move(payload));
  }
  Task<void> upsert_cache_embedding(std::string id, std::vector<float> v, nlohmann::ordered_json payload) override {
    return inner_->upsert_cache_embedding(std::move(id), std::move(v), std::move(payload));
  }
  Task<std::optional<std::vector<float>>> get_memory_embedding(std::string id) override {
    return inner_->get_memory_embedding(std::move(id));
  }
  Task<std::vector<CacheVectorHit>> search_cache(std::vector<float> v, double threshold, std::string model,
                                                 int context_depth, Instant now, int limit) override {
    return inner_->search_cache(std::move(v), threshold, std::move(model), context_depth, now, limit);
  }
  Task<std::vector<VectorHit>> search_memory_embeddings(std::vector<float> v, int limit, VectorFilter filter,
                                                        std::optional<double> min_similarity = std::nullopt) override {
    return inner_->search_memory_embeddings(std::move(v), limit, std::move(filter), min_similarity);
  }
  Task<void> delete_memory_embeddings(std::vector<std::string> ids) override {
    return inner_->delete_memory_embeddings(std::move(ids));
  }
  Task<void> delete_cache_embeddings(std::vector<std::string> ids) override {
    return inner_->delete_cache_embeddings(std::move(ids));
  }
  Task<void> drop_cache_embeddings(std::vector<std::string> ids) override {
    return inner_->drop_cache_embeddings(std::move(ids));
  }
  Task<std::vector<std::string>> memory_vector_ids() override { return inner_->memory_vector_ids(); }
  Task<std::vector<std::string>> cache_vector_ids() override { return inner_->cache_vector_ids(); }
  Task<void> mark_memory_archived(std::string id) override { return inner_->mark_memory_archived(std::move(id)); }
  Task<void> mark_memory_restored(std::string id) override { return inner_->mark_memory_restored(std::move(id)); }
  Task<std::vector<VectorHit>> find_similar(std::string id, int limit, double threshold) override {
    return inner_->find_similar(std::move(id), limit, threshold);
  }
  Task<std::int64_t> count_vectors() override { return inner_->count_vectors(); }

 protected:
  VectorStore& inner() { return *inner_; }

 private:
  std::shared_ptr<VectorStore> inner_;
};

}  // namespace mnera::test
