// Helpers of the archive tests: tar files built member by member (with libarchive's own gzip
// filter, independent of the writer under test) and archives read back without the reader under
// test.
#pragma once
#include <archive.h>
#include <archive_entry.h>
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace mnera::test {

struct TarEntry {
  std::string name;
  std::string content;
  bool directory = false;
};

inline la_ssize_t append_to_string(struct archive*, void* out, const void* data, size_t size) {
  static_cast<std::string*>(out)->append(static_cast<const char*>(data), size);
  return static_cast<la_ssize_t>(size);
}

// A tar (gzip-compressed unless `gzip` is false) of the entries, in order.
inline std::string make_tar(const std::vector<TarEntry>& entries, bool gzip = true) {
  std::string out;
  struct archive* a = archive_write_new();
  archive_write_set_format_ustar(a);
  if (gzip) archive_write_add_filter_gzip(a);
  archive_write_set_bytes_in_last_block(a, 1);
  archive_write_open2(a, &out, nullptr, append_to_string, nullptr, nullptr);
  for (const auto& e : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.name.c_str());
    archive_entry_set_filetype(entry, e.directory ? AE_IFDIR : AE_IFREG);
    archive_entry_set_perm(entry, e.directory ? 0755 : 0644);
    archive_entry_set_size(entry, e.directory ? 0 : static_cast<la_int64_t>(e.content.size()));
    archive_write_header(a, entry);
    if (!e.directory) archive_write_data(a, e.content.data(), e.content.size());
    archive_entry_free(entry);
  }
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

// Runs a started zlib stream `s` over all of `data` and collects its output: `step` is deflate or
// inflate (with its flush argument) and answers false on a failure; `end` frees the stream.
template <class Step, class End>
inline std::string run_zlib(z_stream& s, const std::string& data, Step step, End end, const char* what) {
  s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  s.avail_in = static_cast<uInt>(data.size());
  std::string out;
  char buffer[65536];
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    s.next_out = reinterpret_cast<Bytef*>(buffer);
    s.avail_out = sizeof buffer;
    rc = step(s);
    if (rc != Z_OK && rc != Z_STREAM_END) {
      end(s);
      throw std::runtime_error(what);
    }
    out.append(buffer, sizeof buffer - s.avail_out);
  }
  end(s);
  return out;
}

// A gzip stream of the bytes (level 6, no file name).
inline std::string gzip(const std::string& data) {
  z_stream s{};
  if (deflateInit2(&s, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) throw std::runtime_error("deflateInit2");
  return run_zlib(
      s, data, [](z_stream& z) { return deflate(&z, Z_FINISH); }, [](z_stream& z) { deflateEnd(&z); },
      "deflate failed");
}

// An uncompressed tar of one old-style GNU sparse member (type 'S'): `data` stored once, placed
// after a hole of `hole` bytes, so the member's real size is hole + data.size().
inline std::string gnu_sparse_tar(const std::string& name, std::uint64_t hole, const std::string& data) {
  std::string header(512, '\0');
  auto put = [&](std::size_t at, std::size_t width, const std::string& text) {
    header.replace(at, text.size(), text);
    (void)width;
  };
  auto octal = [](std::uint64_t value, std::size_t width) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%0*llo", static_cast<int>(width - 1), static_cast<unsigned long long>(value));
    return std::string(buffer);
  };
  put(0, 100, name);
  put(100, 8, octal(0644, 8));
  put(108, 8, octal(0, 8));
  put(116, 8, octal(0, 8));
  put(124, 12, octal(data.size(), 12));
  put(136, 12, octal(0, 12));
  header[156] = 'S';
  put(257, 8, std::string("ustar  ", 7));
  put(386, 12, octal(hole, 12));                // first sparse entry: offset
  put(398, 12, octal(data.size(), 12));         // and length
  put(483, 12, octal(hole + data.size(), 12));  // real size
  header.replace(148, 8, std::string(8, ' '));
  unsigned sum = 0;
  for (unsigned char c : header) sum += c;
  char checksum[8];
  std::snprintf(checksum, sizeof checksum, "%06o", sum);
  header.replace(148, 7, std::string(checksum, 6) + '\0');
  std::string out = header + data + std::string((512 - data.size() % 512) % 512, '\0');
  out += std::string(1024, '\0');
  return out;
}

// `count` copies of `item` joined by commas.
inline std::string repeated(std::string_view item, std::size_t count) {
  std::string out;
  out.reserve(count * (item.size() + 1));
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) out += ',';
    out += item;
  }
  return out;
}

// The bytes inside a gzip stream.
inline std::string gunzip(const std::string& data) {
  z_stream s{};
  if (inflateInit2(&s, 15 + 16) != Z_OK) throw std::runtime_error("inflateInit2");
  return run_zlib(
      s, data, [](z_stream& z) { return inflate(&z, Z_NO_FLUSH); }, [](z_stream& z) { inflateEnd(&z); },
      "inflate failed");
}

}  // namespace mnera::test
