#include "commands/keyring.h"

#include <libsecret/secret.h>
#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>

#include "common/text.h"

namespace mnera::shell {
namespace {

// Items are matched by their two attributes alone, whatever schema their writer named.
const SecretSchema* entry_schema() {
  static const SecretSchema schema = {"org.freedesktop.Secret.Generic",
                                      SECRET_SCHEMA_DONT_MATCH_NAME,
                                      {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                       {"username", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                       {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
                                      0,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr};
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

HostSecretAnswer failure(std::string message) { return HostSecretAnswer(std::in_place_index<1>, std::move(message)); }
HostSecretAnswer success(std::string secret) { return HostSecretAnswer(std::in_place_index<0>, std::move(secret)); }

// One keyring call in flight: libsecret's asynchronous call and a timer on the same main context,
// whichever comes first answers. At the limit the call is cancelled and answered with the
// timeout text; a result that libsecret brings after that is dropped.
struct BoundedCall {
  GCancellable* cancellable = g_cancellable_new();
  GSource* timer = nullptr;
  bool finished = false;
  std::function<void(GAsyncResult*)> finish;  // a null result: the limit came first

  BoundedCall() = default;
  BoundedCall(const BoundedCall&) = delete;
  BoundedCall& operator=(const BoundedCall&) = delete;
  ~BoundedCall() {
    if (timer != nullptr) g_source_unref(timer);
    g_object_unref(cancellable);
  }
};
using CallRef = std::shared_ptr<BoundedCall>;

void on_ready(GObject*, GAsyncResult* result, gpointer data) {
  const CallRef call = *std::unique_ptr<CallRef>(static_cast<CallRef*>(data));
  if (call->finished) return;
  call->finished = true;
  g_source_destroy(call->timer);
  call->finish(result);
}

gboolean on_expiry(gpointer data) {
  const CallRef call = *static_cast<CallRef*>(data);
  if (!call->finished) {
    call->finished = true;
    g_cancellable_cancel(call->cancellable);
    call->finish(nullptr);
  }
  return G_SOURCE_REMOVE;
}

// Starts a libsecret call through `start` (given the cancellable, the ready callback and its
// data) on the calling thread's thread-default main context, bounded by `limit`.
void start_bounded(std::chrono::milliseconds limit,
                   const std::function<void(GCancellable*, GAsyncReadyCallback, gpointer)>& start,
                   std::function<void(GAsyncResult*)> finish) {
  auto call = std::make_shared<BoundedCall>();
  call->finish = std::move(finish);
  call->timer = g_timeout_source_new(static_cast<guint>(std::max<std::int64_t>(limit.count(), 1)));
  g_source_set_callback(call->timer, on_expiry, new CallRef(call),
                        [](gpointer data) { delete static_cast<CallRef*>(data); });
  g_source_attach(call->timer, g_main_context_get_thread_default());
  start(call->cancellable, on_ready, new CallRef(call));
}

void lookup_bounded(const std::string& username, std::chrono::milliseconds limit, const std::string& timeout_text,
                    KeyringEntry::ReadDone done) {
  start_bounded(
      limit,
      [&](GCancellable* cancellable, GAsyncReadyCallback ready, gpointer data) {
        secret_password_lookup(entry_schema(), cancellable, ready, data, "service", KEYRING_SERVICE, "username",
                               username.c_str(), nullptr);
      },
      [done = std::move(done), timeout_text](GAsyncResult* result) {
        if (result == nullptr) return done(timeout_text);
        GError* error = nullptr;
        gchar* found = secret_password_lookup_finish(result, &error);
        if (error != nullptr) {
          if (found != nullptr) secret_password_free(found);
          return done(take_error(error));
        }
        if (found == nullptr) return done(KeyringRead{});
        std::string value(found);
        secret_password_free(found);
        done(KeyringRead{std::move(value)});
      });
}

void store_bounded(const std::string& username, const std::string& secret, std::chrono::milliseconds limit,
                   const std::string& timeout_text, KeyringEntry::StoreDone done) {
  const std::string label = std::string(KEYRING_SERVICE) + " " + username;
  start_bounded(
      limit,
      [&](GCancellable* cancellable, GAsyncReadyCallback ready, gpointer data) {
        secret_password_store(entry_schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), secret.c_str(), cancellable,
                              ready, data, "service", KEYRING_SERVICE, "username", username.c_str(), nullptr);
      },
      [done = std::move(done), timeout_text](GAsyncResult* result) {
        if (result == nullptr) return done(timeout_text);
        GError* error = nullptr;
        const gboolean stored = secret_password_store_finish(result, &error);
        if (!stored || error != nullptr) return done(take_error(error));
        done(std::nullopt);
      });
}

// Runs `start` (which begins an asynchronous call that answers through the function it is given)
// on a main context of its own, pushed as the thread's default, until the answer is there.
template <class T>
T run_blocking(const std::function<void(std::function<void(T)>)>& start) {
  GMainContext* context = g_main_context_new();
  g_main_context_push_thread_default(context);
  auto answer = std::make_shared<std::optional<T>>();
  start([answer](T value) { answer->emplace(std::move(value)); });
  while (!answer->has_value()) g_main_context_iteration(context, TRUE);
  g_main_context_pop_thread_default(context);
  g_main_context_unref(context);
  return std::move(**answer);
}

}  // namespace

std::string keyring_timeout_text(std::chrono::milliseconds limit) {
  const auto count = limit.count();
  if (count % 1000 != 0) return "the OS keyring did not answer within " + std::to_string(count) + " ms";
  const auto seconds = count / 1000;
  return "the OS keyring did not answer within " + std::to_string(seconds) + (seconds == 1 ? " second" : " seconds");
}

void KeyringEntry::read_async(std::chrono::milliseconds limit, ReadDone done) const {
  lookup_bounded(username_, limit, keyring_timeout_text(limit), std::move(done));
}

void KeyringEntry::store_async(const std::string& secret, std::chrono::milliseconds limit, StoreDone done) const {
  store_bounded(username_, secret, limit, keyring_timeout_text(limit), std::move(done));
}

std::variant<KeyringRead, std::string> KeyringEntry::read(std::chrono::milliseconds limit) const {
  using Answer = std::variant<KeyringRead, std::string>;
  return run_blocking<Answer>([&](std::function<void(Answer)> done) { read_async(limit, std::move(done)); });
}

std::optional<std::string> KeyringEntry::store(const std::string& secret, std::chrono::milliseconds limit) const {
  using Answer = std::optional<std::string>;
  return run_blocking<Answer>([&](std::function<void(Answer)> done) { store_async(secret, limit, std::move(done)); });
}

void get_orvane_host_secret_async(std::chrono::milliseconds limit, std::function<void(HostSecretAnswer)> done) {
  // One limit for the read and the store together, and the message names it whichever step ran out.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  const std::string timeout_text = keyring_timeout_text(limit);
  lookup_bounded(
      HOST_SECRET_ENTRY, limit, timeout_text,
      [deadline, timeout_text, done = std::move(done)](std::variant<KeyringRead, std::string> read) {
        if (auto* error = std::get_if<std::string>(&read))
          return done(failure("could not read the Agent Sorvik host secret: " + *error));
        const auto& stored = std::get<KeyringRead>(read).value;
        if (stored) {
          if (strip(*stored).empty()) return done(failure("the stored Agent Sorvik host secret is empty"));
          return done(success(*stored));
        }
        auto fresh = random_hex_secret();
        if (fresh.index() == 1) return done(failure("could not generate a host secret: " + std::get<1>(fresh)));
        const std::string secret = std::get<0>(fresh);
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        store_bounded(
            HOST_SECRET_ENTRY, secret, std::max(left, std::chrono::milliseconds(1)), timeout_text,
            [secret, done](std::optional<std::string> error) {
              if (error)
                return done(failure("could not store the Agent Sorvik host secret in the OS keyring: " + *error));
              done(success(secret));
            });
      });
}

HostSecretAnswer get_orvane_host_secret(std::chrono::milliseconds limit) {
  return run_blocking<HostSecretAnswer>(
      [&](std::function<void(HostSecretAnswer)> done) { get_orvane_host_secret_async(limit, std::move(done)); });
}

}  // namespace mnera::shell
