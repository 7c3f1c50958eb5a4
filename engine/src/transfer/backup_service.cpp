/*
 * Gives exports and imports unlinked spool files: MemberSpool gathers appended bytes in a 1 MiB
 * buffer, writes it out once full, optionally digests everything appended, and reads the file back
 * with pread. Any read or read-back first flushes the buffer, so it sees every append.
 */
#include "transfer/backup_service.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace mnera {

int open_unlinked_file(const std::filesystem::path& folder, std::string_view prefix) {
  std::string name = (folder / (std::string(prefix) + "-XXXXXX")).string();
  // mkstemp rewrites the XXXXXX in `name` in place, so the unlink below removes the file it
  // actually made.
  int fd = ::mkstemp(name.data());
  if (fd < 0) throw ArchiveError("cannot create a file in " + folder.string() + ": " + std::strerror(errno));
  ::unlink(name.c_str());
  return fd;
}

void write_all(int fd, std::string_view bytes) {
  for (std::size_t at = 0; at < bytes.size();) {
    ssize_t n = ::write(fd, bytes.data() + at, bytes.size() - at);
    // A short write moves `at` forward and the loop writes the rest.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw ArchiveError(std::string("cannot write a file: ") + std::strerror(errno));
    at += static_cast<std::size_t>(n);
  }
}

MemberSpool::MemberSpool(const std::filesystem::path& folder, std::string_view prefix, bool digest)
    : fd_(open_unlinked_file(folder, prefix)) {
  buffer_.reserve(BUFFER_BYTES);
  if (digest) digest_.emplace();
}

MemberSpool::~MemberSpool() { ::close(fd_); }

void MemberSpool::append(std::string_view bytes) {
  if (digest_) digest_->update(bytes);
  size_ += bytes.size();
  buffer_.append(bytes);
  // Appends below 1 MiB stay in memory, so many small lines cost one write call.
  if (buffer_.size() >= BUFFER_BYTES) flush();
}

std::string MemberSpool::digest() { return digest_ ? digest_->hex() : std::string(); }

void MemberSpool::read_back(const std::function<void(std::string_view)>& each) {
  flush();
  std::string chunk(BUFFER_BYTES, '\0');
  for (std::uint64_t at = 0; at < size_;) {
    // pread leaves the descriptor's position alone, so later appends still land at the end of the
    // file.
    ssize_t n = ::pread(fd_, chunk.data(), chunk.size(), static_cast<off_t>(at));
    if (n < 0 && errno == EINTR) continue;
    // A zero read before `size_` is reached means the file holds less than was counted.
    if (n <= 0) throw ArchiveError(std::string("cannot read a spool file: ") + std::strerror(errno));
    each(std::string_view(chunk.data(), static_cast<std::size_t>(n)));
    at += static_cast<std::uint64_t>(n);
  }
}

std::size_t MemberSpool::read_at(std::uint64_t offset, char* out, std::size_t size) {
  if (!buffer_.empty()) flush();
  if (offset >= size_) return 0;
  // For example, with size_ 100, offset 90 and size 50, at most 10 bytes are asked for.
  size = static_cast<std::size_t>(std::min<std::uint64_t>(size, size_ - offset));
  for (;;) {
    ssize_t n = ::pread(fd_, out, size, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw ArchiveError(std::string("cannot read a spool file: ") + std::strerror(errno));
    return static_cast<std::size_t>(n);
  }
}

void MemberSpool::clear() {
  buffer_.clear();
  size_ = 0;
  // Re-emplacing starts a fresh digest, so it covers only bytes appended after the clear.
  if (digest_) digest_.emplace();
  // ftruncate does not move the position, so the lseek makes the next flush write from the start.
  if (::ftruncate(fd_, 0) != 0 || ::lseek(fd_, 0, SEEK_SET) != 0) {
    throw ArchiveError(std::string("cannot empty a spool file: ") + std::strerror(errno));
  }
}

void MemberSpool::flush() {
  write_all(fd_, buffer_);
  buffer_.clear();
}

BackupService::BackupService(MemoryStore& store, VectorStore* vectors, ImportLimits limits,
                             std::filesystem::path spool_folder)
    : store_(store), vectors_(vectors), limits_(limits), spool_folder_(std::move(spool_folder)) {}

}  // namespace mnera
