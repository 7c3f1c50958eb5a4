// Archive files uploaded to the import route, through the engine's whole application on a fresh
// embedded store: the envelope (deciphered with the passphrase "fuzz" when the input has the
// envelope's magic), gzip, the tar members (sparse, duplicate, foreign and oversized ones), the
// manifest, the checksum file, and every line kind of the members (memories, projects, audit
// runs, vectors). Each input is imported twice, a dry run, then for real; an enciphered one only
// as a dry run, since the key derivation (up to 10,000,000 rounds, as the envelope may ask)
// takes most of its time. The route passes the
// import's refusals (ArchiveError) and the store's errors (DbError: a line whose id another memory
// holds) on as 500, as it is meant to; any other unhandled error is a finding.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/db.h"
#include "support/engine_app.h"
#include "support/fuzz_support.h"
#include "transfer/archive_error.h"
#include "transfer/envelope.h"

namespace {

constexpr std::string_view BOUNDARY = "mnera-fuzz-7f3a9c2e51d04b86";

void add_part(std::string& body, std::string_view disposition, std::string_view bytes) {
  body.append("--").append(BOUNDARY).append("\r\nContent-Disposition: form-data; ").append(disposition);
  body.append("\r\n\r\n").append(bytes).append("\r\n");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view archive = mnera::fuzz::text_of(data, size);
  if (archive.find(BOUNDARY) != std::string_view::npos) return 0;
  auto& engine = mnera::fuzz::engine_app();
  engine.passes_on = [](const std::exception_ptr& error, const mnera::Request& request) {
    try {
      std::rethrow_exception(error);
    } catch (const mnera::ArchiveError&) {
      return request.path == "/api/v1/import";
    } catch (const mnera::DbError&) {
      return request.path == "/api/v1/import";
    } catch (...) {
      return false;
    }
  };
  const bool enveloped = mnera::is_enveloped(archive);
  for (const char* target : {"/api/v1/import?dry_run=true", "/api/v1/import"}) {
    if (enveloped && std::string_view(target) == "/api/v1/import") break;
    mnera::Request request;
    request.method = "POST";
    request.set_target(target);
    request.headers.set("host", "127.0.0.1");
    request.headers.set("content-type", "multipart/form-data; boundary=" + std::string(BOUNDARY));
    add_part(request.body, "name=\"file\"; filename=\"corpus.mnerapack\"", archive);
    if (enveloped) add_part(request.body, "name=\"passphrase\"", "fuzz");
    request.body.append("--").append(BOUNDARY).append("--\r\n");
    mnera::fuzz::run_to_end(engine.io, engine.app->handle(std::move(request)));
  }
  return 0;
}
