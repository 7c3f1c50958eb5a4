// Client of the local-model service (Agent Tollvex): finds the service from the settings or its
// endpoint file, embeds texts (through a 512-entry LRU cache) and generates text. Every failure of
// embed and generate is a TollvexClientError; a transport failure travels as its nested cause.
#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/async.h"
#include "common/http_client.h"
#include "core/config.h"

namespace mnera {

// A failed call of the local-model service, with an actionable message. When a transport failure
// caused it, that failure is nested in it (std::rethrow_if_nested).
class TollvexClientError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// True when `e` or any exception nested in it (std::nested_exception, at any depth) is a
// time-out (see is_timeout_error).
bool is_timeout_in_chain(const std::exception& e);

// Sends one HTTP request; the default is http_request(). Tests and callers with their own
// transport may pass another.
using HttpSender = std::function<Task<HttpResponse>(HttpRequestSpec)>;

class TollvexClient {
 public:
  // The only embedding width the engine accepts.
  static constexpr std::size_t EMBED_DIMS = 768;
  // Most embeddings kept in the cache.
  static constexpr std::size_t EMBED_CACHE_SIZE = 512;

  // `settings` null: a default settings object (MneraEngineSettings::load()). `sender` null: an
  // HTTP client of its own that keeps its connection to the service open between calls. Every
  // request gets tollvex_request_timeout_seconds for each phase, the health check
  // tollvex_health_timeout_seconds.
  explicit TollvexClient(std::shared_ptr<const MneraEngineSettings> settings = nullptr, HttpSender sender = nullptr);

  // GET capabilities within the health time-out: true exactly for status 200; false when no
  // base URL resolves or the request fails.
  Task<bool> health_check();
  // One generation; returns the answer's text unchanged. `output_format` "json" appends the
  // strict-JSON sentence to the prompt.
  Task<std::string> generate(std::string model, std::string prompt,
                             std::optional<std::string> system_prompt = std::nullopt,
                             std::optional<std::string> output_format = std::nullopt);
  // The 768-number embedding of `text`; a cached text is answered without any request.
  Task<std::vector<float>> embed(std::string text);
  // How long generate and embed trust the last look at the endpoint file: a service that moved
  // meanwhile is found at once when its old address refuses the call (the file is then read).
  static constexpr std::chrono::seconds ENDPOINT_CHECK_INTERVAL{2};
  // Replaces the clock that times ENDPOINT_CHECK_INTERVAL, for tests.
  void set_clock(std::function<std::chrono::steady_clock::time_point()> now) { now_ = std::move(now); }
  // The onboarding checklist {"ok", "model", "dimension", "tollvexUrl", "steps"}; failures of the
  // service become failed steps.
  Task<nlohmann::ordered_json> embeddings_check();
  // Closes the connections that the client's own HTTP client keeps; a given sender is left alone.
  Task<void> aclose();
  // Connections to the service held open now (0 with a given sender).
  std::size_t idle_connections() const;

  // The endpoint as last resolved (base URL may hold credentials: never put it in messages).
  const std::string& base_url() const { return base_url_; }

 private:
  // How resolve_endpoint looks at the endpoint file: a stat, unless one was made within
  // ENDPOINT_CHECK_INTERVAL and found a service (`when_due`); a stat now (`stat`); a read now
  // (`read`).
  enum class Look { when_due, stat, read };
  // When an endpoint file is configured: re-reads it when its identity, size or modification time
  // changed since the last read, or always with Look::read.
  void resolve_endpoint(Look look);
  // After a refused token (401, 403) or a failed connect: re-reads the endpoint file and tells
  // whether it now names another service or token, worth the one retry.
  bool endpoint_moved();
  // Resolves, then throws the not-running / not-configured error when no base URL is known.
  void require_base_url();
  // POSTs `body` to `path`; returns the answer's JSON object or throws TollvexClientError.
  Task<nlohmann::json> post(std::string path, nlohmann::ordered_json body);
  // The exchange of post: the answer as it came (after the one retry a moved endpoint allows);
  // throws TollvexClientError when the service cannot be reached.
  Task<HttpResponse> exchange(std::string path, nlohmann::ordered_json body);
  // The answer's JSON object, or TollvexClientError for an error status or another kind of body.
  static nlohmann::json read_answer(const std::string& path, const HttpResponse& res);
  HttpRequestSpec request_spec(const std::string& method, const std::string& path) const;
  // The base URL without credentials, for messages.
  std::string shown_url() const;

  // What identifies one version of the endpoint file.
  struct FileVersion {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::int64_t size = 0;
    std::int64_t modified_ns = 0;
    bool operator==(const FileVersion&) const = default;
  };

  const std::shared_ptr<const MneraEngineSettings> settings_;
  const std::shared_ptr<HttpConnectionPool> pool_;  // null with a given sender
  const HttpSender sender_;
  std::string base_url_;
  std::string token_;
  // The endpoint file as last read: unset before the first read, nullopt inside when it was absent.
  std::optional<std::optional<FileVersion>> endpoint_version_;
  std::optional<std::chrono::steady_clock::time_point> looked_at_;  // the last stat or read
  std::function<std::chrono::steady_clock::time_point()> now_ = [] { return std::chrono::steady_clock::now(); };

  // LRU cache: the list holds texts, most recently used first.
  std::list<std::string> lru_;
  std::unordered_map<std::string, std::pair<std::vector<float>, std::list<std::string>::iterator>> cache_;
};

// A new client on `settings` with its own HTTP client (the runtime's one client).
std::shared_ptr<TollvexClient> get_llm_client(std::shared_ptr<const MneraEngineSettings> settings);

}  // namespace mnera
