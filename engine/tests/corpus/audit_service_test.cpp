// The audit run over real stores: each detector firing and not firing, the model budget, the
// suppressions and the default project.
#include <gtest/gtest.h>

#include "corpus/audit_fixture.h"

namespace mnera::test {
namespace {

using ojson = nlohmann::ordered_json;

TEST_F(AuditServiceTest, EmptyCorpusSavesARunWithoutModelCalls) {
  auto r = audit("global");
  EXPECT_TRUE(r.findings.empty());
  EXPECT_EQ(r.memories_analyzed, 0);
  EXPECT_TRUE(prompts_.empty());
  EXPECT_TRUE(r.run_at.ends_with("+00:00"));
  auto saved = run_sync(store_->get_audit_run(r.run_id));
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->scope, "global");
  EXPECT_EQ(saved->findings, ojson::array());
}

TEST_F(AuditServiceTest, StalenessNeedsAKeywordAndAddsTheAge) {
  auto fresh = seed({.content = "Deploy is blocked by the review"});
  auto aged = seed({.content = "Release is blocked by the freeze", .age_days = 40});
  seed({.content = "Old but timeless rule about tabs", .age_days = 90});
  auto stale = of_category(audit("global"), "staleness");
  ASSERT_EQ(stale.size(), 2u);
  // Newest first.
  EXPECT_EQ(stale[0].id, "S1");
  EXPECT_EQ(stale[0].memory_ids, std::vector<std::string>{fresh});
  EXPECT_EQ(stale[0].finding, "Contains time-sensitive language: 'blocked by'");
  EXPECT_EQ(stale[0].severity, "low");
  EXPECT_DOUBLE_EQ(stale[0].confidence, 0.9);
  EXPECT_EQ(stale[0].suggested_fix, "Review and archive if the context is no longer current.");
  EXPECT_EQ(stale[1].id, "S2");
  EXPECT_EQ(stale[1].memory_ids, std::vector<std::string>{aged});
  EXPECT_EQ(stale[1].finding, "Contains time-sensitive language: 'blocked by'; Memory is 40 days old");
}

TEST_F(AuditServiceTest, TagBloatAboveFiftyLowImportanceEntries) {
  for (int i = 0; i < 51; ++i) {
    seed({.content = "stack entry " + std::to_string(i), .importance = 0.5, .tags = {"agent-stack", "auto-capture"}});
  }
  auto bloat = of_category(audit("global"), "tag_bloat");
  ASSERT_EQ(bloat.size(), 2u);
  EXPECT_EQ(bloat[0].id, "TB1");
  EXPECT_EQ(bloat[0].finding,
            "agent-stack corpus has 51 entries (avg importance 0.50) — run POST /memories/prune/auto to clean up");
  EXPECT_EQ(bloat[1].id, "TB2");
  EXPECT_EQ(bloat[1].finding,
            "Tag 'auto-capture' has 51 entries (avg importance 0.50) — agent-stack sub-tag bloat detected");
  EXPECT_EQ(bloat[1].suggested_fix,
            "Run POST /api/v1/memories/prune/auto to archive low-importance agent-stack memories.");
  EXPECT_TRUE(bloat[1].memory_ids.empty());
}

TEST_F(AuditServiceTest, TagBloatNotAtFiftyNorAtHighImportance) {
  for (int i = 0; i < 50; ++i) seed({.content = "stack entry " + std::to_string(i), .tags = {"agent-stack"}});
  for (int i = 0; i < 51; ++i) {
    seed({.content = "summary " + std::to_string(i), .importance = 0.6, .tags = {"session-summary"}});
  }
  EXPECT_TRUE(of_category(audit("global"), "tag_bloat").empty());
}

TEST_F(AuditServiceTest, HygieneAndSizeFindings) {
  std::string bullets;
  for (int i = 0; i < 7; ++i) bullets += "- step " + std::to_string(i) + "\n";
  auto long_one = seed({.content = bullets + std::string(760, 'x')});
  auto huge = seed({.content = std::string(1100, 'y')});
  // Short entries keep the median and the 90th percentile low: the long-entry threshold is 700.
  for (int i = 0; i < 10; ++i) seed({.content = "A tidy durable fact " + std::to_string(i)});
  auto r = audit("global");
  auto hygiene = of_category(r, "improvement");
  ASSERT_EQ(hygiene.size(), 2u);
  EXPECT_EQ(hygiene[0].id, "I1");
  EXPECT_EQ(hygiene[0].memory_ids, std::vector<std::string>{huge});
  EXPECT_EQ(hygiene[0].finding, "Memory hygiene issue: entry is unusually long for this corpus.");
  EXPECT_EQ(hygiene[1].memory_ids, std::vector<std::string>{long_one});
  EXPECT_EQ(hygiene[1].finding,
            "Memory hygiene issue: entry is unusually long for this corpus, contains 7 bullet points.");
  EXPECT_DOUBLE_EQ(hygiene[1].confidence, 0.82);
  auto size = of_category(r, "size");
  ASSERT_EQ(size.size(), 1u);
  EXPECT_EQ(size[0].id, "SZ1");
  EXPECT_EQ(size[0].memory_ids, std::vector<std::string>{huge});
  EXPECT_EQ(size[0].finding, "Memory is very large (1100 chars, threshold 1050).");
}

TEST_F(AuditServiceTest, RuleConflictNeedsNoModel) {
  auto a = seed({.content = "use pnpm not npm", .vector = axis_vector(0)});
  auto b = seed({.content = "prefer npm over pnpm", .vector = vector_near_axis0(0.9, 1)});
  auto r = audit("global");
  auto conflicts = of_category(r, "conflict");
  ASSERT_EQ(conflicts.size(), 1u);
  EXPECT_EQ(conflicts[0].id, "C1");
  EXPECT_EQ(conflicts[0].memory_ids, (std::vector<std::string>{b, a}));
  EXPECT_EQ(conflicts[0].severity, "high");
  EXPECT_NEAR(conflicts[0].confidence, 0.9, 1e-6);
  EXPECT_EQ(conflicts[0].finding, "Similar memories appear to contain contradictory guidance.");
  EXPECT_EQ(prompts_with("Memory A"), 0u);
}

TEST_F(AuditServiceTest, DoubtfulPairsAskTheModel) {
  // Similar vectors, few shared tokens: the rule cannot settle these pairs.
  seed_doubtful_trio();
  answer_ = [](const std::string& prompt) -> std::string {
    if (prompt.find("Memory A") == std::string::npos) return "[]";
    if (prompt.find("Frankfurt") != std::string::npos && prompt.find("fly.io") != std::string::npos) {
      return R"(```json
{"category": "conflict", "confidence": 0.7, "finding": "They disagree on hosting.", "suggested_fix": "Pick one."}
```)";
    }
    return R"({"category": "related", "confidence": 0.6})";
  };
  auto r = audit("global");
  EXPECT_EQ(prompts_with("Memory A"), 2u);  // two pairs with the newest memory
  auto conflicts = of_category(r, "conflict");
  ASSERT_EQ(conflicts.size(), 1u);
  EXPECT_EQ(conflicts[0].finding, "They disagree on hosting.");
  EXPECT_EQ(conflicts[0].suggested_fix, "Pick one.");
  EXPECT_DOUBLE_EQ(conflicts[0].confidence, 0.7);
  EXPECT_TRUE(of_category(r, "redundancy").empty());
}

TEST_F(AuditServiceTest, RedundancyEdgesCollapseIntoClusters) {
  // A-B 0.9 and B-C 0.84 (A-C 0.756 is no pair); D-E 0.96 alone.
  const std::string text = "Run database migrations with alembic upgrade head before each deploy";
  auto a = seed({.content = text + " of api", .vector = vector_near_axis0(0.9, 1)});
  auto b = seed({.content = text + " of web", .vector = axis_vector(0)});
  auto c = seed({.content = text + " of jobs", .vector = vector_near_axis0(0.84, 2)});
  std::vector<float> d_vec(EMBED_DIMS, 0.0f), e_vec(EMBED_DIMS, 0.0f);
  d_vec[10] = 1.0f;
  e_vec[10] = 0.96f;
  e_vec[11] = static_cast<float>(std::sqrt(1.0 - 0.96 * 0.96));
  auto d = seed({.content = "Format python code with ruff format before commit", .vector = d_vec});
  auto e = seed({.content = "Format python code with ruff format before each commit", .vector = e_vec});
  auto r = audit("global");
  auto clusters = of_category(r, "redundancy");
  ASSERT_EQ(clusters.size(), 2u);
  // Audited newest first: e, d, c, b, a.
  EXPECT_EQ(clusters[0].id, "R1");
  EXPECT_EQ(clusters[0].memory_ids, (std::vector<std::string>{e, d}));
  EXPECT_NEAR(clusters[0].confidence, 0.94, 1e-9);
  EXPECT_EQ(clusters[0].finding, "2 similar memories substantially overlap (0.96 average semantic similarity).");
  EXPECT_EQ(clusters[1].memory_ids, (std::vector<std::string>{c, b, a}));
  EXPECT_NEAR(clusters[1].confidence, 0.87, 1e-6);
  EXPECT_EQ(clusters[1].finding, "3 similar memories substantially overlap (0.87 average semantic similarity).");
  EXPECT_EQ(clusters[1].suggested_fix,
            "Merge the distinct details into one concise memory and archive the duplicates.");
  EXPECT_EQ(prompts_with("Memory A"), 0u);
}

TEST_F(AuditServiceTest, GapsAndImprovementsFromTheModel) {
  auto first = seed({.content = "Preference: tabs over spaces"});  // a hygiene finding takes I1
  auto second = seed({.content = "The API uses JWT"});
  answer_ = [second](const std::string&) {
    return ojson::array({
                            {{"category", "gap"},
                             {"severity", "high"},
                             {"confidence", 0.8},
                             {"memory_ids", {1}},
                             {"finding", "No rotation policy."},
                             {"suggested_fix", "Record it."}},
                            {{"category", "improvement"},
                             {"severity", "low"},
                             {"confidence", 0.6},
                             {"memory_ids", {second, "nope"}},
                             {"finding", "Vague."},
                             {"suggested_fix", "Say why."}},
                            {{"category", "conflict"},
                             {"severity", "low"},
                             {"confidence", 0.6},
                             {"memory_ids", {1}},
                             {"finding", "x"},
                             {"suggested_fix", "y"}},
                            {{"category", "gap"},
                             {"severity", "urgent"},
                             {"confidence", 0.6},
                             {"memory_ids", {1}},
                             {"finding", "x"},
                             {"suggested_fix", "y"}},
                            {{"category", "gap"},
                             {"severity", "low"},
                             {"confidence", "high"},
                             {"memory_ids", {1}},
                             {"finding", "x"},
                             {"suggested_fix", "y"}},
                            {{"category", "gap"}, {"severity", "low"}, {"confidence", 0.5}, {"finding", "x"}},
                        })
        .dump();
  };
  auto r = audit("global");
  ASSERT_EQ(prompts_.size(), 1u);
  EXPECT_NE(prompts_[0].find("1. id=" + second + " [fact] tags= The API uses JWT"), std::string::npos);
  auto gaps = of_category(r, "gap");
  ASSERT_EQ(gaps.size(), 1u);
  EXPECT_EQ(gaps[0].id, "G1");
  EXPECT_EQ(gaps[0].memory_ids, std::vector<std::string>{second});  // position 1 is the newest
  auto improvements = of_category(r, "improvement");
  ASSERT_EQ(improvements.size(), 2u);
  EXPECT_EQ(improvements[0].id, "I1");
  EXPECT_EQ(improvements[0].memory_ids, std::vector<std::string>{first});
  EXPECT_EQ(improvements[1].id, "I2");
  EXPECT_EQ(improvements[1].finding, "Vague.");
  EXPECT_EQ(improvements[1].memory_ids, std::vector<std::string>{second});
}

TEST_F(AuditServiceTest, ModelBudgetIsTwelveCalls) {
  // One hub with 8 doubtful neighbours, then more hubs: far more doubtful pairs than the budget.
  for (int hub = 0; hub < 3; ++hub) {
    std::vector<float> base(EMBED_DIMS, 0.0f);
    base[100 + hub] = 1.0f;
    seed({.content = "hub topic number " + std::to_string(hub), .vector = base});
    for (int i = 0; i < 6; ++i) {
      std::vector<float> v(EMBED_DIMS, 0.0f);
      v[100 + hub] = 0.83f;
      v[200 + hub * 10 + i] = static_cast<float>(std::sqrt(1.0 - 0.83 * 0.83));
      seed({.content = "distinct words " + std::to_string(hub * 10 + i), .vector = v});
    }
  }
  answer_ = [](const std::string& prompt) -> std::string {
    if (prompt.find("Memory A") != std::string::npos) return R"({"category": "related", "confidence": 0.5})";
    return "[]";
  };
  auto svc = service();
  run_sync(svc.run("global", std::nullopt));
  EXPECT_EQ(prompts_.size(), 12u);
  EXPECT_EQ(svc.llm_calls_used(), 12);
  EXPECT_TRUE(svc.llm_available());
  EXPECT_EQ(prompts_with("Memory A"), 12u);  // the pairs spend it all; no gap batch is asked
}

TEST_F(AuditServiceTest, NoModelCallAfterTheFirstFailure) {
  seed_doubtful_trio();
  answer_ = [](const std::string&) -> std::string { throw TollvexClientError("model down"); };
  std::vector<SkillEntry> skills{{"deploy", "skills/deploy.md", "Deploys happen on Fridays and staging runs fly.io"}};
  std::vector<ConfigEntry> configs{{"AGENTS.md", "AGENTS.md", "Deploys happen on Fridays only; staging on fly.io"}};
  auto svc = service();
  auto r = run_sync(svc.run("global", std::nullopt, skills, configs));
  EXPECT_EQ(prompts_.size(), 1u);
  EXPECT_FALSE(svc.llm_available());
  EXPECT_TRUE(of_category(r, "conflict").empty());
  EXPECT_TRUE(of_category(r, "gap").empty());
  EXPECT_TRUE(of_category(r, "config_conflict").empty());
}

TEST_F(AuditServiceTest, AnUnreadableAnswerAlsoStopsTheModel) {
  seed_doubtful_trio();
  answer_ = [](const std::string&) -> std::string { return "I am not sure."; };
  auto svc = service();
  run_sync(svc.run("global", std::nullopt));
  EXPECT_EQ(prompts_.size(), 1u);
  EXPECT_FALSE(svc.llm_available());
}

TEST_F(AuditServiceTest, SkillConflicts) {
  auto rule = seed({.content = "For installs use npm not pnpm in the monorepo"});
  auto doubtful = seed({.content = "Installs in the monorepo run through the workspace script"});
  seed({.content = "Unrelated note about colours"});
  std::vector<SkillEntry> skills{
      {"installer", "skills/installer.md", "In the monorepo use pnpm not npm for installs via the workspace script"},
      {"empty", "skills/empty.md", "a b"}};  // no tokens: never compared
  answer_ = [&](const std::string& prompt) -> std::string {
    if (prompt.find("Skill 'installer'") == std::string::npos) return "[]";
    EXPECT_EQ(prompt.find(rule), std::string::npos);  // settled by the rule, not asked
    EXPECT_NE(prompt.find("- id=" + doubtful + " [fact]: Installs in the monorepo"), std::string::npos);
    return ojson::array({{{"memory_id", doubtful}, {"confidence", 0.8}, {"finding", "Script differs."}},
                         {{"memory_id", doubtful}, {"confidence", 0.6}, {"finding", "weak"}},
                         {{"memory_id", 7}, {"confidence", 0.9}, {"finding", "bad id"}},
                         {{"confidence", "very"}, {"finding", "stops reading"}},
                         {{"memory_id", doubtful}, {"confidence", 0.9}, {"finding", "never read"}}})
        .dump();
  };
  auto r = audit("global", std::nullopt, skills);
  auto found = of_category(r, "skill_conflict");
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].id, "SC1");
  EXPECT_EQ(found[0].severity, "high");
  EXPECT_EQ(found[0].memory_ids, std::vector<std::string>{rule});
  EXPECT_EQ(found[0].finding,
            "Skill 'installer' appears to contradict memory: For installs use npm not pnpm in the monorepo");
  EXPECT_EQ(found[0].suggested_fix,
            "Review skill 'installer' and the conflicting memory; update whichever is superseded.");
  EXPECT_EQ(found[1].id, "SC2");
  EXPECT_EQ(found[1].severity, "medium");
  EXPECT_EQ(found[1].finding, "Skill 'installer': Script differs.");
  EXPECT_EQ(found[1].suggested_fix, "Review skill 'installer' against this memory.");
}

TEST_F(AuditServiceTest, SkillsAreHeldAgainstEveryAuditedMemory) {
  const std::string payments = project("payments");
  auto in_project = seed({.content = "Payments installs use npm not pnpm in the monorepo", .project = payments});
  auto global = seed({.content = "Monorepo installs use npm not pnpm everywhere"});
  std::vector<SkillEntry> skills{{"installer", "skills/installer.md", "In the monorepo use pnpm not npm for installs"}};
  struct Case {
    const char* scope;
    std::vector<std::string> expected;  // memories of the rule's skill findings, in order
  };
  const Case cases[] = {
      {"project", {in_project}},
      {"global", {global}},
      {"cross", {in_project, global}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scope);
    std::vector<std::string> ids;
    for (const auto& f : of_category(audit(c.scope, payments, skills), "skill_conflict")) {
      EXPECT_EQ(f.severity, "high");
      ids.push_back(f.memory_ids.at(0));
    }
    EXPECT_EQ(ids, c.expected);
  }
}

TEST_F(AuditServiceTest, ConfigConflictsAndSkillAgainstConfig) {
  auto clash = seed({.content = "Commit directly to main branch after tests pass"});
  seed({.content = "Colour palette is teal"});
  std::vector<ConfigEntry> configs{
      {"AGENTS.md", "AGENTS.md", "Never commit directly to main branch; open a pull request"}};
  std::vector<SkillEntry> skills{{"shipper", "skills/ship.md", "Ship by commit to main branch directly"}};
  answer_ = [&](const std::string& prompt) -> std::string {
    if (prompt.find("Skill 'shipper'") != std::string::npos && prompt.find("Configuration:") != std::string::npos) {
      return R"([{"confidence": 0.9, "finding": "Skill pushes to main."}, {"confidence": 0.69, "finding": "weak"}])";
    }
    if (prompt.find("Configuration:") != std::string::npos) {
      EXPECT_NE(prompt.find("# AGENTS.md\nNever commit"), std::string::npos);
      return ojson::array({{{"memory_id", clash}, {"confidence", 0.8}, {"finding", "Direct commits."}},
                           {{"memory_id", clash}, {"finding", "default confidence 0.7 passes"}}})
          .dump();
    }
    return "[]";
  };
  auto r = audit("global", std::nullopt, skills, configs);
  auto cc = of_category(r, "config_conflict");
  ASSERT_EQ(cc.size(), 2u);
  EXPECT_EQ(cc[0].id, "CC1");
  EXPECT_EQ(cc[0].memory_ids, std::vector<std::string>{clash});
  EXPECT_EQ(cc[0].finding, "Memory contradicts config rule: Direct commits.");
  EXPECT_DOUBLE_EQ(cc[1].confidence, 0.7);
  EXPECT_EQ(cc[0].suggested_fix,
            "Update the memory to align with the config rule, or update the config if the memory is authoritative.");
  auto sc = of_category(r, "skill_conflict");
  ASSERT_EQ(sc.size(), 1u);
  EXPECT_EQ(sc[0].finding, "Skill 'shipper' vs config: Skill pushes to main.");
  EXPECT_EQ(sc[0].severity, "high");
  EXPECT_TRUE(sc[0].memory_ids.empty());
  EXPECT_EQ(sc[0].suggested_fix, "Reconcile skill 'shipper' with the config rule.");
}

TEST_F(AuditServiceTest, EscalationCandidatesOnlyForCrossAudits) {
  const std::string p = project("alpha");
  auto local = seed({.content = "Always run the linter before pushing", .project = p});
  seed({.content = "Global fact"});
  answer_ = [&](const std::string& prompt) -> std::string {
    if (prompt.find("would serve any project") == std::string::npos) return "[]";
    EXPECT_NE(prompt.find("1. id=" + local), std::string::npos);
    return ojson::array({{{"memory_id", local}, {"confidence", 0.9}},
                         {{"memory_id", local}, {"confidence", 0.5}, {"finding", "low"}}})
        .dump();
  };
  auto cross = audit("cross", p);
  EXPECT_EQ(cross.memories_analyzed, 2);
  auto ec = of_category(cross, "escalation_candidate");
  ASSERT_EQ(ec.size(), 1u);
  EXPECT_EQ(ec[0].id, "EC1");
  EXPECT_EQ(ec[0].finding, "Project memory expresses a universal rule.");
  EXPECT_EQ(ec[0].suggested_fix,
            "Promote to global memory (remove project scope) and archive the project-scoped copy.");
  prompts_.clear();
  auto project_only = audit("project", p);
  EXPECT_EQ(project_only.memories_analyzed, 1);
  EXPECT_TRUE(of_category(project_only, "escalation_candidate").empty());
  EXPECT_EQ(prompts_with("would serve any project"), 0u);
}

TEST_F(AuditServiceTest, ScopesAndTheDefaultProject) {
  const std::string p = project("alpha");
  seed({.content = "project fact", .project = p});
  seed({.content = "global fact"});
  EXPECT_EQ(audit("global").memories_analyzed, 1);
  EXPECT_EQ(audit("project").memories_analyzed, 0);
  EXPECT_EQ(audit("project", "alpha").project_id, p);  // by name
  EXPECT_EQ(audit("cross", p).memories_analyzed, 2);

  // The default project's id is that project: no project row is made for it, and a cross audit
  // sees its memories once.
  auto by_default = audit("cross", std::string(DEFAULT_PROJECT_ID));
  EXPECT_EQ(by_default.memories_analyzed, 1);
  EXPECT_EQ(by_default.project_id, std::string(DEFAULT_PROJECT_ID));
  EXPECT_EQ(audit("project", std::string(DEFAULT_PROJECT_ID)).memories_analyzed, 1);
  EXPECT_FALSE(run_sync(store_->get_project(std::string(DEFAULT_PROJECT_ID))));

  // An unknown name makes that (empty) project.
  auto fresh = audit("project", "brand-new");
  EXPECT_EQ(fresh.memories_analyzed, 0);
  EXPECT_TRUE(run_sync(store_->get_project("brand-new")));
}

TEST_F(AuditServiceTest, SuppressionsHideFindingsOfTheirProject) {
  seed({.content = "Ship it today"});
  seed({.content = "Merge it tomorrow"});
  StoredMemoryRecord s;
  s.id = "sup-1";
  s.content = "audit_suppression: global:staleness:Contains time-sensitive language: 'today' — fine";
  s.content_hash = content_hash(s.content);
  s.memory_type = "fact";
  s.importance = 0.1;
  s.source_agent = "audit-suppress";
  s.project_id = std::string(DEFAULT_PROJECT_ID);
  s.tags = {"audit_suppression"};
  s.created_at = format_offset(now_utc() - std::chrono::days(1));
  s.updated_at = s.created_at;
  run_sync(store_->insert_memory(s));
  auto r = audit("global");
  auto stale = of_category(r, "staleness");
  ASSERT_EQ(stale.size(), 1u);
  EXPECT_EQ(stale[0].finding, "Contains time-sensitive language: 'tomorrow'");
  // The suppression record, itself a memory of the project, holds "today" too.
  EXPECT_EQ(r.suppressed_count, 2);
  // The same text without the tag suppresses nothing.
  run_sync(store_->delete_memories({"sup-1"}));
  s.id = "plain-1";
  s.tags = {};
  run_sync(store_->insert_memory(s));
  EXPECT_EQ(audit("global").suppressed_count, 0);
}

}  // namespace
}  // namespace mnera::test
