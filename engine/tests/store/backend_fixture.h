// One fixture over both memory stores: the embedded store on a fresh file and the Postgres store
// on a fresh database of the test server. Cases that hold for both run as one table, twice.
// Identifiers are UUIDs made from short names (uid("a")), so both stores accept them.
#pragma once
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/ids.h"
#include "store/postgres/postgres_store.h"
#include "store/sqlite/sqlite_store.h"
#include "store/store_fixture.h"
#include "support/pg_test_database.h"
#include "support/test_support.h"

namespace mnera::test {

enum class Backend { embedded, postgres };

inline std::string backend_name(const ::testing::TestParamInfo<Backend>& info) {
  return info.param == Backend::embedded ? "Embedded" : "Postgres";
}

class BackendStoreTest : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    if (GetParam() == Backend::embedded) {
      store_ = std::make_unique<SqliteMemoryStore>(dir.file("mnera.db"));
      return;
    }
    MNERA_REQUIRE_TEST_DATABASE(url);
    database = std::make_unique<PgTestDatabase>(url);
    auto settings = std::make_shared<MneraEngineSettings>();
    settings->database_url = database->url();
    configure(*settings);
    store_ = std::make_unique<PostgresMemoryStore>(settings);
  }

  void TearDown() override {
    if (store_) run(store_->close());
    store_.reset();
  }

  // Settings of the Postgres store before it is built (quotas, ...).
  virtual void configure(MneraEngineSettings&) {}

  bool postgres() const { return GetParam() == Backend::postgres; }
  MemoryStore& store() { return *store_; }

  template <class T>
  T run(Task<T> task) {
    return run_sync(std::move(task));
  }

  // The UUID standing for `name` in this test.
  std::string uid(const std::string& name) {
    auto id = uuid5_dns("mnera-test." + name);
    names_[id] = name;
    return id;
  }
  // The short names of the records (ids not made by uid stay as they are).
  std::vector<std::string> names(const std::vector<StoredMemoryRecord>& records) {
    std::vector<std::string> out;
    for (const auto& r : records) out.push_back(name_of(r.id));
    return out;
  }
  std::string name_of(const std::string& id) {
    auto it = names_.find(id);
    return it == names_.end() ? id : it->second;
  }

  // A memory made from `spec` with id and project turned into UUIDs.
  StoredMemoryRecord memory(MemorySpec spec) {
    auto record = make_memory(spec);
    record.id = uid(spec.id);
    record.project_id = uid(spec.project_id);
    record.embedding_id = record.id;
    return record;
  }
  void insert(const MemorySpec& spec) { run(store().insert_memory(memory(spec))); }

  TempDir dir;
  std::unique_ptr<PgTestDatabase> database;

 private:
  std::unique_ptr<MemoryStore> store_;
  std::map<std::string, std::string> names_;
};

}  // namespace mnera::test
