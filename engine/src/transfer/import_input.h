// What an import reads before it writes anything: the archive opened and checked, with its record
// members spooled to files and its vectors parsed, within the bounds of ImportLimits; the parsers of
// record lines; and the bounded list of an import's errors.
#pragma once
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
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

// A batch of record lines ends once its lines are counted for this many bytes (see
// record_line_cost), or at IMPORT_BATCH_LINES lines.
inline constexpr std::uint64_t IMPORT_BATCH_BYTES = 4u << 20;
inline constexpr std::size_t IMPORT_BATCH_LINES = 512;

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
  // Lists (or counts) the errors of `other` after these, and empties it.
  void take(ImportErrorList&& other);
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
void settle_unchecked_hash(StoredMemoryRecord& memory, const std::unordered_map<std::string, StoredMemoryRecord>& held);

// Bytes an import holds, drawn first from the share it was given when its turn came (what it
// measured it would hold); beyond that the share grows from the budget, and BudgetExceeded ends
// the import when it cannot. Used by one thread at a time.
class ImportHold {
 public:
  ImportHold() = default;
  explicit ImportHold(ByteBudget::Share reserved) : share_(std::move(reserved)) {}
  void hold(std::uint64_t bytes);
  void release(std::uint64_t bytes);
  std::uint64_t held() const { return held_; }

 private:
  ByteBudget::Share share_;
  std::uint64_t held_ = 0;
};

// A record member of the archive kept in an unlinked spool file while an import reads its lines,
// so that the import holds one line of it at a time, never the member.
struct SpooledMember {
  std::unique_ptr<MemberSpool> spool;
  std::uint64_t longest_line = 0;  // the longest line's length, at most the longest a line may be held
};

// The lines of a spooled member one at a time, read from its file a block at a time. It holds a
// block and the line being read, of which no more than `max_line` + 1 bytes are kept (a longer
// line is refused by its length, which is counted whole): together held_bytes of the member.
class SpoolLineReader {
 public:
  SpoolLineReader(SpooledMember& member, std::size_t max_line);
  // The next line that is not blank, or nullopt at the end; valid until the next call.
  std::optional<std::string_view> next();
  // The whole length of the line last answered.
  std::uint64_t length() const { return length_; }
  // What a reader of `member` holds at most.
  static std::uint64_t held_bytes(const SpooledMember& member, std::size_t max_line);

 private:
  bool refill();
  MemberSpool* spool_;
  const std::size_t max_line_;
  std::string block_;
  std::size_t block_at_ = 0;
  std::uint64_t file_at_ = 0;
  std::string line_;
  std::uint64_t length_ = 0;
  bool skip_newline_ = false;  // the last line ended in "\r": a "\n" right after belongs to it
};

// What the first reading of an archive learns before the import holds any of it: the archive
// deciphered (an enciphered upload), its manifest and checksums checked, and how much the import
// will hold.
struct ImportPlan {
  bool enveloped = false;
  std::string plain;              // the deciphered archive of an enciphered upload
  ByteBudget::Share plain_share;  // what `plain` holds
  // What the import holds throughout: the parsed vectors, as read_import will hold them, and the
  // readers of the record members.
  std::uint64_t member_bytes = 0;
  // The most the records of one batch hold at once, for lines as an exporter writes them.
  std::uint64_t batch_bytes = 0;
  // The record members, spooled while the survey read them: the import reads their lines back
  // from the spool, never the archive a second time, and never holds a member whole.
  SpooledMember memories, projects, audit_runs;
  // The vectors member, parsed while the survey read it: its entries spooled to a file (not held in
  // memory), and its line errors. read_import reads the entries back instead of decompressing and
  // parsing the member again.
  std::unique_ptr<MemberSpool> vectors;
  std::unique_ptr<ImportErrorList> vector_errors;
  // The plain archive.
  std::string_view archive(std::string_view source) const { return enveloped ? std::string_view(plain) : source; }
};

// Reads the archive once, without holding its members: the refusals before anything is written
// (ArchiveError for the envelope, the container, the manifest, the checksums and vectors beyond
// max_held_bytes; BudgetExceeded when the deciphered copy does not fit the budget; TransferStopped
// when `stopping` says so). The record members are spooled and the vectors parsed and spooled in
// the same reading, to unlinked files in `spool_folder` (empty: the system's temporary folder).
ImportPlan plan_import(std::string_view source, std::optional<std::string> passphrase, const ImportLimits& limits,
                       const StopCheck& stopping, const std::filesystem::path& spool_folder = {});

// What an import holds once the archive is surveyed: the three record members spooled (their
// lines are read and parsed one batch at a time later) and the vectors parsed into floats, which
// are counted in `hold`.
struct ImportInput {
  ImportHold hold;
  SpooledMember memories, projects, audit_runs;
  std::unordered_map<std::string, std::vector<float>> vectors;
};

// Takes the record members from the plan and reads back the vectors of its spool, holding them
// against `reserved` (at most max_held_bytes). Vector lines that do not parse, are longer than
// MAX_VECTOR_LINE_BYTES or hold numbers beyond the float range go to `vector_errors`.
ImportInput read_import(ImportPlan& plan, ByteBudget::Share reserved, const ImportLimits& limits,
                        const StopCheck& stopping, ImportErrorList& vector_errors);

// Why a record line is not parsed at all, or nullopt: `length` (the line's whole length, of which
// `line` may hold only the first limits.max_line_bytes + 1) longer than limits.max_line_bytes, or
// making more than limits.max_line_values JSON values. `values` receives the count of the values
// its parse makes (0 for text that is not JSON, which the parse then refuses with its reason).
std::optional<std::string> refused_line(std::string_view line, std::uint64_t length, const ImportLimits& limits,
                                        std::size_t& values);

// Bytes one parsed record line is counted for while its batch is parsed and written: the parser's
// buffers and tree while it is made, the record, and its copies among the batch's writes.
std::uint64_t record_line_cost(std::size_t line_bytes, std::size_t values);

}  // namespace mnera
