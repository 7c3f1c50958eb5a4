// The write routes' (remember, remember-execution) hand-over to the write path.
#pragma once
#include "common/async.h"
#include "core/models.h"
#include "memory/memory_writer.h"

namespace mnera {

// Writes the memory; a failure of the local-model service becomes HttpError 503 with its text.
Task<IngestResult> write_memory(MemoryIngestConsumer& writer, MemoryWrite write);

}  // namespace mnera
