// The portable archive's layers below the records: the exact bytes of each JSON-lines member and
// of the checksum file, the gzip-compressed ustar container, and opening an archive file
// (envelope included). Free of the engine's runtime, so the command line reads archives offline
// with the same code.
//
// Container: a gzip stream (level 9, no file name, the export time as its time) holding a ustar
// archive of exactly the six MEMBER_NAMES in that order, each a regular file of mode 0644, owner
// and group 0 without names, and the export time (whole seconds) as modification time, padded
// to a multiple of 10240 bytes.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/models.h"
#include "transfer/archive_error.h"

namespace mnera {

inline constexpr std::string_view MANIFEST_MEMBER = "mnerapack/manifest.json";
inline constexpr std::string_view MEMORIES_MEMBER = "mnerapack/memories.jsonl";
inline constexpr std::string_view PROJECTS_MEMBER = "mnerapack/projects.jsonl";
inline constexpr std::string_view AUDIT_RUNS_MEMBER = "mnerapack/audit_runs.jsonl";
inline constexpr std::string_view VECTORS_MEMBER = "mnerapack/vectors.jsonl";
inline constexpr std::string_view CHECKSUMS_MEMBER = "mnerapack/checksums.sha256";
inline constexpr std::string_view MEMBER_FOLDER = "mnerapack/";
inline constexpr std::array<std::string_view, 6> MEMBER_NAMES = {MANIFEST_MEMBER,   MEMORIES_MEMBER, PROJECTS_MEMBER,
                                                                 AUDIT_RUNS_MEMBER, VECTORS_MEMBER,  CHECKSUMS_MEMBER};
// The members the checksum file covers, in its line order; the first three are always checked.
inline constexpr std::array<std::string_view, 4> CHECKED_MEMBERS = {MEMORIES_MEMBER, PROJECTS_MEMBER, AUDIT_RUNS_MEMBER,
                                                                    VECTORS_MEMBER};

// Largest total of decompressed bytes a reader accepts (a gzip bomb is refused).
inline constexpr std::uint64_t MAX_UNPACKED_BYTES = 4ull << 30;
// Most entries (members, folders, links) a reader goes through; the format has six members, and
// millions of empty ones would cost a reader time for nothing.
inline constexpr std::size_t MAX_ARCHIVE_ENTRIES = 1000;

// True for the names of the six members of the format; readers keep nothing of other members.
bool is_format_member(std::string_view name);

// ---- Member bytes ----

// A memory line: compact JSON, raw UTF-8, every field in record order, then "\n".
std::string memory_line(const StoredMemoryRecord& memory);
// A project, audit-run or vector line: ", " and ": " separators, ASCII with \u escapes, then "\n".
std::string spaced_line(const nlohmann::ordered_json& object);
// A vector line: {"memory_id": id, "vector": [...]}, each float32 component widened to double and
// written in its shortest round-trip form. Nullopt when a component is not finite.
std::optional<std::string> vector_line(std::string_view memory_id, std::span<const float> vector);
// The manifest member: compact JSON, raw UTF-8, no trailing newline.
std::string manifest_text(const nlohmann::ordered_json& manifest);
// The checksum file: one "<sha256 hex>  <bare name>\n" line per CHECKED_MEMBERS entry, over the
// four member texts in that order.
std::string checksums_text(std::span<const std::string* const, 4> members);

// The bare name of a member ("mnerapack/memories.jsonl" -> "memories.jsonl").
std::string_view bare_member_name(std::string_view member);

// The lines of a JSON-lines member one at a time: split at "\n", "\r" or "\r\n" only (a compact
// line may hold a raw U+2028 or U+0085), blank lines dropped.
class MemberLineReader {
 public:
  explicit MemberLineReader(std::string_view member) : member_(member) {}
  // The next line that is not blank, or nullopt at the end.
  std::optional<std::string_view> next();

 private:
  std::string_view member_;
  std::size_t at_ = 0;
  // The first "\n" at or after the start of the line last read (the end when none; npos: not
  // searched yet).
  std::size_t newline_ = std::string_view::npos;
};

// The line breaks ("\n" or "\r") of a block of bytes in order, for splitting a member into lines
// as its blocks arrive: each byte is looked at about twice (memchr for each of the two), however
// the lines are cut.
class LineBreakFinder {
 public:
  explicit LineBreakFinder(std::string_view bytes) : bytes_(bytes) {}
  // The first line break at or after `from` (npos when none); calls go forward.
  std::size_t next(std::size_t from);

 private:
  std::string_view bytes_;
  // The first "\n" and "\r" found at or after the `from` of an earlier call (npos: not searched
  // yet; the size: none).
  std::size_t newline_ = std::string_view::npos;
  std::size_t return_ = std::string_view::npos;
};

// How many times `c` occurs in `bytes` (eight bytes at a time).
std::uint64_t count_byte(std::string_view bytes, char c);

// Every line of MemberLineReader at once.
std::vector<std::string_view> member_lines(std::string_view member);

// ---- Checksums ----

// Digest by bare name from a checksum file: the whole text stripped, split at every line break
// Python's splitlines knows, each line cut at its first two blanks; a later line for a name
// wins. Throws ArchiveError on a line without two blanks.
std::map<std::string, std::string, std::less<>> parse_checksums(std::string_view text);

// Member bytes by member name.
using ArchiveMembers = std::map<std::string, std::string, std::less<>>;

// Lower-case SHA-256 hex by member name.
using MemberDigests = std::map<std::string, std::string, std::less<>>;

// Compares the lower-case SHA-256 of each member (absent: empty) with its listed digest, as
// text: memories, projects and audit runs always, vectors only when `with_vectors` and the file
// lists it. Throws ChecksumMismatchError "checksum mismatch for <bare name>" at the first
// difference, ArchiveError for a malformed checksum line.
void verify_checksums(std::string_view checksum_file, const MemberDigests& digests, bool with_vectors);
// The same over whole members (the checksum file among them).
void verify_checksums(const ArchiveMembers& members, bool with_vectors);

// ---- Container ----

// Writes the container a member at a time, passing the compressed bytes to `out` as they are
// made: add_member declares a member's name and size, write gives its bytes (exactly that many),
// finish ends the tar and the gzip stream. What `out` throws ends the writing with that error.
class ArchiveWriter {
 public:
  using Output = std::function<void(std::string_view)>;
  ArchiveWriter(Output out, std::int64_t export_time);
  ~ArchiveWriter();
  ArchiveWriter(const ArchiveWriter&) = delete;
  ArchiveWriter& operator=(const ArchiveWriter&) = delete;
  void add_member(std::string_view name, std::uint64_t size);
  void write(std::string_view bytes);
  void finish();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A whole gzip-compressed ustar archive of the six members (contents in MEMBER_NAMES order),
// appended to `out` (which may already hold, say, room for an envelope header).
void write_archive(std::string& out, std::span<const std::string* const, 6> contents, std::int64_t export_time);

// Receives the regular members of an archive while it is unpacked, a block at a time; what it
// keeps is its own affair (and its own bound). A later member of a name replaces an earlier one
// as far as the receiver lets it.
class MemberSink {
 public:
  virtual ~MemberSink() = default;
  virtual void begin_member(std::string_view name) = 0;
  virtual void member_data(std::string_view bytes) = 0;
  virtual void end_member() = 0;
  // True once the receiver needs no more members: the reading stops before the next entry.
  virtual bool done() const { return false; }
};

// Unpacks a gzip-compressed tar and hands the bytes of every regular member to `sink`; other
// entries (folders, links, devices) are passed over. Throws ArchiveError for anything that is
// not a gzip-compressed tar, for a sparse member (its holes would be bytes nobody sent), when
// more than `max_unpacked` bytes come out of the decompressor, and at the entry after
// MAX_ARCHIVE_ENTRIES.
void stream_archive(std::string_view data, MemberSink& sink, std::uint64_t max_unpacked = MAX_UNPACKED_BYTES);

// The plain archive inside `data`: the envelope deciphered with the passphrase, or `data` itself
// (the passphrase is then ignored). `plain` holds the deciphered bytes when there are any.
std::string_view plain_archive(std::string_view data, const std::optional<std::string>& passphrase, std::string& plain);

// Every member of the format in a gzip-compressed tar by name (a later duplicate wins); other
// members and entries are passed over. Throws ArchiveError as stream_archive, and when more than
// `max_unpacked` bytes would be held.
ArchiveMembers read_archive(std::string_view data, std::uint64_t max_unpacked = MAX_UNPACKED_BYTES);

// Reads an archive file's bytes: deciphers an envelope with the passphrase (ignored for a plain
// archive), then read_archive.
ArchiveMembers open_archive(std::string_view data, const std::optional<std::string>& passphrase,
                            std::uint64_t max_unpacked = MAX_UNPACKED_BYTES);

// Largest manifest or checksum file that a reader holds.
inline constexpr std::size_t MAX_SMALL_MEMBER_BYTES = 1u << 20;

// The size and shape of one member's bytes: its length, its lines (ended by "\n", "\r" or both;
// empty ones not counted), the longest line and the commas. A name given twice keeps the larger
// of each figure.
struct MemberMeasure {
  std::uint64_t bytes = 0;
  std::uint64_t lines = 0;
  std::uint64_t longest_line = 0;
  std::uint64_t commas = 0;
};

// What an archive says about itself without holding its data members: the manifest and the
// checksum file (absent: nullopt), the SHA-256 of every member of the format it holds and the
// measure of each.
struct ArchiveSummary {
  std::optional<std::string> manifest;
  std::optional<std::string> checksums;
  MemberDigests digests;
  std::map<std::string, MemberMeasure, std::less<>> measures;
};

// Streams an archive file (envelope included) into its summary. Throws as open_archive, and
// ArchiveError when the manifest or the checksum file is larger than MAX_SMALL_MEMBER_BYTES.
ArchiveSummary summarize_archive(std::string_view data, const std::optional<std::string>& passphrase,
                                 std::uint64_t max_unpacked = MAX_UNPACKED_BYTES);
// The same for a plain archive (already deciphered); `each_block` is called before each block of
// member bytes, and what it throws ends the reading. `also`, when given, receives the members in
// the same reading.
ArchiveSummary summarize_plain_archive(std::string_view plain, std::uint64_t max_unpacked = MAX_UNPACKED_BYTES,
                                       const std::function<void()>& each_block = {}, MemberSink* also = nullptr);

}  // namespace mnera
