// Archive files uploaded to the import route, through the engine's whole application on a fresh
// embedded store: the envelope (deciphered with the passphrase "fuzz" when the input has the
// envelope's magic), gzip, the tar members (sparse, duplicate, foreign and oversized ones), the
// manifest, the checksum file, and every line kind of the members (memories, projects, audit
// runs, vectors). Each input is imported twice, a dry run, then for real; an enciphered one only
// as a dry run, since the key derivation (up to 10,000,000 rounds, as the envelope may ask)
// takes most of its time (and envelopes that ask for more rounds than the writers put are passed
// over, see envelope_cost.h). An unhandled error (a bare 500) is a finding, but for the import's own
// errors, which the route passes on by design (see engine_app.h). Mutated bytes rarely get past
// the checksums to the lines: archive_members reaches those.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "support/archive_upload.h"
#include "support/engine_app.h"
#include "support/envelope_cost.h"
#include "support/fuzz_support.h"
#include "transfer/envelope.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view archive = mnera::fuzz::text_of(data, size);
  if (mnera::fuzz::asks_costly_key_derivation(archive)) return 0;
  auto& engine = mnera::fuzz::engine_app();
  const bool enveloped = mnera::is_enveloped(archive);
  const std::optional<std::string> passphrase = enveloped ? std::optional<std::string>("fuzz") : std::nullopt;
  for (bool dry_run : {true, false}) {
    if (enveloped && !dry_run) break;
    auto request = mnera::fuzz::archive_upload(archive, dry_run, passphrase);
    if (!request) return 0;
    mnera::fuzz::run_to_end(engine.io, engine.app->handle(std::move(*request)));
  }
  return 0;
}
