#include "transfer/envelope.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <memory>

namespace mnera {
namespace {

constexpr std::size_t ITERATIONS_AT = ENVELOPE_MAGIC.size();
constexpr std::size_t SALT_AT = ITERATIONS_AT + 4;
constexpr std::size_t NONCE_AT = SALT_AT + SALT_BYTES;
static_assert(NONCE_AT + NONCE_BYTES == ENVELOPE_HEADER_BYTES);

// A derived key that is wiped when it goes out of scope.
class Key {
 public:
  Key(std::string_view passphrase, std::string_view salt, std::uint32_t iterations)
      : bytes_(derive_key(passphrase, salt, iterations)) {}
  ~Key() { wipe_secret(bytes_); }
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
  const unsigned char* data() const { return reinterpret_cast<const unsigned char*>(bytes_.data()); }

 private:
  std::string bytes_;
};

struct CipherFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using Cipher = std::unique_ptr<EVP_CIPHER_CTX, CipherFree>;

Cipher new_cipher() {
  Cipher ctx(EVP_CIPHER_CTX_new());
  if (!ctx) throw ArchiveError("cannot create a cipher context");
  return ctx;
}

unsigned char* bytes_of(std::string& s, std::size_t at = 0) { return reinterpret_cast<unsigned char*>(s.data() + at); }
const unsigned char* bytes_of(std::string_view s, std::size_t at = 0) {
  return reinterpret_cast<const unsigned char*>(s.data() + at);
}

// EVP lengths are int: the cipher runs over chunks of this size.
constexpr std::size_t CHUNK = 1u << 30;

}  // namespace

void wipe_bytes(char* data, std::size_t size) {
  if (size > 0) OPENSSL_cleanse(data, size);
}

void wipe_secret(std::string& secret) {
  if (!secret.empty()) OPENSSL_cleanse(secret.data(), secret.size());
  secret.clear();
}

WipeOnExit::~WipeOnExit() {
  if (secret) wipe_secret(*secret);
  secret.reset();
}

bool is_enveloped(std::string_view data) { return data.substr(0, ENVELOPE_MAGIC.size()) == ENVELOPE_MAGIC; }

std::string derive_key(std::string_view passphrase, std::string_view salt, std::uint32_t iterations) {
  std::string key(KEY_BYTES, '\0');
  if (PKCS5_PBKDF2_HMAC(passphrase.data(), static_cast<int>(passphrase.size()), bytes_of(salt),
                        static_cast<int>(salt.size()), static_cast<int>(iterations), EVP_sha256(),
                        static_cast<int>(key.size()), bytes_of(key)) != 1) {
    throw ArchiveError("key derivation failed");
  }
  return key;
}

struct EnvelopeSealer::State {
  Cipher ctx = new_cipher();
};

EnvelopeSealer::EnvelopeSealer(std::string_view passphrase, std::uint32_t iterations)
    : header_(ENVELOPE_HEADER_BYTES, '\0'), state_(std::make_unique<State>()) {
  header_.replace(0, ENVELOPE_MAGIC.size(), ENVELOPE_MAGIC);
  for (int i = 0; i < 4; ++i) header_[ITERATIONS_AT + i] = static_cast<char>((iterations >> (24 - 8 * i)) & 0xFF);
  if (RAND_bytes(bytes_of(header_, SALT_AT), static_cast<int>(SALT_BYTES + NONCE_BYTES)) != 1) {
    throw ArchiveError("no random bytes for the envelope");
  }
  Key key(passphrase, std::string_view(header_).substr(SALT_AT, SALT_BYTES), iterations);
  EVP_CIPHER_CTX* ctx = state_->ctx.get();
  if (EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(NONCE_BYTES), nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx, nullptr, nullptr, key.data(), bytes_of(header_, NONCE_AT)) != 1) {
    throw ArchiveError("cannot start the cipher");
  }
}

EnvelopeSealer::~EnvelopeSealer() = default;

void EnvelopeSealer::seal(char* data, std::size_t size) {
  // GCM is a stream mode: the ciphertext is as long as the plain text and may overwrite it.
  auto* bytes = reinterpret_cast<unsigned char*>(data);
  for (std::size_t at = 0; at < size;) {
    int n = static_cast<int>(std::min(CHUNK, size - at));
    int out = 0;
    if (EVP_EncryptUpdate(state_->ctx.get(), bytes + at, &out, bytes + at, n) != 1 || out != n) {
      throw ArchiveError("encryption failed");
    }
    at += static_cast<std::size_t>(n);
  }
}

std::string EnvelopeSealer::finish() {
  int tail = 0;
  unsigned char tag[TAG_BYTES];
  if (EVP_EncryptFinal_ex(state_->ctx.get(), tag, &tail) != 1 ||
      EVP_CIPHER_CTX_ctrl(state_->ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(TAG_BYTES), tag) != 1) {
    throw ArchiveError("encryption failed");
  }
  return std::string(reinterpret_cast<const char*>(tag), TAG_BYTES);
}

void seal_envelope(std::string& buffer, std::string_view passphrase, std::uint32_t iterations) {
  if (buffer.size() < ENVELOPE_HEADER_BYTES) throw ArchiveError("envelope buffer has no room for its header");
  EnvelopeSealer sealer(passphrase, iterations);
  buffer.replace(0, ENVELOPE_HEADER_BYTES, sealer.header());
  sealer.seal(buffer.data() + ENVELOPE_HEADER_BYTES, buffer.size() - ENVELOPE_HEADER_BYTES);
  buffer.append(sealer.finish());
}

std::string encrypt_envelope(std::string_view plain, std::string_view passphrase, std::uint32_t iterations) {
  std::string buffer;
  buffer.reserve(ENVELOPE_HEADER_BYTES + plain.size() + TAG_BYTES);
  buffer.assign(ENVELOPE_HEADER_BYTES, '\0');
  buffer.append(plain);
  seal_envelope(buffer, passphrase, iterations);
  return buffer;
}

std::string decrypt_envelope(std::string_view data, const std::optional<std::string>& passphrase) {
  if (!passphrase || passphrase->empty()) throw ArchiveError(std::string(PASSPHRASE_REQUIRED));
  if (data.size() < ENVELOPE_HEADER_BYTES) throw ArchiveError(std::string(ENVELOPE_TRUNCATED));
  std::uint32_t iterations = 0;
  for (int i = 0; i < 4; ++i) iterations = (iterations << 8) | static_cast<unsigned char>(data[ITERATIONS_AT + i]);
  std::string_view body = data.substr(ENVELOPE_HEADER_BYTES);
  if (iterations == 0 || iterations > PBKDF2_MAX_ITERATIONS || body.size() < TAG_BYTES) {
    throw ArchiveError(std::string(DECRYPT_FAILED));
  }
  std::string_view ciphertext = body.substr(0, body.size() - TAG_BYTES);
  std::string tag(body.substr(ciphertext.size()));
  Key key(*passphrase, data.substr(SALT_AT, SALT_BYTES), iterations);

  Cipher ctx = new_cipher();
  if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(NONCE_BYTES), nullptr) != 1 ||
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), bytes_of(data, NONCE_AT)) != 1) {
    throw ArchiveError("cannot start the cipher");
  }
  std::string plain(ciphertext.size(), '\0');
  for (std::size_t at = 0; at < ciphertext.size();) {
    int n = static_cast<int>(std::min(CHUNK, ciphertext.size() - at));
    int out = 0;
    if (EVP_DecryptUpdate(ctx.get(), bytes_of(plain, at), &out, bytes_of(ciphertext, at), n) != 1) {
      throw ArchiveError(std::string(DECRYPT_FAILED));
    }
    at += static_cast<std::size_t>(n);
  }
  int tail = 0;
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(TAG_BYTES), tag.data()) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), bytes_of(plain, plain.size()), &tail) != 1) {
    OPENSSL_cleanse(plain.data(), plain.size());
    throw ArchiveError(std::string(DECRYPT_FAILED));
  }
  return plain;
}

}  // namespace mnera
