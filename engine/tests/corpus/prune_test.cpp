// Pruning on the real SQLite store and sqlite-vec index: stale selection, near-duplicates from
// pinned vectors, dry run against a real run, project scope and the rounding of similarities.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <set>

#include "common/ids.h"
#include "common/time_iso.h"
#include "corpus/prune.h"
#include "model/tollvex_client.h"
#include "pipeline/pipeline_fixture.h"

namespace mnera {
namespace {

using ojson = nlohmann::ordered_json;
using std::chrono::days;

struct Spec {
  std::string content;
  double importance = 0.2;
  std::int64_t access_count = 0;
  days age = days(31);
  std::string project = "proj-a";
  std::vector<std::string> tags = {};
  bool archived = false;
  std::string id = {};          // a new one when empty
  std::string created_at = {};  // now minus `age` when empty
};

class PruneTest : public ::testing::Test {
 protected:
  test::RealStores stores;
  // The scripted embedding of each content; other contents get an axis of their own.
  std::map<std::string, std::vector<float>> vectors;
  std::set<std::string> embed_fails;
  int next_axis = 100;
  int recall_answer_drops = 0;  // calls of the drop of cached recall answers handed to service()

  PruneService service() {
    EmbedTextFn embed = [this](std::string text) -> Task<std::vector<float>> {
      if (embed_fails.contains(text)) throw TollvexClientError("embedding failed");
      co_return vectors.at(text);
    };
    DropRecallAnswersFn drop = [this]() -> Task<void> {
      ++recall_answer_drops;
      co_return;
    };
    return PruneService(stores.memory_store, stores.vector_store, embed, {}, std::move(drop));
  }

  // Stores a memory and its vector (the similarity-to-axis-0 vector when given, else its own axis).
  std::string add(const Spec& spec, std::optional<std::vector<float>> vector = std::nullopt) {
    StoredMemoryRecord r;
    r.id = spec.id.empty() ? uuid4() : spec.id;
    r.content = spec.content;
    r.content_hash = content_hash(spec.content);
    r.memory_type = "fact";
    r.importance = spec.importance;
    r.source_agent = "agent";
    r.project_id = spec.project;
    r.tags = spec.tags;
    r.access_count = spec.access_count;
    r.created_at = r.updated_at = spec.created_at.empty() ? format_offset(now_utc() - spec.age) : spec.created_at;
    test::run_sync(stores.memory_store->insert_memory(r));
    std::vector<float> v = vector.value_or(test::pinned_vector(0.0, next_axis++));
    vectors[spec.content] = v;
    ojson payload = {{"memory_type", r.memory_type},   {"project_id", r.project_id},
                     {"source_agent", r.source_agent}, {"importance", r.importance},
                     {"created_at", r.created_at},     {"is_archived", false},
                     {"supersedes", nullptr},          {"tags", r.tags}};
    test::run_sync(stores.vector_store->upsert_memory_embedding(r.id, v, payload));
    if (spec.archived) {
      test::run_sync(stores.memory_store->archive_memory(r.id, format_offset(now_utc())));
      test::run_sync(stores.vector_store->mark_memory_archived(r.id));
    }
    return r.id;
  }

  bool archived(const std::string& id) {
    return test::run_sync(stores.memory_store->find_memory_by_id(id)).value().is_archived;
  }
  static std::vector<std::string> ids_of(const ojson& list) { return list.get<std::vector<std::string>>(); }
};

TEST_F(PruneTest, StaleSelectionFollowsEveryThreshold) {
  struct Case {
    const char* name;
    Spec spec;
    bool stale;
  } cases[] = {
      {"old, unimportant, read once", {"read once", 0.2, 1}, true},
      {"read twice", {"read twice", 0.2, 2}, false},
      {"importance 0.3", {"important", 0.3, 0}, false},
      {"importance at the upper bound", {"at bound", 0.25, 0}, true},
      {"29 days old", {"young", 0.1, 0, days(29)}, false},
      {"other project", {"elsewhere", 0.1, 0, days(40), "proj-b"}, false},
      {"already archived", {"archived", 0.1, 0, days(40), "proj-a", {}, true}, false},
  };
  std::map<std::string, std::string> names;
  for (const auto& c : cases) names[add(c.spec)] = c.name;
  PruneOptions options;
  options.project_id = "proj-a";
  options.dry_run = true;
  PruneResult result = test::run_sync(service().run(options));
  std::set<std::string> stale(result.archived_stale.begin(), result.archived_stale.end());
  for (const auto& [id, name] : names) {
    bool expected = false;
    for (const auto& c : cases)
      if (name == c.name) expected = c.stale;
    EXPECT_EQ(stale.contains(id), expected) << name;
  }

  // include_tags: any of the tags, never a memory without them.
  PruneResult tagged = [&] {
    std::string with_tag = add({"tagged", 0.1, 0, days(40), "proj-c", {"x", "agent-stack"}});
    add({"untagged", 0.1, 0, days(40), "proj-c", {"x"}});
    PruneOptions o;
    o.project_id = "proj-c";
    o.include_tags = std::vector<std::string>{"agent-stack", "other"};
    o.dry_run = true;
    PruneResult r = test::run_sync(service().run(o));
    EXPECT_EQ(r.archived_stale, std::vector<std::string>{with_tag});
    return r;
  }();
  EXPECT_EQ(tagged.stale.size(), 1u);
}

TEST_F(PruneTest, DryRunFindsWhatARealRunArchivesWithinItsProject) {
  std::string stale = add({"stale note", 0.2, 1});
  std::string keep = add({"keep: use pnpm", 0.7, 0, days(1)}, test::pinned_vector(1.0));
  std::string drop = add({"drop: use pnpm!", 0.4, 0, days(1)}, test::pinned_vector(0.98, 1));
  add({"too far", 0.3, 0, days(1)}, test::pinned_vector(0.96, 2));
  // Near-duplicates of `keep` that a project-scoped run must leave alone.
  std::string other_project = add({"other project copy", 0.1, 0, days(1), "proj-b"}, test::pinned_vector(0.985, 3));
  std::string other_stale = add({"other project stale", 0.1, 1, days(40), "proj-b"});
  std::string already = add({"archived copy", 0.1, 0, days(1), "proj-a", {}, true}, test::pinned_vector(0.985, 4));

  PruneOptions options;
  options.project_id = "proj-a";
  options.dry_run = true;
  ojson dry = test::run_sync(service().run(options)).to_json();
  EXPECT_EQ(dry["dry_run"], true);
  EXPECT_EQ(ids_of(dry["archived_stale_ids"]), std::vector<std::string>{stale});
  EXPECT_EQ(ids_of(dry["archived_dupes_ids"]), std::vector<std::string>{drop});
  ASSERT_EQ(dry["dupe_previews"].size(), 1u);
  const ojson& pair = dry["dupe_previews"][0];
  EXPECT_EQ(pair["keep_id"], keep);
  EXPECT_EQ(pair["drop_id"], drop);
  EXPECT_EQ(pair["similarity"], 0.98);
  EXPECT_EQ(pair["keep"]["content"], "keep: use pnpm");
  EXPECT_EQ(pair["drop"]["importance"], 0.4);
  std::vector<std::string> keys;
  for (const auto& [key, value] : dry["stale_previews"][0].items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "content", "memory_type", "importance", "created_at",
                                            "last_accessed_at", "access_count", "tags", "project_id"}));
  for (const auto& id : {stale, drop}) EXPECT_FALSE(archived(id)) << "a dry run writes nothing";

  options.dry_run = false;
  ojson real = test::run_sync(service().run(options)).to_json();
  EXPECT_EQ(real["dry_run"], false);
  EXPECT_EQ(real["archived_stale_count"], 1);
  EXPECT_EQ(real["archived_dupes_count"], 1);
  EXPECT_EQ(real["archived_stale_ids"], dry["archived_stale_ids"]);
  EXPECT_EQ(real["archived_dupes_ids"], dry["archived_dupes_ids"]);
  EXPECT_TRUE(archived(stale));
  EXPECT_TRUE(archived(drop));
  EXPECT_FALSE(archived(keep));
  EXPECT_FALSE(archived(other_project));
  EXPECT_FALSE(archived(other_stale));

  // Archived memories leave the index's live set too: a second run finds nothing.
  ojson again = test::run_sync(service().run(options)).to_json();
  EXPECT_EQ(again["archived_stale_count"], 0);
  EXPECT_EQ(again["archived_dupes_count"], 0);
  (void)already;
}

TEST_F(PruneTest, CachedRecallAnswersAreDroppedAfterARunThatArchived) {
  PruneOptions options;
  options.project_id = "proj-a";
  test::run_sync(service().run(options));
  EXPECT_EQ(recall_answer_drops, 0) << "nothing archived";

  std::string stale = add({"stale note", 0.2, 1});
  test::run_sync(service().run(options));
  EXPECT_TRUE(archived(stale));
  EXPECT_EQ(recall_answer_drops, 1);
}

TEST_F(PruneTest, PairsTouchingStaleMemoriesAreNeitherArchivedTwiceNorPreviewed) {
  // The less important twin is also stale: the stale pass archives it, the pair is skipped.
  std::string keep = add({"twin a", 0.2, 5, days(40)}, test::pinned_vector(1.0));
  std::string drop = add({"twin b", 0.1, 0, days(40)}, test::pinned_vector(0.99, 1));
  // A twin whose embedding fails is skipped as the scanned memory, but still found as a neighbour.
  std::string lonely = add({"solo", 0.9, 0, days(1)}, test::pinned_vector(0.5, 2));
  embed_fails.insert("solo");

  for (bool dry_run : {true, false}) {
    PruneOptions options;
    options.dry_run = dry_run;
    options.dedup_threshold = 0.97;
    PruneResult result = test::run_sync(service().run(options));
    ASSERT_EQ(result.pairs.size(), 1u) << dry_run;
    EXPECT_EQ(result.pairs[0].keep_id, keep);
    EXPECT_EQ(result.pairs[0].drop_id, drop);
    EXPECT_EQ(result.archived_stale, std::vector<std::string>{drop});
    // A dry run lists every pair's drop id; a real run skips the pair of a stale id.
    EXPECT_EQ(result.archived_dupes, dry_run ? std::vector<std::string>{drop} : std::vector<std::string>{});
    EXPECT_EQ(result.to_json()["dupe_previews"], ojson::array());
  }
  EXPECT_FALSE(archived(keep));
  EXPECT_FALSE(archived(lonely));
}

TEST_F(PruneTest, OfExactCopiesTheNewerThenTheSmallerIdIsKept) {
  // Copies of one vector, importance and creation time, written larger id first: the smaller id
  // is kept, in every run. A newer copy of the same importance is kept over both.
  std::vector<std::string> ids{uuid4(), uuid4()};
  std::sort(ids.begin(), ids.end());
  const std::string created = format_offset(now_utc() - days(2));
  const std::vector<float> same = test::pinned_vector(1.0);
  Spec copy{.content = "copy b", .importance = 0.5, .id = ids[1], .created_at = created};
  add(copy, same);
  copy.content = "copy a";
  copy.id = ids[0];
  add(copy, same);

  auto dupes = [&] {
    PruneOptions options;
    options.dry_run = true;
    PruneResult result = test::run_sync(service().run(options));
    std::vector<std::pair<std::string, std::string>> pairs;
    for (const auto& p : result.pairs) pairs.emplace_back(p.keep_id, p.drop_id);
    return pairs;
  };
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(dupes(), (Pairs{{ids[0], ids[1]}}));
  EXPECT_EQ(dupes(), (Pairs{{ids[0], ids[1]}})) << "a second dry run proposes the same copy";

  std::string newer = add({.content = "copy c", .importance = 0.5, .age = days(1)}, same);
  EXPECT_EQ(dupes(), (Pairs{{newer, ids[0]}, {newer, ids[1]}, {ids[0], ids[1]}}));
}

TEST(PruneRounding, HalfEvenAtFourDecimals) {
  // Ties exist only for exact binary values (0.96875, 0.03125) and go to the even digit; other
  // values round by their exact binary value (0.97655 lies just above its decimal tie), as
  // Python's round() does.
  struct Case {
    double in, out;
  } cases[] = {{0.98, 0.98},      {0.97654, 0.9765}, {0.97655, 0.9766},     {0.96875, 0.9688},
               {0.03125, 0.0312}, {0.99995, 1.0},    {0.123456789, 0.1235}, {1.0, 1.0}};
  for (const auto& c : cases) EXPECT_EQ(round_half_even(c.in, 4), c.out) << c.in;
}

}  // namespace
}  // namespace mnera
