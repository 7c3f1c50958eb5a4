// The archive service: export of a corpus into a portable archive and import of one. Built anew
// for every request over the runtime's stores; it keeps no state between calls. Compression,
// key derivation and the parsing of archive lines run on the blocking pool.
#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "common/async.h"
#include "transfer/archive_records.h"

namespace mnera {

class MemoryStore;
class VectorStore;

class BackupService {
 public:
  // `vectors` may be null: then no vectors are exported or imported.
  explicit BackupService(MemoryStore& store, VectorStore* vectors = nullptr);

  // Writes the whole archive of `scope` into `output` (replacing its content) once it is
  // complete, enciphered when `passphrase` is non-empty; on any error `output` is left as it
  // was. `encryption` is written into the manifest as given.
  Task<ExportResult> export_(std::string& output, ExportScope scope, std::string mnera_version,
                             std::optional<EncryptionConfig> encryption = std::nullopt,
                             std::string postgres_version = "unknown", std::string exporter = "cli",
                             std::optional<std::string> passphrase = std::nullopt);

  // Adds what the corpus lacks from the archive bytes `source` (which must outlive the call):
  // projects and audit runs by id, memories by content hash (a held hash is skipped, never
  // overwritten; an inserted memory's `supersedes` is linked after all memory lines), vectors onto
  // the memory that holds each hash. Everything is checked before the first write: the envelope,
  // the container, the manifest and the checksums refuse with ArchiveError. Lines that do not
  // parse land in `errors`; a store error ends the import with what was written kept. A dry run counts without writing and counts no vectors.
  // `conflict_policy` is accepted for every value and always skips by hash.
  Task<ImportResult> import_(std::string_view source, ImportMode mode,
                             ConflictPolicy conflict_policy = ConflictPolicy::skip_by_hash,
                             std::optional<std::string> passphrase = std::nullopt);

 private:
  MemoryStore& store_;
  VectorStore* const vectors_;
};

}  // namespace mnera
