// The error types of reading and writing portable archives; the message is the text that callers
// show (the route's log, the command line's standard error).
#pragma once
#include <stdexcept>

namespace mnera {

class ArchiveError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A member whose SHA-256 differs from its checksum line, or that has none: "checksum mismatch for
// <bare name>". Told apart from other refusals by the command line's `verify`.
class ChecksumMismatchError : public ArchiveError {
 public:
  using ArchiveError::ArchiveError;
};

}  // namespace mnera
