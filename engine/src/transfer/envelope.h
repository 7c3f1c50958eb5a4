// The passphrase envelope of an enciphered archive: "MNERAPACK1", a big-endian 32-bit PBKDF2
// iteration count, a 16-byte salt and a 12-byte nonce, then the AES-256-GCM ciphertext of the
// plain archive with its 16-byte tag last (no associated data). The key is PBKDF2-HMAC-SHA256
// of the UTF-8 passphrase. Depends on OpenSSL only, so the command line links it without the
// engine. Key material is wiped after use.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "transfer/archive_error.h"

namespace mnera {

inline constexpr std::string_view ENVELOPE_MAGIC = "MNERAPACK1";
inline constexpr std::uint32_t PBKDF2_ITERATIONS = 600000;  // what every writer puts
// Readers refuse more: an envelope's header names its own count, and each round costs the reader,
// so an upload of a hundred bytes could otherwise hold a thread for seconds. A little over three
// times what writers put.
inline constexpr std::uint32_t PBKDF2_MAX_ITERATIONS = 2000000;
inline constexpr std::size_t SALT_BYTES = 16;
inline constexpr std::size_t NONCE_BYTES = 12;
inline constexpr std::size_t KEY_BYTES = 32;
inline constexpr std::size_t TAG_BYTES = 16;
inline constexpr std::size_t ENVELOPE_HEADER_BYTES = 42;

inline constexpr std::string_view PASSPHRASE_REQUIRED = "archive is encrypted; passphrase required";
inline constexpr std::string_view ENVELOPE_TRUNCATED = "encrypted archive is truncated";
inline constexpr std::string_view DECRYPT_FAILED = "failed to decrypt archive (wrong passphrase or corrupt data)";

// Overwrites a passphrase or key in place, then empties it.
void wipe_secret(std::string& secret);
// Overwrites `size` bytes at `data` that may hold a secret.
void wipe_bytes(char* data, std::size_t size);

// Overwrites and resets the passphrase in `secret`, if any, when the scope ends, also on an error.
struct WipeOnExit {
  std::optional<std::string>& secret;
  ~WipeOnExit();
};

// True when the bytes begin with the envelope magic.
bool is_enveloped(std::string_view data);

// The 32-byte PBKDF2-HMAC-SHA256 key of the passphrase.
std::string derive_key(std::string_view passphrase, std::string_view salt, std::uint32_t iterations);

// Enciphers an archive as it is written: header() first, then every piece of the plain archive
// through seal() in order, then the tag that finish() gives. Fresh salt and nonce; the key is
// derived once, here. `iterations` other than PBKDF2_ITERATIONS is for tests only.
class EnvelopeSealer {
 public:
  explicit EnvelopeSealer(std::string_view passphrase, std::uint32_t iterations = PBKDF2_ITERATIONS);
  ~EnvelopeSealer();
  EnvelopeSealer(const EnvelopeSealer&) = delete;
  EnvelopeSealer& operator=(const EnvelopeSealer&) = delete;
  // The 42 header bytes.
  const std::string& header() const { return header_; }
  // Enciphers the bytes in place.
  void seal(char* data, std::size_t size);
  // The 16-byte authentication tag that ends the envelope.
  std::string finish();

 private:
  struct State;
  std::string header_;
  std::unique_ptr<State> state_;
};

// Enciphers `buffer` in place: its first ENVELOPE_HEADER_BYTES bytes are room for the header
// (overwritten), the rest is the plain archive; the tag is appended. Fresh salt and nonce.
// `iterations` other than PBKDF2_ITERATIONS is for tests only.
void seal_envelope(std::string& buffer, std::string_view passphrase, std::uint32_t iterations = PBKDF2_ITERATIONS);

// The envelope bytes of a plain archive (a copy; see seal_envelope).
std::string encrypt_envelope(std::string_view plain, std::string_view passphrase,
                             std::uint32_t iterations = PBKDF2_ITERATIONS);

// The plain archive inside an envelope. Throws ArchiveError, checked in this order:
// PASSPHRASE_REQUIRED (no or empty passphrase), ENVELOPE_TRUNCATED (under 42 bytes),
// DECRYPT_FAILED (an iteration count of 0 or above PBKDF2_MAX_ITERATIONS, refused before any
// key derivation; or failed authentication).
std::string decrypt_envelope(std::string_view data, const std::optional<std::string>& passphrase);

}  // namespace mnera
