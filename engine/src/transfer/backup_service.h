// The archive service: export of a corpus into a portable archive and import of one. Built anew
// for every request over the runtime's stores; it keeps no state between calls. Compression,
// key derivation and the parsing of archive lines run on the blocking pool.
#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "common/async.h"
#include "common/byte_budget.h"
#include "common/ids.h"
#include "transfer/archive_format.h"
#include "transfer/archive_records.h"
#include "transfer/import_queue.h"
#include "transfer/transfer_stop.h"

namespace mnera {

class MemoryStore;
class VectorStore;

// Most bytes one import holds at once: the text of the memory, project and audit-run members and
// the parsed vectors (a corpus of 100,000 memories with 768-element vectors holds about 400 MiB).
inline constexpr std::uint64_t MAX_IMPORT_HELD_BYTES = 1ull << 30;
// Most errors an import answers; the rest are counted in one last entry.
inline constexpr std::size_t MAX_LISTED_IMPORT_ERRORS = 1000;
// Longest record line an import parses: a memory line holds at most what one request body could
// carry (32 MiB) in its content and tags, escaped no longer than the body had it, so twice that
// is more than any memory, project or audit-run line needs. A longer line is a line error.
inline constexpr std::size_t MAX_ARCHIVE_LINE_BYTES = 64u << 20;
// Most JSON values (member names included) a record line may make: a memory line makes about 35
// and one more per tag. The parse of a value costs about 64 bytes, so without this bound a line of
// empty objects would cost 40 times its length. More is a line error.
inline constexpr std::size_t MAX_ARCHIVE_LINE_VALUES = 1u << 20;
// Longest vector line an import reads: 768 numbers of at most 24 characters and their separators
// take under 20 KB.
inline constexpr std::size_t MAX_VECTOR_LINE_BYTES = 1u << 20;

// What one import may take.
struct ImportLimits {
  std::uint64_t max_unpacked_bytes = MAX_UNPACKED_BYTES;  // out of the decompressor
  std::uint64_t max_held_bytes = MAX_IMPORT_HELD_BYTES;
  std::size_t max_listed_errors = MAX_LISTED_IMPORT_ERRORS;
  std::size_t max_line_bytes = MAX_ARCHIVE_LINE_BYTES;    // of a memory, project or audit-run line
  std::size_t max_line_values = MAX_ARCHIVE_LINE_VALUES;  // of the same
  // The process's budget of bytes in flight, which everything the import holds (a deciphered
  // copy, members, vectors, the records of the batch being written) is taken from as well. What
  // an import will hold is measured before it holds any of it and taken at once: through `queue`
  // when there is one (imports that do not fit together wait their turn), else directly (an import
  // that does not fit ends with BudgetExceeded before its members are read). Null: only
  // max_held_bytes bounds it.
  std::shared_ptr<ByteBudget> budget;
  std::shared_ptr<ImportQueue> queue;
  // The client the import is made for: its place in the queue and its share of the budget.
  std::string client;
};

// A new file in `folder` opened for reading and writing and unlinked at once, so that it is gone
// with its descriptor whatever happens. Throws ArchiveError when it cannot be made.
int open_unlinked_file(const std::filesystem::path& folder, std::string_view prefix);
// Writes all the bytes at the descriptor's position; throws ArchiveError on a failure.
void write_all(int fd, std::string_view bytes);

// A file that holds bytes while an export or an import gathers them, to be read back from the
// start: created in `folder` and unlinked at once, so it is gone with its descriptor whatever
// happens. Writes are buffered; with `digest` the SHA-256 of what was appended is kept.
class MemberSpool {
 public:
  explicit MemberSpool(const std::filesystem::path& folder, std::string_view prefix = "export-spool",
                       bool digest = true);
  ~MemberSpool();
  MemberSpool(const MemberSpool&) = delete;
  MemberSpool& operator=(const MemberSpool&) = delete;

  void append(std::string_view bytes);
  std::uint64_t size() const { return size_; }
  // The SHA-256 of everything appended; call once, after the last append.
  std::string digest();
  // Hands everything appended to `each` from the start, a buffer at a time.
  void read_back(const std::function<void(std::string_view)>& each);
  // Reads up to `size` bytes from `offset` into `out`: how many were read, 0 at the end.
  std::size_t read_at(std::uint64_t offset, char* out, std::size_t size);
  // Forgets everything appended (the file is emptied).
  void clear();

 private:
  static constexpr std::size_t BUFFER_BYTES = 1u << 20;
  void flush();
  int fd_ = -1;
  std::string buffer_;
  std::uint64_t size_ = 0;
  std::optional<Sha256Stream> digest_;
};

// Where an export writes its archive, a piece at a time; what it throws ends the export.
using ArchiveOutput = std::function<void(std::string_view)>;

class BackupService {
 public:
  // `vectors` may be null: then no vectors are exported or imported. An export gathers its
  // members in unlinked spool files in `spool_folder` (empty: the system's temporary folder).
  explicit BackupService(MemoryStore& store, VectorStore* vectors = nullptr, ImportLimits limits = {},
                         std::filesystem::path spool_folder = {});

  // From now on, imports and exports ask `stopping` between batches: an import stops with what
  // it wrote kept (links of superseded memories not applied), an export before `output` is
  // called or between its pieces.
  void stop_when(StopCheck stopping) { stopping_ = std::move(stopping); }

  // Writes the archive of `scope` to `output` as it is made, enciphered when `passphrase` is
  // non-empty: the stores are read first (each member spooled to a file), then the archive is
  // written in pieces on the blocking pool (`output` is called there). An error of the stores
  // ends the export before `output` is called; one of `output` ends it with that error.
  // `encryption` is written into the manifest as given. What it holds in memory does not grow
  // with the corpus.
  Task<ExportResult> export_(ArchiveOutput output, ExportScope scope, std::string mnera_version,
                             std::optional<EncryptionConfig> encryption = std::nullopt,
                             std::string postgres_version = "unknown", std::string exporter = "cli",
                             std::optional<std::string> passphrase = std::nullopt);
  // The same into `output` (its content replaced) once the archive is complete; on any error
  // `output` is left as it was.
  Task<ExportResult> export_(std::string& output, ExportScope scope, std::string mnera_version,
                             std::optional<EncryptionConfig> encryption = std::nullopt,
                             std::string postgres_version = "unknown", std::string exporter = "cli",
                             std::optional<std::string> passphrase = std::nullopt);

  // Adds what the corpus lacks from the archive bytes `source` (which must outlive the call):
  // projects and audit runs by id, memories by content hash (a held hash is skipped, never
  // overwritten; an inserted memory's `supersedes` is linked after all memory lines), vectors onto
  // the memory that holds each hash (a skipped memory's too, counted as inserted). Everything is
  // checked before the first write, and before anything is held but the upload: the envelope, the
  // container (sparse members refused), the manifest, the checksums and the bytes it will hold
  // refuse with ArchiveError; those bytes are then taken from the budget at once (ImportLimits).
  // Lines that do not parse, are beyond the line limits, hold times that are no times, or whose
  // hash is not their content's (unless redacted), and vectors with components beyond the float
  // range, land in `errors`. A memory line whose id another text holds, a project line without a
  // name, an audit-run line without what its write needs, and any store error end the import with
  // what was written kept and nothing after the failed line written (memory lines are written in
  // batches that share commits). A project line whose name the store holds under another id
  // counts as skipped, and its memories and audit runs go to that project. A dry run writes
  // nothing and answers what the apply would: the same counts, vectors included, or the same
  // error.
  // `conflict_policy` is accepted for every value and always skips by hash.
  Task<ImportResult> import_(std::string_view source, ImportMode mode,
                             ConflictPolicy conflict_policy = ConflictPolicy::skip_by_hash,
                             std::optional<std::string> passphrase = std::nullopt);
  // Memory rows that imports of this service have stored so far (those whose store answered).
  std::int64_t memories_stored() const { return memories_stored_; }

 private:
  struct MemoryWrite;
  Task<void> write_memory(MemoryWrite write);
  // Those of `ids` that a stored memory holds; nullopt when the store cannot tell.
  Task<std::optional<std::unordered_set<std::string>>> held_ids(std::vector<std::string> ids);

  MemoryStore& store_;
  VectorStore* const vectors_;
  const ImportLimits limits_;
  const std::filesystem::path spool_folder_;
  StopCheck stopping_;
  std::int64_t memories_stored_ = 0;
};

}  // namespace mnera
