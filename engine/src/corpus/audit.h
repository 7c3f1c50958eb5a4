// The corpus audit: looks over the memories of a scope, reports what a curator should act on
// (stale, duplicated, contradictory, oversized or badly shaped entries, gaps, conflicts with
// skills or configuration files, project memories that deserve to be global), saves each run, and
// applies chosen findings of a saved run (archive, merge). Cheap rules find most findings; the
// local model classifies doubtful pairs and adds judgement findings within a small budget, and
// each model step degrades to nothing when the model fails. One service object serves one
// request: its model budget and availability belong to that run.
#pragma once
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/async.h"
#include "corpus/audit_types.h"
#include "corpus/recall_answers_drop.h"
#include "model/model_calls.h"

namespace mnera {

class MemoryStore;
class VectorStore;

inline constexpr int STALE_AGE_DAYS = 30;
inline constexpr double SIMILARITY_THRESHOLD = 0.8;
inline constexpr const char* AUDIT_DEFAULT_MODEL = "qwen3:4b";
inline constexpr int AUDIT_LLM_CALL_LIMIT = 12;
inline constexpr double AUDIT_LLM_TIMEOUT_SECONDS = 8.0;
// Tag, source agent and importance of the memories that record suppressed findings.
inline constexpr const char* AUDIT_SUPPRESSION_TAG = "audit_suppression";
inline constexpr const char* AUDIT_SUPPRESSION_SOURCE = "audit-suppress";
inline constexpr double AUDIT_SUPPRESSION_IMPORTANCE = 0.1;
// Redundancy clusters whose members are all shorter than this are archived, not merged.
inline constexpr std::size_t HOLLOW_LIMIT_CHARS = 150;
// Source agent of merged memories.
inline constexpr const char* AUDIT_MERGE_SOURCE = "audit-merge";

// apply_findings named a run that is not stored.
class AuditRunNotFoundError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// merge_memories found fewer than two of the memories it was given.
class MergeTooFewError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class AuditService {
 public:
  struct Options {
    std::string model = AUDIT_DEFAULT_MODEL;
    int llm_call_limit = AUDIT_LLM_CALL_LIMIT;               // below 0 becomes 0
    double llm_timeout_seconds = AUDIT_LLM_TIMEOUT_SECONDS;  // below 0.1 becomes 0.1
  };

  // `embed` gives a merged memory its vector; without it a merged memory gets none.
  // `drop_recall_answers` (absent: nothing to drop) is called once a merge or an apply has
  // changed memories.
  AuditService(std::shared_ptr<MemoryStore> memory_store, std::shared_ptr<VectorStore> vector_store,
               GenerateTextFn generate, EmbedTextFn embed, Options options,
               DropRecallAnswersFn drop_recall_answers = {});

  // One audit of `scope` ("project", "global" or "cross"), saved as an audit run.
  Task<AuditResponse> run(std::string scope, std::optional<std::string> project_id,
                          std::optional<std::vector<SkillEntry>> skills = std::nullopt,
                          std::optional<std::vector<ConfigEntry>> config_files = std::nullopt);

  // Applies the findings of a saved run, one action per requested id in that order, then drops
  // the cached recall answers when any action is not "skipped". Throws AuditRunNotFoundError for
  // an unknown run.
  Task<std::vector<AuditApplyAction>> apply_findings(std::string run_id, std::vector<std::string> finding_ids);

  // Merges the memories into one (model text, else the most important member's), archives the
  // others and drops the cached recall answers. Throws MergeTooFewError when fewer than two of
  // them are stored.
  Task<MergeOutcome> merge_memories(std::vector<std::string> memory_ids);

  // Records that the finding `finding_fingerprint` of `scope` is suppressed for `reason`: a fact
  // memory "audit_suppression: <scope>:<fingerprint> — <reason>" of the project given by id, then
  // by name (the default project for its own id or none), which later runs read. The same
  // suppression again, also one stored by a concurrent call, changes nothing.
  Task<void> suppress_finding(std::string scope, std::string finding_fingerprint, std::string reason,
                              std::optional<std::string> project_id);

  // Model calls made by this object's run so far.
  int llm_calls_used() const { return llm_calls_used_; }
  bool llm_available() const { return llm_available_; }

 private:
  struct RunContext;
  struct Pair;

  Task<std::optional<std::string>> resolve_audit_project_id(const std::string& scope,
                                                            const std::optional<std::string>& project_id);
  Task<std::vector<std::string>> load_suppressions(const std::optional<std::string>& project_id);

  void detect_staleness(RunContext& ctx);
  void detect_tag_bloat(RunContext& ctx);
  void detect_hygiene(RunContext& ctx);
  Task<std::vector<Pair>> find_similar_pairs(RunContext& ctx);
  Task<void> classify_pairs(RunContext& ctx, const std::vector<Pair>& pairs);
  Task<void> analyze_gaps_and_improvements(RunContext& ctx);
  void detect_size(RunContext& ctx);
  Task<void> detect_skill_conflicts(RunContext& ctx, const std::vector<SkillEntry>& skills,
                                    const std::vector<ConfigEntry>& config_files);
  Task<void> detect_config_conflicts(RunContext& ctx, const std::vector<ConfigEntry>& config_files);
  Task<void> detect_escalation_candidates(RunContext& ctx);

  // One counted model call with the JSON output format, its answer read as JSON. Refuses when
  // the model is unavailable or the budget is spent; any failure marks the model unavailable
  // for the rest of the run and propagates.
  Task<nlohmann::ordered_json> generate_json(std::string prompt);
  // generate_json, with nullopt in place of any refusal or failure.
  Task<std::optional<nlohmann::ordered_json>> ask_model(std::string prompt);

  // Archives the ids with one time, in the order given; gives the ids that named a stored memory
  // (an id given twice, twice). Ids without a memory are passed over, their vectors untouched.
  Task<std::vector<std::string>> archive_all(const std::vector<std::string>& ids);
  // merge_memories without the drop of the cached recall answers.
  Task<MergeOutcome> merge_into_one(std::vector<std::string> memory_ids);
  // The merged memory stored under a fresh id, with its vector when one can be made.
  Task<std::string> insert_merged(const std::vector<StoredMemoryRecord>& members, const std::string& content,
                                  const std::string& hash);

  std::shared_ptr<MemoryStore> memory_store_;
  std::shared_ptr<VectorStore> vector_store_;
  GenerateTextFn generate_;
  EmbedTextFn embed_;
  DropRecallAnswersFn drop_recall_answers_;
  std::string model_;
  int llm_call_limit_;
  std::chrono::milliseconds llm_timeout_;
  int llm_calls_used_ = 0;
  bool llm_available_ = true;
};

}  // namespace mnera
