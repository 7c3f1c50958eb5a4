// The local-model service's answers, as raw HTTP from a server on a loopback port, through the
// model client (status, headers, chunked or sized bodies, the JSON of embeddings, generations and
// capabilities) and then the readers of generated text (conflict decisions, patterns,
// contradictions). The input's first byte picks the call; the rest is the answer, or several
// answers (one per connection, split at PART_SEPARATOR). Only the client's own error may escape.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "core/config.h"
#include "corpus/reasoning.h"
#include "model/tollvex_client.h"
#include "pipeline/conflict.h"
#include "support/canned_server.h"
#include "support/fuzz_support.h"

namespace {

// The client under test, talking to the canned service.
mnera::TollvexClient& model_client() {
  static mnera::TollvexClient* client = [] {
    auto& service = mnera::fuzz::canned_service();
    service.settings->tollvex_base_url = service.server.base_url();
    service.settings->tollvex_request_timeout_seconds = 5;
    service.settings->tollvex_health_timeout_seconds = 5;
    return new mnera::TollvexClient(service.settings);  // lives as long as the process
  }();
  return *client;
}

mnera::Task<void> call(mnera::TollvexClient& client, std::uint8_t choice) {
  static std::uint64_t texts = 0;  // a new text each time: the embedding cache must not answer
  switch (choice % 4) {
    case 0:
      co_await client.embed("text " + std::to_string(++texts));
      break;
    case 1: {
      std::string answer = co_await client.generate("model", "prompt", std::string("system"), std::string("json"));
      mnera::parse_conflict_answer(answer);
      mnera::pattern_memory_content(mnera::parse_pattern_answer(answer));
      mnera::parse_contradiction_answer(answer);
      break;
    }
    case 2:
      co_await client.embeddings_check();
      break;
    default:
      co_await client.health_check();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  auto& client = model_client();
  auto& service = mnera::fuzz::canned_service();
  auto answers = mnera::fuzz::split_parts(mnera::fuzz::text_of(data + 1, size - 1));
  service.server.set_answers({answers.begin(), answers.end()});
  try {
    mnera::fuzz::run_to_end(service.io, call(client, data[0]));
  } catch (const mnera::TollvexClientError&) {
  }
  return 0;
}
