#include "corpus/prune.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include <spdlog/spdlog.h>

#include "common/json_text.h"
#include "common/time_iso.h"
#include "core/result_order.h"
#include "store/memory_store.h"
#include "vectors/vector_store.h"

namespace mnera {

namespace {

using ojson = nlohmann::ordered_json;

// Decimals of the similarities in the previews.
constexpr int SIMILARITY_DECIMALS = 4;
// Stale ids named in the result log line.
constexpr std::size_t LOGGED_SAMPLE_IDS = 5;
// Largest age that is counted back from now (about 8000 years); older cut-offs cannot be
// represented and select the same memories.
constexpr std::int64_t MAX_AGE_DAYS = 3'000'000;

std::optional<MemoryFilterModel> project_filter(const std::optional<std::string>& project_id) {
  if (!project_id) return std::nullopt;
  MemoryFilterModel filter;
  filter.project_id = project_id;
  return filter;
}

// Python's repr of a text list ("['a', 'b']"), or "None", for the log lines.
std::string list_repr(const std::optional<std::vector<std::string>>& items) {
  if (!items) return "None";
  std::string out = "[";
  for (std::size_t i = 0; i < items->size(); ++i) {
    if (i > 0) out += ", ";
    out += "'";
    for (char c : (*items)[i]) {
      if (c == '\\' || c == '\'') out += '\\';
      out += c;
    }
    out += "'";
  }
  return out + "]";
}

// The creation time of a memory; an unreadable time counts as now.
Instant created_time(const StoredMemoryRecord& memory, Instant now) {
  return try_parse_iso(memory.created_at).value_or(now);
}

bool has_any_tag(const StoredMemoryRecord& memory, const std::vector<std::string>& tags) {
  return std::any_of(memory.tags.begin(), memory.tags.end(),
                     [&](const std::string& tag) { return std::find(tags.begin(), tags.end(), tag) != tags.end(); });
}

std::string pair_key(const std::string& a, const std::string& b) { return a < b ? a + '\n' + b : b + '\n' + a; }

}  // namespace

PruneOptions PruneOptions::automatic(bool dry_run) {
  PruneOptions options;
  options.min_age_days = 7;
  options.min_importance = 0.3;
  options.max_importance = 0.59;
  options.max_access_count = 2;
  options.dedup_threshold = 0.95;
  options.dry_run = dry_run;
  options.include_tags = std::vector<std::string>{"agent-stack"};
  return options;
}

ojson memory_preview(const StoredMemoryRecord& memory) {
  return {{"id", memory.id},
          {"content", memory.content},
          {"memory_type", memory.memory_type},
          {"importance", memory.importance},
          {"created_at", memory.created_at},
          {"last_accessed_at", memory.last_accessed_at ? ojson(*memory.last_accessed_at) : ojson(nullptr)},
          {"access_count", memory.access_count},
          {"tags", memory.tags},
          {"project_id", memory.project_id}};
}

ojson PruneResult::to_json() const {
  std::unordered_set<std::string> stale_archived(archived_stale.begin(), archived_stale.end());
  ojson stale_previews = ojson::array();
  for (const auto& memory : stale) stale_previews.push_back(memory_preview(memory));
  ojson dupe_previews = ojson::array();
  for (const auto& pair : pairs) {
    if (stale_archived.contains(pair.keep_id) || stale_archived.contains(pair.drop_id)) continue;
    ojson preview = {{"keep_id", pair.keep_id},
                     {"drop_id", pair.drop_id},
                     {"similarity", round_half_even(pair.similarity, SIMILARITY_DECIMALS)}};
    if (auto it = records.find(pair.keep_id); it != records.end()) preview["keep"] = memory_preview(it->second);
    if (auto it = records.find(pair.drop_id); it != records.end()) preview["drop"] = memory_preview(it->second);
    dupe_previews.push_back(std::move(preview));
  }
  return {{"dry_run", dry_run},
          {"archived_stale_count", archived_stale.size()},
          {"archived_dupes_count", archived_dupes.size()},
          {"archived_stale_ids", archived_stale},
          {"archived_dupes_ids", archived_dupes},
          {"stale_previews", std::move(stale_previews)},
          {"dupe_previews", std::move(dupe_previews)}};
}

PruneService::PruneService(std::shared_ptr<MemoryStore> memory_store, std::shared_ptr<VectorStore> vector_store,
                           EmbedTextFn embed_query, std::function<std::string()> generate_id,
                           DropRecallAnswersFn drop_recall_answers)
    : memory_store_(std::move(memory_store)),
      vector_store_(std::move(vector_store)),
      embed_query_(std::move(embed_query)),
      generate_id_(std::move(generate_id)),
      drop_recall_answers_(std::move(drop_recall_answers)) {}

Task<std::vector<StoredMemoryRecord>> PruneService::find_stale(const PruneOptions& options) {
  const Instant now = now_utc();
  const Instant cutoff = now - std::chrono::days(std::min(options.min_age_days, MAX_AGE_DAYS));
  auto memories =
      co_await memory_store_->list_recent_memories(STALE_SCAN_LIMIT, project_filter(options.project_id), false);
  spdlog::info(
      "prune_stale_scan project_id={} min_age_days={} min_importance={} max_importance={} max_access_count={} "
      "include_tags={} loaded={}",
      options.project_id.value_or("None"), options.min_age_days, float_text(options.min_importance),
      float_text(options.max_importance), options.max_access_count, list_repr(options.include_tags), memories.size());

  const bool by_tags = options.include_tags && !options.include_tags->empty();
  std::vector<StoredMemoryRecord> stale;
  for (auto& memory : memories) {
    if (created_time(memory, now) >= cutoff) continue;
    if (memory.importance < options.min_importance || memory.importance > options.max_importance) continue;
    if (memory.access_count > options.max_access_count) continue;
    if (by_tags && !has_any_tag(memory, *options.include_tags)) continue;
    stale.push_back(std::move(memory));
  }
  std::vector<std::string> sample;
  for (std::size_t i = 0; i < stale.size() && i < LOGGED_SAMPLE_IDS; ++i) sample.push_back(stale[i].id);
  spdlog::info("prune_stale_results project_id={} matched={} sample_ids={}", options.project_id.value_or("None"),
               stale.size(), list_repr(sample));
  co_return stale;
}

Task<std::vector<DuplicatePair>> PruneService::find_dupes(const PruneOptions& options) {
  auto memories =
      co_await memory_store_->list_recent_memories(DUPLICATE_SCAN_LIMIT, project_filter(options.project_id), false);
  // The most important are scanned first and keep their neighbours; of equal importance the newer,
  // then the smaller id (the order of every ranking), so that of two copies always the same one
  // is proposed for archiving.
  {
    const Instant now = now_utc();
    std::vector<std::pair<Instant, StoredMemoryRecord>> keyed;
    keyed.reserve(memories.size());
    for (auto& memory : memories) keyed.emplace_back(created_time(memory, now), std::move(memory));
    sort_ranked(keyed, [](const auto& item) { return RankKey{item.second.importance, item.first, item.second.id}; });
    memories.clear();
    for (auto& item : keyed) memories.push_back(std::move(item.second));
  }
  std::unordered_map<std::string, double> importance_of;
  for (const auto& memory : memories) importance_of.emplace(memory.id, memory.importance);

  // Neighbours are live memories of the same project: a project-scoped run never reaches into
  // another project, and an archived memory is never archived again.
  std::vector<VectorCondition> conditions;
  if (options.project_id) conditions.push_back(VectorCondition::equals("project_id", *options.project_id));
  conditions.push_back(VectorCondition::equals("is_archived", false));

  // Every memory is embedded first; the searches then go as one batch, which the index may answer
  // in one pass.
  std::vector<const StoredMemoryRecord*> scanned;
  std::vector<std::vector<float>> vectors;
  for (const auto& memory : memories) {
    try {
      vectors.push_back(co_await embed_query_(memory.content));
      scanned.push_back(&memory);
    } catch (const std::exception& e) {
      spdlog::warn("Prune skips memory {} in the duplicate scan: {}", memory.id, e.what());
    }
  }
  auto answers = co_await vector_store_->search_memory_embeddings_many(std::move(vectors), DUPLICATE_NEIGHBOURS,
                                                                       VectorFilter(conditions));

  std::vector<DuplicatePair> pairs;
  std::set<std::string> taken;
  for (std::size_t i = 0; i < scanned.size() && i < answers.size(); ++i) {
    const StoredMemoryRecord& memory = *scanned[i];
    const std::vector<VectorHit>& hits = answers[i];
    for (const auto& hit : hits) {
      if (hit.id == memory.id || hit.similarity < options.dedup_threshold) continue;
      if (!taken.insert(pair_key(memory.id, hit.id)).second) continue;
      auto neighbour = importance_of.find(hit.id);
      if (neighbour != importance_of.end() && neighbour->second > memory.importance) {
        pairs.push_back({hit.id, memory.id, hit.similarity});
      } else {
        pairs.push_back({memory.id, hit.id, hit.similarity});
      }
    }
  }
  co_return pairs;
}

Task<PruneResult> PruneService::run(PruneOptions options) {
  PruneResult result = co_await find_and_archive(std::move(options));
  if (result.archived_any() && drop_recall_answers_) co_await drop_recall_answers_();
  co_return result;
}

Task<PruneResult> PruneService::find_and_archive(PruneOptions options) {
  PruneResult result;
  result.dry_run = options.dry_run;
  result.stale = co_await find_stale(options);
  result.pairs = co_await find_dupes(options);

  std::unordered_set<std::string> stale_ids;
  for (const auto& memory : result.stale) stale_ids.insert(memory.id);
  std::unordered_set<std::string> members;
  for (const auto& pair : result.pairs) {
    members.insert(pair.keep_id);
    members.insert(pair.drop_id);
  }
  const bool needs_records =
      std::any_of(members.begin(), members.end(), [&](const std::string& id) { return !stale_ids.contains(id); });
  if (needs_records) {
    auto window = co_await memory_store_->list_recent_memories(STALE_SCAN_LIMIT, std::nullopt, false);
    for (auto& memory : window) {
      if (members.contains(memory.id)) result.records.emplace(memory.id, std::move(memory));
    }
  }

  if (options.dry_run) {
    for (const auto& memory : result.stale) result.archived_stale.push_back(memory.id);
    for (const auto& pair : result.pairs) result.archived_dupes.push_back(pair.drop_id);
    co_return result;
  }

  const std::string archived_at = format_offset(now_utc());
  std::unordered_set<std::string> archived;
  for (const auto& memory : result.stale) {
    if (!co_await memory_store_->archive_memory(memory.id, archived_at)) continue;
    result.archived_stale.push_back(memory.id);
    archived.insert(memory.id);
    co_await vector_store_->mark_memory_archived(memory.id);
  }
  for (const auto& pair : result.pairs) {
    if (archived.contains(pair.drop_id) || archived.contains(pair.keep_id)) continue;
    if (!co_await memory_store_->archive_memory(pair.drop_id, archived_at)) continue;
    result.archived_dupes.push_back(pair.drop_id);
    archived.insert(pair.drop_id);
    co_await vector_store_->mark_memory_archived(pair.drop_id);
  }
  co_return result;
}

}  // namespace mnera
