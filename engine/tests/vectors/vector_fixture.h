// A vector store on a temp mnera.db with the real vec0.so, the relational rows it checks
// candidates against, and vectors at a chosen cosine from a fixed query direction.
#pragma once
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "common/db.h"
#include "core/config.h"
#include "support/test_support.h"
#include "vectors/sqlite_vec_store.h"

namespace mnera::test {

// e1, the direction every test query looks from.
inline std::vector<float> query_vector() {
  std::vector<float> v(EMBED_DIMS, 0.0f);
  v[0] = 1.0f;
  return v;
}

// A unit vector whose cosine with query_vector() is `c`: c*e1 + sqrt(1-c^2)*e2.
inline std::vector<float> vector_at_cosine(double c) {
  std::vector<float> v(EMBED_DIMS, 0.0f);
  v[0] = static_cast<float>(c);
  v[1] = static_cast<float>(std::sqrt(std::max(0.0, 1.0 - c * c)));
  return v;
}

struct MemoryRow {
  std::string id;
  std::string memory_type = "fact";
  double importance = 0.5;
  std::string source_agent = "agent";
  std::string project_id = "p1";
  std::string tags = "[]";
  std::string created_at = "2026-03-01T10:00:00.000000";
  bool is_archived = false;
};

struct CacheRow {
  std::string id;
  std::string model = "recall:p1";
  int context_depth = 1;
  std::string expires_at = "2026-03-01T10:05:00.000000";
};

// The memories and semantic_cache tables as the memory store lays them out, in `db_path`.
inline void create_relational_tables(const std::string& db_path) {
  Db db(db_path);
  db.exec(
      "CREATE TABLE IF NOT EXISTS memories (id TEXT PRIMARY KEY, content TEXT NOT NULL, "
      "content_hash TEXT NOT NULL, memory_type TEXT NOT NULL, importance REAL NOT NULL DEFAULT 0.5, "
      "source_agent TEXT NOT NULL, source_session TEXT, project_id TEXT NOT NULL, embedding_id TEXT, "
      "supersedes TEXT, tags TEXT NOT NULL DEFAULT '[]', created_at TEXT NOT NULL, "
      "updated_at TEXT NOT NULL, last_accessed_at TEXT, access_count INTEGER NOT NULL DEFAULT 0, "
      "is_archived INTEGER NOT NULL DEFAULT 0)");
  db.exec(
      "CREATE TABLE IF NOT EXISTS semantic_cache (id TEXT PRIMARY KEY, query_hash TEXT NOT NULL, "
      "query_text TEXT NOT NULL, response_text TEXT NOT NULL, embedding_id TEXT, model TEXT NOT NULL, "
      "context_depth INTEGER NOT NULL DEFAULT 1, hit_count INTEGER NOT NULL DEFAULT 0, "
      "created_at TEXT NOT NULL, expires_at TEXT NOT NULL)");
}
inline void insert_memory_row(const std::string& db_path, const MemoryRow& m) {
  Db db(db_path);
  db.run(
      "INSERT INTO memories (id, content, content_hash, memory_type, importance, source_agent, "
      "project_id, tags, created_at, updated_at, is_archived) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
      m.id, "content " + m.id, "hash-" + m.id, m.memory_type, m.importance, m.source_agent, m.project_id, m.tags,
      m.created_at, m.created_at, m.is_archived);
}
inline void insert_cache_row(const std::string& db_path, const CacheRow& c) {
  Db db(db_path);
  db.run(
      "INSERT INTO semantic_cache (id, query_hash, query_text, response_text, model, context_depth, "
      "created_at, expires_at) VALUES (?, ?, 'q', 'r', ?, ?, '2026-03-01T10:00:00.000000', ?)",
      c.id, "qh-" + c.id, c.model, c.context_depth, c.expires_at);
}

class VectorStoreTest : public ::testing::Test {
 protected:
  std::shared_ptr<const MneraEngineSettings> settings_for(const std::string& embed_model) const {
    auto settings = std::make_shared<MneraEngineSettings>();
    settings->data_dir = dir_.path().string();
    settings->embed_model = embed_model;
    return settings;
  }
  std::unique_ptr<SqliteVectorStore> open_store(const std::string& embed_model = "model-x") const {
    return std::make_unique<SqliteVectorStore>(settings_for(embed_model), bin_path("vec0.so"));
  }
  std::string db_path() const { return dir_.file("mnera.db"); }

  void create_relational_tables() { test::create_relational_tables(db_path()); }
  void insert_memory(const MemoryRow& m) { insert_memory_row(db_path(), m); }
  void insert_cache_row(const CacheRow& c) { test::insert_cache_row(db_path(), c); }
  // A memory row and its vector at cosine `c`.
  void add_memory(SqliteVectorStore& store, const MemoryRow& m, double c) {
    insert_memory(m);
    run_sync(store.upsert_memory_embedding(m.id, vector_at_cosine(c), nlohmann::ordered_json::object()));
  }

  TempDir dir_;
};

inline std::vector<std::string> ids_of(const std::vector<VectorHit>& hits) {
  std::vector<std::string> ids;
  for (const auto& h : hits) ids.push_back(h.id);
  return ids;
}

}  // namespace mnera::test
