// Where a download goes: the path exactly as the user named it.
#pragma once
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace mnera::cli {

// A download target that cannot be opened, written or put in place; the message names the path
// and says why.
class OutputError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The file a download is written to, chosen by what the path is:
// - "-", or the very file standard output is (/dev/stdout, /proc/self/fd/1), is standard output;
// - a FIFO or a character device (/dev/null, a terminal) receives the stream as it comes;
// - a regular file, or a path where nothing is yet, is written beside it and put in its place when
//   committed, so that a failed download leaves nothing behind: an existing file keeps its mode
//   and owner, a new one is private (0600). When that is not possible without changing what the
//   path is (the folder is not writable, the owner cannot be kept, the file has other hard links),
//   the existing file is written in place, emptied only when the first byte arrives;
// - a symbolic link is followed: its target is written as above and the link stays as it is;
// - anything else (a folder, a socket, a block device) is refused.
// Opening refuses a path that cannot be written before any request is made.
class OutputFile {
 public:
  explicit OutputFile(std::string path);
  ~OutputFile();  // not committed: a file written beside is removed
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  // Appends the bytes; false when they cannot be written (error() says why).
  bool write(const char* data, std::size_t size) noexcept;
  // Ends the download: everything written reaches the file, which takes the path's place.
  void commit();

  // The path as given.
  const std::string& path() const { return path_; }
  // True when the download goes to standard output.
  bool is_standard_output() const { return standard_output_; }
  std::uint64_t written() const { return written_; }
  // Why the last write failed.
  const std::string& error() const { return error_; }

  // The first bytes of the download, up to `limit` given before the first write, kept in memory;
  // whole_kept() is true when they are all of it.
  void keep_first(std::size_t limit) { keep_limit_ = limit; }
  std::string_view kept() const { return kept_; }
  bool whole_kept() const { return written_ == kept_.size(); }

 private:
  enum class Mode { stream, beside, in_place };
  [[noreturn]] void fail(const std::string& why) const;
  void open_beside_or_in_place(const std::string& target, bool exists);

  std::string path_;
  Mode mode_ = Mode::stream;
  int fd_ = -1;
  bool standard_output_ = false;
  std::string target_;  // the regular file written (links followed)
  std::string part_;    // the file written beside it, while not committed
  bool target_exists_ = false;
  bool committed_ = false;
  bool emptied_ = false;  // an existing file written in place, once the first byte came
  std::uint64_t written_ = 0;
  std::string error_;
  std::size_t keep_limit_ = 0;
  std::string kept_;
};

}  // namespace mnera::cli
