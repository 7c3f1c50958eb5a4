// One fixture over both vector stores: the embedded index on a fresh mnera.db (with the memory and
// cache rows it checks candidates against) and the Qdrant store on a fresh Qdrant stand-in (with
// the payloads it filters on). A memory or cache entry is added to both in the form each one reads.
// Identifiers are UUIDs made from short names (uid("a")), which Qdrant requires.
#pragma once
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/ids.h"
#include "common/time_iso.h"
#include "support/qdrant_standin.h"
#include "vectors/qdrant_store.h"
#include "vectors/vector_fixture.h"

namespace mnera::test {

enum class VectorBackend { embedded, qdrant };

inline std::string vector_backend_name(const ::testing::TestParamInfo<VectorBackend>& info) {
  return info.param == VectorBackend::embedded ? "Embedded" : "Qdrant";
}

class BackendVectorTest : public ::testing::TestWithParam<VectorBackend> {
 protected:
  void SetUp() override {
    auto settings = std::make_shared<MneraEngineSettings>();
    settings->data_dir = dir.path().string();
    settings->embed_model = "model-x";
    // The rows are written for both stores (the Qdrant store never reads them).
    create_relational_tables(db_path());
    if (qdrant()) {
      standin = std::make_unique<QdrantStandin>();
      settings->qdrant_url = standin->base_url();
      store_ = std::make_unique<QdrantMemoryStore>(settings);
    } else {
      store_ = std::make_unique<SqliteVectorStore>(settings, bin_path("vec0.so"));
    }
  }
  void TearDown() override {
    if (store_) run_sync(store_->close());
  }

  bool qdrant() const { return GetParam() == VectorBackend::qdrant; }
  VectorStore& store() { return *store_; }
  std::string db_path() const { return dir.file("mnera.db"); }

  // The UUID standing for `name` in this test.
  std::string uid(const std::string& name) {
    auto id = uuid5_dns("mnera-vector-test." + name);
    names_[id] = name;
    return id;
  }
  std::vector<std::string> names(const std::vector<VectorHit>& hits) {
    std::vector<std::string> out;
    for (const auto& h : hits) out.push_back(name_of(h.id));
    return out;
  }
  std::string name_of(const std::string& id) {
    auto it = names_.find(id);
    return it == names_.end() ? id : it->second;
  }

  // The memory (`m.id` a short name) as a row and a vector at cosine `c`, with its payload.
  void add_memory(MemoryRow m, double c) { add_memory_vector(std::move(m), vector_at_cosine(c)); }
  void add_memory_vector(MemoryRow m, std::vector<float> vector) {
    m.id = uid(m.id);
    insert_memory_row(db_path(), m);
    nlohmann::ordered_json payload = {{"memory_type", m.memory_type},
                                      {"project_id", m.project_id},
                                      {"source_agent", m.source_agent},
                                      {"importance", m.importance},
                                      {"created_at", stored_to_wire(m.created_at)},
                                      {"is_archived", m.is_archived},
                                      {"supersedes", nullptr},
                                      {"tags", nlohmann::ordered_json::parse(m.tags)}};
    run_sync(store().upsert_memory_embedding(m.id, std::move(vector), std::move(payload)));
  }
  // Archives or restores the memory as the write path does: its row, then the vector's mark.
  void set_archived(const std::string& name, bool archived) {
    Db db(db_path());
    db.run("UPDATE memories SET is_archived = ? WHERE id = ?", archived, uid(name));
    if (archived) {
      run_sync(store().mark_memory_archived(uid(name)));
    } else {
      run_sync(store().mark_memory_restored(uid(name)));
    }
  }
  // The cache entry (`c.id` a short name) as a row and a vector at cosine `cosine`, with its payload.
  void add_cache_entry(CacheRow c, double cosine) {
    c.id = uid(c.id);
    insert_cache_row(db_path(), c);
    const Instant expires = parse_iso(c.expires_at);
    nlohmann::ordered_json payload = {
        {"query_hash", "qh-" + c.id},
        {"model", c.model},
        {"context_depth", c.context_depth},
        {"expires_at", format_offset(expires)},
        {"expires_at_ts", std::chrono::duration<double>(expires.time_since_epoch()).count()}};
    run_sync(store().upsert_cache_embedding(c.id, vector_at_cosine(cosine), std::move(payload)));
  }

  TempDir dir;
  std::unique_ptr<QdrantStandin> standin;

 private:
  std::unique_ptr<VectorStore> store_;
  std::map<std::string, std::string> names_;
};

}  // namespace mnera::test
