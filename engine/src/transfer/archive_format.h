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
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>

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
inline constexpr std::array<std::string_view, 6> MEMBER_NAMES = {MANIFEST_MEMBER,   MEMORIES_MEMBER,
                                                                 PROJECTS_MEMBER,   AUDIT_RUNS_MEMBER,
                                                                 VECTORS_MEMBER,    CHECKSUMS_MEMBER};
// The members the checksum file covers, in its line order; the first three are always checked.
inline constexpr std::array<std::string_view, 4> CHECKED_MEMBERS = {MEMORIES_MEMBER, PROJECTS_MEMBER,
                                                                    AUDIT_RUNS_MEMBER, VECTORS_MEMBER};

// Largest total of decompressed bytes a reader accepts (a gzip bomb is refused).
inline constexpr std::uint64_t MAX_UNPACKED_BYTES = 4ull << 30;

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

// The lines of a JSON-lines member: split at "\n", "\r" or "\r\n" only (a compact line may hold
// a raw U+2028 or U+0085), blank lines dropped.
std::vector<std::string_view> member_lines(std::string_view member);

// ---- Checksums ----

// Digest by bare name from a checksum file: the whole text stripped, split at every line break
// Python's splitlines knows, each line cut at its first two blanks; a later line for a name
// wins. Throws ArchiveError on a line without two blanks.
std::map<std::string, std::string, std::less<>> parse_checksums(std::string_view text);

// Member bytes by member name.
using ArchiveMembers = std::map<std::string, std::string, std::less<>>;

// Compares the lower-case SHA-256 of each member (absent: empty) with its listed digest, as
// text: memories, projects and audit runs always, vectors only when `with_vectors` and the file
// lists it. Throws ChecksumMismatchError "checksum mismatch for <bare name>" at the first
// difference, ArchiveError for a malformed checksum line.
void verify_checksums(const ArchiveMembers& members, bool with_vectors);

// ---- Container ----

// A whole gzip-compressed ustar archive of the six members (contents in MEMBER_NAMES order),
// appended to `out` (which may already hold, say, room for an envelope header).
void write_archive(std::string& out, std::span<const std::string* const, 6> contents, std::int64_t export_time);

// Every regular member of a gzip-compressed tar by name (a later duplicate wins); other entries
// are passed over. Throws ArchiveError for anything that is not a gzip-compressed tar and when
// more than `max_unpacked` bytes come out of the decompressor.
ArchiveMembers read_archive(std::string_view data, std::uint64_t max_unpacked = MAX_UNPACKED_BYTES);

// Reads an archive file's bytes: deciphers an envelope with the passphrase (ignored for a plain
// archive), then read_archive.
ArchiveMembers open_archive(std::string_view data, const std::optional<std::string>& passphrase,
                            std::uint64_t max_unpacked = MAX_UNPACKED_BYTES);

}  // namespace mnera
