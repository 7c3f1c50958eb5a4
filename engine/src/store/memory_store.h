// The memory store: every durable record of the engine (memories, projects, agents, shares,
// statistics, semantic-cache rows, audit runs, context artifacts). Implemented by the embedded SQLite store and the
// server-mode store; both give the same results in the same order. Each topic is an interface of
// its own (store/memory_rows.h, project_share_store.h, cache_row_store.h, audit_run_store.h,
// artifact_store.h), so code that needs one topic can take only that one.
#pragma once
#include <functional>
#include <memory>

#include "common/async.h"
#include "core/models.h"
#include "store/artifact_store.h"
#include "store/audit_run_store.h"
#include "store/cache_row_store.h"
#include "store/context_artifacts.h"
#include "store/memory_rows.h"
#include "store/project_share_store.h"
#include "store/store_records.h"
#include "store/store_sequence.h"

namespace mnera {

class Db;
class DbWorker;

// The memory-row write of a store whose connection is owned by a database worker, as a job for
// that worker, so that another writer on the same worker (the embedded vector index) can make the
// row part of its own transaction.
class MemoryRowJobs {
 public:
  virtual ~MemoryRowJobs() = default;
  // The worker that owns the store's connection.
  virtual const std::shared_ptr<DbWorker>& worker() const = 0;
  // The write of insert_memory as a job for worker() (times checked here).
  virtual std::function<void(Db&)> row_insert(StoredMemoryRecord record) const = 0;
  // get_memories_by_ids inside a job already running on worker().
  virtual std::vector<StoredMemoryRecord> read_rows(Db& db, const std::vector<std::string>& memory_ids) const = 0;
};

// Every operation connects first, so the store opens lazily; `close` may be followed by further
// use, which reopens. Times passed in are ISO 8601 texts (any offset, or none for UTC; a bare date
// is midnight) and a text that does not parse fails with TimeParseError before anything is
// written; times given back end in "Z". Every write has committed when its operation returns.
// Unknown ids are never an error: look-ups give nullopt or skip the id, updates change nothing.
class MemoryStore : public MemoryRowStore,
                    public ProjectShareStore,
                    public CacheRowStore,
                    public AuditRunStore,
                    public ArtifactStore {
 public:
  ~MemoryStore() override = default;

  // Opens the connection and ensures the schema when not done yet.
  virtual Task<void> connect() = 0;
  // Drops the connection; a later operation opens a new one.
  virtual Task<void> close() = 0;
  // Whether texts holding U+0000 are kept whole. A store that cannot keep them refuses every
  // operation given such a text with NulTextError, so callers that can name the offending value
  // check first.
  virtual bool keeps_nul_text() const { return true; }
  // The store's memory-row writes as worker jobs, when it has a database worker; else null.
  virtual const MemoryRowJobs* row_jobs() const { return nullptr; }

  // Counts over every topic.
  virtual Task<MneraStatsModel> get_mnera_stats() = 0;
  // All writes of one recall (accesses of the memories answered, the cache lookup, the new cache
  // entry). The embedded store makes them one transaction and drops the expired recall answers;
  // the default runs the topic operations one after another and drops nothing.
  virtual Task<RecallActivityResult> record_recall_activity(RecallActivity activity);
};

}  // namespace mnera
