#include "transfer/instruction_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include <spdlog/spdlog.h>

#include "common/text.h"

namespace mnera {

namespace {

constexpr std::string_view UTF8_BOM = "\xEF\xBB\xBF";

[[noreturn]] void fail(const std::filesystem::path& path, std::string_view what) {
  throw InstructionFileError(path.string() + ": " + std::string(what));
}

[[noreturn]] void fail_errno(const std::filesystem::path& path, int error) { fail(path, std::strerror(error)); }

// Closes the descriptor when the read ends, however it ends.
struct Fd {
  int fd;
  ~Fd() { ::close(fd); }
};

const char* special_kind(mode_t mode) {
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
  return "not a regular file";
}

}  // namespace

std::optional<std::string> read_instruction_file(const std::filesystem::path& path) {
  // Non-blocking: opening a FIFO without a writer or a device must not wait.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    int error = errno;
    struct stat st {};
    if (error == ENXIO && ::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
      spdlog::warn("Skipping {}: {}", path.string(), special_kind(st.st_mode));
      return std::nullopt;
    }
    fail_errno(path, error);
  }
  Fd guard{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) fail_errno(path, errno);
  if (S_ISDIR(st.st_mode)) fail_errno(path, EISDIR);
  if (!S_ISREG(st.st_mode)) {
    spdlog::warn("Skipping {}: {}", path.string(), special_kind(st.st_mode));
    return std::nullopt;
  }
  if (static_cast<std::uintmax_t>(st.st_size) > INSTRUCTION_FILE_MAX_BYTES) {
    fail(path, "file is larger than 8 MiB");
  }

  // The size is checked again while reading: the file may grow after fstat.
  std::string bytes;
  char buffer[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail_errno(path, errno);
    }
    if (n == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
    if (bytes.size() > INSTRUCTION_FILE_MAX_BYTES) fail(path, "file is larger than 8 MiB");
  }
  if (!is_valid_utf8(bytes)) fail(path, "not valid UTF-8");
  std::string_view text = bytes;
  if (text.starts_with(UTF8_BOM)) text.remove_prefix(UTF8_BOM.size());
  return normalize_line_ends(text);
}

}  // namespace mnera
