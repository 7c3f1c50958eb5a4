// The vectors held in RAM against the sqlite-vec query they replace: same candidates, same
// similarities, kept in step with every committed write, safe under concurrent scans and writes.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <random>
#include <thread>
#include <unordered_set>

#include "common/time_iso.h"
#include "core/result_order.h"
#include "store/sqlite/sqlite_store.h"
#include "vectors/candidate_check.h"
#include "vectors/dot_kernel.h"
#include "vectors/top_k.h"
#include "vectors/vector_fixture.h"

namespace mnera {
namespace {

using test::MemoryRow;
using test::run_sync;

// The RAM scan against the exact cosine (computed here in double precision).
constexpr double TOLERANCE = 1e-6;
// The RAM scan against sqlite-vec, whose float sums over 768 elements drift from the exact cosine by
// up to about 2e-6 on unit vectors (measured); the ranking must agree to that width.
constexpr double VEC0_TOLERANCE = 5e-6;

// Vectors around a few shared directions, so that similarities spread over the whole range and
// near-ties are rare.
class VectorMaker {
 public:
  explicit VectorMaker(std::uint64_t seed) : rng_(seed) {
    for (auto& topic : topics_) topic = noise(1.0);
  }
  std::vector<float> next() {
    std::uniform_int_distribution<std::size_t> pick(0, topics_.size() - 1);
    std::uniform_real_distribution<double> spread(0.2, 2.0);
    const auto& topic = topics_[pick(rng_)];
    auto v = noise(spread(rng_));
    double norm2 = 0.0;
    for (std::size_t i = 0; i < v.size(); ++i) {
      v[i] += topic[i];
      norm2 += double{v[i]} * v[i];
    }
    // Unit length, as embedding models answer (sqlite-vec's float sums drift past 1e-6 on long vectors).
    for (auto& x : v) x = static_cast<float>(x / std::sqrt(norm2));
    return v;
  }

 private:
  std::vector<float> noise(double scale) {
    std::normal_distribution<float> normal(0.0f, static_cast<float>(scale));
    std::vector<float> v(EMBED_DIMS);
    for (auto& x : v) x = normal(rng_);
    return v;
  }
  std::mt19937_64 rng_;
  std::array<std::vector<float>, 12> topics_;
};

Blob blob_of(const std::vector<float>& v) { return Blob{v.data(), v.size() * sizeof(float)}; }

class RamIndex : public test::VectorStoreTest {
 protected:
  // A second connection with sqlite-vec loaded: the reference the RAM scan is held against.
  std::unique_ptr<Db> vec0_connection() {
    auto db = std::make_unique<Db>(db_path());
    sqlite3_db_config(db->handle(), SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 1, nullptr);
    char* err = nullptr;
    int rc = sqlite3_load_extension(db->handle(), test::bin_path("vec0.so").c_str(), "sqlite3_vec_init", &err);
    sqlite3_db_config(db->handle(), SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0, nullptr);
    if (rc != SQLITE_OK) {
      std::string reason = err ? err : "?";
      sqlite3_free(err);
      throw std::runtime_error("cannot load vec0.so: " + reason);
    }
    return db;
  }
  // Memory rows and their vectors written straight into the file in one transaction (the store
  // loads them when it connects).
  void bulk_fill(const std::vector<MemoryRow>& rows, VectorMaker& maker) {
    run_sync(open_store()->connect());  // creates the vector tables
    auto db = vec0_connection();
    db->transaction([&] {
      for (const auto& m : rows) {
        db->run(
            "INSERT INTO memories (id, content, content_hash, memory_type, importance, source_agent, "
            "project_id, tags, created_at, updated_at, is_archived) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
            m.id, "content " + m.id, "hash-" + m.id, m.memory_type, m.importance, m.source_agent, m.project_id, m.tags,
            m.created_at, m.created_at, m.is_archived);
        auto v = maker.next();
        db->run("INSERT INTO vec_memories (id, embedding) VALUES (?, ?)", m.id, blob_of(v));
      }
    });
  }
  // The sqlite-vec k-nearest query on `table`, best first.
  static std::vector<VectorHit> vec0_knn(Db& db, const std::string& table, const std::vector<float>& q, int k) {
    auto st = db.prepare("SELECT id, distance FROM " + table + " WHERE embedding MATCH ? AND k = ? ORDER BY distance");
    st.bind_all(blob_of(q), k);
    std::vector<VectorHit> hits;
    while (st.step()) hits.push_back({st.text(0), 1.0 - st.real(1)});
    return hits;
  }
  // The project a filter confines a search to, if any.
  static std::optional<std::string> filter_project(const VectorFilter& f) {
    if (!f) return std::nullopt;
    for (const auto& c : *f) {
      if (c.key == "project_id" && c.match.is_string()) return c.match.get<std::string>();
    }
    return std::nullopt;
  }
  // The memory search as the sqlite-vec query answers it: pool, candidate check, walk. A filter
  // that names a project takes its pool from the vectors of that project (and those without a
  // memory row) only.
  static std::vector<VectorHit> vec0_search(Db& db, const std::vector<float>& q, int limit, const VectorFilter& f) {
    int pool = std::min(std::max(limit * 10, 32), 256);
    std::vector<VectorHit> candidates;
    if (auto project = filter_project(f)) {
      auto row_project = db.prepare("SELECT project_id FROM memories WHERE id = ?");
      for (auto& hit : vec0_knn(db, "vec_memories", q, 4096)) {
        row_project.bind(1, hit.id);
        bool in_scope = !row_project.step() || row_project.text(0) == *project;
        row_project.reset();
        if (in_scope && static_cast<int>(candidates.size()) < pool) candidates.push_back(hit);
      }
    } else {
      candidates = vec0_knn(db, "vec_memories", q, pool);
    }
    std::vector<VectorHit> results;
    if (candidates.empty()) return results;
    auto allowed = filter_memory_ids(db, candidates, f);
    for (auto& hit : candidates) {
      if (static_cast<int>(results.size()) >= limit) break;
      if (allowed.count(hit.id)) results.push_back(hit);
    }
    return results;
  }
  // sqlite-vec's similarity of one stored vector to `q`.
  static double vec0_similarity(Db& db, const std::string& table, const std::string& id, const std::vector<float>& q) {
    auto st = db.prepare("SELECT vec_distance_cosine(embedding, ?) FROM " + table + " WHERE id = ?");
    st.bind_all(blob_of(q), id);
    if (!st.step()) return std::nan("");
    double d = st.real(0);
    st.reset();
    return 1.0 - d;
  }
  // The exact cosine of `q` and the stored vector of `id`.
  static double exact_similarity(Db& db, const std::string& table, const std::string& id, const std::vector<float>& q) {
    auto st = db.prepare("SELECT embedding FROM " + table + " WHERE id = ?");
    st.bind_all(id);
    if (!st.step()) return std::nan("");
    auto bytes = st.blob(0);
    st.reset();
    std::vector<float> v(bytes.size() / 4);
    std::memcpy(v.data(), bytes.data(), bytes.size());
    double dot = 0, a = 0, b = 0;
    for (std::size_t i = 0; i < v.size(); ++i) {
      dot += double{q[i]} * v[i];
      a += double{q[i]} * q[i];
      b += double{v[i]} * v[i];
    }
    return dot / (std::sqrt(a) * std::sqrt(b));
  }
  // Same ranks and similarities; a different id at a rank only where sqlite-vec rates it the same.
  static void expect_same(Db& db, const std::string& table, const std::vector<float>& q,
                          const std::vector<VectorHit>& ram, const std::vector<VectorHit>& ref,
                          const std::string& what) {
    ASSERT_EQ(ram.size(), ref.size()) << what;
    for (std::size_t i = 0; i < ram.size(); ++i) {
      EXPECT_NEAR(ram[i].similarity, exact_similarity(db, table, ram[i].id, q), TOLERANCE) << what << " rank " << i;
      EXPECT_NEAR(ram[i].similarity, ref[i].similarity, VEC0_TOLERANCE) << what << " rank " << i;
      if (ram[i].id != ref[i].id) {
        EXPECT_NEAR(vec0_similarity(db, table, ram[i].id, q), ref[i].similarity, VEC0_TOLERANCE)
            << what << " rank " << i << ": " << ram[i].id << " instead of " << ref[i].id;
      }
    }
  }
};

TEST_F(RamIndex, SearchesAnswerLikeTheSqliteVecQuery) {
  create_relational_tables();
  VectorMaker maker(7);
  std::vector<MemoryRow> rows;
  for (int i = 0; i < 1000; ++i) {
    rows.push_back({.id = "m" + std::to_string(i),
                    .project_id = "p" + std::to_string(i % 4),
                    .tags = i % 3 == 0 ? R"(["red"])" : R"(["blue"])",
                    .is_archived = i % 7 == 0});
  }
  bulk_fill(rows, maker);
  // Holes in sqlite-vec's chunks before the store loads them.
  vec0_connection()->run("DELETE FROM vec_memories WHERE id IN ('m3', 'm500', 'm999')");
  auto store = open_store();
  std::vector<std::vector<float>> queries;
  for (int i = 0; i < 10; ++i) queries.push_back(maker.next());
  // Rows whose memory is gone, and an overwritten vector.
  for (int i = 0; i < 20; ++i) run_sync(store->upsert_memory_embedding("orphan" + std::to_string(i), maker.next(), {}));
  run_sync(store->upsert_memory_embedding("m5", maker.next(), {}));
  run_sync(store->delete_memory_embeddings({"m6", "m8"}));

  using V = VectorCondition;
  std::vector<std::pair<std::string, VectorFilter>> filters = {
      {"no filter", std::nullopt},
      {"live only", std::vector{V::equals("is_archived", false)}},
      {"one project, live", std::vector{V::equals("project_id", "p1"), V::equals("is_archived", false)}},
      {"tag red", std::vector{V::any_of("tags", {"red"})}},
  };
  auto db = vec0_connection();
  for (int limit : {1, 5, 10, 30}) {
    for (const auto& [name, filter] : filters) {
      for (std::size_t qi = 0; qi < queries.size(); ++qi) {
        auto ram = run_sync(store->search_memory_embeddings(queries[qi], limit, filter));
        auto ref = vec0_search(*db, queries[qi], limit, filter);
        expect_same(*db, "vec_memories", queries[qi], ram, ref,
                    name + ", limit " + std::to_string(limit) + ", query " + std::to_string(qi));
      }
    }
  }
  auto similar = run_sync(store->find_similar("m1", 8, -1.0));
  auto ref = vec0_knn(*db, "vec_memories", *run_sync(store->get_memory_embedding("m1")), 9);
  ref.erase(std::remove_if(ref.begin(), ref.end(), [](const VectorHit& h) { return h.id == "m1"; }), ref.end());
  ref.resize(8);
  expect_same(*db, "vec_memories", *run_sync(store->get_memory_embedding("m1")), similar, ref, "find_similar");
}

TEST_F(RamIndex, CacheSearchAnswersLikeTheSqliteVecQuery) {
  create_relational_tables();
  VectorMaker maker(11);
  run_sync(open_store()->connect());
  {
    auto db = vec0_connection();
    db->transaction([&] {
      for (int i = 0; i < 600; ++i) {
        std::string id = "c" + std::to_string(i);
        db->run(
            "INSERT INTO semantic_cache (id, query_hash, query_text, response_text, model, context_depth, "
            "created_at, expires_at) VALUES (?, ?, 'q', 'r', ?, 1, '2026-03-01T08:00:00.000000', ?)",
            id, "qh-" + id, i % 2 ? "recall:a" : "recall:b",
            i % 5 == 0 ? "2026-03-01T09:00:00.000000" : "2026-03-01T11:00:00.000000");
        auto v = maker.next();
        db->run("INSERT INTO vec_cache (id, embedding) VALUES (?, ?)", id, blob_of(v));
      }
    });
  }
  auto store = open_store();
  run_sync(store->upsert_cache_embedding("c1", maker.next(), {}));  // one written through the store
  const Instant now = parse_iso("2026-03-01T10:00:00Z");
  auto db = vec0_connection();
  for (int q = 0; q < 10; ++q) {
    auto query = maker.next();
    auto ram = run_sync(store->search_cache(query, -1.0, "recall:a", 1, now, 20));
    auto candidates = vec0_knn(*db, "vec_cache", query, 200);
    auto live = live_cache_ids(*db, candidates, "recall:a", 1, format_stored(now));
    std::vector<VectorHit> expected;
    std::vector<VectorHit> got;
    for (const auto& c : candidates) {
      if (live.count(c.id) && expected.size() < 20) expected.push_back(c);
    }
    for (const auto& h : ram) got.push_back({h.id, h.similarity});
    expect_same(*db, "vec_cache", query, got, expected, "cache query " + std::to_string(q));
  }
}

TEST_F(RamIndex, MirrorFollowsCommittedWritesOnlyAndSurvivesReopen) {
  create_relational_tables();
  for (const char* id : {"a", "b", "c"}) insert_memory({.id = id});
  auto store = open_store();
  auto ids = [&] {
    return test::ids_of(run_sync(store->search_memory_embeddings(test::query_vector(), 10, std::nullopt)));
  };
  auto add_memory_vector = [](SqliteVectorStore& s, const std::string& id, double cosine) {
    run_sync(s.upsert_memory_embedding(id, test::vector_at_cosine(cosine), {}));
  };
  add_memory_vector(*store, "a", 0.9);
  add_memory_vector(*store, "b", 0.8);
  add_memory_vector(*store, "c", 0.7);
  EXPECT_EQ(ids(), (std::vector<std::string>{"a", "b", "c"}));

  // Upsert of an existing id moves it; delete removes it (and the last row takes its slot).
  add_memory_vector(*store, "a", 0.1);
  EXPECT_EQ(ids(), (std::vector<std::string>{"b", "c", "a"}));
  run_sync(store->delete_memory_embeddings({"b"}));
  EXPECT_EQ(ids(), (std::vector<std::string>{"c", "a"}));

  // A write that fails to commit (another connection holds the write lock until the busy timeout)
  // leaves no ghost vector in RAM.
  {
    Db blocker(db_path());
    blocker.exec("BEGIN IMMEDIATE");
    EXPECT_ANY_THROW(run_sync(store->upsert_memory_embedding("b", test::vector_at_cosine(0.99), {})));
    blocker.exec("ROLLBACK");
  }
  auto hits = run_sync(store->search_memory_embeddings(test::query_vector(), 10, std::nullopt));
  ASSERT_EQ(test::ids_of(hits), (std::vector<std::string>{"c", "a"}));
  EXPECT_NEAR(hits[0].similarity, 0.7, TOLERANCE);

  // A write through another store instance on the same file shows up once this one reopens.
  run_sync(open_store()->upsert_memory_embedding("b", test::vector_at_cosine(0.95), {}));
  run_sync(store->close());
  EXPECT_EQ(ids(), (std::vector<std::string>{"b", "c", "a"}));
  store = open_store();
  EXPECT_EQ(ids(), (std::vector<std::string>{"b", "c", "a"}));
}

// Readers and writers at once for a bounded number of rounds; afterwards the RAM copy answers
// exactly like the tables.
TEST_F(RamIndex, ConcurrentScansAndWritesLeaveTheMirrorInStep) {
  create_relational_tables();
  VectorMaker seed_maker(3);
  std::vector<MemoryRow> rows;
  for (int i = 0; i < 400; ++i) rows.push_back({.id = "m" + std::to_string(i)});
  bulk_fill(rows, seed_maker);
  auto store = open_store();
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < 2; ++w) {
    threads.emplace_back([&, w] {
      VectorMaker maker(100 + w);
      std::mt19937 rng(w);
      for (int round = 0; round < 100; ++round) {
        std::string id = "m" + std::to_string(rng() % 400);
        try {
          if (round % 4 == 3) {
            run_sync(store->delete_memory_embeddings({id}));
          } else {
            run_sync(store->upsert_memory_embedding(id, maker.next(), {}));
          }
        } catch (...) {
          ++failures;
        }
      }
    });
  }
  for (int r = 0; r < 4; ++r) {
    threads.emplace_back([&, r] {
      VectorMaker maker(200 + r);
      for (int round = 0; round < 150; ++round) {
        try {
          auto hits = run_sync(store->search_memory_embeddings(maker.next(), 10, std::nullopt));
          if (hits.size() > 10) ++failures;
          run_sync(store->find_similar("m" + std::to_string(round), 3, -1.0));
        } catch (...) {
          ++failures;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);

  auto db = vec0_connection();
  VectorMaker maker(999);
  for (int q = 0; q < 5; ++q) {
    auto query = maker.next();
    expect_same(*db, "vec_memories", query, run_sync(store->search_memory_embeddings(query, 20, std::nullopt)),
                vec0_search(*db, query, 20, std::nullopt), "after the stress, query " + std::to_string(q));
  }
}

using StoredVectors = std::vector<std::pair<std::string, std::vector<float>>>;

// Every vector of vec_memories, read once.
StoredVectors stored_vectors(Db& db) {
  StoredVectors all;
  auto st = db.prepare("SELECT id, embedding FROM vec_memories");
  while (st.step()) {
    auto bytes = st.blob(1);
    std::vector<float> v(bytes.size() / 4);
    std::memcpy(v.data(), bytes.data(), bytes.size());
    all.emplace_back(st.text(0), std::move(v));
  }
  return all;
}

// Every memory whose row meets `f`, by exact cosine to `q`, best first: what a search confined to
// the filter's scope must answer when its pool holds the whole scope.
std::vector<VectorHit> filtered_full_scan(Db& db, const StoredVectors& stored, const std::vector<float>& q,
                                          const VectorFilter& f) {
  std::vector<VectorHit> all;
  for (const auto& [id, v] : stored) {
    double dot = 0, a = 0, b = 0;
    for (std::size_t i = 0; i < v.size(); ++i) {
      dot += double{q[i]} * v[i];
      a += double{q[i]} * q[i];
      b += double{v[i]} * v[i];
    }
    all.push_back({id, dot / (std::sqrt(a) * std::sqrt(b))});
  }
  std::unordered_set<std::string> allowed;
  for (std::size_t at = 0; at < all.size(); at += 500) {
    std::vector<VectorHit> part(all.begin() + static_cast<std::ptrdiff_t>(at),
                                all.begin() + static_cast<std::ptrdiff_t>(std::min(all.size(), at + 500)));
    auto some = filter_memory_ids(db, part, f);
    allowed.insert(some.begin(), some.end());
  }
  std::erase_if(all, [&](const VectorHit& h) { return !allowed.count(h.id); });
  std::sort(all.begin(), all.end(), [](const VectorHit& x, const VectorHit& y) { return x.similarity > y.similarity; });
  return all;
}

// A search whose filter names a project (and type) scores the vectors of that scope only, so a
// small project is searched in full however many nearer vectors other projects hold. The scope of
// each vector follows its memory row, or the payload it came with while it has no row, and stays
// right through upserts and deletes.
TEST_F(RamIndex, ScopedSearchEqualsTheFilteredFullScan) {
  create_relational_tables();
  VectorMaker maker(21);
  std::vector<MemoryRow> rows;
  for (int i = 0; i < 3000; ++i) {
    rows.push_back({.id = "m" + std::to_string(i),
                    .memory_type = i % 3 == 0 ? "decision" : "fact",
                    .project_id = i % 20 == 0 ? "small" : "big",
                    .is_archived = i % 11 == 0});
  }
  bulk_fill(rows, maker);
  auto store = open_store();
  // Vectors written before their rows: one whose payload names its scope, one whose scope is
  // learnt from nowhere (every scoped search must still score it).
  run_sync(store->upsert_memory_embedding("early-with-payload", maker.next(),
                                          {{"project_id", "small"}, {"memory_type", "decision"}}));
  run_sync(store->upsert_memory_embedding("early-unknown", maker.next(), nlohmann::ordered_json::object()));
  insert_memory({.id = "early-with-payload", .memory_type = "decision", .project_id = "small"});
  insert_memory({.id = "early-unknown", .memory_type = "decision", .project_id = "small"});
  // Deletes move the last rows into the freed places; upserts of stored memories keep their scope.
  std::vector<std::string> gone;
  for (int i = 0; i < 3000; i += 37) gone.push_back("m" + std::to_string(i));
  run_sync(store->delete_memory_embeddings(gone));
  for (int i = 1; i < 3000; i += 41)
    run_sync(store->upsert_memory_embedding("m" + std::to_string(i), maker.next(), {}));

  using V = VectorCondition;
  std::vector<std::pair<std::string, VectorFilter>> filters = {
      {"small project, live", std::vector{V::equals("project_id", "small"), V::equals("is_archived", false)}},
      {"small project, decisions", std::vector{V::equals("memory_type", "decision"), V::equals("project_id", "small"),
                                               V::equals("is_archived", false)}},
      {"big project, facts", std::vector{V::equals("project_id", "big"), V::equals("memory_type", "fact")}},
      {"unknown project", std::vector{V::equals("project_id", "nowhere")}},
  };
  auto db = vec0_connection();
  const StoredVectors stored = stored_vectors(*db);
  for (int q = 0; q < 6; ++q) {
    auto query = maker.next();
    for (const auto& [name, filter] : filters) {
      auto expected = filtered_full_scan(*db, stored, query, filter);
      if (expected.size() > 30) expected.resize(30);
      auto got = run_sync(store->search_memory_embeddings(query, 30, filter));
      std::string what = name + ", query " + std::to_string(q);
      if (name.rfind("small", 0) == 0) {
        // The small project lies beyond the 256 nearest of the whole table: all its matches come.
        EXPECT_EQ(got.size(), expected.size()) << what;
      }
      expect_same(*db, "vec_memories", query, got, expected, what);
    }
  }
}

// One pass for many requests answers each exactly as a scan of its own would: all rows or a scope,
// any k, on one thread or split over several; a concurrent crowd of searches through the store
// gets the same answers as the same searches one at a time.
TEST_F(RamIndex, BatchedPassEqualsSeparateScans) {
  VectorMaker maker(5);
  MirrorRows rows(EMBED_DIMS);
  const std::vector<VectorScope> scopes = {{"p1", "fact"}, {"p1", "decision"}, {"p2", "fact"}};
  for (int i = 0; i < 6000; ++i) {
    auto v = maker.next();
    const VectorScope* scope = i % 10 == 9 ? nullptr : &scopes[i % scopes.size()];
    rows.upsert("r" + std::to_string(i), v.data(), v.size(), scope);
  }
  for (int i = 0; i < 6000; i += 13) rows.erase("r" + std::to_string(i));
  std::vector<std::vector<float>> queries;
  for (int i = 0; i < 8; ++i) queries.push_back(maker.next());
  std::vector<ScanRequest> requests;
  for (std::size_t i = 0; i < queries.size(); ++i) {
    requests.push_back({&queries[i], 10, std::nullopt});
    requests.push_back({&queries[i], 50, VectorScope{"p1", ""}});
    requests.push_back({&queries[i], 5, VectorScope{"p1", "decision"}});
    requests.push_back({&queries[i], 7, VectorScope{"p9", "fact"}});  // only the rows of unknown scope
  }
  requests.push_back({&queries[0], 0, std::nullopt});
  requests.push_back({&queries[1], 6000, VectorScope{"p2", "fact"}});  // the whole scope

  // The reference: each request on its own, in double precision, over the rows it may score.
  auto in_scope = [&](int i, const std::optional<VectorScope>& scope) {
    if (!scope || i % 10 == 9) return true;
    const VectorScope& s = scopes[i % scopes.size()];
    return s.project_id == scope->project_id && (scope->memory_type.empty() || s.memory_type == scope->memory_type);
  };
  for (std::size_t parts : {std::size_t{1}, std::size_t{4}}) {
    auto batched = rows.nearest_many(requests, parts);
    ASSERT_EQ(batched.size(), requests.size());
    for (std::size_t r = 0; r < requests.size(); ++r) {
      auto alone = rows.nearest_many({requests[r]}, 1).front();
      std::string what = "request " + std::to_string(r) + ", parts " + std::to_string(parts);
      ASSERT_EQ(batched[r].size(), alone.size()) << what;
      for (std::size_t i = 0; i < alone.size(); ++i) {
        EXPECT_EQ(batched[r][i].id, alone[i].id) << what << " rank " << i;
        EXPECT_DOUBLE_EQ(batched[r][i].similarity, alone[i].similarity) << what << " rank " << i;
      }
      std::vector<VectorHit> expected;
      for (int i = 0; i < 6000; ++i) {
        auto v = rows.get("r" + std::to_string(i));
        if (!v || !in_scope(i, requests[r].scope)) continue;
        double dot = 0, a = 0, b = 0;
        for (std::size_t d = 0; d < v->size(); ++d) {
          dot += double{(*requests[r].query)[d]} * (*v)[d];
          a += double{(*requests[r].query)[d]} * (*requests[r].query)[d];
          b += double{(*v)[d]} * (*v)[d];
        }
        expected.push_back({"r" + std::to_string(i), dot / std::sqrt(a * b)});
      }
      std::sort(expected.begin(), expected.end(),
                [](const VectorHit& x, const VectorHit& y) { return x.similarity > y.similarity; });
      if (expected.size() > requests[r].k) expected.resize(requests[r].k);
      ASSERT_EQ(batched[r].size(), expected.size()) << what;
      for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(batched[r][i].id, expected[i].id) << what << " rank " << i;
        EXPECT_NEAR(batched[r][i].similarity, expected[i].similarity, TOLERANCE) << what << " rank " << i;
      }
    }
  }

  // Through the store: batched searches and batched find_similar against one at a time, and a
  // crowd of concurrent searches against the same searches made alone.
  create_relational_tables();
  std::vector<MemoryRow> memories;
  for (int i = 0; i < 3000; ++i) {
    memories.push_back({.id = "m" + std::to_string(i), .project_id = i % 2 ? "p1" : "p2"});
  }
  bulk_fill(memories, maker);
  auto store = open_store();
  using V = VectorCondition;
  VectorFilter p1 = std::vector{V::equals("project_id", "p1"), V::equals("is_archived", false)};
  auto many = run_sync(store->search_memory_embeddings_many(queries, 5, p1));
  ASSERT_EQ(many.size(), queries.size());
  for (std::size_t i = 0; i < queries.size(); ++i) {
    auto one = run_sync(store->search_memory_embeddings(queries[i], 5, p1));
    EXPECT_EQ(test::ids_of(many[i]), test::ids_of(one)) << "query " << i;
  }
  std::vector<std::string> ids = {"m1", "m2", "no-such-memory", "m2999"};
  auto similar = run_sync(store->find_similar_many(ids, 8, -1.0));
  ASSERT_EQ(similar.size(), ids.size());
  for (std::size_t i = 0; i < ids.size(); ++i) {
    EXPECT_EQ(test::ids_of(similar[i]), test::ids_of(run_sync(store->find_similar(ids[i], 8, -1.0)))) << ids[i];
  }
  EXPECT_TRUE(similar[2].empty());

  std::vector<std::vector<VectorHit>> alone;
  for (const auto& q : queries) alone.push_back(run_sync(store->search_memory_embeddings(q, 10, std::nullopt)));
  std::vector<std::vector<VectorHit>> crowd(queries.size() * 4);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < crowd.size(); ++t) {
    threads.emplace_back([&, t] {
      crowd[t] = run_sync(store->search_memory_embeddings(queries[t % queries.size()], 10, std::nullopt));
    });
  }
  for (auto& t : threads) t.join();
  for (std::size_t t = 0; t < crowd.size(); ++t) {
    EXPECT_EQ(test::ids_of(crowd[t]), test::ids_of(alone[t % queries.size()])) << "search " << t;
  }
}

// The rows a search of a scope will score are known without the mirror's lock, from counts every
// write keeps in step: after upserts, moves between scopes, deletes (which move the last row into
// the freed place) and a fresh load, each count equals the rows a scan of that scope scores.
TEST(MirrorCounts, ScoredRowsFollowEveryWrite) {
  VectorMaker maker(31);
  const std::vector<std::optional<VectorScope>> scopes = {
      std::nullopt,          VectorScope{"p1", ""},     VectorScope{"p1", "fact"}, VectorScope{"p1", "decision"},
      VectorScope{"p2", ""}, VectorScope{"p2", "fact"}, VectorScope{"nowhere", ""}};
  VectorMirror mirror(EMBED_DIMS);
  std::map<std::string, std::optional<VectorScope>> filed;  // id -> scope it was last filed under
  auto expected = [&](const std::optional<VectorScope>& scope) {
    std::size_t rows = 0;
    for (const auto& [id, where] : filed) {
      rows += !scope || !where ||
              (where->project_id == scope->project_id &&
               (scope->memory_type.empty() || where->memory_type == scope->memory_type));
    }
    return rows;
  };
  auto check = [&](const std::string& what) {
    for (const auto& scope : scopes) {
      std::string name = scope ? scope->project_id + "/" + scope->memory_type : "all";
      ASSERT_EQ(mirror.scored_rows(scope), expected(scope)) << what << ", scope " << name;
      EXPECT_EQ(mirror.scored_rows(scope, 3), 3 * expected(scope)) << what << ", scope " << name;
    }
  };
  check("empty");
  std::mt19937 rng(5);
  const std::vector<VectorScope> homes = {{"p1", "fact"}, {"p1", "decision"}, {"p2", "fact"}, {"p2", ""}};
  for (int round = 0; round < 600; ++round) {
    std::string id = "r" + std::to_string(rng() % 150);
    switch (rng() % 4) {
      case 0:  // of unknown scope
        mirror.upsert(id, maker.next());
        filed[id] = std::nullopt;
        break;
      case 1:
      case 2: {
        const VectorScope& home = homes[rng() % homes.size()];
        mirror.upsert(id, maker.next(), &home);
        filed[id] = home;
        break;
      }
      default:
        mirror.erase({id, "never-stored"});
        filed.erase(id);
    }
    check("round " + std::to_string(round));
    if (::testing::Test::HasFatalFailure()) return;
  }
  MirrorRows loaded(EMBED_DIMS);
  filed.clear();
  for (int i = 0; i < 40; ++i) {
    auto v = maker.next();
    const VectorScope* home = i % 5 == 0 ? nullptr : &homes[static_cast<std::size_t>(i) % homes.size()];
    loaded.upsert("l" + std::to_string(i), v.data(), v.size(), home);
    filed["l" + std::to_string(i)] = home ? std::optional<VectorScope>(*home) : std::nullopt;
  }
  mirror.replace(std::move(loaded));
  check("after a load");
  mirror.clear();
  filed.clear();
  check("after a clear");
}

// A search is scanned at once on its own thread or waits for a shared pass by the rows it scores,
// not by the size of the whole table: a small project in a large table is never held up behind a
// pass over the rest. The answers are those of a plain scan either way.
TEST(MirrorCounts, SmallScopesOfALargeTableScanAtOnce) {
  VectorMaker maker(41);
  VectorMirror mirror(EMBED_DIMS);
  MirrorRows plain(EMBED_DIMS);
  const VectorScope small{"small", ""}, big{"big", "fact"};
  for (int i = 0; i < 5000; ++i) {
    auto v = maker.next();
    const VectorScope* scope = i % 17 == 0 ? &small : &big;  // 295 rows in the small project
    mirror.upsert("r" + std::to_string(i), v, scope);
    plain.upsert("r" + std::to_string(i), v.data(), v.size(), scope);
  }
  ASSERT_LE(mirror.scored_rows(small), VectorMirror::INLINE_ROWS);
  std::vector<std::vector<float>> queries;
  for (int i = 0; i < 4; ++i) queries.push_back(maker.next());
  auto expect_plain = [&](const std::vector<std::vector<VectorHit>>& got, const std::vector<ScanRequest>& requests,
                          const std::string& what) {
    auto want = plain.nearest_many(requests, 1);
    ASSERT_EQ(got.size(), want.size()) << what;
    for (std::size_t r = 0; r < want.size(); ++r) {
      EXPECT_EQ(test::ids_of(got[r]), test::ids_of(want[r])) << what << ", request " << r;
    }
  };

  const std::uint64_t passes = mirror.passes();
  std::vector<ScanRequest> one_small{{&queries[0], 10, small}};
  expect_plain(mirror.nearest_many(one_small), one_small, "small scope through nearest_many");
  EXPECT_EQ(mirror.passes(), passes) << "a scope of 295 rows waited for a shared pass";
  auto now = mirror.nearest_now(one_small);
  ASSERT_TRUE(now.has_value()) << "a scope of 295 rows was sent to a scan thread";
  expect_plain(*now, one_small, "small scope at once");

  struct Case {
    const char* name;
    std::vector<ScanRequest> requests;
  };
  std::vector<Case> too_large = {
      {"all rows", {{&queries[0], 10, std::nullopt}}},
      {"the big project", {{&queries[0], 10, big}}},
      {"four small searches together",
       {{&queries[0], 5, small}, {&queries[1], 5, small}, {&queries[2], 5, small}, {&queries[3], 5, small}}},
  };
  for (const auto& c : too_large) {
    EXPECT_FALSE(mirror.nearest_now(c.requests).has_value()) << c.name;
    const std::uint64_t before = mirror.passes();
    expect_plain(mirror.nearest_many(c.requests), c.requests, c.name);
    EXPECT_EQ(mirror.passes(), before + 1) << c.name;
  }
}

// A split scan wakes no more helpers on the scan pool than it has units for, less the threads
// that already take part (searches waiting for the pass); the answers stay those of one thread.
TEST(SplitScan, WakesOnlyTheHelpersItNeeds) {
  VectorMaker maker(43);
  MirrorRows rows(EMBED_DIMS);
  for (int i = 0; i < 6000; ++i) {
    auto v = maker.next();
    rows.upsert("r" + std::to_string(i), v.data(), v.size());
  }
  MirrorRows few(EMBED_DIMS);  // three units of rows
  for (int i = 0; i < 1500; ++i) {
    auto v = maker.next();
    few.upsert("f" + std::to_string(i), v.data(), v.size());
  }
  std::vector<std::vector<float>> queries;
  for (int i = 0; i < 3; ++i) queries.push_back(maker.next());
  std::vector<ScanRequest> one{{&queries[0], 10, std::nullopt}};
  std::vector<ScanRequest> three{
      {&queries[0], 10, std::nullopt}, {&queries[1], 10, std::nullopt}, {&queries[2], 10, std::nullopt}};
  struct Case {
    const char* name;
    const MirrorRows* rows;
    const std::vector<ScanRequest>* requests;
    std::size_t joined;  // threads the share hands the work to
    std::uint64_t helpers;
  };
  const std::vector<Case> cases = {
      {"nobody joins", &rows, &one, 0, 3},
      {"one waiting search joins", &rows, &one, 1, 2},
      {"three join", &rows, &one, 3, 0},
      {"more join than parts", &rows, &one, 6, 0},
      {"three units for four parts", &few, &three, 0, 2},
  };
  for (const auto& c : cases) {
    auto share = [&](std::shared_ptr<std::function<void()>>) { return c.joined; };
    const std::uint64_t before = scan_helpers_posted();
    auto split = c.rows->nearest_many(*c.requests, 4, share);
    EXPECT_EQ(scan_helpers_posted() - before, c.helpers) << c.name;
    auto alone = c.rows->nearest_many(*c.requests, 1);
    ASSERT_EQ(split.size(), alone.size()) << c.name;
    for (std::size_t r = 0; r < alone.size(); ++r) {
      EXPECT_EQ(test::ids_of(split[r]), test::ids_of(alone[r])) << c.name << ", request " << r;
    }
  }
}

// Requests over at least COMPACT_MIN_ROWS rows (each asking for few of them) read the compact copy
// first and only the rows whose bound can reach the answer are scored in full: the answers are bit
// for bit those of the full float scan (the same ids in the same order, the same similarities), on
// random rows and on rows made to be hard for the compact copy (exact and near ties, equal
// directions of different lengths, one huge element, zero vectors, rows the copy holds exactly
// against a query it cannot, thresholds that fall on a row's similarity), alone or beside another
// request, on one thread or split; and few rows are scored again in full.
TEST(CompactPass, AnswersExactlyAsTheFullScan) {
  VectorMaker maker(57);
  std::mt19937_64 rng(3);
  std::normal_distribution<float> normal;
  std::vector<std::vector<float>> stored;
  auto add = [&](std::vector<float> v) { stored.push_back(std::move(v)); };
  for (int i = 0; i < 5000; ++i) add(maker.next());
  for (int i = 0; i < 300; ++i) {
    std::vector<float> base = stored[rng() % 5000];
    switch (i % 6) {
      case 0:  // an exact copy: a tie
        add(base);
        break;
      case 1: {  // the same direction at another length: a tie of cosines
        for (auto& x : base) x *= 3.5f;
        add(base);
        break;
      }
      case 2: {  // a change far below the compact copy's step
        base[rng() % base.size()] += 1e-6f;
        add(base);
        break;
      }
      case 3: {  // one huge element: a coarse compact copy
        base[rng() % base.size()] = 40.0f;
        add(base);
        break;
      }
      case 4:
        add(std::vector<float>(EMBED_DIMS, 0.0f));
        break;
      default: {  // noise at a tiny scale
        for (auto& x : base) x = normal(rng) * 1e-20f;
        add(base);
      }
    }
  }
  // Rows the compact copy holds exactly (whole numbers, the largest 127): against the coarse query
  // below, all the error of the compact pass is the query's own rounding.
  for (int i = 0; i < 300; ++i) {
    std::vector<float> whole(EMBED_DIMS);
    for (auto& x : whole) x = std::clamp(std::round(normal(rng) * 30.0f), -126.0f, 126.0f);
    whole[0] = 127.0f;
    add(whole);
  }
  MirrorRows rows(EMBED_DIMS);
  for (std::size_t i = 0; i < stored.size(); ++i) rows.upsert("r" + std::to_string(i), stored[i].data(), EMBED_DIMS);
  ASSERT_GE(rows.size(), MirrorRows::COMPACT_MIN_ROWS);

  // The full scan: the kernel the engine scores with, the similarity as it computes it, ties by id.
  auto inverse_norm = [](const std::vector<float>& v) {
    double norm2 = squared_norm(v.data(), v.size());
    return norm2 > 0.0 ? 1.0 / std::sqrt(norm2) : 0.0;
  };
  auto full_scan = [&](const std::vector<float>& q, std::size_t k, double at_least) {
    std::vector<std::pair<double, std::string>> all;
    for (std::size_t i = 0; i < stored.size(); ++i) {
      const float* row = stored[i].data();
      float dot = 0;
      dot_rows_at(q.data(), &row, 1, EMBED_DIMS, &dot);
      double similarity = static_cast<double>(dot) * inverse_norm(q) * inverse_norm(stored[i]);
      if (similarity >= at_least) all.push_back({-similarity, "r" + std::to_string(i)});
    }
    std::sort(all.begin(), all.end());
    if (all.size() > k) all.resize(k);
    std::vector<VectorHit> hits;
    for (auto& [negative, id] : all) hits.push_back({id, -negative});
    return hits;
  };

  std::vector<std::vector<float>> queries;
  for (int i = 0; i < 6; ++i) queries.push_back(maker.next());
  queries.push_back(stored[5000]);  // its own exact copy ranks beside it
  queries.push_back(stored[5001]);  // equal directions
  std::vector<float> spiky = stored[10];
  spiky[7] = 25.0f;
  queries.push_back(spiky);  // a huge element in the query
  std::vector<float> coarse(EMBED_DIMS);
  for (auto& x : coarse) x = normal(rng);
  coarse[0] = 1e4f;
  queries.push_back(coarse);  // its other elements fall between the steps of its small integers
  queries.push_back(std::vector<float>(EMBED_DIMS, 0.0f));  // no direction: every similarity 0
  const double inf = std::numeric_limits<double>::infinity();
  const std::uint64_t rescored_before = MirrorRows::rescored_rows();
  std::size_t scans = 0;
  for (std::size_t qi = 0; qi < queries.size(); ++qi) {
    const auto& q = queries[qi];
    auto reference_all = full_scan(q, 300, -inf);
    // Thresholds on a row's own similarity, just above it, and one nothing reaches.
    std::vector<double> floors = {-inf, reference_all[5].similarity, std::nextafter(reference_all[5].similarity, inf),
                                  reference_all[299].similarity, 2.0};
    for (std::size_t k : {std::size_t{1}, std::size_t{10}, std::size_t{100}, std::size_t{256}}) {
      for (double at_least : floors) {
        // Alone, and with a second request beside it (the next query, all rows), as in a shared pass.
        const auto& other = queries[(qi + 1) % queries.size()];
        std::vector<ScanRequest> alone{{&q, k, std::nullopt, at_least}};
        std::vector<ScanRequest> pair{alone[0], {&other, 20, std::nullopt}};
        const std::vector<std::vector<VectorHit>> expected{full_scan(q, k, at_least), full_scan(other, 20, -inf)};
        for (std::size_t parts : {std::size_t{1}, std::size_t{4}}) {
          for (const auto* requests : {&alone, &pair}) {
            auto got = rows.nearest_many(*requests, parts);
            std::string what = "query " + std::to_string(qi) + ", k " + std::to_string(k) + ", at least " +
                               std::to_string(at_least) + ", parts " + std::to_string(parts) + ", requests " +
                               std::to_string(requests->size());
            for (std::size_t r = 0; r < got.size(); ++r) {
              ASSERT_EQ(got[r].size(), expected[r].size()) << what << ", request " << r;
              for (std::size_t i = 0; i < expected[r].size(); ++i) {
                ASSERT_EQ(got[r][i].id, expected[r][i].id) << what << ", request " << r << ", rank " << i;
                ASSERT_EQ(got[r][i].similarity, expected[r][i].similarity)
                    << what << ", request " << r << ", rank " << i;
              }
            }
            scans += got.size();
          }
        }
      }
    }
  }
  // The compact copy spares the full reading of most rows (it would be all of them in every scan).
  EXPECT_LT(MirrorRows::rescored_rows() - rescored_before, scans * rows.size() / 4);
}

// The candidate checks look rows up by primary key, not through the index of a filter column.
TEST_F(RamIndex, CandidateChecksUsePrimaryKeyLookups) {
  run_sync(SqliteMemoryStore(db_path()).connect());  // the real tables and indexes
  Db db(db_path());
  auto plan = [&](const std::string& sql) {
    auto st = db.prepare("EXPLAIN QUERY PLAN " + sql);
    std::string text;
    while (st.step()) text += st.text(3) + "\n";
    return text;
  };
  using V = VectorCondition;
  std::vector<std::pair<std::string, VectorFilter>> filters = {
      {"none", std::nullopt},
      {"archived", std::vector{V::equals("is_archived", false)}},
      {"project, type, archived",
       std::vector{V::equals("project_id", "p"), V::equals("memory_type", "fact"), V::equals("is_archived", false)}},
      {"ranges", std::vector{V::range("created_at", "2026-01-01", nullptr), V::range("importance", 0.5, nullptr)}},
  };
  for (const auto& [name, filter] : filters) {
    auto text = plan(memory_candidate_query(40, filter).sql);
    EXPECT_NE(text.find("SEARCH memories USING INDEX sqlite_autoindex_memories_1 (id=?)"), std::string::npos)
        << name << ":\n"
        << text;
  }
  auto text = plan(cache_candidate_sql(40));
  EXPECT_NE(text.find("SEARCH semantic_cache USING INDEX sqlite_autoindex_semantic_cache_1 (id=?)"), std::string::npos)
      << text;
}

// Checks of candidate lists of every length from 1 to 300 find exactly the ids whose rows meet
// the filter (the spare slots of a list match nothing), and share a few statement texts: the
// connection compiles one per power of two, not one per length.
TEST_F(RamIndex, CandidateListsOfAnyLengthShareAFewStatements) {
  create_relational_tables();
  for (int i = 0; i < 300; ++i) {
    insert_memory({.id = "m" + std::to_string(i), .project_id = i % 3 ? "p" : "q", .is_archived = i % 5 == 0});
  }
  Db db(db_path());
  using V = VectorCondition;
  const VectorFilter filter = std::vector{V::equals("project_id", "p"), V::equals("is_archived", false)};
  const std::uint64_t compiled = db.statements_compiled();
  for (int n = 1; n <= 300; ++n) {
    std::vector<VectorHit> candidates;
    std::unordered_set<std::string> expected;
    for (int i = 0; i < n; ++i) {
      // Every seventh candidate has no row at all.
      int id = i % 7 == 6 ? 1000 + i : (i * 37) % 300;
      candidates.push_back({"m" + std::to_string(id), 1.0 - i / 1000.0});
      if (id < 300 && id % 3 && id % 5) expected.insert("m" + std::to_string(id));
    }
    ASSERT_EQ(filter_memory_ids(db, candidates, filter), expected) << n << " candidates";
    ASSERT_EQ(
        filter_memory_ids(db, candidates, std::nullopt).size(),
        static_cast<std::size_t>(std::count_if(candidates.begin(), candidates.end(),
                                               [](const VectorHit& h) { return std::stoi(h.id.substr(1)) < 300; })))
        << n << " candidates, no filter";
  }
  // Two filters x lists of 1, 2, 4, ..., 512 places.
  EXPECT_LE(db.statements_compiled() - compiled, 20u);
}

// The candidates kept are the first `limit` the check allows, in order, whether the first slice
// holds them all or the rest must be checked too; a check that allows most sees one slice only.
TEST(FirstKept, KeepsTheFirstAllowedCandidatesInOrder) {
  std::vector<VectorHit> candidates;
  for (int i = 0; i < 100; ++i) candidates.push_back({"m" + std::to_string(i), 1.0 - i / 1000.0});
  struct Case {
    const char* name;
    int limit;
    int every;  // ids whose number is a multiple of this are allowed
    std::vector<std::string> expected;
    int slices;
  };
  std::vector<Case> cases = {
      {"all allowed", 3, 1, {"m0", "m1", "m2"}, 1},
      {"half allowed", 3, 2, {"m0", "m2", "m4"}, 1},
      {"few allowed: the rest is checked", 3, 40, {"m0", "m40", "m80"}, 2},
      {"fewer than the limit", 5, 40, {"m0", "m40", "m80"}, 2},
      {"only the nearest allowed", 3, 1000, {"m0"}, 2},
      {"no limit", 0, 1, {}, 0},
  };
  for (const auto& c : cases) {
    int slices = 0;
    std::size_t seen = 0;
    auto kept = first_kept(candidates, c.limit, [&](const std::vector<VectorHit>& part) {
      ++slices;
      EXPECT_EQ(part.front().id, candidates[seen].id) << c.name;  // slices follow each other in order
      seen += part.size();
      std::unordered_set<std::string> allowed;
      for (const auto& hit : part) {
        if (std::stoi(hit.id.substr(1)) % c.every == 0) allowed.insert(hit.id);
      }
      return allowed;
    });
    std::vector<std::string> ids;
    for (const auto& hit : kept) ids.push_back(hit.id);
    EXPECT_EQ(ids, c.expected) << c.name;
    EXPECT_EQ(slices, c.slices) << c.name;
    if (!kept.empty()) {
      EXPECT_DOUBLE_EQ(kept.front().similarity, 1.0) << c.name;
    }
  }
}

// The bounded top-k keeps exactly the rows a partial sort of every scored row puts first, in its
// order, with ties ranked by id (the order of every ranked answer): scores drawn from a few values
// so that most rows tie, ids whose order is not the order they arrive in, every k from none to more
// than the rows, one heap or several merged (as the threads of a split scan do).
TEST(BoundedTopK, KeepsWhatThePartialSortOfEveryRowKeeps) {
  struct Scored {
    double similarity;
    std::string id;
  };
  auto before = [](const Scored& a, const Scored& b) {
    return ranks_before(RankKey{a.similarity, std::nullopt, a.id}, RankKey{b.similarity, std::nullopt, b.id});
  };
  std::mt19937_64 rng(11);
  for (std::size_t distinct : {std::size_t{1}, std::size_t{3}, std::size_t{50}, std::size_t{100000}}) {
    std::vector<Scored> rows;
    for (int i = 0; i < 700; ++i) {
      const double similarity = static_cast<double>(rng() % distinct) / static_cast<double>(distinct) - 0.5;
      rows.push_back({similarity, "m" + std::to_string(rng() % 100000) + "-" + std::to_string(i)});
    }
    for (std::size_t k : {std::size_t{0}, std::size_t{1}, std::size_t{7}, std::size_t{100}, std::size_t{699},
                          std::size_t{700}, std::size_t{900}}) {
      std::vector<Scored> sorted = rows;
      const std::size_t keep = std::min(k, sorted.size());
      std::partial_sort(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(keep), sorted.end(), before);
      sorted.resize(keep);
      for (std::size_t heaps : {std::size_t{1}, std::size_t{4}}) {
        std::vector<std::vector<Scored>> parts(heaps);
        for (std::size_t i = 0; i < rows.size(); ++i) offer_top_k(parts[i % heaps], k, rows[i], before);
        std::vector<Scored> merged;
        for (const auto& part : parts) {
          EXPECT_LE(part.size(), k);
          merged.insert(merged.end(), part.begin(), part.end());
        }
        keep_best(merged, k, before);
        std::string what =
            "distinct " + std::to_string(distinct) + ", k " + std::to_string(k) + ", heaps " + std::to_string(heaps);
        ASSERT_EQ(merged.size(), sorted.size()) << what;
        for (std::size_t i = 0; i < sorted.size(); ++i) {
          ASSERT_EQ(merged[i].id, sorted[i].id) << what << ", rank " << i;
          ASSERT_EQ(merged[i].similarity, sorted[i].similarity) << what << ", rank " << i;
        }
      }
    }
  }
}

// Each float kernel the CPU runs scores a row the same whichever call scores it: alone, at any
// place among other rows (rows are scored several at a time), from contiguous rows or by pointer
// (the kernel the scans use); and within a float sum's rounding of the exact dot product, for
// lengths that leave any remainder after the vector registers.
TEST(DotKernel, ARowScoresTheSameWhereverItSits) {
  std::mt19937_64 rng(5);
  std::normal_distribution<float> normal;
  for (FloatKernel kernel : {FloatKernel::portable, FloatKernel::avx2, FloatKernel::avx512}) {
    if (!float_kernel_runs(kernel)) continue;
    for (std::size_t dims : {std::size_t{1}, std::size_t{7}, std::size_t{15}, std::size_t{16}, std::size_t{17},
                             std::size_t{37}, std::size_t{64}, std::size_t{769}, std::size_t{EMBED_DIMS}}) {
      const std::size_t count = 11;
      const std::string what = "kernel " + std::to_string(static_cast<int>(kernel)) + ", dims " + std::to_string(dims);
      std::vector<float> query(dims), rows(count * dims);
      for (auto& x : query) x = normal(rng);
      for (auto& x : rows) x = normal(rng);
      std::vector<const float*> at(count);
      for (std::size_t r = 0; r < count; ++r) at[r] = rows.data() + r * dims;
      std::vector<float> together(count), by_pointer(count);
      if (kernel == float_kernel()) {
        dot_rows(query.data(), rows.data(), count, dims, together.data());
        dot_rows_at(query.data(), at.data(), count, dims, by_pointer.data());
      }
      for (std::size_t r = 0; r < count; ++r) {
        float alone = 0;
        dot_rows_at_with(kernel, query.data(), &at[r], 1, dims, &alone);
        // From every starting place: the row first, second, ... of a call.
        for (std::size_t first = 0; first <= r; ++first) {
          std::vector<float> from(count - first);
          dot_rows_at_with(kernel, query.data(), at.data() + first, count - first, dims, from.data());
          ASSERT_EQ(from[r - first], alone) << what << ", row " << r << ", first " << first;
        }
        if (kernel == float_kernel()) {
          EXPECT_EQ(together[r], alone) << what << ", row " << r;
          EXPECT_EQ(by_pointer[r], alone) << what << ", row " << r;
        }
        double exact = 0, magnitude = 0;
        for (std::size_t i = 0; i < dims; ++i) {
          exact += static_cast<double>(query[i]) * rows[r * dims + i];
          magnitude += std::fabs(static_cast<double>(query[i]) * rows[r * dims + i]);
        }
        EXPECT_LE(std::fabs(alone - exact), 1e-6 * magnitude + 1e-30) << what << ", row " << r;
      }
    }
  }
}

}  // namespace
}  // namespace mnera
