#include "transfer/archive_format.h"

#include <archive.h>
#include <archive_entry.h>
#include <zlib.h>

#include <cmath>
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
constexpr int MEMBER_MODE = 0644;
// The gzip header's operating-system byte: "unknown", as Python's gzip module writes it.
constexpr int GZIP_OS_UNKNOWN = 255;

struct ArchiveFree {
  void operator()(struct archive* a) const { archive_free(a); }
};
using ArchivePtr = std::unique_ptr<struct archive, ArchiveFree>;
struct EntryFree {
  void operator()(archive_entry* e) const { archive_entry_free(e); }
};
using EntryPtr = std::unique_ptr<archive_entry, EntryFree>;

std::string archive_message(struct archive* a, std::string_view fallback) {
  const char* text = archive_error_string(a);
  return text ? std::string(text) : std::string(fallback);
}

// The tar stream's sink: deflates everything libarchive hands over into one growing buffer.
class GzipSink {
 public:
  // Appends after what `out` holds already.
  GzipSink(std::string& out, std::int64_t export_time) : out_(out), used_(out.size()) {
    if (deflateInit2(&stream_, 9, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
      throw ArchiveError("cannot start gzip compression");
    }
    header_.time = static_cast<uLong>(export_time);
    header_.os = GZIP_OS_UNKNOWN;
    if (deflateSetHeader(&stream_, &header_) != Z_OK) {
      deflateEnd(&stream_);
      throw ArchiveError("cannot set the gzip header");
    }
  }
  ~GzipSink() { deflateEnd(&stream_); }
  GzipSink(const GzipSink&) = delete;
  GzipSink& operator=(const GzipSink&) = delete;

  // Compresses `size` bytes; with `finish` the stream is ended. False on a zlib failure.
  bool put(const void* data, std::size_t size, bool finish) {
    stream_.next_in = static_cast<Bytef*>(const_cast<void*>(data));
    stream_.avail_in = static_cast<uInt>(size);
    int flush = finish ? Z_FINISH : Z_NO_FLUSH;
    for (;;) {
      if (out_.size() - used_ < 64 * 1024) out_.resize(std::max<std::size_t>(out_.size() * 3 / 2, used_ + 256 * 1024));
      stream_.next_out = reinterpret_cast<Bytef*>(out_.data() + used_);
      stream_.avail_out = static_cast<uInt>(std::min<std::size_t>(out_.size() - used_, 1u << 30));
      uInt before = stream_.avail_out;
      int rc = deflate(&stream_, flush);
      used_ += before - stream_.avail_out;
      if (rc == Z_STREAM_ERROR) return false;
      if (finish ? rc == Z_STREAM_END : (stream_.avail_in == 0 && stream_.avail_out != 0)) break;
    }
    return true;
  }
  // Cuts the buffer to the bytes written.
  void trim() { out_.resize(used_); }

 private:
  std::string& out_;
  std::size_t used_;
  z_stream stream_{};
  gz_header header_{};
};

la_ssize_t sink_write(struct archive*, void* client, const void* buffer, size_t length) {
  return static_cast<GzipSink*>(client)->put(buffer, length, false) ? static_cast<la_ssize_t>(length) : -1;
}

int sink_close(struct archive*, void* client) {
  return static_cast<GzipSink*>(client)->put(nullptr, 0, true) ? ARCHIVE_OK : ARCHIVE_FATAL;
}

void check(struct archive* a, int rc, std::string_view what) {
  if (rc < ARCHIVE_WARN) throw ArchiveError(std::string(what) + ": " + archive_message(a, "archive error"));
}

}  // namespace

// ---- Member bytes ----

std::string memory_line(const StoredMemoryRecord& memory) {
  std::string line = json_text(memory.to_json(), {.ensure_ascii = false, .compact = true});
  line.push_back('\n');
  return line;
}

std::string spaced_line(const ojson& object) {
  std::string line = json_text(object);
  line.push_back('\n');
  return line;
}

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

std::string_view bare_member_name(std::string_view member) {
  return member.starts_with(MEMBER_FOLDER) ? member.substr(MEMBER_FOLDER.size()) : member;
}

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

std::vector<std::string_view> member_lines(std::string_view member) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < member.size()) {
    std::size_t end = member.find_first_of("\r\n", start);
    if (end == std::string_view::npos) end = member.size();
    std::string_view line = member.substr(start, end - start);
    if (!strip(line).empty()) lines.push_back(line);
    start = end + 1;
    if (end < member.size() && member[end] == '\r' && start < member.size() && member[start] == '\n') ++start;
  }
  return lines;
}

// ---- Checksums ----

std::map<std::string, std::string, std::less<>> parse_checksums(std::string_view text) {
  std::map<std::string, std::string, std::less<>> digests;
  for (const std::string& line : splitlines(strip(text))) {
    std::size_t cut = line.find("  ");
    if (cut == std::string::npos) throw ArchiveError("malformed checksum line: '" + line + "'");
    digests[line.substr(cut + 2)] = line.substr(0, cut);
  }
  return digests;
}

void verify_checksums(const ArchiveMembers& members, bool with_vectors) {
  auto listing = members.find(CHECKSUMS_MEMBER);
  auto digests = parse_checksums(listing == members.end() ? std::string_view() : std::string_view(listing->second));
  for (std::string_view member : CHECKED_MEMBERS) {
    std::string_view name = bare_member_name(member);
    auto listed = digests.find(name);
    if (member == VECTORS_MEMBER && (!with_vectors || listed == digests.end())) continue;
    auto content = members.find(member);
    std::string actual = sha256_hex(content == members.end() ? std::string_view() : std::string_view(content->second));
    if (listed == digests.end() || listed->second != actual) {
      throw ChecksumMismatchError("checksum mismatch for " + std::string(name));
    }
  }
}

// ---- Container ----

void write_archive(std::string& out, std::span<const std::string* const, 6> contents, std::int64_t export_time) {
  std::size_t plain = 0;
  for (const std::string* content : contents) plain += content->size();
  out.reserve(out.size() + plain / 3 + 64 * 1024);  // JSON lines shrink to about a fifth
  GzipSink sink(out, export_time);
  ArchivePtr a(archive_write_new());
  if (!a) throw ArchiveError("cannot create an archive writer");
  check(a.get(), archive_write_set_format_ustar(a.get()), "tar format");
  check(a.get(), archive_write_add_filter_none(a.get()), "tar filter");
  check(a.get(), archive_write_set_bytes_per_block(a.get(), RECORD_BYTES), "tar block size");
  check(a.get(), archive_write_set_bytes_in_last_block(a.get(), RECORD_BYTES), "tar block size");
  check(a.get(), archive_write_open2(a.get(), &sink, nullptr, sink_write, sink_close, nullptr), "tar open");
  for (std::size_t i = 0; i < MEMBER_NAMES.size(); ++i) {
    EntryPtr entry(archive_entry_new());
    if (!entry) throw ArchiveError("cannot create an archive entry");
    std::string name(MEMBER_NAMES[i]);
    archive_entry_set_pathname(entry.get(), name.c_str());
    archive_entry_set_filetype(entry.get(), AE_IFREG);
    archive_entry_set_perm(entry.get(), MEMBER_MODE);
    archive_entry_set_size(entry.get(), static_cast<la_int64_t>(contents[i]->size()));
    archive_entry_set_mtime(entry.get(), static_cast<time_t>(export_time), 0);
    archive_entry_set_uid(entry.get(), 0);
    archive_entry_set_gid(entry.get(), 0);
    check(a.get(), archive_write_header(a.get(), entry.get()), "tar header");
    const std::string& data = *contents[i];
    for (std::size_t at = 0; at < data.size();) {
      la_ssize_t n = archive_write_data(a.get(), data.data() + at, data.size() - at);
      if (n <= 0) throw ArchiveError("tar data: " + archive_message(a.get(), "write failed"));
      at += static_cast<std::size_t>(n);
    }
  }
  check(a.get(), archive_write_close(a.get()), "tar close");
  sink.trim();
}

ArchiveMembers read_archive(std::string_view data, std::uint64_t max_unpacked) {
  ArchivePtr a(archive_read_new());
  if (!a) throw ArchiveError("cannot create an archive reader");
  archive_read_support_filter_gzip(a.get());
  archive_read_support_format_tar(a.get());
  if (archive_read_open_memory(a.get(), data.data(), data.size()) != ARCHIVE_OK) {
    throw ArchiveError("not a gzip-compressed tar archive: " + archive_message(a.get(), "unreadable"));
  }
  if (archive_filter_code(a.get(), 0) != ARCHIVE_FILTER_GZIP) {
    throw ArchiveError("not a gzip-compressed tar archive: the data is not gzip-compressed");
  }
  auto too_large = [&] { return ArchiveError("archive unpacks to more than " + std::to_string(max_unpacked) + " bytes"); };
  auto check_unpacked = [&] {
    if (static_cast<std::uint64_t>(archive_filter_bytes(a.get(), 0)) > max_unpacked) throw too_large();
  };
  ArchiveMembers members;
  archive_entry* entry = nullptr;
  for (;;) {
    int rc = archive_read_next_header(a.get(), &entry);
    if (rc == ARCHIVE_EOF) break;
    if (rc < ARCHIVE_WARN) throw ArchiveError("not a gzip-compressed tar archive: " + archive_message(a.get(), "bad header"));
    check_unpacked();
    if (archive_entry_filetype(entry) != AE_IFREG) continue;
    const char* path = archive_entry_pathname(entry);
    std::string content;
    if (archive_entry_size_is_set(entry)) {
      auto size = static_cast<std::uint64_t>(std::max<la_int64_t>(archive_entry_size(entry), 0));
      auto unpacked = static_cast<std::uint64_t>(archive_filter_bytes(a.get(), 0));
      if (size > max_unpacked - std::min(unpacked, max_unpacked)) throw too_large();
      content.reserve(static_cast<std::size_t>(size));
    }
    for (;;) {
      const void* block = nullptr;
      size_t size = 0;
      la_int64_t offset = 0;
      int got = archive_read_data_block(a.get(), &block, &size, &offset);
      if (got == ARCHIVE_EOF) break;
      if (got < ARCHIVE_WARN) throw ArchiveError("damaged archive: " + archive_message(a.get(), "read failed"));
      check_unpacked();
      if (static_cast<std::uint64_t>(offset) > content.size()) content.resize(static_cast<std::size_t>(offset), '\0');
      content.append(static_cast<const char*>(block), size);
    }
    members[path ? path : ""] = std::move(content);
  }
  return members;
}

ArchiveMembers open_archive(std::string_view data, const std::optional<std::string>& passphrase,
                            std::uint64_t max_unpacked) {
  if (!is_enveloped(data)) return read_archive(data, max_unpacked);
  std::string plain = decrypt_envelope(data, passphrase);
  return read_archive(plain, max_unpacked);
}

}  // namespace mnera
