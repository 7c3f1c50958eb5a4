#include "transfer/export_scope.h"

#include <exception>

#include <spdlog/spdlog.h>

#include "core/models.h"
#include "store/memory_store.h"

namespace mnera {

namespace {

// True when some memory has `value` as its project id. A store whose project ids are typed
// refuses a value that is no id at all; no memory can carry such a value there.
Task<bool> memories_carry(MemoryStore& store, const std::string& value) {
  std::int64_t count = 0;
  try {
    count = co_await store.count_project_memories(value);
  } catch (const std::exception& e) {
    spdlog::debug("Export filter '{}' is no stored project id: {}", value, e.what());
  }
  co_return count > 0;
}

}  // namespace

Task<ExportScope> resolve_export_scope(MemoryStore& store, ExportScope scope) {
  if (!scope.project_filter) co_return scope;
  for (std::string& value : *scope.project_filter) {
    // By id first, else by name.
    std::optional<ProjectRecord> project = co_await store.get_project(value);
    if (project && project->id == value) continue;
    // No project of that name (the empty name is the default project's): the value stays.
    if (!project && !value.empty()) continue;
    if (co_await memories_carry(store, value)) continue;
    value = project ? project->id : std::string(DEFAULT_PROJECT_ID);
  }
  co_return scope;
}

}  // namespace mnera
