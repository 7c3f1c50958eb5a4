// Applying saved findings and merging memories over real stores.
#include <gtest/gtest.h>

#include <functional>

#include "corpus/audit_fixture.h"
#include "store/store_records.h"

namespace mnera::test {
namespace {

using ojson = nlohmann::ordered_json;

class AuditApplyTest : public AuditServiceTest {
 protected:
  // Saves a run holding `findings`; returns its id.
  std::string save_run(const std::vector<AuditFinding>& findings) {
    AuditRunRecord run;
    run.id = "run-" + std::to_string(++runs_);
    run.scope = "global";
    for (const auto& f : findings) run.findings.push_back(f.to_json());
    run.run_at = format_offset(now_utc());
    run_sync(store_->save_audit_run(run));
    return run.id;
  }
  static AuditFinding finding(std::string id, std::string category, std::vector<std::string> ids) {
    return AuditFinding{std::move(id), std::move(category), "low", 0.9, std::move(ids), "text", "fix"};
  }
  std::vector<AuditApplyAction> apply(const std::string& run_id, std::vector<std::string> ids) {
    auto svc = service();
    return run_sync(svc.apply_findings(run_id, std::move(ids)));
  }
  MergeOutcome merge(std::vector<std::string> ids) {
    auto svc = service();
    return run_sync(svc.merge_memories(std::move(ids)));
  }
  int runs_ = 0;
};

TEST_F(AuditApplyTest, ActionsPerFindingInRequestOrder) {
  auto stale = seed({.content = "Ship it today"});
  auto big = seed({.content = std::string(1200, 'z')});
  auto gap_memory = seed({.content = "Some fact"});
  const std::string run =
      save_run({finding("S1", "staleness", {stale}), finding("SZ1", "size", {big}), finding("G1", "gap", {gap_memory}),
                finding("S2", "staleness", {}), finding("R1", "redundancy", {gap_memory})});
  auto actions = apply(run, {"S1", "X9", "G1", "SZ1", "S2", "R1", "S1"});
  struct Expected {
    const char* id;
    const char* action;
    std::vector<std::string> ids;
    std::string detail;
  };
  const std::vector<Expected> expected{
      {"S1", "archived", {stale}, "Archived 1 memory(s) (staleness)"},
      {"X9", "skipped", {}, "Finding ID not found in run"},
      {"G1", "skipped", {gap_memory}, "Category 'gap' has no automated fix"},
      {"SZ1", "archived", {big}, "Archived 1 memory(s) (size)"},
      {"S2", "skipped", {}, "Category 'staleness' has no automated fix"},
      {"R1", "skipped", {gap_memory}, "Category 'redundancy' has no automated fix"},
      {"S1", "archived", {stale}, "Archived 1 memory(s) (staleness)"},  // applied again
  };
  ASSERT_EQ(actions.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(actions[i].finding_id, expected[i].id) << i;
    EXPECT_EQ(actions[i].action, expected[i].action) << i;
    EXPECT_EQ(actions[i].memory_ids, expected[i].ids) << i;
    EXPECT_EQ(actions[i].detail, expected[i].detail) << i;
  }
  EXPECT_TRUE(stored(stale).is_archived);
  EXPECT_TRUE(stored(big).is_archived);
  EXPECT_FALSE(stored(gap_memory).is_archived);
}

TEST_F(AuditApplyTest, UnknownRunFails) {
  auto svc = service();
  try {
    run_sync(svc.apply_findings("nope", {"S1"}));
    FAIL() << "no error";
  } catch (const AuditRunNotFoundError& e) {
    EXPECT_STREQ(e.what(), "Audit run 'nope' not found");
  }
}

TEST_F(AuditApplyTest, HollowClustersAreArchivedLongOnesMerged) {
  auto s1 = seed({.content = "short dup one"});
  auto s2 = seed({.content = "short dup two"});
  auto l1 = seed({.content = "Long entry " + std::string(150, 'a')});
  auto l2 = seed({.content = "Another entry " + std::string(20, 'b')});
  answer_ = [](const std::string&) { return std::string("  Merged text of both entries.  "); };
  const std::string run = save_run({finding("R1", "redundancy", {s1, s2}), finding("R2", "redundancy", {l1, l2})});
  auto actions = apply(run, {"R1", "R2"});
  ASSERT_EQ(actions.size(), 2u);
  EXPECT_EQ(actions[0].action, "archived");
  EXPECT_EQ(actions[0].memory_ids, (std::vector<std::string>{s1, s2}));
  EXPECT_EQ(actions[0].detail, "Archived 2 hollow duplicate(s) (content < 150 chars); skipped merge to avoid cascade");
  EXPECT_TRUE(prompts_with("Memory 1:") == 1u);
  EXPECT_EQ(actions[1].action, "merged");
  ASSERT_EQ(actions[1].memory_ids.size(), 3u);
  const std::string merged = actions[1].memory_ids[0];
  EXPECT_EQ(actions[1].detail, "Merged into " + merged + "; archived 2 originals");
  EXPECT_EQ(stored(merged).content, "Merged text of both entries.");
  EXPECT_TRUE(stored(l1).is_archived);
  EXPECT_TRUE(stored(s2).is_archived);
}

TEST_F(AuditApplyTest, AFailedMergeIsSkippedAndTheNextFindingApplied) {
  auto only = seed({.content = "Long entry " + std::string(200, 'a')});
  auto stale = seed({.content = "Ship it today"});
  const std::string run = save_run({finding("R1", "redundancy", {only, "gone"}), finding("S1", "staleness", {stale})});
  auto actions = apply(run, {"R1", "S1"});
  EXPECT_EQ(actions[0].action, "skipped");
  EXPECT_EQ(actions[0].detail, "Merge failed: Need at least two memories to merge");
  EXPECT_EQ(actions[1].action, "archived");
}

TEST_F(AuditApplyTest, MergeWritesARecallableMemory) {
  auto a = seed({.content = "Use ruff for linting", .type = "decision", .importance = 0.4, .tags = {"py", "lint"}});
  auto b = seed({.content = "Ruff also formats", .type = "fact", .importance = 0.7, .tags = {"lint", "fmt"}});
  answer_ = [](const std::string& prompt) {
    EXPECT_NE(prompt.find("Memory 1:\nUse ruff for linting\n\n---\n\nMemory 2:\nRuff also formats"), std::string::npos);
    return std::string("Use ruff for linting and formatting; token sk-ant-api03-abcdefghijklmnopqrstuvwxyz0123456789");
  };
  auto outcome = merge({a, b});
  EXPECT_EQ(outcome.archived_ids, (std::vector<std::string>{a, b}));
  auto m = stored(outcome.merged_id);
  EXPECT_EQ(m.content.find("sk-ant-api03"), std::string::npos);
  EXPECT_NE(m.content.find("[REDACTED]"), std::string::npos);
  EXPECT_EQ(m.content_hash, content_hash(m.content));
  EXPECT_EQ(m.source_agent, "audit-merge");
  EXPECT_EQ(m.memory_type, "decision");
  EXPECT_DOUBLE_EQ(m.importance, 0.7);
  EXPECT_EQ(std::set<std::string>(m.tags.begin(), m.tags.end()), (std::set<std::string>{"py", "lint", "fmt"}));
  EXPECT_FALSE(m.is_archived);
  EXPECT_EQ(m.embedding_id, outcome.merged_id);
  EXPECT_TRUE(run_sync(vectors_->get_memory_embedding(outcome.merged_id)));
  EXPECT_EQ(embedded_, std::vector<std::string>{m.content});
  EXPECT_TRUE(stored(a).is_archived);
  EXPECT_TRUE(stored(b).is_archived);
}

TEST_F(AuditApplyTest, MergeWithoutEmbeddingStillStoresTheMemory) {
  auto a = seed({.content = "Alpha fact"});
  auto b = seed({.content = "Beta fact"});
  embed_down_ = true;
  answer_ = [](const std::string&) { return std::string("Alpha and beta facts"); };
  auto outcome = merge({a, b});
  auto m = stored(outcome.merged_id);
  EXPECT_EQ(m.content, "Alpha and beta facts");
  EXPECT_FALSE(m.embedding_id);
}

TEST_F(AuditApplyTest, WithoutTheModelTheMostImportantMemorySurvives) {
  auto low = seed({.content = "Low importance entry", .importance = 0.4});
  auto high = seed({.content = "High importance entry", .importance = 0.9});
  answer_ = [](const std::string&) -> std::string { throw TollvexClientError("down"); };
  auto outcome = merge({low, high});
  EXPECT_EQ(outcome.merged_id, high);
  EXPECT_EQ(outcome.archived_ids, std::vector<std::string>{low});
  EXPECT_FALSE(stored(high).is_archived);
  EXPECT_TRUE(stored(low).is_archived);
  // An empty answer is no merged text either.
  auto c = seed({.content = "Gamma entry", .importance = 0.2});
  auto d = seed({.content = "Delta entry that is longer", .importance = 0.2});
  answer_ = [](const std::string&) { return std::string("   "); };
  EXPECT_EQ(merge({c, d}).merged_id, d);
}

TEST_F(AuditApplyTest, MergeOfOneIdTwiceAndOfTooFew) {
  auto a = seed({.content = "Solo entry"});
  answer_ = [](const std::string&) { return std::string("Solo entry"); };
  auto outcome = merge({a, a});  // found by its own hash: nothing archived but the others given
  EXPECT_EQ(outcome.merged_id, a);
  EXPECT_TRUE(outcome.archived_ids.empty());
  auto svc = service();
  EXPECT_THROW(run_sync(svc.merge_memories({a, "missing"})), MergeTooFewError);
}

TEST_F(AuditApplyTest, CachedRecallAnswersAreDroppedOnceWhateverChangedMemories) {
  auto stale = seed({.content = "Ship it today"});
  auto a = seed({.content = "Long entry " + std::string(200, 'a')});
  auto b = seed({.content = "Other entry " + std::string(20, 'b')});
  auto gap_memory = seed({.content = "Some fact"});
  answer_ = [](const std::string&) { return std::string("Merged entry"); };
  const std::string run = save_run(
      {finding("S1", "staleness", {stale}), finding("R1", "redundancy", {a, b}), finding("G1", "gap", {gap_memory})});
  struct Case {
    const char* label;
    std::function<void()> act;
    int drops;
  };
  const Case cases[] = {
      {"an apply that skips every finding",
       [&] {
         apply(run, {"G1", "X9"});
       },
       0},
      {"an apply of an unknown run", [&] { EXPECT_THROW(apply("nope", {"S1"}), AuditRunNotFoundError); }, 0},
      {"an apply that archives and merges",
       [&] {
         apply(run, {"S1", "G1", "R1"});
       },
       1},
      {"a merge of too few",
       [&] {
         EXPECT_THROW(merge({gap_memory, "missing"}), MergeTooFewError);
       },
       0},
      {"a merge",
       [&] {
         merge({gap_memory, stale});
       },
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    recall_answer_drops_ = 0;
    c.act();
    EXPECT_EQ(recall_answer_drops_, c.drops);
  }
}

TEST_F(AuditApplyTest, OnlyStoredMemoriesAreArchivedAndReported) {
  // Each case merges or applies over ids among which some name no memory: the answer and the
  // detail count only the stored ones.
  auto long_text = [](const std::string& head) { return head + " " + std::string(160, 'x'); };
  struct Case {
    const char* label;
    std::function<void(const std::vector<std::string>& ghosts)> check;
  };
  const std::vector<std::string> ghosts{"ghost-1", "ghost-2", "ghost-3"};
  const Case cases[] = {
      {"a merge into a new memory",
       [&](const std::vector<std::string>& g) {
         auto a = seed({.content = "Merge member alpha"});
         auto b = seed({.content = "Merge member beta"});
         answer_ = [](const std::string&) { return std::string("Alpha and beta merged"); };
         auto outcome = merge({g[0], a, g[1], b, g[2]});
         EXPECT_EQ(outcome.archived_ids, (std::vector<std::string>{a, b}));
         EXPECT_EQ(stored(outcome.merged_id).content, "Alpha and beta merged");
       }},
      {"a merge that keeps the most important member",
       [&](const std::vector<std::string>& g) {
         auto low = seed({.content = "Kept low entry", .importance = 0.3});
         auto high = seed({.content = "Kept high entry", .importance = 0.9});
         answer_ = [](const std::string&) -> std::string { throw TollvexClientError("down"); };
         auto outcome = merge({low, g[0], high, g[1]});
         EXPECT_EQ(outcome.merged_id, high);
         EXPECT_EQ(outcome.archived_ids, std::vector<std::string>{low});
       }},
      {"an applied redundancy merge",
       [&](const std::vector<std::string>& g) {
         auto l1 = seed({.content = long_text("Cluster one")});
         auto l2 = seed({.content = long_text("Cluster two")});
         answer_ = [](const std::string&) { return std::string("Cluster one and two"); };
         auto actions = apply(save_run({finding("R1", "redundancy", {l1, g[0], l2, g[1]})}), {"R1"});
         ASSERT_EQ(actions.size(), 1u);
         EXPECT_EQ(actions[0].action, "merged");
         ASSERT_FALSE(actions[0].memory_ids.empty());
         const std::string merged = actions[0].memory_ids[0];
         EXPECT_EQ(actions[0].memory_ids, (std::vector<std::string>{merged, l1, l2}));
         EXPECT_EQ(actions[0].detail, "Merged into " + merged + "; archived 2 originals");
       }},
      {"an applied hollow cluster",
       [&](const std::vector<std::string>& g) {
         auto s1 = seed({.content = "hollow one"});
         auto s2 = seed({.content = "hollow two"});
         auto actions = apply(save_run({finding("R1", "redundancy", {g[0], s1, s2})}), {"R1"});
         ASSERT_EQ(actions.size(), 1u);
         EXPECT_EQ(actions[0].memory_ids, (std::vector<std::string>{s1, s2}));
         EXPECT_EQ(actions[0].detail,
                   "Archived 2 hollow duplicate(s) (content < 150 chars); skipped merge to avoid cascade");
       }},
      {"an applied staleness finding",
       [&](const std::vector<std::string>& g) {
         auto stale = seed({.content = "Release is pending"});
         auto actions = apply(save_run({finding("S1", "staleness", {stale, g[0], g[1]})}), {"S1"});
         ASSERT_EQ(actions.size(), 1u);
         EXPECT_EQ(actions[0].action, "archived");
         EXPECT_EQ(actions[0].memory_ids, std::vector<std::string>{stale});
         EXPECT_EQ(actions[0].detail, "Archived 1 memory(s) (staleness)");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    c.check(ghosts);
  }
  for (const auto& ghost : ghosts) EXPECT_FALSE(run_sync(store_->find_memory_by_id(ghost)));
}

}  // namespace
}  // namespace mnera::test
