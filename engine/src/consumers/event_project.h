// The project of an event from the bus, as the server-mode store needs it and as the order of the
// events follows it.
#pragma once
#include <memory>

#include "bus/bus.h"
#include "common/async.h"
#include "core/models.h"

namespace mnera {

class MemoryStore;

// The event with its metadata's `project` turned into a project id: absent, empty or "default"
// (what the extraction consumer writes for an event without project) becomes the default
// project's id, a UUID stays as it is, and any other text is a project name, resolved (created
// when new) by the store. Metadata that is no object is left alone for the ingest to refuse.
Task<MneraEventModel> with_project_id(MemoryStore& store, MneraEventModel event);

// The order of memory-write events (see EventOrderFn). The event comes with its project resolved
// by with_project_id when `project_store` is given (server mode). Its keys: its content hash (a
// duplicate follows its original) and its project and memory type (the conflict check of a write
// reads the memories of that project and type, which an earlier write of them may change).
EventOrderFn memory_write_order(std::shared_ptr<MemoryStore> project_store);

// The order of conversations to mine: one key per project (absent, empty and "default" are one),
// so that the memories extracted from them are published in the order of the conversations.
EventOrderFn conversation_order();

}  // namespace mnera
