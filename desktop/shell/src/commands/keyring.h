// The shell's secrets in the desktop keyring (freedesktop Secret Service on the session bus):
// items of the default collection with the attributes `service` = "com.velmoric.halvorn" and
// `username` = the entry name, so sibling programs and `secret-tool lookup service ... username
// ...` find them. Secrets are never logged.
//
// Every keyring call is asynchronous and bounded: a Secret Service that never answers (stopped,
// hung, or a session bus that went away under it) costs the caller at most the time limit, and the
// main loop runs on meanwhile, so the window, the tray and the exit signals keep working.
#pragma once
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <variant>

namespace mnera::shell {

inline constexpr const char* KEYRING_SERVICE = "com.velmoric.halvorn";
inline constexpr const char* HOST_SECRET_ENTRY = "orvane-host-secret";

// How long one request to the keyring may take in all, an unlock prompt that the keyring shows the
// user included.
inline constexpr std::chrono::milliseconds KEYRING_TIME_LIMIT = std::chrono::seconds(60);

// What a keyring read found: the stored text, or nothing stored.
struct KeyringRead {
  std::optional<std::string> value;
};

// The text that stands for the keyring's error when it did not answer within `limit`.
std::string keyring_timeout_text(std::chrono::milliseconds limit);

// One entry (service + user name) of the keyring.
//
// The asynchronous calls start on the calling thread's thread-default main context and answer
// there, exactly once, at the latest when `limit` has passed (with keyring_timeout_text). The
// blocking forms run a main context of their own until the answer; they never run the default one.
class KeyringEntry {
 public:
  using ReadDone = std::function<void(std::variant<KeyringRead, std::string>)>;
  using StoreDone = std::function<void(std::optional<std::string>)>;

  explicit KeyringEntry(std::string username) : username_(std::move(username)) {}

  // The stored password, nullopt when there is none, or the keyring's error text.
  void read_async(std::chrono::milliseconds limit, ReadDone done) const;
  // Stores `secret` as the entry's password; nullopt on success, else the keyring's error text.
  void store_async(const std::string& secret, std::chrono::milliseconds limit, StoreDone done) const;

  std::variant<KeyringRead, std::string> read(std::chrono::milliseconds limit = KEYRING_TIME_LIMIT) const;
  std::optional<std::string> store(const std::string& secret,
                                   std::chrono::milliseconds limit = KEYRING_TIME_LIMIT) const;

 private:
  std::string username_;
};

// The assistant host secret, or the message text of the failure.
using HostSecretAnswer = std::variant<std::string, std::string>;

// The assistant host secret: the stored value unchanged, or on first use 64 lower-case hex
// characters from the system's random source, stored then returned. `done` runs once on the
// calling thread's thread-default main context, within `limit` for the read and the store together.
void get_orvane_host_secret_async(std::chrono::milliseconds limit, std::function<void(HostSecretAnswer)> done);

// The same, blocking the calling thread (on a main context of its own) until the answer.
HostSecretAnswer get_orvane_host_secret(std::chrono::milliseconds limit = KEYRING_TIME_LIMIT);

}  // namespace mnera::shell
