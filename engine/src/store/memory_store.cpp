#include "store/memory_store.h"

#include "common/time_iso.h"

namespace mnera {

Task<std::unordered_map<std::string, StoredMemoryRecord>> MemoryRowStore::find_by_hashes(
    std::vector<std::string> content_hashes) {
  std::unordered_map<std::string, StoredMemoryRecord> found;
  for (auto& hash : content_hashes) {
    if (found.contains(hash)) continue;
    std::string key = hash;
    if (auto memory = co_await find_by_hash(std::move(key))) found.emplace(std::move(hash), std::move(*memory));
  }
  co_return found;
}

Task<MemoryPageIndex> MemoryRowStore::index_memory_page(std::optional<std::string> project_id, bool global_only,
                                                        int page, int page_size) {
  MemoryPage whole = co_await list_memories(std::move(project_id), global_only, page, page_size);
  MemoryPageIndex index;
  index.total = whole.total;
  for (const auto& record : whole.records) index.memories.push_back({record.id, MemoryPageIndex::text_bytes(record)});
  co_return index;
}

Task<MemoryPage> MemoryRowStore::list_memory_outlines(std::optional<std::string> project_id, bool global_only, int page,
                                                      int page_size) {
  MemoryPage outlines = co_await list_memories(std::move(project_id), global_only, page, page_size);
  for (auto& record : outlines.records) std::string().swap(record.content);
  co_return outlines;
}

Task<RecallActivityResult> MemoryStore::record_recall_activity(RecallActivity activity) {
  // Every time is checked before the first write.
  if (!activity.touched_ids.empty()) parse_iso(activity.touched_at);
  if (activity.cache_hit) parse_iso(activity.looked_up_at);
  if (activity.drop_expired_at) parse_iso(*activity.drop_expired_at);
  if (activity.new_entry) {
    parse_iso(activity.new_entry->created_at);
    parse_iso(activity.new_entry->expires_at);
  }
  if (!activity.touched_ids.empty()) {
    co_await touch_memories(std::move(activity.touched_ids), activity.touched_at);
  }
  if (activity.cache_hit) {
    if (activity.hit_entry_id) co_await increment_cache_hit_count(*activity.hit_entry_id);
    co_await record_cache_lookup(*activity.cache_hit, activity.looked_up_at);
  }
  RecallActivityResult result;
  if (activity.new_entry && activity.generation) {
    result.entry_id = co_await upsert_recall_answer(std::move(*activity.new_entry), *activity.generation);
  } else if (activity.new_entry) {
    result.entry_id = co_await upsert_cache_entry(std::move(*activity.new_entry));
  }
  co_return result;
}

}  // namespace mnera
