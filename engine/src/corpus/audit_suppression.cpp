// Suppressing an audit finding: a low-importance fact memory that later runs of the same scope
// read, and leave the finding out for.
#include "common/ids.h"
#include "common/time_iso.h"
#include "core/models.h"
#include "corpus/audit.h"
#include "store/memory_store.h"

namespace mnera {

namespace {

// The project a suppression belongs to: the given project (by id, then name), the default project
// for its own id or no project, else a project of that name.
Task<std::string> suppression_project(MemoryStore& store, const std::optional<std::string>& project_id) {
  if (project_id && !project_id->empty()) {
    if (*project_id == DEFAULT_PROJECT_ID) co_return std::string(DEFAULT_PROJECT_ID);
    if (auto project = co_await store.get_project(*project_id)) co_return project->id;
  }
  ProjectRef ref = co_await store.resolve_project_id(project_id);
  co_return ref.id;
}

}  // namespace

Task<void> AuditService::suppress_finding(std::string scope, std::string finding_fingerprint, std::string reason,
                                          std::optional<std::string> project_id) {
  MemoryStore& store = *memory_store_;
  const std::string project = co_await suppression_project(store, project_id);

  StoredMemoryRecord record;
  record.id = uuid4();
  record.content = "audit_suppression: " + scope + ":" + finding_fingerprint + " — " + reason;
  record.content_hash = content_hash(record.content);
  // The same suppression again changes nothing.
  if (co_await store.find_by_hash(record.content_hash)) co_return;
  record.memory_type = "fact";
  record.importance = AUDIT_SUPPRESSION_IMPORTANCE;
  record.source_agent = AUDIT_SUPPRESSION_SOURCE;
  record.project_id = project;
  record.tags = {AUDIT_SUPPRESSION_TAG};
  record.created_at = format_offset(now_utc());
  record.updated_at = record.created_at;
  std::exception_ptr insert_error;
  try {
    co_await store.insert_memory(record);
  } catch (...) {
    insert_error = std::current_exception();
  }
  // A concurrent call that stored the same suppression first is the same outcome.
  if (insert_error && !(co_await store.find_by_hash(record.content_hash))) std::rethrow_exception(insert_error);
}

}  // namespace mnera
