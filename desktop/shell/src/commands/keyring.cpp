#include "commands/keyring.h"

#include <libsecret/secret.h>
#include <sys/random.h>

#include <cerrno>
#include <cstring>

#include "common/text.h"

namespace mnera::shell {
namespace {

// Items are matched by their two attributes alone, whatever schema their writer named.
const SecretSchema* entry_schema() {
  static const SecretSchema schema = {
      "org.freedesktop.Secret.Generic",
      SECRET_SCHEMA_DONT_MATCH_NAME,
      {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING}, {"username", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &schema;
}

std::string take_error(GError* error) {
  std::string text = error != nullptr && error->message != nullptr ? error->message : "unknown keyring error";
  if (error != nullptr) g_error_free(error);
  return text;
}

// 32 bytes of the system's random source as 64 lower-case hex digits.
std::variant<std::string, std::string> random_hex_secret() {
  unsigned char bytes[32];
  std::size_t filled = 0;
  while (filled < sizeof bytes) {
    const ssize_t n = ::getrandom(bytes + filled, sizeof bytes - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::variant<std::string, std::string>(std::in_place_index<1>, std::strerror(errno));
    }
    filled += static_cast<std::size_t>(n);
  }
  static constexpr char digits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char b : bytes) {
    hex.push_back(digits[b >> 4]);
    hex.push_back(digits[b & 0x0f]);
  }
  return std::variant<std::string, std::string>(std::in_place_index<0>, hex);
}

std::variant<std::string, std::string> failure(std::string message) {
  return std::variant<std::string, std::string>(std::in_place_index<1>, std::move(message));
}

}  // namespace

std::variant<KeyringRead, std::string> KeyringEntry::read() const {
  GError* error = nullptr;
  gchar* found = secret_password_lookup_sync(entry_schema(), nullptr, &error, "service", KEYRING_SERVICE, "username",
                                             username_.c_str(), nullptr);
  if (error != nullptr) return take_error(error);
  if (found == nullptr) return KeyringRead{};
  std::string value(found);
  secret_password_free(found);
  return KeyringRead{std::move(value)};
}

std::optional<std::string> KeyringEntry::store(const std::string& secret) const {
  GError* error = nullptr;
  const std::string label = std::string(KEYRING_SERVICE) + " " + username_;
  const gboolean stored =
      secret_password_store_sync(entry_schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), secret.c_str(), nullptr,
                                 &error, "service", KEYRING_SERVICE, "username", username_.c_str(), nullptr);
  if (!stored || error != nullptr) return take_error(error);
  return std::nullopt;
}

std::variant<std::string, std::string> get_orvane_host_secret() {
  const KeyringEntry entry(HOST_SECRET_ENTRY);
  auto read = entry.read();
  if (auto* error = std::get_if<std::string>(&read)) return failure("could not read the Agent Sorvik host secret: " + *error);
  const auto& stored = std::get<KeyringRead>(read).value;
  if (stored) {
    if (strip(*stored).empty()) return failure("the stored Agent Sorvik host secret is empty");
    return std::variant<std::string, std::string>(std::in_place_index<0>, *stored);
  }
  auto fresh = random_hex_secret();
  if (fresh.index() == 1) return failure("could not generate a host secret: " + std::get<1>(fresh));
  if (auto error = entry.store(std::get<0>(fresh))) {
    return failure("could not store the Agent Sorvik host secret in the OS keyring: " + *error);
  }
  return fresh;
}

}  // namespace mnera::shell
