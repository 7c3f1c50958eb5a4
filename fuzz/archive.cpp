// Archive files uploaded to the import route, through the engine's whole application on a fresh
// embedded store: the envelope (deciphered with the passphrase "fuzz" when the input has the
// envelope's magic), gzip, the tar members (sparse, duplicate, foreign and oversized ones), the
// manifest, the checksum file, and every line kind of the members (memories, projects, audit
// runs, vectors). Each input is imported twice, a dry run, then for real; an enciphered one only
// as a dry run, since the key derivation (up to 10,000,000 rounds, as the envelope may ask)
// takes most of its time. An unhandled error (a bare 500) is a finding, but for the import's own
// errors, which the route passes on by design (see engine_app.h).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "support/engine_app.h"
#include "support/fuzz_support.h"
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
