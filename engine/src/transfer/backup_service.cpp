#include "transfer/backup_service.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace mnera {

int open_unlinked_file(const std::filesystem::path& folder, std::string_view prefix) {
  std::string name = (folder / (std::string(prefix) + "-XXXXXX")).string();
  int fd = ::mkstemp(name.data());
  if (fd < 0) throw ArchiveError("cannot create a file in " + folder.string() + ": " + std::strerror(errno));
  ::unlink(name.c_str());
  return fd;
}

void write_all(int fd, std::string_view bytes) {
  for (std::size_t at = 0; at < bytes.size();) {
    ssize_t n = ::write(fd, bytes.data() + at, bytes.size() - at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw ArchiveError(std::string("cannot write a file: ") + std::strerror(errno));
    at += static_cast<std::size_t>(n);
  }
}

BackupService::BackupService(MemoryStore& store, VectorStore* vectors, ImportLimits limits,
                             std::filesystem::path spool_folder)
    : store_(store), vectors_(vectors), limits_(limits), spool_folder_(std::move(spool_folder)) {}

}  // namespace mnera
