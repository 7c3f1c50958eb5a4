#include "api/routes/memory_write.h"

#include "common/errors.h"
#include "model/tollvex_client.h"

namespace mnera {

Task<IngestResult> write_memory(MemoryIngestConsumer& writer, MemoryWrite write) {
  std::optional<std::string> model_failure;
  try {
    co_return co_await writer.write(std::move(write));
  } catch (const TollvexClientError& e) {
    model_failure = e.what();
  }
  throw HttpError(503, *model_failure);
}

}  // namespace mnera
