// Qdrant's answers, as raw HTTP from a server on a loopback port, through the HTTP client and the
// server-mode vector store's readers (collections, points, scroll pages, search hits, counts,
// payloads). The input's first byte picks the operation; the rest is the server's answers, one
// per connection, split at PART_SEPARATOR (the last one repeated). Only the store's own error and
// the HTTP client's transport error may escape.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/http_client.h"
#include "common/time_iso.h"
#include "core/config.h"
#include "support/canned_server.h"
#include "support/fuzz_support.h"
#include "vectors/qdrant_store.h"

namespace {

using ojson = nlohmann::ordered_json;

// A filter with one condition of each kind (built outside the coroutine: g++ 12 cannot put the
// literals of a braced list into a coroutine frame).
mnera::VectorFilter every_kind_of_condition() {
  return std::vector<mnera::VectorCondition>{
      mnera::VectorCondition::equals("is_archived", false),
      mnera::VectorCondition::range("created_at", std::string("2026-01-01T00:00:00Z"), nullptr),
      mnera::VectorCondition::any_of("tags", {"a", "b"})};
}

mnera::Task<void> operate(mnera::QdrantMemoryStore& store, std::uint8_t choice) {
  const std::vector<float> vector(768, 0.5f);
  const std::string id = "0b9f7c3e-5d0a-4a57-9a1e-2f1d8c6b7a10";
  const auto now = mnera::now_utc();
  mnera::VectorFilter filter = every_kind_of_condition();
  const ojson memory_payload = ojson::object({{"memory_type", std::string("fact")}});
  const ojson cache_payload = ojson::object({{"model", std::string("m")}});
  const std::string model = "m";
  const std::vector<std::string> ids(1, id);
  switch (choice % 13) {
    case 0:
      co_await store.connect();
      break;
    case 1:
      co_await store.upsert_memory_embedding(id, vector, memory_payload);
      break;
    case 2:
      co_await store.upsert_cache_embedding(id, vector, cache_payload);
      break;
    case 3:
      co_await store.get_memory_embedding(id);
      break;
    case 4:
      co_await store.search_cache(vector, 0.9, model, 1, now);
      break;
    case 5:
      co_await store.search_memory_embeddings(vector, 10, filter, 0.2);
      break;
    case 6:
      co_await store.delete_memory_embeddings(ids);
      break;
    case 7:
      co_await store.memory_vector_ids();
      break;
    case 8:
      co_await store.cache_vector_ids();
      break;
    case 9:
      co_await store.memory_vector_ids_written_before(now);
      break;
    case 10:
      co_await store.mark_memory_archived(id);
      break;
    case 11:
      co_await store.find_similar(id, 10, 0.5);
      break;
    default:
      co_await store.count_vectors();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  auto& service = mnera::fuzz::canned_service();
  service.settings->qdrant_url = service.server.base_url();
  auto answers = mnera::fuzz::split_parts(mnera::fuzz::text_of(data + 1, size - 1));
  service.server.set_answers({answers.begin(), answers.end()});
  // A store of its own each time: one that connected would skip the collection check.
  mnera::QdrantMemoryStore store(service.settings);
  try {
    mnera::fuzz::run_to_end(service.io, operate(store, data[0]));
  } catch (const mnera::QdrantError&) {
  } catch (const mnera::HttpClientError&) {
  }
  mnera::fuzz::run_to_end(service.io, store.close());
  return 0;
}
