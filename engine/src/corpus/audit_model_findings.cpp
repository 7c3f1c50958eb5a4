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

constexpr std::size_t GAP_BATCH = 20;
constexpr std::size_t CONFIG_BATCH = 10;
constexpr std::size_t ESCALATION_BATCH = 15;

// A numbered line of a batch: "{n}. id={id} [{type}] tags={tags} {content}".
std::string numbered_line(std::size_t n, const StoredMemoryRecord& m, std::size_t tag_limit, std::size_t chars) {
  return std::to_string(n) + ". id=" + m.id + " [" + m.memory_type + "] tags=" + joined(m.tags, tag_limit, ",") + " " +
         cp_prefix(m.content, chars);
}

// A candidate line "- id={id} [{type}]: {content}".
std::string candidate_line(const StoredMemoryRecord& m) {
  return "- id=" + m.id + " [" + m.memory_type + "]: " + cp_prefix(m.content, 200);
}

// The configuration files as one text, each file cut to `per_file` characters.
std::string config_text(const std::vector<ConfigEntry>& files, std::size_t per_file) {
  std::string out;
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (i) out += "\n\n---\n\n";
    out += "# " + files[i].name + "\n" + cp_prefix(files[i].content, per_file);
  }
  return out;
}

template <class T>
std::vector<std::vector<T>> batches(const std::vector<T>& items, std::size_t size) {
  std::vector<std::vector<T>> out;
  for (std::size_t i = 0; i < items.size(); i += size) {
    out.emplace_back(items.begin() + static_cast<std::ptrdiff_t>(i),
                     items.begin() + static_cast<std::ptrdiff_t>(std::min(items.size(), i + size)));
  }
  return out;
}

// One object of a skill, configuration or escalation answer, read.
struct ReferenceItem {
  std::optional<std::string> memory_id;
  double confidence = 0.7;
  ojson object;

  std::vector<std::string> memory_ids() const {
    return memory_id ? std::vector<std::string>{*memory_id} : std::vector<std::string>{};
  }
};

// The objects of such an answer that pass `min_confidence`. An object whose confidence is not a
// number ends the reading; one whose memory_id is not text is dropped.
std::vector<ReferenceItem> reference_items(const ojson& answer, double min_confidence) {
  std::vector<ReferenceItem> out;
  if (!answer.is_array()) return out;
  for (const auto& object : answer) {
    if (!object.is_object()) continue;
    bool bad = false;
    auto confidence = number_member(object, "confidence", bad);
    if (bad) break;
    ReferenceItem item;
    item.confidence = confidence.value_or(0.7);
    if (item.confidence < min_confidence) continue;
    if (auto it = object.find("memory_id"); it != object.end() && !it->is_null()) {
      if (!it->is_string()) continue;
      item.memory_id = it->get<std::string>();
    }
    item.object = object;
    out.push_back(std::move(item));
  }
  return out;
}

}  // namespace

Task<ojson> AuditService::generate_json(std::string prompt) {
  if (!llm_available_) throw TollvexClientError("audit llm disabled for this run");
  if (llm_calls_used_ >= llm_call_limit_) throw TollvexClientError("audit llm budget exhausted");
  ++llm_calls_used_;
  std::optional<ojson> parsed;
  try {
    if (!generate_) throw TollvexClientError("no model client");
    std::string answer =
        co_await generate_within(generate_, llm_timeout_, model_, std::move(prompt), std::nullopt, std::string("json"));
    parsed = parse_model_json(answer);
    if (!parsed) throw TollvexClientError("model answer is not JSON");
  } catch (const std::exception& e) {
    llm_available_ = false;
    spdlog::warn("audit model call failed, no further model calls in this run: {}", e.what());
    throw;
  }
  co_return std::move(*parsed);
}

Task<std::optional<ojson>> AuditService::ask_model(std::string prompt) {
  try {
    co_return co_await generate_json(std::move(prompt));
  } catch (const std::exception&) {
    // Refused or failed: the detector passes over this step.
  }
  co_return std::nullopt;
}

// ---- model findings ----

Task<void> AuditService::analyze_gaps_and_improvements(RunContext& ctx) {
  for (const auto& batch : batches(ctx.audited, GAP_BATCH)) {
    std::vector<std::string> ids;
    std::string listing;
    for (std::size_t i = 0; i < batch.size(); ++i) {
      ids.push_back(batch[i].id);
      listing += numbered_line(i + 1, batch[i], 6, 260) + "\n";
    }
    std::string prompt =
        "You are curating the shared memory of coding agents. Below are numbered memory entries.\n"
        "Report the most actionable findings of two kinds:\n"
        "- gap: knowledge that these entries imply but that nobody recorded\n"
        "- improvement: an entry that is vague, outdated, too broad, mistyped, or lacks its reason or its use\n"
        "Return an empty list only when the entries are truly in good order.\n\n"
        "Entries:\n" +
        listing +
        "\nAnswer with a JSON array of objects with the members \"category\" (\"gap\" or \"improvement\"), "
        "\"severity\" (\"high\", \"medium\" or \"low\"), \"confidence\" (0 to 1), \"memory_ids\" (the entries' "
        "numbers or ids), \"finding\" and \"suggested_fix\".";
    std::optional<ojson> answer = co_await ask_model(std::move(prompt));
    if (!answer) continue;
    if (!answer->is_array()) continue;
    for (const auto& object : *answer) {
      if (!object.is_object()) continue;
      const std::string category = text_member(object, "category", "");
      if (category != "gap" && category != "improvement") continue;
      auto severity = object.find("severity");
      auto confidence = object.find("confidence");
      auto finding = object.find("finding");
      auto fix = object.find("suggested_fix");
      if (severity == object.end() || !severity->is_string()) continue;
      const std::string sev = severity->get<std::string>();
      if (sev != "high" && sev != "medium" && sev != "low") continue;
      if (confidence == object.end() || !confidence->is_number()) continue;
      if (finding == object.end() || !finding->is_string() || fix == object.end() || !fix->is_string()) continue;
      const auto memory_ids =
          object.contains("memory_ids") ? normalize_memory_ids(object["memory_ids"], ids) : std::vector<std::string>{};
      ctx.add(category == "gap" ? "G" : "I", category, sev, confidence->get<double>(), memory_ids,
              finding->get<std::string>(), fix->get<std::string>());
    }
  }
}

Task<void> AuditService::detect_skill_conflicts(RunContext& ctx, const std::vector<SkillEntry>& skills,
                                                const std::vector<ConfigEntry>& config_files) {
  if (ctx.audited.empty()) co_return;
  std::vector<const StoredMemoryRecord*> compared;
  // Memories without any project id; when there are none (the store gives every memory one,
  // the default project's included), every audited memory, so a cross audit also holds the
  // skills against the project's own memories.
  for (const auto& m : ctx.audited) {
    if (m.project_id.empty()) compared.push_back(&m);
  }
  if (compared.empty()) {
    for (const auto& m : ctx.audited) compared.push_back(&m);
  }

  for (const auto& skill : skills) {
    const TokenSet skill_tokens = content_tokens(skill.content);
    if (skill_tokens.empty()) continue;
    std::vector<std::pair<const StoredMemoryRecord*, double>> candidates;
    for (const auto* m : compared) {
      const double overlap = overlap_coefficient(skill_tokens, ctx.tokens_of(*m));
      if (overlap >= 0.22) candidates.emplace_back(m, overlap);
    }
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const auto& x, const auto& y) { return x.second > y.second; });
    if (candidates.size() > 5) candidates.resize(5);

    std::vector<const StoredMemoryRecord*> remaining;
    for (const auto& [m, overlap] : candidates) {
      if (looks_conflicting(skill.content, m->content) || looks_conflicting(m->content, skill.content)) {
        ctx.add("SC", "skill_conflict", "high", std::min(0.92, 0.75 + overlap), {m->id},
                "Skill '" + skill.name + "' appears to contradict memory: " + cp_prefix(m->content, 120),
                "Review skill '" + skill.name + "' and the conflicting memory; update whichever is superseded.");
      } else {
        remaining.push_back(m);
      }
    }
    if (remaining.empty()) continue;
    std::string listing;
    for (const auto* m : remaining) listing += candidate_line(*m) + "\n";
    std::string prompt = "You are checking an agent skill against stored memories of coding agents.\n\nSkill '" +
                         skill.name + "':\n" + cp_prefix(skill.content, 800) + "\n\nMemories:\n" + listing +
                         "\nList only the memories that outright contradict the skill. Answer with a JSON array "
                         "of objects with the members \"memory_id\", \"confidence\" (0 to 1), \"finding\" and "
                         "\"suggested_fix\"; an empty array when none does.";
    std::optional<ojson> answer = co_await ask_model(std::move(prompt));
    if (!answer) continue;
    for (auto& item : reference_items(*answer, 0.65)) {
      ctx.add("SC", "skill_conflict", "medium", item.confidence, item.memory_ids(),
              "Skill '" + skill.name + "': " + text_member(item.object, "finding", "Potential conflict detected."),
              text_member(item.object, "suggested_fix", "Review skill '" + skill.name + "' against this memory."));
    }
  }

  if (config_files.empty()) co_return;
  const std::string configs = config_text(config_files, 2000);
  const TokenSet config_tokens = content_tokens(configs);
  for (const auto& skill : skills) {
    const TokenSet skill_tokens = content_tokens(skill.content);
    if (skill_tokens.empty() || overlap_coefficient(skill_tokens, config_tokens) < 0.15) continue;
    std::string prompt = "You are checking an agent skill against the agent's configuration files.\n\nSkill '" +
                         skill.name + "':\n" + cp_prefix(skill.content, 800) + "\n\nConfiguration:\n" +
                         cp_prefix(configs, 2000) +
                         "\n\nDoes the skill outright contradict a configuration rule? Answer with a JSON array of "
                         "objects with the members \"confidence\" (0 to 1), \"finding\" and \"suggested_fix\"; an "
                         "empty array when it does not.";
    std::optional<ojson> answer = co_await ask_model(std::move(prompt));
    if (!answer) continue;
    for (auto& item : reference_items(*answer, 0.7)) {
      ctx.add("SC", "skill_conflict", "high", item.confidence, {},
              "Skill '" + skill.name + "' vs config: " + text_member(item.object, "finding", ""),
              text_member(item.object, "suggested_fix", "Reconcile skill '" + skill.name + "' with the config rule."));
    }
  }
}

Task<void> AuditService::detect_config_conflicts(RunContext& ctx, const std::vector<ConfigEntry>& config_files) {
  if (ctx.audited.empty()) co_return;
  const std::string configs = config_text(config_files, 3000);
  const TokenSet config_tokens = content_tokens(configs);
  std::vector<const StoredMemoryRecord*> candidates;
  for (const auto& m : ctx.audited) {
    if (overlap_coefficient(config_tokens, ctx.tokens_of(m)) >= 0.18) candidates.push_back(&m);
  }
  for (const auto& batch : batches(candidates, CONFIG_BATCH)) {
    std::string listing;
    for (const auto* m : batch) listing += candidate_line(*m) + "\n";
    std::string prompt =
        "You are checking stored memories of coding agents against the agent's configuration "
        "files.\n\nConfiguration:\n" +
        cp_prefix(configs, 2000) + "\n\nMemories:\n" + listing +
        "\nList only the memories that outright contradict a configuration rule. Answer with a "
        "JSON array of objects with the members \"memory_id\", \"confidence\" (0 to 1), "
        "\"finding\" and \"suggested_fix\"; an empty array when none does.";
    std::optional<ojson> answer = co_await ask_model(std::move(prompt));
    if (!answer) continue;
    for (auto& item : reference_items(*answer, 0.65)) {
      ctx.add("CC", "config_conflict", "high", item.confidence, item.memory_ids(),
              "Memory contradicts config rule: " + text_member(item.object, "finding", ""),
              text_member(item.object, "suggested_fix",
                          "Update the memory to align with the config rule, or update the config if the memory is "
                          "authoritative."));
    }
  }
}

Task<void> AuditService::detect_escalation_candidates(RunContext& ctx) {
  for (const auto& batch : batches(ctx.project_memories, ESCALATION_BATCH)) {
    std::string listing;
    for (std::size_t i = 0; i < batch.size(); ++i) listing += numbered_line(i + 1, batch[i], 4, 220) + "\n";
    std::string prompt =
        "You are reviewing project-scoped memories of coding agents. Pick the memories whose rule would serve "
        "any project (a workflow, a coding practice, the use of a tool) and leave out those tied to this one "
        "(a repository, a branch or a file path, unfinished work).\n\nMemories:\n" +
        listing +
        "\nAnswer with a JSON array of objects with the members \"memory_id\", \"confidence\" (0 to 1), "
        "\"finding\" and \"suggested_fix\"; an empty array when none qualifies.";
    std::optional<ojson> answer = co_await ask_model(std::move(prompt));
    if (!answer) continue;
    for (auto& item : reference_items(*answer, 0.7)) {
      ctx.add("EC", "escalation_candidate", "medium", item.confidence, item.memory_ids(),
              text_member(item.object, "finding", "Project memory expresses a universal rule."),
              text_member(item.object, "suggested_fix",
                          "Promote to global memory (remove project scope) and archive the project-scoped copy."));
    }
  }
}

}  // namespace mnera
