// The audit runs topic of the memory store. The rules every store topic keeps (times, ids,
// commits) are told in store/memory_store.h.
#pragma once
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/async.h"
#include "core/models.h"
#include "store/store_records.h"
#include "store/store_sequence.h"

namespace mnera {

class AuditRunStore {
 public:
  virtual ~AuditRunStore() = default;

  // Saves a run; an existing run id fails with the uniqueness error.
  virtual Task<void> save_audit_run(AuditRunRecord run) = 0;
  virtual Task<std::optional<AuditRunRecord>> get_audit_run(std::string run_id) = 0;
  // Newest runs first, at most `limit`, of one scope and project when given (empty: any).
  virtual Task<std::vector<AuditHistoryEntry>> get_audit_history(std::optional<std::string> scope = std::nullopt,
                                                                 std::optional<std::string> project_id = std::nullopt,
                                                                 int limit = 20) = 0;
  // Runs of the scope's projects within [since, until], oldest first.
  virtual std::unique_ptr<StoreSequence<AuditRunRecord>> iter_audit_runs(ExportScope scope) = 0;
};

}  // namespace mnera
