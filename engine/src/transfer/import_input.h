// What an import reads before it writes anything: the archive opened and checked, with its record
// members held as text and its vectors parsed, within the bounds of ImportLimits; the parsers of
// record lines; and the bounded list of an import's errors.
#pragma once
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "common/byte_budget.h"
#include "core/models.h"
#include "transfer/archive_format.h"
#include "transfer/backup_service.h"

namespace mnera {

// One line of a member: its parsed value, or the parser's message.
template <class T>
using ParsedLine = std::variant<T, std::string>;

// The errors of one import: the first `max_listed` kept in order (each cut to 1024 bytes, on a
// character boundary), the rest only counted, so that an archive of millions of bad lines holds
// and answers a bounded list.
class ImportErrorList {
 public:
  explicit ImportErrorList(std::size_t max_listed);
  // Lists the error, or counts it once the list is full.
  void add(std::string text);
  // Forgets every error so far.
  void clear();
  // How many more errors would be listed; those after them need no text.
  std::size_t room() const;
  // The listed errors, and one more entry that counts those left out.
  std::vector<std::string> finish();

 private:
  const std::size_t max_listed_;
  std::vector<std::string> listed_;
  std::uint64_t unlisted_ = 0;
};

// A JSON object line, or the reason it is none.
ParsedLine<nlohmann::ordered_json> parse_object_line(std::string_view line);
// A memory line, or the reason it is none: a hash that is not the SHA-256 of the content is
// refused unless the content is redacted (see settle_unchecked_hash).
ParsedLine<StoredMemoryRecord> parse_memory_line(std::string_view line);
// Whether the memory's text holds the redaction marker.
bool is_redacted(const StoredMemoryRecord& memory);
// A redacted memory's hash, which no importer can check against its text: it stands only where a
// stored memory holds this very text under it (the same memory, archived and imported again);
// otherwise the memory takes the hash of its own text. `held` maps hashes to stored memories and
// holds the text's own hash too.
void settle_unchecked_hash(StoredMemoryRecord& memory,
                           const std::unordered_map<std::string, StoredMemoryRecord>& held);

// What an import holds once the archive is read: the three record members as text (their lines
// are parsed one batch at a time later), the vectors parsed into floats, the manifest and the
// checksum file, and the digest of every member. The vectors member is parsed while it streams
// by, so its text is never held.
struct ImportInput {
  ByteBudget::Share share;  // what is held here, taken from the process's budget
  std::optional<std::string> manifest;
  std::optional<std::string> checksums;
  MemberDigests digests;
  std::string memories, projects, audit_runs;
  std::unordered_map<std::string, std::vector<float>> vectors;
};

// Opens and checks the archive, holding what the import needs of it: the refusals before anything
// is written (ArchiveError for the envelope, the container, the manifest, the checksums and the
// bytes held; TransferStopped when `stopping` says so). Vector lines that do not parse, or hold
// numbers beyond the float range, go to `vector_errors`.
ImportInput read_import(std::string_view source, std::optional<std::string> passphrase, const ImportLimits& limits,
                        const StopCheck& stopping, ImportErrorList& vector_errors);

}  // namespace mnera
