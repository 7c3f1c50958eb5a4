// The memory write path over the real embedded stores with pinned embeddings.
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include "bus/bus.h"
#include "common/validation.h"
#include "memory/memory_writer_fixture.h"
#include "support/forwarding_vector_store.h"
#include "support/log_capture.h"

namespace mnera::test {
namespace {

const std::string kProposed = "Deploy pipeline runs integration suites nightly";

TEST_F(IngestTest, ArchivedDuplicateIsRestoredWithoutAnyOtherWork) {
  auto old = seed("11111111-1111-4111-8111-111111111111", "Staging runs on port 8080", axis_vector(3), "fact", "p1",
                  /*archived=*/true);
  auto consumer = make_consumer();
  model_down_ = true;  // any model call would fail the write
  // The new text holds a secret and the metadata is invalid: neither is looked at.
  auto event = write_event("Authorization: Bearer abcdefghijklmnop", {{"memory_type", "note"}}, old.content_hash);
  IngestResult result = run_sync(consumer->process_event(event));

  EXPECT_EQ(result.memory_id, old.id);
  EXPECT_TRUE(result.duplicate);
  EXPECT_FALSE(result.secrets_stripped);
  EXPECT_TRUE(embed_calls_.empty());
  auto restored = find(old.id);
  ASSERT_TRUE(restored);
  EXPECT_FALSE(restored->is_archived);
  EXPECT_EQ(restored->content, old.content);
  EXPECT_EQ(restored->updated_at, "2026-03-01T10:00:00Z");
  EXPECT_TRUE(published_.empty());
}

TEST_F(IngestTest, LiveDuplicateAnswersTheStoredMemoryWithoutModelCall) {
  auto old = seed("11111111-1111-4111-8111-111111111111", "Staging runs on port 8080", axis_vector(3), "fact");
  auto consumer = make_consumer();
  model_down_ = true;
  IngestResult result = run_sync(consumer->process_event(write_event("anything", {}, old.content_hash)));
  EXPECT_EQ(result.memory_id, old.id);
  EXPECT_TRUE(result.duplicate);
  EXPECT_TRUE(embed_calls_.empty());
  EXPECT_EQ(find(old.id)->updated_at, "2026-02-01T09:00:00Z");
}

// Every write takes the cached recall answers away with it, whichever road it came by (an event
// on the bus or a route's typed write), whether it stores a new memory or finds a duplicate:
// otherwise a cached answer could miss the memory until it expires.
TEST_F(IngestTest, EveryWriteDropsCachedRecallAnswers) {
  auto old = seed("11111111-1111-4111-8111-111111111111", "Staging runs on port 8080", axis_vector(3), "fact");
  struct Case {
    const char* name;
    std::function<IngestResult(MemoryIngestConsumer&, const std::string& text)> write;
    bool duplicate;
  };
  const std::vector<Case> cases = {
      {"new memory from the bus",
       [&](MemoryIngestConsumer& c, const std::string& text) {
         return run_sync(c.process_event(write_event(text, {{"memory_type", "preference"}})));
       },
       false},
      {"new memory from a route",
       [&](MemoryIngestConsumer& c, const std::string& text) {
         return run_sync(c.write({"agent", text, std::nullopt, MemoryWriteMetadata{.memory_type = "preference"}}));
       },
       false},
      {"duplicate from the bus",
       [&](MemoryIngestConsumer& c, const std::string&) {
         return run_sync(c.process_event(write_event("anything", {}, old.content_hash)));
       },
       true},
      {"duplicate from a route",
       [&](MemoryIngestConsumer& c, const std::string&) {
         return run_sync(c.write({"agent", old.content, old.content_hash, MemoryWriteMetadata{.memory_type = "fact"}}));
       },
       true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "cache-entry-" + std::to_string(++n);
    SemanticCacheEntry entry;
    entry.id = id;
    entry.query_hash = "hash-" + id;
    entry.query_text = "what runs the web workspace";
    entry.response_text = "[]";
    entry.embedding_id = id;
    entry.model = "recall:global";
    entry.created_at = "2026-03-01T09:00:00+00:00";
    entry.expires_at = "2999-01-01T00:00:00+00:00";
    run_sync(store_->upsert_cache_entry(entry));
    run_sync(vectors_->upsert_cache_embedding(id, axis_vector(5), nlohmann::ordered_json::object()));

    auto consumer = make_consumer();
    IngestResult result = c.write(*consumer, "Use pnpm for the web workspace " + id);
    EXPECT_EQ(result.duplicate, c.duplicate);
    ASSERT_TRUE(find(result.memory_id));
    EXPECT_FALSE(run_sync(store_->fetch_cache_entry(id)).has_value());
  }
}

// A route's typed write: the text is redacted once and, without a given hash, stored under the
// hash of its redacted text (so that the same secret-bearing text is a duplicate the next time);
// a given hash is kept; a memory type outside the list is refused before any model call.
TEST_F(IngestTest, RouteWriteRedactsOnceAndHashesAsAsked) {
  const std::string secret_text = "Deploy with Authorization: Bearer abcdefghijklmnop on staging";
  auto consumer = make_consumer();

  IngestResult first = run_sync(consumer->write(
      {"agent", secret_text, std::nullopt, MemoryWriteMetadata{.memory_type = "fact", .project = "p9"}}));
  EXPECT_FALSE(first.duplicate);
  EXPECT_TRUE(first.secrets_stripped);
  auto stored = find(first.memory_id);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->content.find("abcdefghijklmnop"), std::string::npos) << stored->content;
  EXPECT_EQ(stored->content_hash, content_hash(stored->content));
  EXPECT_EQ(stored->source_agent, "agent");
  EXPECT_EQ(stored->project_id, "p9");
  ASSERT_EQ(embed_calls_.size(), 1u);
  EXPECT_EQ(embed_calls_[0], stored->content);
  IngestResult again = run_sync(consumer->write(
      {"agent", secret_text, std::nullopt, MemoryWriteMetadata{.memory_type = "fact", .project = "p9"}}));
  EXPECT_TRUE(again.duplicate);
  EXPECT_EQ(again.memory_id, first.memory_id);

  IngestResult given = run_sync(consumer->write(
      {"agent", secret_text + " too", "given-hash", MemoryWriteMetadata{.memory_type = "fact", .project = "p9"}}));
  EXPECT_EQ(find(given.memory_id)->content_hash, "given-hash");

  embed_calls_.clear();
  EXPECT_THROW(
      run_sync(consumer->write({"agent", "a new text", std::nullopt, MemoryWriteMetadata{.memory_type = "note"}})),
      ValidationError);
  EXPECT_TRUE(embed_calls_.empty());
}

TEST_F(IngestTest, NewMemoryIsStoredWithVectorAndCacheEntries) {
  auto consumer = make_consumer();
  auto event = write_event("Use pnpm for the web workspace", {{"memory_type", "preference"},
                                                              {"importance", 0.8},
                                                              {"source_session", "s-42"},
                                                              {"tags", {"tooling", "web"}},
                                                              {"unknown_member", true}});
  IngestResult result = run_sync(consumer->process_event(event));

  EXPECT_EQ(result.memory_id, "00000000-0000-4000-8000-000000000001");
  EXPECT_FALSE(result.duplicate);
  EXPECT_FALSE(result.secrets_stripped);
  auto stored = find(result.memory_id);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->content, event.content);
  EXPECT_EQ(stored->content_hash, event.content_hash);
  EXPECT_EQ(stored->memory_type, "preference");
  EXPECT_DOUBLE_EQ(stored->importance, 0.8);
  EXPECT_EQ(stored->source_agent, "claude-code");
  EXPECT_EQ(stored->source_session, "s-42");
  EXPECT_EQ(stored->project_id, "default");  // metadata without project
  EXPECT_EQ(stored->embedding_id, result.memory_id);
  EXPECT_EQ(stored->supersedes, std::nullopt);
  EXPECT_EQ(stored->tags, (std::vector<std::string>{"tooling", "web"}));
  EXPECT_EQ(stored->created_at, "2026-03-01T10:00:00Z");
  EXPECT_EQ(stored->updated_at, "2026-03-01T10:00:00Z");
  EXPECT_EQ(stored->last_accessed_at, std::nullopt);
  EXPECT_EQ(stored->access_count, 0);
  EXPECT_FALSE(stored->is_archived);

  auto vector = run_sync(vectors_->get_memory_embedding(result.memory_id));
  ASSERT_TRUE(vector);
  EXPECT_EQ(*vector, axis_vector(EMBED_DIMS - 1));

  auto cached = cache_->value("mnera:memory:default:" + result.memory_id);
  ASSERT_TRUE(cached);
  auto cached_json = nlohmann::ordered_json::parse(*cached);
  EXPECT_EQ(cached_json["id"], result.memory_id);
  EXPECT_EQ(cached_json["created_at"], "2026-03-01T10:00:00+00:00");
  auto recent = cache_->recent("mnera:recent:default");
  ASSERT_EQ(recent.count(result.memory_id), 1u);
  EXPECT_DOUBLE_EQ(recent[result.memory_id], 1772359200.0);
  EXPECT_TRUE(published_.empty());
  EXPECT_TRUE(model_asked_.empty());
}

TEST_F(IngestTest, StoredContentIsRedactedUnderTheCallersHash) {
  auto consumer = make_consumer();
  const std::string callers_hash = content_hash("what the caller chose to hash");
  auto event = write_event("Call staging with Authorization: Bearer abcdef1234567890 header",
                           {{"memory_type", "fact"}, {"project", "p1"}}, callers_hash);
  IngestResult result = run_sync(consumer->process_event(event));
  EXPECT_TRUE(result.secrets_stripped);
  auto stored = find(result.memory_id);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->content, "Call staging with Authorization: Bearer [REDACTED] header");
  EXPECT_EQ(stored->content_hash, callers_hash);
  ASSERT_EQ(embed_calls_.size(), 1u);
  EXPECT_EQ(embed_calls_[0], stored->content);  // the secret never reaches the model
}

TEST_F(IngestTest, InvalidMetadataFailsBeforeAnyModelCall) {
  struct Case {
    const char* name;
    nlohmann::ordered_json metadata;
    std::string type;
    nlohmann::ordered_json loc;
  };
  const std::vector<Case> cases = {
      {"type missing", nlohmann::ordered_json::object(), "missing", {"memory_type"}},
      {"type outside the set", {{"memory_type", "note"}}, "enum", {"memory_type"}},
      {"importance not a number", {{"memory_type", "fact"}, {"importance", "high"}}, "", {"importance"}},
      {"tags not a list", {{"memory_type", "fact"}, {"tags", "a,b"}}, "list_type", {"tags"}},
  };
  auto consumer = make_consumer();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    embed_calls_.clear();
    auto event = write_event(std::string("text for ") + c.name, c.metadata);
    try {
      run_sync(consumer->process_event(event));
      ADD_FAILURE() << "no validation error";
    } catch (const ValidationError& e) {
      ASSERT_EQ(e.errors().size(), 1u);
      if (!c.type.empty()) {
        EXPECT_EQ(e.errors()[0].type, c.type);
      }
      EXPECT_EQ(e.errors()[0].loc, c.loc);
    }
    EXPECT_TRUE(embed_calls_.empty());
    EXPECT_FALSE(find_hash(event.content_hash));
  }
  EXPECT_EQ(run_sync(vectors_->count_vectors()), 0);
}

TEST_F(IngestTest, ModelDownStoresNothingAndARetryIsNoDuplicate) {
  auto consumer = make_consumer();
  auto event = write_event("Cache warmers run at boot", {{"memory_type", "fact"}});
  model_down_ = true;
  EXPECT_THROW(run_sync(consumer->process_event(event)), TollvexClientError);
  EXPECT_FALSE(find_hash(event.content_hash));
  EXPECT_EQ(run_sync(vectors_->count_vectors()), 0);
  EXPECT_TRUE(cache_->recent("mnera:recent:default").empty());

  model_down_ = false;
  IngestResult retry = run_sync(consumer->process_event(event));
  EXPECT_FALSE(retry.duplicate);
  EXPECT_TRUE(find(retry.memory_id));
}

// The conflict walk over three neighbours of the same project and type (similarity 0.99, 0.97,
// 0.95), next to closer memories of another project, another type and an archived one, which the
// walk must never see.
struct WalkCase {
  const char* name;
  std::map<std::string, std::string> outcomes;  // neighbour -> scripted outcome
  std::optional<std::string> metadata_supersedes;
  std::vector<std::string> asked;
  std::optional<std::string> archived;
  std::optional<std::string> supersedes;
  std::optional<std::string> event_outcome;
  std::optional<std::string> event_existing;
};

void PrintTo(const WalkCase& c, std::ostream* os) { *os << c.name; }

class ConflictWalkTest : public IngestTest, public ::testing::WithParamInterface<WalkCase> {};

const std::string kN1 = "Staging cluster hosts payment sandbox";
const std::string kN2 = "Frontend bundles ship via CDN edge caches";
const std::string kN3 = "Mobile app telemetry batches upload hourly";
const std::string kN1Id = "aaaaaaaa-0000-4000-8000-000000000001";
const std::string kN2Id = "aaaaaaaa-0000-4000-8000-000000000002";
const std::string kN3Id = "aaaaaaaa-0000-4000-8000-000000000003";

TEST_P(ConflictWalkTest, StopsAtTheFirstDecision) {
  const WalkCase& c = GetParam();
  pinned_[kProposed] = axis_vector(0);
  seed(kN1Id, kN1, vector_near_axis0(0.99, 1));
  seed(kN2Id, kN2, vector_near_axis0(0.97, 2));
  seed(kN3Id, kN3, vector_near_axis0(0.95, 3));
  seed("bbbbbbbb-0000-4000-8000-000000000001", "Other project note one", vector_near_axis0(0.999, 4), "decision", "p2");
  seed("bbbbbbbb-0000-4000-8000-000000000002", "Other type note two", vector_near_axis0(0.998, 5), "pattern", "p1");
  seed("bbbbbbbb-0000-4000-8000-000000000003", "Archived note three", vector_near_axis0(0.997, 6), "decision", "p1",
       /*archived=*/true);
  for (const auto& [content, outcome] : c.outcomes) model_outcomes_[content] = outcome;
  model_outcomes_["Other project note one"] = "supersedes";
  model_outcomes_["Other type note two"] = "supersedes";
  model_outcomes_["Archived note three"] = "supersedes";

  nlohmann::ordered_json metadata = {{"memory_type", "decision"}, {"project", "p1"}};
  if (c.metadata_supersedes) metadata["supersedes"] = *c.metadata_supersedes;
  auto consumer = make_consumer();
  IngestResult result = run_sync(consumer->process_event(write_event(kProposed, metadata)));

  EXPECT_EQ(model_asked_, c.asked);
  auto stored = find(result.memory_id);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->supersedes, c.supersedes);
  for (const auto& id : {kN1Id, kN2Id, kN3Id}) {
    EXPECT_EQ(find(id)->is_archived, c.archived == id) << id;
  }
  if (!c.event_outcome) {
    EXPECT_TRUE(published_.empty());
    return;
  }
  ASSERT_EQ(published_.size(), 1u);
  const Published& p = published_[0];
  EXPECT_EQ(p.subject, "mnera.memory.conflict");
  EXPECT_TRUE(p.proposed_memory_stored);
  const auto& e = p.event;
  EXPECT_EQ(e["id"], "00000000-0000-4000-8000-000000000002");
  EXPECT_EQ(e["source"], "claude-code");
  EXPECT_EQ(e["event_type"], "memory_conflict");
  EXPECT_EQ(e["content"], kProposed);
  EXPECT_EQ(e["content_hash"], content_hash(kProposed));
  EXPECT_EQ(e["token_count"], 7);
  EXPECT_EQ(e["timestamp"], "2026-03-01T10:00:00+00:00");
  const auto& m = e["metadata"];
  EXPECT_EQ(m["existing_memory_id"], *c.event_existing);
  EXPECT_EQ(m["proposed_memory_id"], result.memory_id);
  EXPECT_EQ(m["outcome"], *c.event_outcome);
  EXPECT_EQ(m["reason"], "scripted " + *c.event_outcome);
  const double expected_similarity = c.event_existing == kN1Id ? 0.99 : 0.97;
  EXPECT_NEAR(m["similarity"].get<double>(), expected_similarity, 1e-5);
}

INSTANTIATE_TEST_SUITE_P(Walks, ConflictWalkTest,
                         ::testing::Values(WalkCase{"distinct_then_supersedes",
                                                    {{kN2, "supersedes"}},
                                                    std::nullopt,
                                                    {kN1, kN2},
                                                    kN2Id,
                                                    kN2Id,
                                                    "supersedes",
                                                    kN2Id},
                                           WalkCase{"supersedes_first",
                                                    {{kN1, "supersedes"}, {kN2, "supersedes"}},
                                                    std::nullopt,
                                                    {kN1},
                                                    kN1Id,
                                                    kN1Id,
                                                    "supersedes",
                                                    kN1Id},
                                           WalkCase{"conflict_first",
                                                    {{kN1, "conflict"}, {kN2, "supersedes"}},
                                                    std::nullopt,
                                                    {kN1},
                                                    std::nullopt,
                                                    std::nullopt,
                                                    "conflict",
                                                    kN1Id},
                                           WalkCase{"conflict_keeps_given_supersedes",
                                                    {{kN1, "conflict"}},
                                                    "cccccccc-0000-4000-8000-000000000001",
                                                    {kN1},
                                                    std::nullopt,
                                                    "cccccccc-0000-4000-8000-000000000001",
                                                    "conflict",
                                                    kN1Id},
                                           WalkCase{"all_distinct",
                                                    {},
                                                    "cccccccc-0000-4000-8000-000000000001",
                                                    {kN1, kN2, kN3},
                                                    std::nullopt,
                                                    "cccccccc-0000-4000-8000-000000000001",
                                                    std::nullopt,
                                                    std::nullopt}),
                         [](const ::testing::TestParamInfo<WalkCase>& walk) { return std::string(walk.param.name); });

TEST_F(IngestTest, AModelTimeOutIsWaitedForOnlyOnceInAWrite) {
  pinned_[kProposed] = axis_vector(0);
  seed(kN1Id, kN1, vector_near_axis0(0.99, 1));
  seed(kN2Id, kN2, vector_near_axis0(0.97, 2));
  seed(kN3Id, kN3, vector_near_axis0(0.95, 3));
  model_times_out_ = true;
  auto consumer = make_consumer();
  IngestResult result =
      run_sync(consumer->process_event(write_event(kProposed, {{"memory_type", "decision"}, {"project", "p1"}})));
  // The later neighbours still went through the rules, but not to the model.
  EXPECT_EQ(model_asked_, std::vector<std::string>{kN1});
  auto stored = find(result.memory_id);
  ASSERT_TRUE(stored);
  EXPECT_FALSE(stored->supersedes);
  for (const auto& id : {kN1Id, kN2Id, kN3Id}) EXPECT_FALSE(find(id)->is_archived) << id;
}

TEST_F(IngestTest, SupersedeWithoutABusStillArchives) {
  pinned_[kProposed] = axis_vector(0);
  seed(kN1Id, kN1, vector_near_axis0(0.99, 1));
  model_outcomes_[kN1] = "supersedes";
  auto consumer = make_consumer(/*with_publisher=*/false);
  IngestResult result =
      run_sync(consumer->process_event(write_event(kProposed, {{"memory_type", "decision"}, {"project", "p1"}})));
  EXPECT_EQ(find(result.memory_id)->supersedes, kN1Id);
  EXPECT_TRUE(find(kN1Id)->is_archived);
}

TEST_F(IngestTest, AConflictEventThatCannotBePublishedNeitherFailsNorHoldsTheStoredWrite) {
  // A bus that is down: each publish waits until the write has been answered, then fails as a
  // JetStream publish does at its time-out. Both outcomes that publish take that road.
  LogCapture logs;
  bool answered = false;
  int publishes = 0;
  auto down = [&](std::string, nlohmann::ordered_json) -> Task<void> {
    ++publishes;
    EXPECT_TRUE(co_await wait_until_async([&] { return answered; }));
    throw std::runtime_error("nats: timeout");
  };
  auto consumer = make_consumer(true, nullptr, down);
  seed(kN1Id, kN1, vector_near_axis0(0.99, 1));
  seed(kN2Id, kN2, vector_near_axis0(0.99, 2), "pattern");
  model_outcomes_[kN1] = "supersedes";
  model_outcomes_[kN2] = "conflict";
  pinned_["Staging now hosts the payment sandbox too"] = axis_vector(0);
  pinned_["Frontend bundles go through the CDN"] = axis_vector(0);
  // (content, memory type): a supersede, then a conflict.
  const std::vector<std::pair<std::string, std::string>> writes = {
      {"Staging now hosts the payment sandbox too", "decision"}, {"Frontend bundles go through the CDN", "pattern"}};
  for (const auto& [content, memory_type] : writes) {
    answered = false;
    auto event = write_event(content, {{"memory_type", memory_type}, {"project", "p1"}});
    auto write = [](MemoryIngestConsumer& writer, MneraEventModel written, bool& done) -> Task<IngestResult> {
      IngestResult stored = co_await writer.process_event(std::move(written));
      done = true;
      co_return stored;
    };
    IngestResult result = run_sync(write(*consumer, event, answered));
    EXPECT_FALSE(result.duplicate) << content;
    EXPECT_TRUE(find(result.memory_id)) << content;
  }
  EXPECT_EQ(publishes, 2);
  EXPECT_TRUE(find(kN1Id)->is_archived);
  // One outage, logged once.
  int warned = 0;
  for (const auto& m : logs.messages()) warned += m.find("nats: timeout") != std::string::npos;
  EXPECT_EQ(warned, 1) << logs.text();
}

TEST_F(IngestTest, ConflictPublishesWaitingForTheBusAreBounded) {
  // A bus that does not answer until released: writes go on, and publishes beyond the bound are
  // dropped instead of piling up.
  bool released = false;
  int publishes = 0;
  auto stuck = [&](std::string, nlohmann::ordered_json) -> Task<void> {
    ++publishes;
    EXPECT_TRUE(co_await wait_until_async([&] { return released; }));
  };
  auto consumer = make_consumer(true, nullptr, stuck);
  seed(kN1Id, kN1, vector_near_axis0(0.99, 1));
  model_outcomes_[kN1] = "conflict";
  std::vector<std::string> contents;
  for (int i = 0; i < MAX_CONFLICT_PUBLISHES + 3; ++i) {
    contents.push_back("Conflicting decision number " + std::to_string(i));
    pinned_[contents.back()] = axis_vector(0);
    model_outcomes_[contents.back()] = "conflict";
  }
  std::vector<MneraEventModel> events;
  for (const auto& text : contents)
    events.push_back(write_event(text, {{"memory_type", "decision"}, {"project", "p1"}}));
  auto writes = [](MemoryIngestConsumer& writer, std::vector<MneraEventModel> each, bool& done) -> Task<void> {
    for (auto& event : each) co_await writer.process_event(std::move(event));
    done = true;
  };
  run_sync(writes(*consumer, std::move(events), released));
  EXPECT_EQ(publishes, MAX_CONFLICT_PUBLISHES);
  for (const auto& text : contents) EXPECT_TRUE(find_hash(content_hash(text))) << text;
}

// A vector store whose memory upserts fail; everything else goes to the real one.
class UpsertFailingVectorStore : public ForwardingVectorStore {
 public:
  using ForwardingVectorStore::ForwardingVectorStore;
  Task<void> upsert_memory_embedding(std::string, std::vector<float>, nlohmann::ordered_json) override {
    throw std::runtime_error("disk I/O error");
    co_return;
  }
};

TEST_F(IngestTest, FailedVectorUpsertRemovesTheRowAndLeavesTheSupersededMemoryLive) {
  pinned_[kProposed] = axis_vector(0);
  seed(kN1Id, kN1, vector_near_axis0(0.99, 1));
  model_outcomes_[kN1] = "supersedes";
  auto failing = make_consumer(true, std::make_shared<UpsertFailingVectorStore>(vectors_));
  auto event = write_event(kProposed, {{"memory_type", "decision"}, {"project", "p1"}});
  try {
    run_sync(failing->process_event(event));
    ADD_FAILURE() << "the upsert error did not propagate";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "disk I/O error");
  }
  EXPECT_FALSE(find_hash(event.content_hash));
  EXPECT_FALSE(find(kN1Id)->is_archived);
  EXPECT_TRUE(published_.empty());
  EXPECT_TRUE(cache_->recent("mnera:recent:p1").empty());

  // A retry stores the memory with its vector, and only then retires the old one.
  IngestResult retry = run_sync(make_consumer()->process_event(event));
  EXPECT_FALSE(retry.duplicate);
  EXPECT_TRUE(run_sync(vectors_->get_memory_embedding(retry.memory_id)));
  EXPECT_TRUE(find(kN1Id)->is_archived);
  ASSERT_EQ(published_.size(), 1u);
  EXPECT_TRUE(published_[0].proposed_memory_stored);
}

// A bus event can come more than once (delivered again after a stop). The memory it stored is
// named after it, so a repeated delivery is known as applied and changes nothing, even after the
// memory was archived (superseded) in between; another event or a route's write of the same
// text is a duplicate that restores it.
TEST_F(IngestTest, ABusEventDeliveredAgainChangesNothingWhileAnotherWriteOfItsTextRestores) {
  pinned_[kProposed] = axis_vector(0);
  auto consumer = make_consumer();
  auto event = write_event(kProposed, {{"memory_type", "decision"}, {"project", "p1"}});
  IngestResult first = run_sync(consumer->apply_bus_event(event));
  EXPECT_FALSE(first.duplicate);
  EXPECT_EQ(first.memory_id, bus_memory_id(event.id, event.content_hash));
  run_sync(consumer->archive_memories({first.memory_id}, "2026-03-02T00:00:00+00:00"));

  model_down_ = true;  // nothing may be embedded again
  IngestResult again = run_sync(consumer->apply_bus_event(event));
  EXPECT_TRUE(again.duplicate);
  EXPECT_EQ(again.memory_id, first.memory_id);
  EXPECT_TRUE(find(first.memory_id)->is_archived);
  EXPECT_EQ(run_sync(store_->count_project_memories("p1")), 1);

  auto another = event;
  another.id = "5d0c2b1a-8e7f-4a6b-9c5d-3e2f1a0b9c8d";
  IngestResult restored = run_sync(consumer->apply_bus_event(another));
  EXPECT_TRUE(restored.duplicate);
  EXPECT_EQ(restored.memory_id, first.memory_id);
  EXPECT_FALSE(find(first.memory_id)->is_archived);
}

TEST_F(IngestTest, SameHashRaceOnOneLoopAnswersTheWinnerAsDuplicate) {
  using namespace boost::asio::experimental::awaitable_operators;
  pinned_[kProposed] = axis_vector(0);
  embed_gate_ = 2;  // both writes pass the hash check before either stores
  auto consumer = make_consumer();
  auto event = write_event(kProposed, {{"memory_type", "decision"}, {"project", "p1"}});
  auto [first, second] = run_sync([&]() -> Task<std::tuple<IngestResult, IngestResult>> {
    co_return co_await (consumer->process_event(event) && consumer->process_event(event));
  }());

  ASSERT_EQ(embed_calls_.size(), 2u);
  EXPECT_EQ(first.memory_id, second.memory_id);
  EXPECT_NE(first.duplicate, second.duplicate);
  auto stored = find_hash(event.content_hash);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->id, first.memory_id);
  EXPECT_EQ(run_sync(store_->count_project_memories("p1")), 1);
  EXPECT_EQ(run_sync(vectors_->count_vectors()), 1);
  EXPECT_TRUE(published_.empty());
}

TEST_F(IngestTest, BusDeliveryStoresTheMemoryAfterPublishReturns) {
  auto consumer = make_consumer();
  auto event = write_event("Feature flags live in LaunchDarkly", {{"memory_type", "fact"}});
  run_sync([&]() -> Task<void> {
    InProcessBus bus(co_await asio::this_coro::executor);
    bool delivered = false;
    co_await bus.start_pull_consumer(std::string(SUBJECT_MEMORY_WRITE), std::string(DURABLE_INGEST),
                                     [&](MneraEventModel e) -> Task<void> {
                                       co_await consumer->process_event(std::move(e));
                                       delivered = true;
                                     });
    co_await bus.publish_event(std::string(SUBJECT_MEMORY_WRITE), event);
    EXPECT_FALSE(delivered);
    EXPECT_TRUE(embed_calls_.empty());
    const bool done = co_await wait_until_async([&] { return delivered; });
    EXPECT_TRUE(done);
    auto stored = co_await store_->find_by_hash(event.content_hash);
    EXPECT_TRUE(stored);
  }());
}

}  // namespace
}  // namespace mnera::test
