// The write path and recall over the Qdrant store (against the Qdrant stand-in): the payloads the
// writer gives are what recall's filters and the archive marks act on.
#include <set>

#include "memory/memory_writer_fixture.h"
#include "pipeline/query.h"
#include "support/forwarding_vector_store.h"
#include "support/qdrant_standin.h"
#include "vectors/qdrant_store.h"

namespace mnera::test {
namespace {

using Ids = std::set<std::string>;

class QdrantIngestTest : public IngestTest {
 protected:
  QdrantIngestTest() {
    auto settings = std::make_shared<MneraEngineSettings>(*settings_);
    settings->qdrant_url = standin_.base_url();
    qdrant_ = std::make_shared<QdrantMemoryStore>(settings);
  }

  Ids recall_ids(const std::string& query, std::optional<MemoryFilterModel> filter) {
    MemoryQueryService service(store_, qdrant_, pinned_embed());
    Ids ids;
    for (const auto& m : run_sync(service.recall(query, 10, std::move(filter))).memories) ids.insert(m.id);
    return ids;
  }

  // The memories whose points the search for live memories finds.
  Ids live_points() {
    Ids ids;
    for (const auto& hit :
         run_sync(qdrant_->search_memory_embeddings(axis_vector(0), 10, build_memory_filter(std::nullopt, false)))) {
      ids.insert(hit.id);
    }
    return ids;
  }

  QdrantStandin standin_;
  std::shared_ptr<QdrantMemoryStore> qdrant_;
};

// Qdrant, except that the next restore mark fails.
class FailingRestoreMark : public ForwardingVectorStore {
 public:
  using ForwardingVectorStore::ForwardingVectorStore;
  bool fail_next_restore = true;
  Task<void> mark_memory_restored(std::string id) override {
    if (std::exchange(fail_next_restore, false)) throw std::runtime_error("Qdrant is restarting");
    co_await inner().mark_memory_restored(std::move(id));
  }
};

// Remembering an archived memory again brings it back to recall, also when a step of the restore
// fails the first time: no live memory is left whose point is still marked archived, and the
// client's retry finishes the restore.
TEST_F(QdrantIngestTest, ARestoreThatFailsHalfWayIsFinishedByTheRetry) {
  const std::string text = "Deploys go through the staging cluster";
  pinned_[text] = vector_near_axis0(0.9, 1);
  auto consumer = make_consumer(false, qdrant_);
  const auto stored = run_sync(consumer->process_event(write_event(text, {{"memory_type", "decision"}})));
  ASSERT_EQ(run_sync(consumer->archive_memories({stored.memory_id}, "2026-03-01T12:00:00+00:00")).size(), 1u);
  ASSERT_EQ(live_points(), Ids{});

  auto failing = std::make_shared<FailingRestoreMark>(qdrant_);
  auto faltering = make_consumer(false, failing);
  EXPECT_THROW(run_sync(faltering->process_event(write_event(text, {{"memory_type", "decision"}}))), std::exception);
  // Whatever the failed attempt did, a live row has a live point.
  if (!find(stored.memory_id)->is_archived) {
    EXPECT_EQ(live_points(), Ids{stored.memory_id});
  }

  const auto again = run_sync(faltering->process_event(write_event(text, {{"memory_type", "decision"}})));
  EXPECT_TRUE(again.duplicate);
  EXPECT_EQ(again.memory_id, stored.memory_id);
  EXPECT_FALSE(find(stored.memory_id)->is_archived);
  EXPECT_EQ(live_points(), Ids{stored.memory_id});
}

TEST_F(QdrantIngestTest, RecallFiltersAndArchiveMarksActOnTheWrittenPayloads) {
  const std::string question = "how do we build and deploy";
  const std::string pnpm = "Use pnpm for the web workspace";
  const std::string deploys = "Deploys go through the staging cluster";
  const std::string replacement = "We switched the web workspace to bun instead of pnpm";
  pinned_[question] = axis_vector(0);
  pinned_[pnpm] = vector_near_axis0(0.9, 1);
  pinned_[deploys] = vector_near_axis0(0.8, 2);
  pinned_[replacement] = vector_near_axis0(0.9, 1);
  auto consumer = make_consumer(true, qdrant_);

  const auto a = run_sync(consumer->process_event(
      write_event(pnpm, {{"memory_type", "preference"}, {"tags", {"tooling", "web"}}, {"project", "p1"}})));
  const auto b = run_sync(consumer->process_event(
      write_event(deploys, {{"memory_type", "decision"}, {"importance", 0.9}, {"tags", {"ops"}}, {"project", "p2"}})));
  const std::string p2 = find(b.memory_id)->project_id;

  auto filter = [](auto fill) {
    MemoryFilterModel f;
    fill(f);
    return std::optional<MemoryFilterModel>(f);
  };
  struct Case {
    const char* name;
    std::optional<MemoryFilterModel> filter;
    Ids expected;
  };
  const std::vector<Case> cases = {
      {"no filter", std::nullopt, {a.memory_id, b.memory_id}},
      {"tags any-of",
       filter([](auto& f) {
         f.tags = {"web", "nothing"};
       }),
       {a.memory_id}},
      {"project", filter([&](auto& f) { f.project_id = p2; }), {b.memory_id}},
      {"memory type", filter([](auto& f) { f.memory_type = "preference"; }), {a.memory_id}},
      {"min importance", filter([](auto& f) { f.min_importance = 0.85; }), {b.memory_id}},
      {"date range with offsets",
       filter([](auto& f) {
         f.date_range = DateRangeModel{"2026-03-01T11:00:00+01:00", "2026-03-01T10:00:00Z"};
       }),
       {a.memory_id, b.memory_id}},
      {"date range before the writes",
       filter([](auto& f) {
         f.date_range = DateRangeModel{"2026-02-01", "2026-02-28"};
       }),
       {}},
  };
  for (const auto& c : cases) EXPECT_EQ(recall_ids(question, c.filter), c.expected) << c.name;

  // A superseding write archives the old memory and marks its point, which the search then skips.
  const auto c =
      run_sync(consumer->process_event(write_event(replacement, {{"memory_type", "preference"}, {"project", "p1"}})));
  ASSERT_TRUE(find(a.memory_id)->is_archived);
  Ids live_points;
  for (const auto& hit :
       run_sync(qdrant_->search_memory_embeddings(axis_vector(0), 10, build_memory_filter(std::nullopt, false)))) {
    live_points.insert(hit.id);
  }
  EXPECT_EQ(live_points, (Ids{b.memory_id, c.memory_id}));
  EXPECT_EQ(recall_ids(question, std::nullopt), (Ids{b.memory_id, c.memory_id}));
  EXPECT_EQ(recall_ids(question, filter([](auto& f) { f.include_archived = true; })),
            (Ids{a.memory_id, b.memory_id, c.memory_id}));
}

}  // namespace
}  // namespace mnera::test
