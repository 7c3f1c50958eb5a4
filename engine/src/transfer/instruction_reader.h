// Reading the instruction files and notes that the importers parse: whole UTF-8 texts from
// regular files only, so that a crafted link or a stray FIFO, device or socket can neither hang
// the reader nor stream without end.
#pragma once
#include <cstddef>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

namespace mnera {

// Largest instruction file or note that is read.
inline constexpr std::size_t INSTRUCTION_FILE_MAX_BYTES = 8u * 1024 * 1024;

// A file that cannot be read as an instruction file (missing, a folder, unreadable, too large,
// not UTF-8); the message names the file.
class InstructionFileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The text of the file at `path` (symbolic links followed), with a leading byte-order mark
// removed and every CR LF and lone CR turned into LF. nullopt, after a warning in the log, when
// the path names a FIFO, device or socket. Throws InstructionFileError for every other failure,
// a folder included.
std::optional<std::string> read_instruction_file(const std::filesystem::path& path);

}  // namespace mnera
