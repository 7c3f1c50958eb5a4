// Context for prompts: POST /api/v1/context (a Markdown block within a character budget),
// POST /api/v1/context-pack (token-bounded records for a task), GET /api/v1/project/{id}/context,
// and the two prompt-helper routes of the console application (answer candidates, prompt rewrite).
// They read only; the recall behind them counts accesses.
#include "api/routes/context_routes.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>
#include <spdlog/spdlog.h>

#include "api/routes/char_budget.h"
#include "api/routes/resource_refs.h"
#include "api/routes/routes.h"
#include "common/errors.h"
#include "common/validation.h"
#include "pipeline/query.h"
#include "store/memory_store.h"

namespace mnera {

namespace {

using ojson = nlohmann::ordered_json;

constexpr int CONTEXT_RECALL_LIMIT = 12;
constexpr int CONTEXT_PACK_RECALL_LIMIT = 20;
constexpr std::size_t CONTEXT_PACK_ANCHOR_CHARS = 200;
constexpr std::size_t CONTEXT_LINE_TAGS = 3;
constexpr std::int64_t REWRITE_MIN_SAVINGS = 50;
constexpr std::int64_t REWRITE_SAVINGS_PER_WORD = 8;
constexpr std::string_view REWRITE_SUMMARY_PREFIX =
    "Use prior project context and answer this without rehashing known context: ";

std::string join(const std::vector<std::string>& items, std::string_view separator, std::size_t max_items) {
  std::string out;
  for (std::size_t i = 0; i < items.size() && i < max_items; ++i) {
    if (i) out.append(separator);
    out.append(items[i]);
  }
  return out;
}

std::string context_line(const ScoredMemoryRecord& memory) {
  std::string line = "- [" + memory.memory_type + "] " + memory.content;
  if (!memory.tags.empty()) line += " (" + join(memory.tags, ", ", CONTEXT_LINE_TAGS) + ")";
  return line + "\n";
}

std::optional<MemoryFilterModel> project_filter(std::optional<std::string> project_id) {
  if (!project_id) return std::nullopt;
  MemoryFilterModel filter;
  filter.project_id = std::move(project_id);
  return filter;
}

// ---- POST /api/v1/context ----

Task<Response> context(const ContextRouteDeps& deps, Request& request) {
  ObjectReader reader(request.body_json, "ContextRequest");
  std::string project = reader.required_string("project");
  std::int64_t budget = reader.int_or("budget", 800, NumberRule{.ge = 32, .le = 4000});
  reader.finish();

  std::optional<std::string> project_id;
  try {
    std::optional<std::string> name = project;
    project_id = (co_await required_service(deps.memory_store).resolve_project_id(std::move(name))).id;
  } catch (const std::exception& e) {
    spdlog::warn("context: project '{}' could not be resolved, recalling without it: {}", project, e.what());
  }
  // Arguments are named before they are awaited (g++ 12 may destroy temporaries inside co_await
  // twice).
  std::string query = "project context memories for " + project;
  auto filter = project_filter(project_id);
  auto recalled =
      co_await required_service(deps.query_service).recall(std::move(query), CONTEXT_RECALL_LIMIT, std::move(filter));
  ojson body = ojson::object();
  body["context"] = build_context_block(project, budget, recalled.memories);
  co_return Response::json(body);
}

// ---- POST /api/v1/context-pack ----

struct ContextPackRequest {
  std::string task_type;
  std::optional<std::string> target_file;
  std::optional<std::string> anchor_text;
  std::optional<std::string> project_id;
  std::int64_t token_budget = 2000;

  static ContextPackRequest read(const ojson& body) {
    ObjectReader reader(body, "ContextPackRequest");
    ContextPackRequest r;
    reader.required_string("task_id");
    r.task_type = reader.required_string("task_type");
    r.target_file = reader.optional_string("target_file");
    r.anchor_text = reader.optional_string("anchor_text");
    r.project_id = reader.optional_string("project_id");
    r.token_budget = reader.int_or("token_budget", 2000, NumberRule{.ge = 100, .le = 20000});
    reader.finish();
    return r;
  }

  std::string query() const {
    std::string q = task_type;
    if (target_file && !target_file->empty()) q += " " + *target_file;
    if (anchor_text && !anchor_text->empty()) q += " " + cp_prefix(*anchor_text, CONTEXT_PACK_ANCHOR_CHARS);
    return q;
  }
};

ojson provenance_of(const ScoredMemoryRecord& memory) {
  ojson p = ojson::object();
  p["memory_type"] = memory.memory_type;
  p["importance"] = memory.importance;
  p["tags"] = memory.tags;
  p["score"] = memory.score;
  p["similarity"] = memory.similarity;
  p["project_id"] = memory.project_id;
  return p;
}

Task<Response> context_pack(const ContextRouteDeps& deps, Request& request) {
  auto pack = ContextPackRequest::read(request.body_json);
  auto started = std::chrono::steady_clock::now();

  std::optional<std::string> project_id;
  if (pack.project_id && !pack.project_id->empty()) project_id = pack.project_id;
  std::string query = pack.query();
  auto filter = project_filter(project_id);
  auto recalled = co_await required_service(deps.query_service)
                      .recall(std::move(query), CONTEXT_PACK_RECALL_LIMIT, std::move(filter));

  ojson records = ojson::array();
  std::int64_t total = 0;
  for (const auto& memory : recalled.memories) {
    std::int64_t estimate = token_estimate(memory.content);
    if (total + estimate > pack.token_budget) break;
    ojson record = ojson::object();
    record["source_id"] = "mnera-recall";
    record["content"] = memory.content;
    record["estimated_tokens"] = estimate;
    record["provenance"] = provenance_of(memory);
    records.push_back(std::move(record));
    total += estimate;
  }
  std::chrono::duration<double, std::milli> elapsed = std::chrono::steady_clock::now() - started;

  ojson body = ojson::object();
  body["records"] = std::move(records);
  body["total_tokens"] = total;
  body["query_ms"] = static_cast<std::int64_t>(std::ceil(elapsed.count()));
  co_return Response::json(body);
}

// ---- GET /api/v1/project/{project_id}/context ----

Task<Response> project_context(const ContextRouteDeps& deps, Request& request) {
  std::string id_or_name = request.path_param("project_id");
  auto project = co_await required_service(deps.memory_store).get_project(std::move(id_or_name));
  if (!project) throw HttpError(404, "Project not found");
  auto agents = co_await required_service(deps.memory_store).list_active_agents();
  auto memory_count = co_await required_service(deps.memory_store).count_project_memories(project->id);

  ojson active = ojson::array();
  for (const auto& agent : agents) active.push_back(agent.to_json());
  ojson body = ojson::object();
  body["id"] = project->id;
  body["name"] = project->name;
  body["path"] = project->path ? ojson(*project->path) : ojson();
  body["active_agents"] = std::move(active);
  body["memory_count"] = memory_count;
  body["created_at"] = project->created_at ? ojson(*project->created_at) : ojson();
  co_return Response::json(body);
}

// ---- POST /api/v1/quarnel/answer-candidates ----

struct AnswerCandidateRequest {
  std::string query;
  std::string project_id;
  bool include_global = true;
  std::int64_t max_candidates = 5;

  static AnswerCandidateRequest read(const ojson& body) {
    ObjectReader reader(body, "QuarnelAnswerCandidateRequest");
    AnswerCandidateRequest r;
    r.query = reader.required_string("query");
    r.project_id = reader.required_string("projectId");
    r.include_global = reader.bool_or("includeGlobal", true);
    reader.required_string("hostKind");
    r.max_candidates = reader.int_or("maxCandidates", 5);
    reader.finish();
    return r;
  }
};

std::string reason_matched(const ScoredMemoryRecord& memory, const std::string& sent_project_id) {
  if (!memory.tags.empty()) return "matched tags: " + join(memory.tags, ", ", memory.tags.size());
  if (memory.project_id == sent_project_id) return "Project memory candidate";
  return "Semantic match";
}

Task<Response> answer_candidates(const ContextRouteDeps& deps, Request& request) {
  auto ask = AnswerCandidateRequest::read(request.body_json);

  std::optional<std::string> project_id;
  if (!ask.include_global) {
    std::optional<std::string> name = ask.project_id;
    project_id = (co_await required_service(deps.memory_store).resolve_project_id(std::move(name))).id;
  }
  // Not capped; a count below 1 asks for no candidates at all.
  int limit = static_cast<int>(std::clamp<std::int64_t>(ask.max_candidates, 0, INT_MAX));
  std::string query = ask.query;
  auto filter = project_filter(project_id);
  auto recalled = co_await required_service(deps.query_service).recall(std::move(query), limit, std::move(filter));

  ojson candidates = ojson::array();
  for (const auto& memory : recalled.memories) {
    ojson c = ojson::object();
    c["id"] = memory.id;
    c["sourceType"] = memory.memory_type;
    c["projectId"] = memory.project_id;
    c["summary"] = memory.content;
    c["fullContentRef"] = memory_uri(memory.id);
    c["confidence"] = std::clamp(memory.score, 0.0, 1.0);
    c["tokenEstimate"] = static_cast<std::int64_t>(split_whitespace(memory.content).size());
    c["reasonMatched"] = reason_matched(memory, ask.project_id);
    candidates.push_back(std::move(c));
  }
  ojson body = ojson::object();
  body["candidates"] = std::move(candidates);
  co_return Response::json(body);
}

// ---- POST /api/v1/quarnel/prompt-rewrite ----

struct ComposerDraft {
  std::string text;
  std::string project_id;
  std::vector<std::string> selected_context_refs;

  static ComposerDraft read(ObjectReader& reader) {
    ComposerDraft d;
    d.text = reader.required_string("text");
    d.project_id = reader.required_string("projectId");
    reader.required_string("targetModel");
    reader.required_string("hostKind");
    d.selected_context_refs = reader.string_list("selectedContextRefs");
    return d;
  }
};

Task<Response> prompt_rewrite(Request& request) {
  ObjectReader reader(request.body_json, "QuarnelPromptRewriteRequest");
  auto draft = reader.required_object("draft", "QuarnelComposerDraft", ComposerDraft::read);
  reader.bool_or("includeGlobal", true);
  reader.finish();
  ojson body = ojson::object();
  body["rewriteSuggestion"] = build_prompt_rewrite(draft.text, draft.project_id, draft.selected_context_refs);
  co_return Response::json(body);
}

}  // namespace

std::string build_context_block(std::string_view project, std::int64_t budget,
                                const std::vector<ScoredMemoryRecord>& memories) {
  const std::int64_t char_budget = budget * 4;
  std::string text = "## Mnera context: " + std::string(project) + "\n";
  std::int64_t used = static_cast<std::int64_t>(cp_len(text));
  bool added = false;
  for (const auto& memory : memories) {
    std::int64_t remainder = char_budget - used;
    if (remainder <= 0) break;
    std::string line = context_line(memory);
    std::int64_t length = static_cast<std::int64_t>(cp_len(line));
    if (length > remainder) {
      if (remainder >= 4) {
        // remainder - 2 characters, then "…" and the line feed.
        text += cut_to_budget(line, remainder - 1) + "\n";
        added = true;
      }
      break;
    }
    text += line;
    used += length;
    added = true;
  }
  return added ? text : std::string();
}

ojson build_prompt_rewrite(std::string_view text, std::string_view project_id,
                           const std::vector<std::string>& selected_context_refs) {
  std::string trimmed = strip(text);
  std::vector<std::string> refs;
  auto add_ref = [&refs](std::string ref) {
    if (std::find(refs.begin(), refs.end(), ref) == refs.end()) refs.push_back(std::move(ref));
  };
  for (const auto& ref : selected_context_refs) add_ref(ref);
  add_ref(project_uri(project_id));

  auto words = static_cast<std::int64_t>(split_whitespace(trimmed).size());
  ojson suggestion = ojson::object();
  suggestion["summaryPrompt"] = std::string(REWRITE_SUMMARY_PREFIX) + trimmed;
  suggestion["taskPrompt"] = nullptr;
  suggestion["contextRefs"] = refs;
  suggestion["estimatedTokenSavings"] = std::max(REWRITE_MIN_SAVINGS, REWRITE_SAVINGS_PER_WORD * words);
  return suggestion;
}

void register_context_routes(Router& router, const ContextRouteDeps& deps) {
  router.post("/api/v1/context", [deps](Request& request) { return context(deps, request); });
  router.post("/api/v1/context-pack", [deps](Request& request) { return context_pack(deps, request); });
  router.get("/api/v1/project/{project_id}/context",
             [deps](Request& request) { return project_context(deps, request); });
  router.post("/api/v1/quarnel/answer-candidates",
              [deps](Request& request) { return answer_candidates(deps, request); });
  router.post("/api/v1/quarnel/prompt-rewrite", [](Request& request) { return prompt_rewrite(request); });
}

}  // namespace mnera
