// The memories topic of the memory store: memory rows, their look-ups, lists and lifecycle.
// The rules every store topic keeps (times, ids, commits) are told in store/memory_store.h.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/async.h"
#include "core/models.h"
#include "store/store_records.h"
#include "store/store_sequence.h"

namespace mnera {

class MemoryRowStore {
 public:
  virtual ~MemoryRowStore() = default;

  // The memory with this content hash, archived included.
  virtual Task<std::optional<StoredMemoryRecord>> find_by_hash(std::string content_hash) = 0;
  // The memories holding these content hashes, by hash, archived included; a hash without one is
  // absent. The default looks each hash up with find_by_hash.
  virtual Task<std::unordered_map<std::string, StoredMemoryRecord>> find_by_hashes(
      std::vector<std::string> content_hashes);
  // Inserts the record; an existing id or content hash fails with the uniqueness error.
  virtual Task<void> insert_memory(StoredMemoryRecord record) = 0;
  // Sets `supersedes` of the memory `memory_id`.
  virtual Task<void> set_memory_supersedes(std::string memory_id, std::string superseded_id) = 0;
  // Every memory of the scope's projects created within [since, until], archived included,
  // oldest first (ties by id). Paged by key, so writes during the walk neither repeat nor skip
  // the memories that were there when it began. Throws TimeParseError at once on a bad bound.
  virtual std::unique_ptr<StoreSequence<StoredMemoryRecord>> iter_memories(ExportScope scope) = 0;
  // The memory with this id, archived included.
  virtual Task<std::optional<StoredMemoryRecord>> find_memory_by_id(std::string memory_id) = 0;
  // The memories with these ids in the order of the list (an id listed twice comes twice; ids
  // without a memory are skipped), archived included.
  virtual Task<std::vector<StoredMemoryRecord>> get_memories_by_ids(std::vector<std::string> memory_ids) = 0;
  // Sets last_accessed_at and updated_at to `accessed_at` and adds 1 to access_count, once per
  // memory however often its id is listed.
  virtual Task<void> touch_memories(std::vector<std::string> memory_ids, std::string accessed_at) = 0;
  // Memories by importance, then newest first, then smaller id, meeting the filter (tags: all-of). With tags,
  // max(limit * 5, 50) rows are read before the tag step, so fewer than `limit` may come back.
  // The filter's own include_archived is not read; the argument decides.
  virtual Task<std::vector<StoredMemoryRecord>> list_recent_memories(int limit,
                                                                     std::optional<MemoryFilterModel> filter_model,
                                                                     bool include_archived) = 0;
  // As list_recent_memories, keeping memories whose content contains at least one term (ASCII
  // letters without regard to case; %, _ and \ match themselves). `terms` must not be empty.
  virtual Task<std::vector<StoredMemoryRecord>> search_memories_by_keyword(
      std::vector<std::string> terms, int limit, std::optional<MemoryFilterModel> filter_model,
      bool include_archived) = 0;
  // Archives the memory (again, when it already is); true when the memory exists.
  virtual Task<bool> archive_memory(std::string memory_id, std::string archived_at) = 0;
  // Restores an archived memory; false for an unknown or unarchived one.
  virtual Task<bool> restore_memory(std::string memory_id, std::string restored_at) = 0;
  // Deletes the memories, all or none; gives the ids that removed a row, in the order given,
  // each once. Vectors, shares and cache rows are left alone.
  virtual Task<std::vector<std::string>> delete_memories(std::vector<std::string> memory_ids) = 0;
  // Memories of the project, archived included.
  virtual Task<std::int64_t> count_project_memories(std::string project_id) = 0;
  // One page (1-based) of the non-archived memories, newest first (then smaller id), of `project_id` (when set) or
  // of the default project only (`global_only`), and the count of all of them.
  virtual Task<MemoryPage> list_memories(std::optional<std::string> project_id = std::nullopt, bool global_only = false,
                                         int page = 1, int page_size = 50) = 0;
  // The page of list_memories as ids and sizes (the records are read later, by
  // get_memories_by_ids). The default reads the page whole.
  virtual Task<MemoryPageIndex> index_memory_page(std::optional<std::string> project_id, bool global_only, int page,
                                                  int page_size);
  // As list_memories, the records without their content (left empty), for answers that never
  // show it. The default reads the page whole and drops the contents.
  virtual Task<MemoryPage> list_memory_outlines(std::optional<std::string> project_id, bool global_only, int page,
                                                int page_size);
  // Non-archived memories per UTC creation date, from the date `days` days before today on,
  // ascending; dates without memories are absent.
  virtual Task<std::vector<DayCount>> memories_by_day(int days = 30) = 0;
};

}  // namespace mnera
