#include "common/ids.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <pthread.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <stdexcept>

namespace mnera {
namespace {

using UuidBytes = std::array<unsigned char, 16>;

constexpr char kHex[] = "0123456789abcdef";

std::string hyphenated(const UuidBytes& b) {
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[b[i] >> 4]);
    out.push_back(kHex[b[i] & 0x0f]);
  }
  return out;
}

void set_version(UuidBytes& b, unsigned version) {
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | (version << 4));
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
}

// Digest of the concatenated parts with the given algorithm.
std::string digest(const EVP_MD* md, std::string_view a, std::string_view b = {}) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (ctx == nullptr) throw std::runtime_error("EVP_MD_CTX_new failed");
  bool ok = EVP_DigestInit_ex(ctx, md, nullptr) == 1 && EVP_DigestUpdate(ctx, a.data(), a.size()) == 1 &&
            EVP_DigestUpdate(ctx, b.data(), b.size()) == 1 && EVP_DigestFinal_ex(ctx, out, &len) == 1;
  EVP_MD_CTX_free(ctx);
  if (!ok) throw std::runtime_error("message digest failed");
  return std::string(reinterpret_cast<const char*>(out), len);
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool starts_with_icase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

// The 32 hex digits of a plain or hyphenated (8-4-4-4-12) UUID text, or nullopt.
std::optional<UuidBytes> parse_plain(std::string_view text) {
  bool with_hyphens = text.size() == 36;
  if (!with_hyphens && text.size() != 32) return std::nullopt;
  UuidBytes out{};
  std::size_t nibble = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (with_hyphens && (i == 8 || i == 13 || i == 18 || i == 23)) {
      if (text[i] != '-') return std::nullopt;
      continue;
    }
    int v = hex_value(text[i]);
    if (v < 0) return std::nullopt;
    out[nibble / 2] = static_cast<unsigned char>(out[nibble / 2] | (nibble % 2 ? v : v << 4));
    ++nibble;
  }
  return out;
}

// Random bytes for new ids, drawn from OpenSSL a block at a time per thread: one draw for 256 ids
// instead of one each (every draw costs a system call to check for a fork). A fork makes each
// thread of the child draw afresh, so parent and child never hand out the same bytes.
std::atomic<unsigned> forks{0};

void count_fork() { forks.fetch_add(1, std::memory_order_relaxed); }

void fill_random(unsigned char* out, std::size_t count) {
  static std::once_flag watch_forks;
  std::call_once(watch_forks, [] { pthread_atfork(nullptr, nullptr, count_fork); });
  struct Block {
    std::array<unsigned char, 4096> bytes{};
    std::size_t used = 4096;
    unsigned forks = 0;
  };
  thread_local Block block;
  const unsigned now = forks.load(std::memory_order_relaxed);
  if (block.used + count > block.bytes.size() || block.forks != now) {
    if (RAND_bytes(block.bytes.data(), static_cast<int>(block.bytes.size())) != 1) {
      throw std::runtime_error("RAND_bytes failed");
    }
    block.used = 0;
    block.forks = now;
  }
  std::memcpy(out, block.bytes.data() + block.used, count);
  OPENSSL_cleanse(block.bytes.data() + block.used, count);
  block.used += count;
}

}  // namespace

std::string uuid4() {
  UuidBytes b{};
  fill_random(b.data(), b.size());
  set_version(b, 4);
  return hyphenated(b);
}

std::string uuid5_dns(std::string_view name) {
  // 6ba7b810-9dad-11d1-80b4-00c04fd430c8
  static constexpr unsigned char kDns[16] = {0x6b, 0xa7, 0xb8, 0x10, 0x9d, 0xad, 0x11, 0xd1,
                                             0x80, 0xb4, 0x00, 0xc0, 0x4f, 0xd4, 0x30, 0xc8};
  std::string sha1 = digest(EVP_sha1(), std::string_view(reinterpret_cast<const char*>(kDns), sizeof kDns), name);
  UuidBytes b{};
  for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<unsigned char>(sha1[i]);
  set_version(b, 5);
  return hyphenated(b);
}

static std::string hex_of(std::string_view raw) {
  std::string out;
  out.reserve(raw.size() * 2);
  for (unsigned char c : raw) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 0x0f]);
  }
  return out;
}

std::string sha256_hex(std::string_view bytes) { return hex_of(digest(EVP_sha256(), bytes)); }

Sha256Stream::Sha256Stream() : ctx_(EVP_MD_CTX_new()) {
  if (ctx_ == nullptr || EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), EVP_sha256(), nullptr) != 1) {
    EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_));
    throw std::runtime_error("message digest failed");
  }
}

Sha256Stream::~Sha256Stream() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }

void Sha256Stream::update(std::string_view bytes) {
  if (EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), bytes.data(), bytes.size()) != 1) {
    throw std::runtime_error("message digest failed");
  }
}

std::string Sha256Stream::hex() {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  auto* ctx = static_cast<EVP_MD_CTX*>(ctx_);
  if (EVP_DigestFinal_ex(ctx, out, &len) != 1 || EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("message digest failed");
  }
  return hex_of(std::string_view(reinterpret_cast<const char*>(out), len));
}

std::optional<std::string> canonical_uuid(std::string_view text) {
  if (starts_with_icase(text, "urn:uuid:")) {
    text.remove_prefix(9);
  } else if (text.size() >= 2 && text.front() == '{' && text.back() == '}') {
    text = text.substr(1, text.size() - 2);
  }
  auto bytes = parse_plain(text);
  if (!bytes) return std::nullopt;
  return hyphenated(*bytes);
}

bool is_uuid(std::string_view text) { return canonical_uuid(text).has_value(); }

}  // namespace mnera
