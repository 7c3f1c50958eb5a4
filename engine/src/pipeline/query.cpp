#include "pipeline/query.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <spdlog/spdlog.h>
#include <unordered_map>
#include <unordered_set>

#include "common/regex.h"
#include "common/text.h"
#include "core/result_order.h"
#include "model/tollvex_client.h"
#include "vectors/memory_with_vector.h"

namespace mnera {
namespace {

constexpr double SECONDS_PER_DAY = 86400.0;

// a x b, saturated at the largest int (page numbers are not bounded by the routes).
int saturating_product(std::int64_t a, std::int64_t b, std::int64_t plus = 0) {
  std::int64_t limit = std::numeric_limits<int>::max();
  if (a > 0 && b > limit / a) return static_cast<int>(limit);
  return static_cast<int>(std::min(a * b + plus, limit));
}

bool is_stop_word(std::string_view word) {
  return std::find(KEYWORD_STOP_WORDS.begin(), KEYWORD_STOP_WORDS.end(), word) != KEYWORD_STOP_WORDS.end();
}

std::vector<std::string> memory_ids(const std::vector<ScoredMemoryRecord>& memories) {
  std::vector<std::string> ids;
  ids.reserve(memories.size());
  for (const auto& memory : memories) ids.push_back(memory.id);
  return ids;
}

}  // namespace

std::string normalize_query(std::string_view query) { return strip(query); }

std::vector<std::string> keyword_terms(std::string_view query) {
  static const Regex not_letter_or_digit(R"([^\p{L}\p{N}]+)");
  std::vector<std::string> terms;
  std::unordered_set<std::string> seen;
  for (const std::string& piece : split_whitespace(to_lower(query))) {
    std::string term = not_letter_or_digit.replace_all(piece, "");
    if (cp_len(term) < 3 || is_stop_word(term)) continue;
    if (seen.insert(term).second) terms.push_back(std::move(term));
  }
  return terms;
}

double calculate_recency_score(const StoredMemoryRecord& memory, Instant now) {
  auto elapsed = std::chrono::duration<double>(now - parse_iso(memory.created_at)).count();
  double age_days = std::max(0.0, elapsed / SECONDS_PER_DAY);
  return std::max(0.0, 1.0 - age_days / RECENCY_WINDOW_DAYS);
}

double calculate_composite_score(const StoredMemoryRecord& memory, double similarity, Instant now) {
  return SCORE_WEIGHT_SIMILARITY * similarity + SCORE_WEIGHT_IMPORTANCE * memory.importance +
         SCORE_WEIGHT_TYPE * base_score(memory.memory_type) +
         SCORE_WEIGHT_RECENCY * calculate_recency_score(memory, now);
}

std::vector<ScoredMemoryRecord> rank_memories(std::vector<StoredMemoryRecord> memories,
                                              const std::vector<VectorHit>& hits, Instant now) {
  std::unordered_map<std::string, double> similarity_by_id;
  for (const VectorHit& hit : hits) similarity_by_id[hit.id] = hit.similarity;

  struct Ranked {
    ScoredMemoryRecord record;
    Instant created;
  };
  std::vector<Ranked> ranked;
  ranked.reserve(memories.size());
  for (StoredMemoryRecord& memory : memories) {
    auto found = similarity_by_id.find(memory.id);
    double similarity = found == similarity_by_id.end() ? 0.0 : found->second;
    Ranked item{ScoredMemoryRecord{}, parse_iso(memory.created_at)};
    item.record.similarity = similarity;
    item.record.score = calculate_composite_score(memory, similarity, now);
    static_cast<StoredMemoryRecord&>(item.record) = std::move(memory);
    ranked.push_back(std::move(item));
  }
  // Creation times are compared as instants: the wire text drops a zero fraction, so its text
  // order is not time order.
  sort_ranked(ranked, [](const Ranked& item) { return RankKey{item.record.score, item.created, item.record.id}; });
  std::vector<ScoredMemoryRecord> result;
  result.reserve(ranked.size());
  for (Ranked& item : ranked) result.push_back(std::move(item.record));
  return result;
}

VectorFilter build_memory_filter(const std::optional<MemoryFilterModel>& filter_model, bool include_archived) {
  std::vector<VectorCondition> conditions;
  if (!include_archived) conditions.push_back(VectorCondition::equals("is_archived", false));
  if (filter_model) {
    const MemoryFilterModel& f = *filter_model;
    if (f.memory_type && !f.memory_type->empty()) {
      conditions.push_back(VectorCondition::equals("memory_type", *f.memory_type));
    }
    if (f.has_project_id()) {
      conditions.push_back(VectorCondition::equals("project_id", *f.project_id));
    }
    if (f.has_source_agent()) {
      conditions.push_back(VectorCondition::equals("source_agent", *f.source_agent));
    }
    if (f.min_importance) {
      conditions.push_back(VectorCondition::range("importance", *f.min_importance, nullptr));
    }
    if (f.date_range) {
      conditions.push_back(VectorCondition::range("created_at", f.date_range->from_date, f.date_range->to_date));
    }
    if (f.has_tags()) conditions.push_back(VectorCondition::any_of("tags", f.tags));
  }
  if (conditions.empty()) return std::nullopt;
  return conditions;
}

MemoryQueryService::MemoryQueryService(std::shared_ptr<MemoryStore> memory_store,
                                       std::shared_ptr<VectorStore> vector_store, EmbedTextFn embed_query, NowFn now)
    : memory_store_(std::move(memory_store)),
      vector_store_(std::move(vector_store)),
      embed_query_(std::move(embed_query)),
      now_(now ? std::move(now) : NowFn(now_utc)) {}

Task<std::vector<float>> MemoryQueryService::embed_query(std::string query) const {
  co_return co_await embed_query_(std::move(query));
}

bool is_model_failure(const std::exception& e) {
  return dynamic_cast<const TollvexClientError*>(&e) != nullptr || is_timeout_in_chain(e);
}

Task<RecallResponse> MemoryQueryService::recall(std::string query, int limit,
                                                std::optional<MemoryFilterModel> filter_model,
                                                std::optional<std::vector<float>> embedding) const {
  const Embedding how = embedding ? Embedding::given : Embedding::embed_here;
  std::string normalized = normalize_query(query);
  co_return co_await ranked(std::move(normalized), limit, std::move(filter_model), std::move(embedding), how, true);
}

Task<RecallResponse> MemoryQueryService::rank(std::string trimmed, int limit,
                                              std::optional<MemoryFilterModel> filter_model,
                                              std::optional<std::vector<float>> embedding) const {
  const Embedding how = embedding ? Embedding::given : Embedding::failed;
  co_return co_await ranked(std::move(trimmed), limit, std::move(filter_model), std::move(embedding), how, false);
}

Task<RecallResponse> MemoryQueryService::ranked(std::string normalized, int limit,
                                                std::optional<MemoryFilterModel> filter_model,
                                                std::optional<std::vector<float>> embedding, Embedding how,
                                                bool touch) const {
  bool include_archived = filter_model && filter_model->include_archived;
  Instant now = now_();
  std::size_t cut = static_cast<std::size_t>(std::max(limit, 0));

  RecallResponse response;
  if (normalized.empty()) {
    auto recent = co_await memory_store_->list_recent_memories(limit, filter_model, include_archived);
    response.total = static_cast<std::int64_t>(recent.size());
    response.memories = rank_memories(std::move(recent), {}, now);
    if (response.memories.size() > cut) response.memories.resize(cut);
    co_return response;
  }

  auto started = std::chrono::steady_clock::now();
  std::vector<ScoredMemoryRecord> ranked;
  std::string fallback_cause;
  bool fallback = false;
  if (how == Embedding::failed) {
    fallback = true;
    fallback_cause = "the query could not be embedded";
  } else
    try {
      std::vector<float> vector;
      if (embedding) {
        vector = std::move(*embedding);
      } else {
        vector = co_await embed_query_(normalized);
      }
      auto found = co_await search_memories_with_rows(*memory_store_, *vector_store_, std::move(vector),
                                                      std::max(saturating_product(limit, 5), RECALL_MIN_VECTOR_HITS),
                                                      build_memory_filter(filter_model, include_archived));
      ranked = rank_memories(std::move(found.rows), found.hits, now);
      // The vector's archive mark may lag behind the store.
      if (!include_archived) {
        std::erase_if(ranked, [](const ScoredMemoryRecord& m) { return m.is_archived; });
      }
    } catch (const std::exception& e) {
      if (!is_model_failure(e)) throw;
      fallback = true;
      fallback_cause = e.what();
    }

  if (fallback) {
    spdlog::warn("Semantic recall unavailable; falling back to keyword search: {}", fallback_cause);
    response.retrieval_mode = std::string(RETRIEVAL_KEYWORD);
    std::vector<std::string> terms = keyword_terms(normalized);
    std::vector<StoredMemoryRecord> records;
    if (terms.empty()) {
      records = co_await memory_store_->list_recent_memories(limit, filter_model, include_archived);
    } else {
      records =
          co_await memory_store_->search_memories_by_keyword(std::move(terms), limit, filter_model, include_archived);
    }
    ranked = rank_memories(std::move(records), {}, now);
  }

  response.total = static_cast<std::int64_t>(ranked.size());
  if (ranked.size() > cut) ranked.resize(cut);
  if (touch) co_await memory_store_->touch_memories(memory_ids(ranked), format_offset(now));
  response.memories = std::move(ranked);
  response.query_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
  co_return response;
}

Task<SearchResponse> MemoryQueryService::search(std::string query, int page, int page_size,
                                                std::optional<MemoryFilterModel> filter_model) const {
  int through = saturating_product(page, page_size);
  RecallResponse recalled =
      co_await recall(std::move(query), saturating_product(page, page_size, 1), std::move(filter_model));

  SearchResponse response;
  response.total = recalled.total;
  response.page = page;
  response.page_size = page_size;
  response.retrieval_mode = std::move(recalled.retrieval_mode);
  response.has_more = recalled.memories.size() > static_cast<std::size_t>(through);
  std::size_t start = static_cast<std::size_t>(saturating_product(page - 1, page_size));
  for (std::size_t i = start; i < recalled.memories.size() && i < start + page_size; ++i) {
    response.memories.push_back(std::move(recalled.memories[i]));
  }
  co_return response;
}

}  // namespace mnera
