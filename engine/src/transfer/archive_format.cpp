/*
 * Builds and reads the portable archive: a gzip-compressed ustar tar holding JSON-lines members, a
 * manifest and a SHA-256 checksum file. When writing, libarchive's tar writer feeds GzipSink,
 * which deflates the tar stream and hands the compressed buffers to the caller's output; the gzip
 * header time and each member's mtime are both taken from the export time. When reading, every
 * archive goes through stream_archive, which limits the entry count and unpacked size, refuses
 * sparse members, and feeds each regular member to a MemberSink. MemberCollector keeps members
 * whole, while SummarySink hashes and measures them and keeps only the manifest and the checksum
 * file, whose listed digests verify_checksums compares with the computed ones.
 */
#include "transfer/archive_format.h"

#include <archive.h>
#include <archive_entry.h>
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>

#include "common/ids.h"
#include "common/json_text.h"
#include "common/text.h"
#include "transfer/envelope.h"

namespace mnera {
namespace {

using ojson = nlohmann::ordered_json;

// Python's tarfile record size: every archive is padded to a multiple of it.
constexpr int RECORD_BYTES = 10240;
// These permission bits are given to every member: read-write for the owner, read-only for
// everyone else.
constexpr int MEMBER_MODE = 0644;
// The gzip header's operating-system byte: "unknown", as Python's gzip module writes it.
constexpr int GZIP_OS_UNKNOWN = 255;

// These deleters free libarchive handles on every exit path, including the ArchiveError throws
// below.
struct ArchiveFree {
  void operator()(struct archive* a) const { archive_free(a); }
};
using ArchivePtr = std::unique_ptr<struct archive, ArchiveFree>;
struct EntryFree {
  void operator()(archive_entry* e) const { archive_entry_free(e); }
};
using EntryPtr = std::unique_ptr<archive_entry, EntryFree>;

// libarchive may have no error text to give, and the fallback keeps the thrown message readable.
std::string archive_message(struct archive* a, std::string_view fallback) {
  const char* text = archive_error_string(a);
  return text ? std::string(text) : std::string(fallback);
}

// The tar stream's sink: deflates everything libarchive hands over and passes the compressed
// bytes on a buffer at a time. An error of the output is kept and reported to libarchive as a
// failed write (exceptions do not cross its C frames).
class GzipSink {
 public:
  // The output buffer is 256 KiB, so each deflate round hands at most that much to the output.
  GzipSink(ArchiveWriter::Output out, std::int64_t export_time) : out_(std::move(out)), buffer_(256 * 1024, '\0') {
    // This sets level 9; window bits 15+16 ask zlib for a gzip wrapper instead of its own zlib
    // header, with memory level 8.
    if (deflateInit2(&stream_, 9, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
      throw ArchiveError("cannot start gzip compression");
    }
    // The gzip header time is the export time rather than the clock, matching the mtime the writer
    // puts on every tar member.
    header_.time = static_cast<uLong>(export_time);
    header_.os = GZIP_OS_UNKNOWN;
    if (deflateSetHeader(&stream_, &header_) != Z_OK) {
      // The destructor does not run when a constructor throws, so the initialised stream is
      // released here before the throw.
      deflateEnd(&stream_);
      throw ArchiveError("cannot set the gzip header");
    }
  }
  ~GzipSink() { deflateEnd(&stream_); }
  GzipSink(const GzipSink&) = delete;
  GzipSink& operator=(const GzipSink&) = delete;

  // Compresses `size` bytes; with `finish` the stream is ended. False on a failure of zlib or of
  // the output.
  bool put(const void* data, std::size_t size, bool finish) {
    if (failure_) return false;
    // zlib's next_in is non-const, and deflate only reads through it.
    stream_.next_in = static_cast<Bytef*>(const_cast<void*>(data));
    stream_.avail_in = static_cast<uInt>(size);
    int flush = finish ? Z_FINISH : Z_NO_FLUSH;
    try {
      for (;;) {
        stream_.next_out = reinterpret_cast<Bytef*>(buffer_.data());
        stream_.avail_out = static_cast<uInt>(buffer_.size());
        // Only Z_STREAM_ERROR counts as a failure; any other code lets the loop decide from the
        // buffer state whether to continue.
        int rc = deflate(&stream_, flush);
        if (rc == Z_STREAM_ERROR) return false;
        std::size_t made = buffer_.size() - stream_.avail_out;
        // A throwing output is caught below, because this runs inside libarchive's C callback.
        if (made > 0) out_(std::string_view(buffer_.data(), made));
        // With finish, the loop runs until zlib reports the stream ended; otherwise it stops once
        // all input is consumed and the buffer was not filled, because a full buffer may mean more
        // output is still pending.
        if (finish ? rc == Z_STREAM_END : (stream_.avail_in == 0 && stream_.avail_out != 0)) break;
      }
    } catch (...) {
      // The exception is kept for rethrow, while libarchive only sees the false result as a failed
      // write.
      failure_ = std::current_exception();
      return false;
    }
    return true;
  }
  // Rethrows what the output threw, if anything.
  void rethrow() const {
    if (failure_) std::rethrow_exception(failure_);
  }

 private:
  ArchiveWriter::Output out_;
  std::string buffer_;
  z_stream stream_{};
  gz_header header_{};
  std::exception_ptr failure_;
};

// This is the write callback: it reports the whole length as written, or -1 so that libarchive
// fails the call.
la_ssize_t sink_write(struct archive*, void* client, const void* buffer, size_t length) {
  return static_cast<GzipSink*>(client)->put(buffer, length, false) ? static_cast<la_ssize_t>(length) : -1;
}

// This is the close callback: it ends the gzip stream with Z_FINISH, flushing whatever deflate
// still holds.
int sink_close(struct archive*, void* client) {
  return static_cast<GzipSink*>(client)->put(nullptr, 0, true) ? ARCHIVE_OK : ARCHIVE_FATAL;
}

void check(struct archive* a, int rc, std::string_view what) {
  // Results at ARCHIVE_WARN or above pass; only ARCHIVE_FAILED and ARCHIVE_FATAL throw.
  if (rc < ARCHIVE_WARN) throw ArchiveError(std::string(what) + ": " + archive_message(a, "archive error"));
}

}  // namespace

// ---- Member bytes ----

std::string memory_line(const StoredMemoryRecord& memory) {
  // Each memory becomes one compact JSON line with non-ASCII text kept as is, ended by a newline.
  std::string line = json_text(memory.to_json(), {.ensure_ascii = false, .compact = true});
  line.push_back('\n');
  return line;
}

std::string spaced_line(const ojson& object) {
  // Uses json_text's default options, unlike the compact ones of memory_line.
  std::string line = json_text(object);
  line.push_back('\n');
  return line;
}

// Returns nullopt at the first NaN or infinite component, since JSON has no form for them; each
// float is widened to double for the JSON number.
std::optional<std::string> vector_line(std::string_view memory_id, std::span<const float> vector) {
  ojson components = ojson::array();
  components.get_ref<ojson::array_t&>().reserve(vector.size());
  for (float f : vector) {
    if (!std::isfinite(f)) return std::nullopt;
    components.push_back(static_cast<double>(f));
  }
  ojson object = ojson::object();
  object["memory_id"] = memory_id;
  object["vector"] = std::move(components);
  return spaced_line(object);
}

std::string manifest_text(const ojson& manifest) {
  return json_text(manifest, {.ensure_ascii = false, .compact = true});
}

bool is_format_member(std::string_view name) {
  return std::find(MEMBER_NAMES.begin(), MEMBER_NAMES.end(), name) != MEMBER_NAMES.end();
}

std::string_view bare_member_name(std::string_view member) {
  // The MEMBER_FOLDER prefix is removed when present, and names without it pass unchanged.
  return member.starts_with(MEMBER_FOLDER) ? member.substr(MEMBER_FOLDER.size()) : member;
}

// members[i] must hold the content of CHECKED_MEMBERS[i]. Each line is the hex digest, two spaces,
// then the bare name, which is the layout parse_checksums splits at its first double space.
std::string checksums_text(std::span<const std::string* const, 4> members) {
  std::string text;
  for (std::size_t i = 0; i < CHECKED_MEMBERS.size(); ++i) {
    text += sha256_hex(*members[i]);
    text += "  ";
    text += bare_member_name(CHECKED_MEMBERS[i]);
    text.push_back('\n');
  }
  return text;
}

namespace {

// True when the line holds only white space (Python's notion, as strip has it); ASCII text is
// decided without a copy.
bool blank_line(std::string_view line) {
  for (char c : line) {
    auto u = static_cast<unsigned char>(c);
    // Any non-ASCII byte hands the whole line to strip, which recognises the non-ASCII white
    // space.
    if (u >= 0x80) return strip(line).empty();
    // ASCII white space here is the space, tab through carriage return (0x09–0x0d), and the
    // separators 0x1c–0x1f.
    bool space = c == ' ' || (u >= 0x09 && u <= 0x0d) || (u >= 0x1c && u <= 0x1f);
    if (!space) return false;
  }
  return true;
}

}  // namespace

// Yields each non-blank line as a view into the member, without its ending; "\n", a lone "\r" and
// "\r\n" all end a line.
std::optional<std::string_view> MemberLineReader::next() {
  while (at_ < member_.size()) {
    // The next "\n" is found once and kept: a member whose lines end in a lone "\r" is not
    // searched again to its end for every line.
    if (newline_ == std::string_view::npos || newline_ < at_) {
      const void* found = std::memchr(member_.data() + at_, '\n', member_.size() - at_);
      newline_ = found ? static_cast<std::size_t>(static_cast<const char*>(found) - member_.data()) : member_.size();
    }
    std::size_t end = newline_;
    // A '\r' that comes before the next '\n' ends the line there.
    if (const void* cr = std::memchr(member_.data() + at_, '\r', end - at_)) {
      end = static_cast<std::size_t>(static_cast<const char*>(cr) - member_.data());
    }
    std::string_view line = member_.substr(at_, end - at_);
    at_ = end + 1;
    // A "\r\n" pair is consumed as one ending, so "a\r\nb" yields "a" then "b" with no empty line
    // between them.
    if (end < member_.size() && member_[end] == '\r' && at_ < member_.size() && member_[at_] == '\n') ++at_;
    if (!blank_line(line)) return line;
  }
  return std::nullopt;
}

// Returns the first '\n' or '\r' at or after from, or npos when there is none. The last position
// found for each byte is kept and searched again only once from has passed it, so walking a buffer
// line by line stays linear.
std::size_t LineBreakFinder::next(std::size_t from) {
  auto find = [&](std::size_t& kept, char c) {
    if (kept != std::string_view::npos && kept >= from) return;
    if (from >= bytes_.size()) {
      kept = bytes_.size();
      return;
    }
    const void* found = std::memchr(bytes_.data() + from, c, bytes_.size() - from);
    kept = found ? static_cast<std::size_t>(static_cast<const char*>(found) - bytes_.data()) : bytes_.size();
  };
  find(newline_, '\n');
  find(return_, '\r');
  const std::size_t end = std::min(newline_, return_);
  return end == bytes_.size() ? std::string_view::npos : end;
}

std::uint64_t count_byte(std::string_view bytes, char c) {
  constexpr std::uint64_t ONES = 0x0101010101010101ull;
  constexpr std::uint64_t LOW7 = 0x7f7f7f7f7f7f7f7full;
  // This is c repeated in all eight bytes, so the XOR below turns each byte equal to c into zero.
  const std::uint64_t pattern = ONES * static_cast<unsigned char>(c);
  std::uint64_t count = 0;
  std::size_t i = 0;
  for (; i + 8 <= bytes.size(); i += 8) {
    std::uint64_t word;
    std::memcpy(&word, bytes.data() + i, sizeof word);
    word ^= pattern;
    // The high bit of each byte that was `c` (now zero), and of no other: the low seven bits are
    // added with no carry between bytes.
    const std::uint64_t zero = ~(((word & LOW7) + LOW7) | word | LOW7);
    // Shifting by 7 leaves 0 or 1 in each byte; multiplying by ONES sums them into the top byte,
    // and >> 56 reads that sum. A word ",a,b,c,d" counted for ',' gives 4.
    count += ((zero >> 7) * ONES) >> 56;
  }
  // This loop counts the bytes after the last whole eight-byte word.
  for (; i < bytes.size(); ++i) count += bytes[i] == c ? 1 : 0;
  return count;
}

std::vector<std::string_view> member_lines(std::string_view member) {
  std::vector<std::string_view> lines;
  MemberLineReader reader(member);
  while (auto line = reader.next()) lines.push_back(*line);
  return lines;
}

// ---- Checksums ----

std::map<std::string, std::string, std::less<>> parse_checksums(std::string_view text) {
  std::map<std::string, std::string, std::less<>> digests;
  // Stripping first means a missing final newline or surrounding blank lines do not matter.
  for (const std::string& line : splitlines(strip(text))) {
    // The line is split at its first double space into digest and name; a repeated name keeps the
    // last digest.
    std::size_t cut = line.find("  ");
    if (cut == std::string::npos) throw ArchiveError("malformed checksum line: '" + line + "'");
    digests[line.substr(cut + 2)] = line.substr(0, cut);
  }
  return digests;
}

void verify_checksums(std::string_view checksum_file, const MemberDigests& digests, bool with_vectors) {
  auto listed_digests = parse_checksums(checksum_file);
  for (std::string_view member : CHECKED_MEMBERS) {
    std::string_view name = bare_member_name(member);
    auto listed = listed_digests.find(name);
    // The vectors member is checked only when vectors are wanted and the checksum file lists it;
    // in every other case it is skipped.
    if (member == VECTORS_MEMBER && (!with_vectors || listed == listed_digests.end())) continue;
    auto digest = digests.find(member);
    // A member missing from the archive is compared as the digest of empty content, so a listed
    // empty member still matches.
    std::string actual = digest == digests.end() ? sha256_hex(std::string_view()) : digest->second;
    // The first checked member that is unlisted or has a different digest throws.
    if (listed == listed_digests.end() || listed->second != actual) {
      throw ChecksumMismatchError("checksum mismatch for " + std::string(name));
    }
  }
}

void verify_checksums(const ArchiveMembers& members, bool with_vectors) {
  MemberDigests digests;
  for (std::string_view member : CHECKED_MEMBERS) {
    auto content = members.find(member);
    // Only members present in the archive are digested; the missing ones fall to the empty digest
    // in the check.
    if (content != members.end()) digests.emplace(std::string(member), sha256_hex(content->second));
  }
  auto listing = members.find(CHECKSUMS_MEMBER);
  // With no checksum member, the text is empty, so the first checked member other than vectors is
  // unlisted and throws a mismatch.
  verify_checksums(listing == members.end() ? std::string_view() : std::string_view(listing->second), digests,
                   with_vectors);
}

// ---- Container ----

struct ArchiveWriter::Impl {
  // sink is declared before a, so members destroy in reverse order and the archive is freed while
  // the sink it writes to still exists.
  Impl(Output out, std::int64_t time) : sink(std::move(out), time), export_time(time) {}
  GzipSink sink;
  ArchivePtr a{archive_write_new()};
  std::int64_t export_time;
  bool finished = false;

  // Turns a failed libarchive call into the output's own error when it caused it.
  void check_write(int rc, std::string_view what) {
    // When the output threw, its own exception is rethrown instead of libarchive's generic
    // message.
    if (rc < ARCHIVE_WARN) sink.rethrow();
    check(a.get(), rc, what);
  }
};

ArchiveWriter::ArchiveWriter(Output out, std::int64_t export_time)
    : impl_(std::make_unique<Impl>(std::move(out), export_time)) {
  struct archive* a = impl_->a.get();
  if (!a) throw ArchiveError("cannot create an archive writer");
  // This selects ustar with no libarchive compression filter, since the sink compresses, and
  // 10240-byte blocks with the last block padded to a full block.
  check(a, archive_write_set_format_ustar(a), "tar format");
  check(a, archive_write_add_filter_none(a), "tar filter");
  check(a, archive_write_set_bytes_per_block(a, RECORD_BYTES), "tar block size");
  check(a, archive_write_set_bytes_in_last_block(a, RECORD_BYTES), "tar block size");
  // Once opened, libarchive writes through sink_write, and on close it calls sink_close.
  impl_->check_write(archive_write_open2(a, &impl_->sink, nullptr, sink_write, sink_close, nullptr), "tar open");
}

ArchiveWriter::~ArchiveWriter() = default;

// The size goes into the header before any data, so callers must then write exactly that many
// bytes.
void ArchiveWriter::add_member(std::string_view name, std::uint64_t size) {
  EntryPtr entry(archive_entry_new());
  if (!entry) throw ArchiveError("cannot create an archive entry");
  std::string path(name);
  archive_entry_set_pathname(entry.get(), path.c_str());
  archive_entry_set_filetype(entry.get(), AE_IFREG);
  archive_entry_set_perm(entry.get(), MEMBER_MODE);
  archive_entry_set_size(entry.get(), static_cast<la_int64_t>(size));
  // Every member gets the export time as its mtime and owner 0:0, so neither the clock nor the
  // writer's ids enter the archive.
  archive_entry_set_mtime(entry.get(), static_cast<time_t>(impl_->export_time), 0);
  archive_entry_set_uid(entry.get(), 0);
  archive_entry_set_gid(entry.get(), 0);
  impl_->check_write(archive_write_header(impl_->a.get(), entry.get()), "tar header");
}

void ArchiveWriter::write(std::string_view bytes) {
  // archive_write_data may accept fewer bytes than offered, so the loop repeats until all of them
  // are taken.
  for (std::size_t at = 0; at < bytes.size();) {
    la_ssize_t n = archive_write_data(impl_->a.get(), bytes.data() + at, bytes.size() - at);
    if (n <= 0) {
      impl_->sink.rethrow();
      throw ArchiveError("tar data: " + archive_message(impl_->a.get(), "write failed"));
    }
    at += static_cast<std::size_t>(n);
  }
}

// Closing writes tar's end blocks and padding, and then sink_close ends the gzip stream; skipping
// this leaves the output truncated.
void ArchiveWriter::finish() { impl_->check_write(archive_write_close(impl_->a.get()), "tar close"); }

// contents[i] must hold the member named MEMBER_NAMES[i], and all six are written in that order.
void write_archive(std::string& out, std::span<const std::string* const, 6> contents, std::int64_t export_time) {
  std::size_t plain = 0;
  for (const std::string* content : contents) plain += content->size();
  // For 3 MB of text, this reserves about 1 MB plus 64 KiB beyond what out already holds.
  out.reserve(out.size() + plain / 3 + 64 * 1024);  // JSON lines shrink to about a fifth
  ArchiveWriter writer([&out](std::string_view bytes) { out.append(bytes); }, export_time);
  for (std::size_t i = 0; i < MEMBER_NAMES.size(); ++i) {
    writer.add_member(MEMBER_NAMES[i], contents[i]->size());
    writer.write(*contents[i]);
  }
  writer.finish();
}

void stream_archive(std::string_view data, MemberSink& sink, std::uint64_t max_unpacked) {
  ArchivePtr a(archive_read_new());
  if (!a) throw ArchiveError("cannot create an archive reader");
  archive_read_support_filter_gzip(a.get());
  archive_read_support_format_tar(a.get());
  if (archive_read_open_memory(a.get(), data.data(), data.size()) != ARCHIVE_OK) {
    throw ArchiveError("not a gzip-compressed tar archive: " + archive_message(a.get(), "unreadable"));
  }
  // Input that opens as a tar without a gzip filter is refused.
  if (archive_filter_code(a.get(), 0) != ARCHIVE_FILTER_GZIP) {
    throw ArchiveError("not a gzip-compressed tar archive: the data is not gzip-compressed");
  }
  auto check_unpacked = [&] {
    // The unpacked size is checked after every header and every data block, so an oversized
    // archive stops as soon as it crosses the limit.
    if (static_cast<std::uint64_t>(archive_filter_bytes(a.get(), 0)) > max_unpacked) {
      throw ArchiveError("archive unpacks to more than " + std::to_string(max_unpacked) + " bytes");
    }
  };
  archive_entry* entry = nullptr;
  // The loop stops once the sink reports done. Every header counts toward the limit, including
  // directories and links, and the header after MAX_ARCHIVE_ENTRIES throws.
  for (std::size_t entries = 0; !sink.done(); ++entries) {
    int rc = archive_read_next_header(a.get(), &entry);
    if (rc == ARCHIVE_EOF) break;
    // Warnings pass; only failed or fatal header reads throw.
    if (rc < ARCHIVE_WARN)
      throw ArchiveError("not a gzip-compressed tar archive: " + archive_message(a.get(), "bad header"));
    if (entries == MAX_ARCHIVE_ENTRIES) {
      throw ArchiveError("archive holds more than " + std::to_string(MAX_ARCHIVE_ENTRIES) + " entries");
    }
    check_unpacked();
    // Only regular files reach the sink, and other entries are skipped.
    if (archive_entry_filetype(entry) != AE_IFREG) continue;
    const char* path = archive_entry_pathname(entry);
    // A missing pathname becomes the empty name.
    const std::string name = path ? path : "";
    auto sparse = [&] { return ArchiveError("archive member '" + name + "' is a sparse file"); };
    if (archive_entry_sparse_count(entry) > 0) throw sparse();
    sink.begin_member(name);
    std::uint64_t received = 0;
    for (;;) {
      const void* block = nullptr;
      size_t size = 0;
      la_int64_t offset = 0;
      int got = archive_read_data_block(a.get(), &block, &size, &offset);
      if (got == ARCHIVE_EOF) break;
      if (got < ARCHIVE_WARN) throw ArchiveError("damaged archive: " + archive_message(a.get(), "read failed"));
      check_unpacked();
      // A block that does not follow the one before leaves a hole: a sparse map found only now.
      if (offset < 0 || static_cast<std::uint64_t>(offset) != received) throw sparse();
      sink.member_data(std::string_view(static_cast<const char*>(block), size));
      received += size;
    }
    sink.end_member();
  }
}

namespace {

// Holds every member of the format whole, counting what it holds.
class MemberCollector : public MemberSink {
 public:
  explicit MemberCollector(std::uint64_t max_held) : max_held_(max_held) {}
  void begin_member(std::string_view name) override {
    current_ = nullptr;
    // Entries outside the format are read past but not kept.
    if (!is_format_member(name)) return;
    auto& slot = members_[std::string(name)];
    // A repeated name replaces the earlier copy, whose bytes are first taken off the held total so
    // that only the last copy counts.
    held_ -= slot.size();
    slot.clear();
    current_ = &slot;
  }
  void member_data(std::string_view bytes) override {
    if (!current_) return;
    held_ += bytes.size();
    // The limit applies to all kept members together, not to each one.
    if (held_ > max_held_) throw ArchiveError("archive unpacks to more than " + std::to_string(max_held_) + " bytes");
    current_->append(bytes);
  }
  void end_member() override { current_ = nullptr; }
  ArchiveMembers take() { return std::move(members_); }

 private:
  const std::uint64_t max_held_;
  std::uint64_t held_ = 0;
  ArchiveMembers members_;
  std::string* current_ = nullptr;
};

// Digests and measures every member of the format and holds only the manifest and the checksum
// file.
class SummarySink : public MemberSink {
 public:
  // each_block is held by reference, so the caller's function must outlive the sink.
  explicit SummarySink(const std::function<void()>& each_block = {}, MemberSink* also = nullptr)
      : each_block_(each_block), also_(also) {}
  void begin_member(std::string_view name) override {
    // The also sink is told first, so it sees every member, including those outside the format.
    if (also_) also_->begin_member(name);
    known_ = is_format_member(name);
    name_ = std::string(name);
    small_ = nullptr;
    if (name == MANIFEST_MEMBER) small_ = &summary_.manifest;
    if (name == CHECKSUMS_MEMBER) small_ = &summary_.checksums;
    // The manifest and checksums are reset to an empty string, not nullopt, when met, so a present
    // but empty member differs from an absent one.
    if (small_) *small_ = std::string();
    measure_ = MemberMeasure{};
    line_ = 0;
  }
  void member_data(std::string_view bytes) override {
    if (each_block_) each_block_();
    if (also_) also_->member_data(bytes);
    if (!known_) return;
    digest_.update(bytes);
    measure(bytes);
    if (!small_) return;
    // Only the manifest and the checksum file are held, and each is capped at
    // MAX_SMALL_MEMBER_BYTES.
    if ((*small_)->size() + bytes.size() > MAX_SMALL_MEMBER_BYTES) {
      throw ArchiveError("archive member '" + name_ + "' is larger than " + std::to_string(MAX_SMALL_MEMBER_BYTES) +
                         " bytes");
    }
    (*small_)->append(bytes);
  }
  void end_member() override {
    if (also_) also_->end_member();
    if (!known_) return;
    summary_.digests[name_] = digest_.hex();
    // A final line with no line ending is counted here.
    end_line();
    MemberMeasure& kept = summary_.measures[name_];
    // For a repeated member, the larger of each figure is kept: copies with 10 and 4 lines keep
    // 10.
    kept.bytes = std::max(kept.bytes, measure_.bytes);
    kept.lines = std::max(kept.lines, measure_.lines);
    kept.longest_line = std::max(kept.longest_line, measure_.longest_line);
    kept.commas = std::max(kept.commas, measure_.commas);
  }
  ArchiveSummary take() { return std::move(summary_); }

 private:
  // The current line's length carries across blocks in line_, so a line split between two blocks
  // is measured whole; commas are counted in every byte that is not a line break.
  void measure(std::string_view bytes) {
    measure_.bytes += bytes.size();
    LineBreakFinder breaks(bytes);
    for (std::size_t at = 0; at < bytes.size();) {
      const std::size_t end = breaks.next(at);
      const std::size_t stop = std::min(end, bytes.size());
      measure_.commas += count_byte(bytes.substr(at, stop - at), ',');
      line_ += stop - at;
      if (end == std::string_view::npos) return;
      // Each '\r' or '\n' ends a line, and the empty line after a '\r' in "\r\n" is not counted
      // because end_line ignores zero lengths: "a\r\nbc" gives 2 lines with the longest 2 bytes.
      end_line();
      at = end + 1;
    }
  }
  void end_line() {
    if (line_ == 0) return;
    ++measure_.lines;
    measure_.longest_line = std::max(measure_.longest_line, line_);
    line_ = 0;
  }

  const std::function<void()>& each_block_;
  MemberSink* also_;
  bool known_ = false;
  ArchiveSummary summary_;
  std::string name_;
  std::optional<std::string>* small_ = nullptr;
  Sha256Stream digest_;
  MemberMeasure measure_;
  std::uint64_t line_ = 0;  // bytes of the line being measured
};

}  // namespace

ArchiveMembers read_archive(std::string_view data, std::uint64_t max_unpacked) {
  MemberCollector collector(max_unpacked);
  stream_archive(data, collector, max_unpacked);
  return collector.take();
}

std::string_view plain_archive(std::string_view data, const std::optional<std::string>& passphrase,
                               std::string& plain) {
  // Data without an envelope is returned as is; otherwise it is decrypted into plain, which must
  // outlive the returned view.
  if (!is_enveloped(data)) return data;
  plain = decrypt_envelope(data, passphrase);
  return plain;
}

ArchiveMembers open_archive(std::string_view data, const std::optional<std::string>& passphrase,
                            std::uint64_t max_unpacked) {
  std::string plain;
  // plain lives until read_archive returns, so the view handed to it stays valid.
  return read_archive(plain_archive(data, passphrase, plain), max_unpacked);
}

ArchiveSummary summarize_archive(std::string_view data, const std::optional<std::string>& passphrase,
                                 std::uint64_t max_unpacked) {
  std::string plain;
  return summarize_plain_archive(plain_archive(data, passphrase, plain), max_unpacked);
}

ArchiveSummary summarize_plain_archive(std::string_view plain, std::uint64_t max_unpacked,
                                       const std::function<void()>& each_block, MemberSink* also) {
  SummarySink sink(each_block, also);
  stream_archive(plain, sink, max_unpacked);
  return sink.take();
}

}  // namespace mnera
