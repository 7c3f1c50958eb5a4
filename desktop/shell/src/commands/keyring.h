// The shell's secrets in the desktop keyring (freedesktop Secret Service on the session bus):
// items of the default collection with the attributes `service` = "com.velmoric.halvorn" and
// `username` = the entry name, so sibling programs and `secret-tool lookup service ... username
// ...` find them. Secrets are never logged.
#pragma once
#include <optional>
#include <string>
#include <variant>

namespace mnera::shell {

inline constexpr const char* KEYRING_SERVICE = "com.velmoric.halvorn";
inline constexpr const char* HOST_SECRET_ENTRY = "orvane-host-secret";

// What a keyring read found: the stored text, or nothing stored.
struct KeyringRead {
  std::optional<std::string> value;
};

// One entry (service + user name) of the keyring.
class KeyringEntry {
 public:
  explicit KeyringEntry(std::string username) : username_(std::move(username)) {}
  // The stored password, nullopt when there is none, or the keyring's error text.
  std::variant<KeyringRead, std::string> read() const;
  // Stores `secret` as the entry's password; nullopt on success, else the keyring's error text.
  std::optional<std::string> store(const std::string& secret) const;

 private:
  std::string username_;
};

// The assistant host secret: the stored value unchanged, or on first use 64 lower-case hex
// characters from the system's random source, stored then returned. Fails with the message text.
std::variant<std::string, std::string> get_orvane_host_secret();

}  // namespace mnera::shell
