// Identifiers and digests: random and name-based UUIDs, SHA-256 hex.
#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace mnera {

// A random (version 4) UUID in lower-case hyphenated form, from OpenSSL's RAND_bytes.
std::string uuid4();

// The name-based (version 5, SHA-1) UUID of `name` in the DNS namespace, lower-case hyphenated.
std::string uuid5_dns(std::string_view name);

// SHA-256 of the bytes as 64 lower-case hex digits.
std::string sha256_hex(std::string_view bytes);

// SHA-256 of bytes that arrive in pieces; hex() gives what sha256_hex gives for all of them.
class Sha256Stream {
 public:
  Sha256Stream();
  ~Sha256Stream();
  Sha256Stream(const Sha256Stream&) = delete;
  Sha256Stream& operator=(const Sha256Stream&) = delete;
  void update(std::string_view bytes);
  // The digest of everything so far; the stream then starts again from nothing.
  std::string hex();

 private:
  void* ctx_;  // EVP_MD_CTX
};

// True when the text is a UUID in any form canonical_uuid accepts.
bool is_uuid(std::string_view text);

// The lower-case hyphenated form of a UUID text, or nullopt when it is not one. Accepts the
// hyphenated form in either case, the 32-digit form, and either wrapped in "{...}" or "urn:uuid:".
std::optional<std::string> canonical_uuid(std::string_view text);

}  // namespace mnera
