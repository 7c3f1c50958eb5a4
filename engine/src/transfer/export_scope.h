// The project filter of an export as the stores read it: project ids.
#pragma once
#include "common/async.h"
#include "store/store_records.h"

namespace mnera {

class MemoryStore;

// The scope with each `project_filter` value that no project and no memory has as its project id
// read as a project name: the id of the project of that name (an empty name: the default
// project). A name that no project has stays as it is and selects nothing; no project is ever
// created. Ids such as "global", which memories may carry without a project row, stay ids.
Task<ExportScope> resolve_export_scope(MemoryStore& store, ExportScope scope);

}  // namespace mnera
