// A memory store on a fresh file in a temp folder, with builders for memories and a raw
// connection for looking at (and arranging) rows behind the store's back.
#pragma once
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "common/db.h"
#include "common/ids.h"
#include "store/sqlite/sqlite_store.h"
#include "support/test_support.h"

namespace mnera::test {

struct MemorySpec {
  std::string id;
  std::string created_at = "2026-03-01T10:00:00Z";
  double importance = 0.5;
  std::vector<std::string> tags = {};
  std::string project_id = "p1";
  bool archived = false;
  std::string content = {};  // defaults to "memory <id>"
};

inline StoredMemoryRecord make_memory(const MemorySpec& spec) {
  StoredMemoryRecord r;
  r.id = spec.id;
  r.content = spec.content.empty() ? "memory " + spec.id : spec.content;
  r.content_hash = sha256_hex(r.content);
  r.memory_type = "fact";
  r.importance = spec.importance;
  r.source_agent = "tester";
  r.project_id = spec.project_id;
  r.embedding_id = spec.id;
  r.tags = spec.tags;
  r.created_at = spec.created_at;
  r.updated_at = spec.created_at;
  r.is_archived = spec.archived;
  return r;
}

inline std::vector<std::string> ids_of(const std::vector<StoredMemoryRecord>& records) {
  std::vector<std::string> ids;
  for (const auto& r : records) ids.push_back(r.id);
  return ids;
}

class StoreTest : public ::testing::Test {
 protected:
  template <class T>
  T run(Task<T> task) {
    return run_sync(std::move(task));
  }

  void insert(const MemorySpec& spec) { run(store.insert_memory(make_memory(spec))); }

  // A second connection to the same file.
  std::unique_ptr<Db> raw() { return std::make_unique<Db>(path); }

  std::string text_of(const std::string& sql, const std::string& arg) {
    run(store.connect());
    auto db = raw();
    auto st = db->prepare(sql);
    st.bind(1, arg);
    if (!st.step()) return "<no row>";
    auto value = st.text(0);
    st.reset();
    return value;
  }

  std::int64_t count(const std::string& sql) {
    run(store.connect());
    auto db = raw();
    auto st = db->prepare(sql);
    st.step();
    auto n = st.int64(0);
    st.reset();
    return n;
  }

  TempDir dir;
  std::string path = dir.file("mnera.db");
  SqliteMemoryStore store{path};
};

}  // namespace mnera::test
