// The project of an event from the bus, as the server-mode store needs it and as the order of the
// events follows it.
#pragma once
#include <functional>
#include <memory>
#include <vector>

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

// The embedding that the write of a memory-write event computes.
using EventEmbeddingFn = std::function<Task<std::vector<float>>(MneraEventModel)>;

// The order of memory-write events (see EventOrderFn). The event comes with its project resolved
// by with_project_id when `project_store` is given (server mode). Its key is its content hash (a
// duplicate follows its original); its group is its project and memory type, with the embedding
// from `embed` (none when absent or failing) as its vector. The conflict check of a write reads
// the memories of its group at least `similarity_threshold` similar to it; an earlier write can
// change what it finds by adding such a memory or archiving one similar to both, and both need
// the two writes' similarity to be at least 2t^2 - 1 for the threshold t (the angle between them
// is at most twice the threshold's angle): that is the nearness that joins them.
EventOrderFn memory_write_order(std::shared_ptr<MemoryStore> project_store, EventEmbeddingFn embed = {},
                                double similarity_threshold = 1.0);

// The order of conversations to mine: one key per project (absent, empty and "default" are one),
// so that the memories extracted from them are published in the order of the conversations.
EventOrderFn conversation_order();

}  // namespace mnera
