#include "corpus/audit.h"

#include <algorithm>
#include <functional>
#include <map>
#include <numeric>
#include <set>
#include <unordered_map>

#include <spdlog/spdlog.h>

#include "common/ids.h"
#include "common/text.h"
#include "common/time_iso.h"
#include "corpus/audit_rules.h"
#include "corpus/audit_run.h"
#include "model/generate_within.h"
#include "model/tollvex_client.h"
#include "store/memory_store.h"
#include "vectors/vector_store.h"

namespace mnera {

using ojson = nlohmann::ordered_json;
using namespace audit_answers;

namespace {

// Memories read per list of a scope, and the newest memories searched for suppressions.
constexpr int SCOPE_PAGE_SIZE = 200;
constexpr int SUPPRESSION_PAGE_SIZE = 100;
constexpr int SIMILAR_NEIGHBOURS = 8;
constexpr std::size_t TAG_BLOAT_MIN_COUNT = 50;
constexpr double TAG_BLOAT_MAX_IMPORTANCE = 0.55;

const std::vector<std::pair<std::string, std::string>> TAG_BLOAT_SUBTAGS{{"auto-capture", "TB2"},
                                                                         {"tollvex-execution", "TB3"},
                                                                         {"session-summary", "TB4"},
                                                                         {"auto-synthesis", "TB5"},
                                                                         {"auto-patterns", "TB6"}};

// Groups the redundancy edges with union-find: sets of two or more memories, in the order in
// which their first member was first seen, members in that order, with their edges' mean
// similarity.
struct RedundancyCluster {
  std::vector<std::string> members;
  double average_similarity = 0.0;
};

std::vector<RedundancyCluster> collapse_redundancy_edges(const std::vector<RedundancyEdge>& edges) {
  std::vector<std::string> seen;
  std::unordered_map<std::string, std::string> parent;
  auto add = [&](const std::string& id) {
    if (parent.emplace(id, id).second) seen.push_back(id);
  };
  std::function<std::string(const std::string&)> find = [&](const std::string& id) -> std::string {
    std::string root = id;
    while (parent[root] != root) root = parent[root];
    std::string node = id;
    while (parent[node] != root) {
      std::string next = parent[node];
      parent[node] = root;
      node = next;
    }
    return root;
  };
  for (const auto& e : edges) {
    add(e.a);
    add(e.b);
    std::string ra = find(e.a);
    std::string rb = find(e.b);
    if (ra != rb) parent[rb] = ra;
  }
  std::vector<std::string> root_order;
  std::map<std::string, RedundancyCluster> by_root;
  for (const auto& id : seen) {
    std::string root = find(id);
    if (!by_root.contains(root)) root_order.push_back(root);
    by_root[root].members.push_back(id);
  }
  std::map<std::string, std::pair<double, int>> sums;
  for (const auto& e : edges) {
    auto& s = sums[find(e.a)];
    s.first += e.similarity;
    s.second += 1;
  }
  std::vector<RedundancyCluster> out;
  for (const auto& root : root_order) {
    auto cluster = by_root[root];
    if (cluster.members.size() < 2) continue;
    const auto& [sum, count] = sums[root];
    cluster.average_similarity = count ? sum / count : 0.0;
    out.push_back(std::move(cluster));
  }
  return out;
}

}  // namespace

AuditService::AuditService(std::shared_ptr<MemoryStore> memory_store, std::shared_ptr<VectorStore> vector_store,
                           GenerateTextFn generate, EmbedTextFn embed, Options options,
                           DropRecallAnswersFn drop_recall_answers)
    : memory_store_(std::move(memory_store)),
      vector_store_(std::move(vector_store)),
      generate_(std::move(generate)),
      embed_(std::move(embed)),
      drop_recall_answers_(std::move(drop_recall_answers)),
      model_(std::move(options.model)),
      llm_call_limit_(std::max(0, options.llm_call_limit)),
      llm_timeout_(seconds_limit(std::max(0.1, options.llm_timeout_seconds))) {}

Task<std::optional<std::string>> AuditService::resolve_audit_project_id(const std::string& scope,
                                                                        const std::optional<std::string>& project_id) {
  if (scope == "global" || !project_id || project_id->empty()) co_return project_id;
  // The default project has no row; its id must not become a project of that name.
  if (*project_id == DEFAULT_PROJECT_ID) co_return project_id;
  if (auto project = co_await memory_store_->get_project(*project_id)) co_return project->id;
  ProjectRef created = co_await memory_store_->resolve_project_id(*project_id);
  co_return created.id;
}

Task<std::vector<std::string>> AuditService::load_suppressions(const std::optional<std::string>& project_id) {
  const std::string project = project_id && !project_id->empty() ? *project_id : std::string(DEFAULT_PROJECT_ID);
  MemoryPage page = co_await memory_store_->list_memories(project, false, 1, SUPPRESSION_PAGE_SIZE);
  std::vector<std::string> texts;
  for (const auto& m : page.records) {
    if (std::find(m.tags.begin(), m.tags.end(), AUDIT_SUPPRESSION_TAG) != m.tags.end()) {
      texts.push_back(to_lower(m.content));
    }
  }
  co_return texts;
}

Task<AuditResponse> AuditService::run(std::string scope, std::optional<std::string> project_id,
                                      std::optional<std::vector<SkillEntry>> skills,
                                      std::optional<std::vector<ConfigEntry>> config_files) {
  AuditResponse response;
  response.run_id = uuid4();
  RunContext ctx;
  ctx.now = now_utc();
  response.run_at = format_offset(ctx.now);
  response.scope = scope;
  ctx.scope = scope;

  const std::optional<std::string> resolved = co_await resolve_audit_project_id(scope, project_id);
  response.project_id = resolved;
  const bool has_project = resolved && !resolved->empty();
  const bool is_default = has_project && *resolved == DEFAULT_PROJECT_ID;

  if (scope != "global" && has_project && !(scope == "cross" && is_default)) {
    ctx.project_memories = (co_await memory_store_->list_memories(*resolved, false, 1, SCOPE_PAGE_SIZE)).records;
  }
  if (scope != "project") {
    ctx.global_memories =
        (co_await memory_store_->list_memories(std::string(DEFAULT_PROJECT_ID), false, 1, SCOPE_PAGE_SIZE)).records;
  }
  ctx.audited = ctx.project_memories;
  ctx.audited.insert(ctx.audited.end(), ctx.global_memories.begin(), ctx.global_memories.end());
  response.memories_analyzed = static_cast<std::int64_t>(ctx.audited.size());

  ctx.profile = CorpusAuditProfile::from_memories(ctx.audited);
  const std::vector<std::string> suppressions = co_await load_suppressions(resolved);

  detect_staleness(ctx);
  detect_tag_bloat(ctx);
  detect_hygiene(ctx);
  if (ctx.audited.size() >= 2) {
    std::vector<Pair> pairs = co_await find_similar_pairs(ctx);
    co_await classify_pairs(ctx, pairs);
  }
  if (!ctx.audited.empty()) co_await analyze_gaps_and_improvements(ctx);
  detect_size(ctx);
  const std::vector<ConfigEntry> no_configs;
  const auto& configs = config_files ? *config_files : no_configs;
  if (skills && !skills->empty()) co_await detect_skill_conflicts(ctx, *skills, configs);
  if (!configs.empty()) co_await detect_config_conflicts(ctx, configs);
  if (scope == "cross" && !ctx.project_memories.empty() && !ctx.global_memories.empty()) {
    co_await detect_escalation_candidates(ctx);
  }

  for (auto& finding : ctx.findings) {
    if (is_suppressed(finding, suppressions)) {
      ++response.suppressed_count;
    } else {
      response.findings.push_back(std::move(finding));
    }
  }

  AuditRunRecord record;
  record.id = response.run_id;
  record.scope = response.scope;
  record.project_id = response.project_id;
  record.findings = response.findings_json();
  record.memories_analyzed = response.memories_analyzed;
  record.suppressed_count = response.suppressed_count;
  record.run_at = response.run_at;
  co_await memory_store_->save_audit_run(std::move(record));
  co_return response;
}

// ---- rule detectors ----

void AuditService::detect_staleness(RunContext& ctx) {
  for (const auto& m : ctx.audited) {
    auto keyword = first_stale_keyword(m.content);
    if (!keyword) continue;
    std::string reason = "Contains time-sensitive language: '" + *keyword + "'";
    if (auto created = try_parse_iso(m.created_at)) {
      const auto days = std::chrono::floor<std::chrono::days>(ctx.now - *created).count();
      if (days > STALE_AGE_DAYS) reason += "; Memory is " + std::to_string(days) + " days old";
    }
    ctx.add("S", "staleness", "low", 0.9, {m.id}, reason, "Review and archive if the context is no longer current.");
  }
}

void AuditService::detect_tag_bloat(RunContext& ctx) {
  auto tally = [&](const std::string& tag) {
    std::size_t count = 0;
    double total = 0.0;
    for (const auto& m : ctx.audited) {
      if (std::find(m.tags.begin(), m.tags.end(), tag) != m.tags.end()) {
        ++count;
        total += m.importance;
      }
    }
    return std::make_pair(count, count ? total / static_cast<double>(count) : 0.0);
  };
  auto bloated = [](std::size_t count, double avg) {
    return count > TAG_BLOAT_MIN_COUNT && avg < TAG_BLOAT_MAX_IMPORTANCE;
  };
  const std::string fix = "Run POST /api/v1/memories/prune/auto to archive low-importance agent-stack memories.";
  auto add = [&](const std::string& id, std::string text) {
    ctx.findings.push_back(AuditFinding{id, "tag_bloat", "medium", 1.0, {}, std::move(text), fix});
  };
  if (auto [count, avg] = tally("agent-stack"); bloated(count, avg)) {
    add("TB1", "agent-stack corpus has " + std::to_string(count) + " entries (avg importance " + two_decimals(avg) +
                   ") — run POST /memories/prune/auto to clean up");
  }
  for (const auto& [tag, id] : TAG_BLOAT_SUBTAGS) {
    if (auto [count, avg] = tally(tag); bloated(count, avg)) {
      add(id, "Tag '" + tag + "' has " + std::to_string(count) + " entries (avg importance " + two_decimals(avg) +
                  ") — agent-stack sub-tag bloat detected");
    }
  }
}

void AuditService::detect_hygiene(RunContext& ctx) {
  for (const auto& m : ctx.audited) {
    auto reasons = hygiene_reasons(m, ctx.profile);
    if (reasons.empty()) continue;
    ctx.add("I", "improvement", "medium", 0.82, {m.id},
            "Memory hygiene issue: " + joined(reasons, reasons.size(), ", ") + ".",
            "Split this into smaller durable memories, archive completed follow-ups, or retag the memory type.");
  }
}

void AuditService::detect_size(RunContext& ctx) {
  const auto threshold = static_cast<std::int64_t>(static_cast<double>(ctx.profile.long_entry_threshold) * 1.5);
  for (const auto& m : ctx.audited) {
    const auto length = static_cast<std::int64_t>(cp_len(strip(m.content)));
    if (length <= threshold) continue;
    ctx.add("SZ", "size", "low", 0.95, {m.id},
            "Memory is very large (" + std::to_string(length) + " chars, threshold " + std::to_string(threshold) + ").",
            "Split into smaller focused memories or archive the parts that are no longer actionable.");
  }
}

// ---- similar pairs and redundancy ----

Task<std::vector<AuditService::Pair>> AuditService::find_similar_pairs(RunContext& ctx) {
  std::vector<Pair> pairs;
  std::unordered_map<std::string, const StoredMemoryRecord*> audited;
  for (const auto& m : ctx.audited) audited.emplace(m.id, &m);
  std::set<std::pair<std::string, std::string>> seen;
  co_await vector_store_->connect();
  // One batch of searches (the index may answer it in one pass); when the batch fails, each
  // memory is searched alone and a failure skips that memory only.
  std::vector<std::string> searched;
  for (const auto& m : ctx.audited) {
    if (m.embedding_id) searched.push_back(m.id);
  }
  std::vector<std::optional<std::vector<VectorHit>>> found(searched.size());
  bool batch_failed = false;
  try {
    auto answers = co_await vector_store_->find_similar_many(searched, SIMILAR_NEIGHBOURS, SIMILARITY_THRESHOLD);
    for (std::size_t i = 0; i < answers.size() && i < found.size(); ++i) found[i] = std::move(answers[i]);
  } catch (const std::exception& e) {
    spdlog::warn("audit similarity searches failed together, retrying one by one: {}", e.what());
    batch_failed = true;
  }
  for (std::size_t i = 0; batch_failed && i < searched.size(); ++i) {
    try {
      found[i] = co_await vector_store_->find_similar(searched[i], SIMILAR_NEIGHBOURS, SIMILARITY_THRESHOLD);
    } catch (const std::exception& e) {
      spdlog::warn("audit similarity search failed for memory {}: {}", searched[i], e.what());
    }
  }
  std::size_t next = 0;
  for (const auto& m : ctx.audited) {
    if (!m.embedding_id) continue;
    const auto& answer = found[next++];
    if (!answer) continue;
    const std::vector<VectorHit>& hits = *answer;
    for (const auto& hit : hits) {
      if (hit.id == m.id) continue;
      auto other = audited.find(hit.id);
      if (other == audited.end()) continue;
      auto key = std::minmax(m.id, hit.id);
      if (!seen.emplace(key.first, key.second).second) continue;
      pairs.push_back(Pair{&m, other->second, hit.similarity});
    }
  }
  co_return pairs;
}

Task<void> AuditService::classify_pairs(RunContext& ctx, const std::vector<Pair>& pairs) {
  for (const auto& pair : pairs) {
    const auto& a = *pair.a;
    const auto& b = *pair.b;
    const double sim = pair.similarity;
    if (looks_conflicting(a.content, b.content)) {
      ctx.add("C", "conflict", "high", clamp(sim, 0.8, 0.95), {a.id, b.id},
              "Similar memories appear to contain contradictory guidance.",
              "Review both entries and archive the superseded or incorrect memory.");
      continue;
    }
    const double overlap = overlap_coefficient(ctx.tokens_of(a), ctx.tokens_of(b));
    auto redundant = [&](double overlap_bar) {
      return a.memory_type == b.memory_type &&
             ((sim >= 0.86 && overlap >= 0.2) || (sim >= SIMILARITY_THRESHOLD && overlap >= overlap_bar));
    };
    if (redundant(0.34)) {
      ctx.redundancy_edges.push_back({a.id, b.id, sim});
      continue;
    }

    std::string prompt =
        "You are auditing the shared memory of coding agents. Compare the two memory entries below and "
        "label how they relate, with exactly one of:\n"
        "- conflict: the two entries contradict each other\n"
        "- redundancy: one entry restates the other\n"
        "- related: one topic, but two distinct entries that are both worth keeping\n\n"
        "Memory A:\n" +
        a.content + "\n\nMemory B:\n" + b.content +
        "\n\nAnswer with one JSON object with the members \"category\" (conflict, redundancy or related), "
        "\"confidence\" (a number from 0 to 1), \"finding\" (one sentence) and \"suggested_fix\" (one sentence).";
    std::optional<ojson> answer = co_await ask_model(std::move(prompt));
    if (!answer) continue;  // related
    if (!answer->is_object()) continue;
    bool bad_confidence = false;
    auto confidence = number_member(*answer, "confidence", bad_confidence);
    if (bad_confidence) continue;
    std::string category = text_member(*answer, "category", "related");
    if (category != "conflict" && category != "redundancy") {
      if (redundant(0.28)) ctx.redundancy_edges.push_back({a.id, b.id, sim});
      continue;
    }
    if (category == "redundancy") {
      ctx.redundancy_edges.push_back({a.id, b.id, sim});
      continue;
    }
    ctx.add("C", "conflict", "high", confidence.value_or(0.75), {a.id, b.id},
            text_member(*answer, "finding", "Similar memory entries detected."),
            text_member(*answer, "suggested_fix", "Review and archive the duplicate."));
  }
  for (const auto& cluster : collapse_redundancy_edges(ctx.redundancy_edges)) {
    ctx.add("R", "redundancy", "medium", clamp(cluster.average_similarity, 0.78, 0.94), cluster.members,
            std::to_string(cluster.members.size()) + " similar memories substantially overlap (" +
                two_decimals(cluster.average_similarity) + " average semantic similarity).",
            "Merge the distinct details into one concise memory and archive the duplicates.");
  }
}

}  // namespace mnera
