// The members of an archive as the input's parts (separated by PART_SEPARATOR): the manifest, the
// memories, the projects, the audit runs and the vectors, missing ones empty. The target packs
// them with the engine's own writer into a valid container with their checksum file, so that
// every mutation reaches the manifest's reader and the line readers past the checksums, and
// uploads the archive to the import route of a fresh engine (see LiveEngine): a dry run, then
// for real. An unhandled error (a bare 500) is a finding, but for the import's own errors, which
// the route passes on by design (see engine_app.h).
#include <array>
#include <boost/asio/co_spawn.hpp>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "support/archive_upload.h"
#include "support/fuzz_support.h"
#include "support/live_engine.h"
#include "transfer/archive_format.h"

namespace {

// What the manifest, memories, projects, audit runs and vectors parts become, in MEMBER_NAMES order
// (the checksum file last).
std::string pack(const std::vector<std::string_view>& parts) {
  std::array<std::string, 6> members;
  for (std::size_t i = 0; i < 5; ++i) members[i] = std::string(parts[i]);
  const std::array<const std::string*, 4> checked = {&members[1], &members[2], &members[3], &members[4]};
  members[5] = mnera::checksums_text(checked);
  const std::array<const std::string*, 6> all = {&members[0], &members[1], &members[2],
                                                 &members[3], &members[4], &members[5]};
  std::string archive;
  mnera::write_archive(archive, all, 1767225600);
  return archive;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string archive = pack(mnera::fuzz::split_parts(mnera::fuzz::text_of(data, size), 5));
  mnera::fuzz::LiveEngine engine(mnera::ServerOptions{}, 1u << 30);
  for (bool dry_run : {true, false}) {
    auto request = mnera::fuzz::archive_upload(archive, dry_run, std::nullopt);
    if (!request) return 0;
    engine.handle(std::move(*request));
  }
  return 0;
}
