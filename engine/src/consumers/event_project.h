// The project of a memory-write event from the bus, as the server-mode store needs it.
#pragma once
#include "common/async.h"
#include "core/models.h"

namespace mnera {

class MemoryStore;

// The event with its metadata's `project` turned into a project id: absent, empty or "default"
// (what the extraction consumer writes for an event without project) becomes the default
// project's id, a UUID stays as it is, and any other text is a project name, resolved (created
// when new) by the store. Metadata that is no object is left alone for the ingest to refuse.
Task<MneraEventModel> with_project_id(MemoryStore& store, MneraEventModel event);

}  // namespace mnera
