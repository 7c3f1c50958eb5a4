// JSON request bodies through the reader every JSON route uses (media type, the depth and number
// bounds of outside JSON, the object check) and then through one of the request records' readers,
// chosen by the input's first byte; a refusal becomes the 422 answer the client would get. Only
// the refusals a route turns into its answers may escape the readers.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "api/http/http_types.h"
#include "api/http/request_validation.h"
#include "api/routes/memory_records.h"
#include "common/errors.h"
#include "common/validation.h"
#include "core/models.h"
#include "pipeline/execution_memory.h"
#include "support/fuzz_support.h"

namespace {

using ojson = nlohmann::ordered_json;
using Reader = std::function<void(const ojson&)>;

const std::vector<Reader>& readers() {
  static const std::vector<Reader> all = {
      [](const ojson& j) { mnera::RememberRequest::from_json(j); },
      [](const ojson& j) { mnera::RecallRequest::from_json(j); },
      [](const ojson& j) { mnera::SearchRequest::from_json(j); },
      [](const ojson& j) { mnera::ForgetRequest::from_json(j); },
      [](const ojson& j) { mnera::GetByIdRequest::from_json(j); },
      [](const ojson& j) { mnera::agent_heartbeat_from_json(j); },
      [](const ojson& j) { mnera::ShareRequest::from_json(j); },
      [](const ojson& j) { mnera::CacheCheckRequest::from_json(j); },
      [](const ojson& j) { mnera::MemoryResolveRequest::from_json(j); },
      [](const ojson& j) { mnera::EmbedRequest::from_json(j); },
      [](const ojson& j) { mnera::ObserveRequest::from_json(j); },
      [](const ojson& j) { mnera::RememberExecutionRequest::from_json(j); },
      [](const ojson& j) { mnera::MemoryFilterModel::from_json(j); },
      [](const ojson& j) { mnera::DateRangeModel::from_json(j); },
      [](const ojson& j) { mnera::MneraEventModel::from_json(j); },
      [](const ojson& j) { mnera::StoredMemoryRecord::from_json(j); },
      [](const ojson& j) { mnera::ExtractionResponse::from_json(j); },
  };
  return all;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const Reader& read = readers()[data[0] % readers().size()];
  mnera::Request request;
  request.method = "POST";
  request.set_target("/api/v1/fuzz");
  request.headers.set("content-type", data[0] & 0x80 ? "application/json; charset=utf-8" : "application/json");
  request.body = std::string(mnera::fuzz::text_of(data + 1, size - 1));
  try {
    mnera::parse_json_body(request, /*optional=*/data[0] & 0x40);
    mnera::RequestErrors errors;
    errors.read("body", [&] {
      read(request.body_json);
      return true;
    });
    errors.throw_if_any();
  } catch (const mnera::RequestValidationError& e) {
    mnera::validation_response(e.errors());
  } catch (const mnera::HttpError& e) {
    mnera::Response::detail(e.status(), e.detail());
  }
  return 0;
}
