#include "cli/output_file.h"

#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>

namespace mnera::cli {
namespace {

// The longest chain of symbolic links followed, as the kernel's own limit.
constexpr int MAX_LINK_HOPS = 40;

std::string folder_of(const std::string& path) {
  const auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// What a chain of symbolic links starting at `path` ends in, when that does not exist (yet): the
// path the new file gets, so that the link stays and names it.
std::string follow_dangling_links(std::string path) {
  for (int hops = 0; hops < MAX_LINK_HOPS; ++hops) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
    std::string target(PATH_MAX, '\0');
    const ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
    if (n <= 0) return path;
    target.resize(static_cast<std::size_t>(n));
    path = target.front() == '/' ? target : folder_of(path) + "/" + target;
  }
  return path;
}

// The path of a regular file with its links resolved, when that path still names the same file
// (not so for a deleted file reached through /proc/self/fd); empty otherwise.
std::string resolved_regular_file(const std::string& path, const struct stat& st) {
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
  if (!real) return {};
  struct stat resolved {};
  if (::stat(real.get(), &resolved) != 0 || !same_file(resolved, st)) return {};
  return real.get();
}

}  // namespace

OutputFile::OutputFile(std::string path) : path_(std::move(path)) {
  if (path_.empty()) fail("no path given");
  struct stat out {};
  const bool have_out = ::fstat(STDOUT_FILENO, &out) == 0;
  struct stat st {};
  if (path_ == "-" || (::stat(path_.c_str(), &st) == 0 && have_out && same_file(st, out))) {
    fd_ = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 0);
    if (fd_ < 0) fail(std::strerror(errno));
    standard_output_ = true;
    return;
  }
  if (::stat(path_.c_str(), &st) != 0) {
    if (errno != ENOENT) fail(std::strerror(errno));
    open_beside_or_in_place(follow_dangling_links(path_), false);
    return;
  }
  if (S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode)) {
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
    if (fd_ < 0) fail(std::strerror(errno));
    return;
  }
  if (S_ISDIR(st.st_mode)) fail("it is a folder; name a file to write the archive to");
  if (!S_ISREG(st.st_mode)) fail("it is not a regular file, a FIFO or a character device");
  std::string target = resolved_regular_file(path_, st);
  if (target.empty()) {
    // Reached only through a name the kernel resolves itself: written where it is.
    target_ = path_;
    target_exists_ = true;
    mode_ = Mode::in_place;
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
    if (fd_ < 0) fail(std::strerror(errno));
    return;
  }
  open_beside_or_in_place(target, true);
}

void OutputFile::open_beside_or_in_place(const std::string& target, bool exists) {
  target_ = target;
  target_exists_ = exists;
  struct stat st {};
  if (exists) {
    // A file the user may not write is not replaced behind its back.
    if (::faccessat(AT_FDCWD, target.c_str(), W_OK, AT_EACCESS) != 0) fail(std::strerror(errno));
    if (::stat(target.c_str(), &st) != 0) fail(std::strerror(errno));
  }
  const auto in_place = [&] {
    mode_ = Mode::in_place;
    fd_ = ::open(target.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
    if (fd_ < 0) fail(std::strerror(errno));
  };
  // A file with other names keeps them all only when written where it is.
  if (exists && st.st_nlink > 1) return in_place();
  part_ = target + ".part-" + std::to_string(::getpid());
  // The archive holds the memories themselves: a new file is the user's alone.
  fd_ = ::open(part_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0600);
  if (fd_ < 0) {
    const int why = errno;
    part_.clear();
    if (exists) return in_place();  // e.g. a writable file in a folder the user cannot write
    fail(std::strerror(why));
  }
  mode_ = Mode::beside;
  if (!exists) return;
  struct stat part {};
  bool kept = ::fstat(fd_, &part) == 0;
  if (kept && (part.st_uid != st.st_uid || part.st_gid != st.st_gid)) {
    kept = ::fchown(fd_, st.st_uid, st.st_gid) == 0;
  }
  // After the owner, which clears the set-id bits.
  kept = kept && ::fchmod(fd_, st.st_mode & 07777) == 0;
  if (!kept) {
    ::close(std::exchange(fd_, -1));
    ::unlink(part_.c_str());
    part_.clear();
    in_place();
  }
}

OutputFile::~OutputFile() {
  if (fd_ >= 0) ::close(fd_);
  if (mode_ == Mode::beside && !committed_ && !part_.empty()) ::unlink(part_.c_str());
}

void OutputFile::fail(const std::string& why) const { throw OutputError("cannot write " + path_ + ": " + why); }

bool OutputFile::write(const char* data, std::size_t size) noexcept {
  if (mode_ == Mode::in_place && !emptied_) {
    if (::ftruncate(fd_, 0) != 0) {
      error_ = "cannot write " + path_ + ": " + std::strerror(errno);
      return false;
    }
    emptied_ = true;
  }
  if (kept_.size() < keep_limit_) kept_.append(data, std::min(size, keep_limit_ - kept_.size()));
  while (size > 0) {
    const ssize_t n = ::write(fd_, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      error_ = "cannot write " + path_ + ": " + std::strerror(errno);
      return false;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
    written_ += static_cast<std::uint64_t>(n);
  }
  return true;
}

void OutputFile::commit() {
  if (mode_ == Mode::in_place && !emptied_ && ::ftruncate(fd_, 0) != 0) fail(std::strerror(errno));
  // The bytes are on disk before the file takes the path's place.
  if (mode_ == Mode::beside && ::fsync(fd_) != 0) fail(std::strerror(errno));
  const int closed = ::close(std::exchange(fd_, -1));
  if (closed != 0 && errno != EINTR) fail(std::strerror(errno));
  if (mode_ == Mode::beside) {
    // Where nothing was, nothing that appeared meanwhile is replaced.
    int renamed =
        ::renameat2(AT_FDCWD, part_.c_str(), AT_FDCWD, target_.c_str(), target_exists_ ? 0 : RENAME_NOREPLACE);
    if (renamed != 0 && (errno == EINVAL || errno == ENOSYS) && !target_exists_) {
      renamed = ::rename(part_.c_str(), target_.c_str());
    }
    if (renamed != 0) fail(std::strerror(errno));
  }
  committed_ = true;
}

}  // namespace mnera::cli
