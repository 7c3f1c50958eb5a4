#include "model/tollvex_client.h"
#include "model/embedding_text.h"

#include <sys/stat.h>

#include <cmath>
#include <fstream>
#include <sstream>

#include "common/json_input.h"
#include "common/json_values.h"
#include "common/text.h"

namespace mnera {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

constexpr const char* TOKEN_HEADER = "x-tollvex-token";
constexpr const char* CAPABILITIES_PATH = "/api/v1/capabilities";
constexpr const char* EMBED_PATH = "/api/v1/mnera/embed";
constexpr const char* GENERATE_PATH = "/api/v1/mnera/generate";
constexpr const char* STRICT_JSON_SENTENCE = "Respond with strict JSON only, no prose or markdown fences.";
constexpr const char* CHECK_TEXT = "Agent Mnera embeddings check";
constexpr const char* NOT_CHECKED = "Not checked yet.";

bool blank(std::string_view text) { return strip(text).empty(); }

// A base URL without surrounding white space and without trailing slashes.
std::string clean_base_url(std::string_view url) {
  std::string out = strip(url);
  while (!out.empty() && out.back() == '/') out.pop_back();
  return out;
}

json member(const json& object, const char* name) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(name);
  return it == object.end() ? json(nullptr) : *it;
}

// The first vector of an embed answer: a non-empty `embeddings` list whose first element is a list
// of numbers.
std::optional<std::vector<float>> first_vector(const json& answer) {
  json embeddings = member(answer, "embeddings");
  if (!embeddings.is_array() || embeddings.empty() || !embeddings[0].is_array()) return std::nullopt;
  std::vector<float> out;
  out.reserve(embeddings[0].size());
  for (auto& x : embeddings[0]) {
    if (!x.is_number()) return std::nullopt;
    out.push_back(x.get<float>());
  }
  return out;
}

ordered_json step(const char* id, json ok, const std::string& detail) {
  return {{"id", id}, {"ok", ok}, {"detail", detail}};
}

}  // namespace

bool is_timeout_in_chain(const std::exception& e) {
  if (is_timeout_error(e)) return true;
  try {
    std::rethrow_if_nested(e);
  } catch (const std::exception& cause) {
    return is_timeout_in_chain(cause);
  } catch (...) {
  }
  return false;
}

TollvexClient::TollvexClient(std::shared_ptr<const MneraEngineSettings> settings, HttpSender sender)
    : settings_(settings ? std::move(settings)
                         : std::make_shared<const MneraEngineSettings>(MneraEngineSettings::load())),
      pool_(sender ? nullptr : std::make_shared<HttpConnectionPool>()),
      sender_(sender ? std::move(sender)
                     : HttpSender([pool = pool_](HttpRequestSpec spec) { return pool->send(std::move(spec)); })),
      base_url_(clean_base_url(settings_->tollvex_base_url)),
      token_(settings_->tollvex_api_token) {}

void TollvexClient::resolve_endpoint(Look look) {
  const std::string path = strip(settings_->tollvex_endpoint_file);
  if (path.empty()) return;
  const auto now = now_();
  // Without a base URL (no service when last looked) every call looks again.
  if (look == Look::when_due && looked_at_ && !base_url_.empty() && now - *looked_at_ < ENDPOINT_CHECK_INTERVAL) {
    return;
  }
  looked_at_ = now;
  // The file is small, but a stat is smaller: it is read again only when it changed.
  std::optional<FileVersion> version;
  struct stat info {};
  if (::stat(path.c_str(), &info) == 0) {
    version = FileVersion{static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino),
                          static_cast<std::int64_t>(info.st_size),
                          static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec};
  }
  if (look != Look::read && endpoint_version_ && *endpoint_version_ == version) return;
  endpoint_version_ = version;
  base_url_.clear();
  token_.clear();
  std::ifstream in(path, std::ios::binary);
  if (!in) return;
  std::stringstream text;
  text << in.rdbuf();
  json doc = parse_json_input_or_discarded<json>(text.str());
  if (!doc.is_object()) return;
  json url = member(doc, "baseUrl");
  json token = member(doc, "token");
  base_url_ = url.is_string() ? clean_base_url(url.get<std::string>()) : "";
  token_ = token.is_string() ? token.get<std::string>() : "";
}

bool TollvexClient::endpoint_moved() {
  if (blank(settings_->tollvex_endpoint_file)) return false;
  const std::string url = base_url_;
  const std::string token = token_;
  resolve_endpoint(Look::read);
  return !base_url_.empty() && (base_url_ != url || token_ != token);
}

void TollvexClient::require_base_url() {
  resolve_endpoint(Look::when_due);
  if (!base_url_.empty()) return;
  if (!blank(settings_->tollvex_endpoint_file)) {
    throw TollvexClientError("Agent Tollvex is not running (no endpoint published at " +
                             settings_->tollvex_endpoint_file +
                             "). Start Agent Tollvex -- local-model features are unavailable "
                             "until then.");
  }
  throw TollvexClientError(
      "Agent Tollvex is not configured (TOLLVEX_BASE_URL is unset). Install and start Agent "
      "Tollvex, then set TOLLVEX_BASE_URL to point Mnera at it -- local-model features are "
      "unavailable until then.");
}

std::string TollvexClient::shown_url() const { return redact_url_credentials(base_url_); }

HttpRequestSpec TollvexClient::request_spec(const std::string& method, const std::string& path) const {
  HttpRequestSpec spec;
  spec.method = method;
  spec.url = base_url_ + path;
  spec.headers.emplace_back("Accept", "application/json");
  if (!token_.empty()) spec.headers.emplace_back(TOKEN_HEADER, token_);
  spec.timeouts = HttpTimeouts::all_seconds(settings_->tollvex_request_timeout_seconds);
  return spec;
}

Task<json> TollvexClient::post(std::string path, ordered_json body) {
  HttpResponse res = co_await exchange(path, std::move(body));
  co_return read_answer(path, res);
}

Task<HttpResponse> TollvexClient::exchange(std::string path, ordered_json body) {
  const std::string text = body.dump();
  HttpResponse res;
  // A service that restarted on another port or with another token is found again at once: a
  // refused token or a failed connect re-reads the endpoint file, and one retry follows when it
  // names something else.
  for (bool may_retry = true;; may_retry = false) {
    HttpRequestSpec spec = request_spec("POST", path);
    spec.headers.emplace_back("Content-Type", "application/json");
    spec.body = text;
    bool retry = false;
    try {
      res = co_await sender_(std::move(spec));
    } catch (const HttpClientError& e) {
      const std::string used = shown_url();
      retry = may_retry && e.kind() == HttpErrorKind::connect && endpoint_moved();
      // The endpoint file is gone since the last look: the service has stopped.
      if (!retry && e.kind() == HttpErrorKind::connect && base_url_.empty()) require_base_url();
      if (!retry) {
        std::string detail = strip(e.what());
        std::throw_with_nested(TollvexClientError("Agent Tollvex at " + used + " is unreachable (" + e.kind_name() +
                                                  (detail.empty() ? "" : ": " + detail) +
                                                  "). Confirm Tollvex is installed and running."));
      }
    }
    if (retry) continue;
    if (may_retry && (res.status == 401 || res.status == 403) && endpoint_moved()) continue;
    break;
  }
  co_return res;
}

json TollvexClient::read_answer(const std::string& path, const HttpResponse& res) {
  json answer = parse_json_input_or_discarded<json>(res.body);
  if (res.status >= 400) {
    json error = member(answer, "error");
    json category = member(answer, "failureCategory");
    std::string detail = error.is_string() && !blank(error.get<std::string>()) ? error.get<std::string>()
                         : !res.body.empty()                                   ? res.body
                                                                               : res.reason;
    std::string message = "Tollvex request to " + path + " failed with " + std::to_string(res.status) + ": " + detail;
    if (category.is_string() && !blank(category.get<std::string>())) {
      message += " (failureCategory=" + category.get<std::string>() + ")";
    }
    throw TollvexClientError(message);
  }
  if (!answer.is_object()) {
    throw TollvexClientError("Tollvex response from " + path + " was not a JSON object");
  }
  return answer;
}

Task<bool> TollvexClient::health_check() {
  resolve_endpoint(Look::stat);
  if (base_url_.empty()) co_return false;
  HttpRequestSpec spec = request_spec("GET", CAPABILITIES_PATH);
  spec.timeouts = HttpTimeouts::all_seconds(settings_->tollvex_health_timeout_seconds);
  try {
    HttpResponse res = co_await sender_(std::move(spec));
    co_return res.status == 200;
  } catch (const HttpClientError&) {
    co_return false;
  }
}

Task<std::string> TollvexClient::generate(std::string model, std::string prompt,
                                          std::optional<std::string> system_prompt,
                                          std::optional<std::string> output_format) {
  require_base_url();
  std::string full = system_prompt && !system_prompt->empty() ? *system_prompt + "\n\n" + prompt : std::move(prompt);
  if (output_format && *output_format == "json") {
    full += "\n\n";
    full += STRICT_JSON_SENTENCE;
  }
  ordered_json body = {{"modelId", model}, {"purpose", "mnera-generate"}, {"prompt", std::move(full)}};
  json answer = co_await post(GENERATE_PATH, std::move(body));
  json text = member(answer, "text");
  if (!text.is_string() || blank(text.get<std::string>())) {
    throw TollvexClientError("Tollvex generate response did not include text");
  }
  co_return text.get<std::string>();
}

Task<std::vector<float>> TollvexClient::embed(std::string text) {
  if (auto hit = cache_.find(text); hit != cache_.end()) {
    lru_.splice(lru_.begin(), lru_, hit->second.second);
    co_return hit->second.first;
  }
  require_base_url();
  ordered_json body = {{"modelId", settings_->embed_model}, {"text", text}};
  HttpResponse res = co_await exchange(EMBED_PATH, std::move(body));
  std::optional<std::vector<float>> vector;
  if (res.status < 400) vector = quick_first_embedding(res.body);
  if (!vector) vector = first_vector(read_answer(EMBED_PATH, res));
  if (!vector) throw TollvexClientError("Tollvex embed response did not include an embedding vector");
  if (vector->size() != EMBED_DIMS) {
    throw TollvexClientError("Expected " + std::to_string(EMBED_DIMS) + "-dimensional embedding, received " +
                             std::to_string(vector->size()));
  }
  // A vector with an infinite component (a value beyond the float range) or without direction
  // has no cosine distance to anything: the memory would be unreachable by meaning.
  bool finite = std::all_of(vector->begin(), vector->end(), [](float v) { return std::isfinite(v); });
  if (!finite) {
    throw TollvexClientError("Tollvex embed response held a component that is not a finite number");
  }
  if (std::all_of(vector->begin(), vector->end(), [](float v) { return v == 0.0f; })) {
    throw TollvexClientError("Tollvex embed response was an all-zero vector");
  }
  // Another embed of the same text may have finished while this one waited: the later store wins.
  if (auto again = cache_.find(text); again != cache_.end()) {
    lru_.erase(again->second.second);
    cache_.erase(again);
  }
  lru_.push_front(text);
  cache_.emplace(std::move(text), std::make_pair(*vector, lru_.begin()));
  if (cache_.size() > EMBED_CACHE_SIZE) {
    cache_.erase(lru_.back());
    lru_.pop_back();
  }
  co_return std::move(*vector);
}

Task<ordered_json> TollvexClient::embeddings_check() {
  const std::string model = settings_->embed_model;
  ordered_json steps = ordered_json::array();
  json dimension = nullptr;
  auto result = [&]() {
    bool ok = true;
    for (auto& s : steps) ok = ok && s["ok"] == true;
    return ordered_json{{"ok", ok},
                        {"model", model},
                        {"dimension", dimension},
                        {"tollvexUrl", base_url_.empty() ? json(nullptr) : json(shown_url())},
                        {"steps", steps}};
  };
  auto not_checked = [&](std::initializer_list<const char*> ids) {
    for (auto* id : ids) steps.push_back(step(id, nullptr, NOT_CHECKED));
  };

  // Step 1: the service answers its capabilities.
  resolve_endpoint(Look::stat);
  if (base_url_.empty()) {
    steps.push_back(step("tollvex", false, "Agent Tollvex is not running. Start Agent Tollvex."));
    not_checked({"provider", "model", "embed"});
    co_return result();
  }
  json capabilities;
  try {
    HttpResponse res = co_await sender_(request_spec("GET", CAPABILITIES_PATH));
    if (res.status == 200) capabilities = parse_json_input_or_discarded<json>(res.body);
  } catch (const HttpClientError&) {
  }
  if (!capabilities.is_object()) {
    steps.push_back(
        step("tollvex", false, "Agent Tollvex at " + shown_url() + " did not answer. Start Agent Tollvex."));
    not_checked({"provider", "model", "embed"});
    co_return result();
  }
  steps.push_back(step("tollvex", true, "Running at " + shown_url()));

  // Step 2: a provider serves the embedding model.
  json entry = nullptr;
  json models = member(capabilities, "models");
  if (models.is_array()) {
    for (auto& m : models) {
      if (m.is_object() && member(m, "modelId") == json(model)) {
        entry = m;
        break;
      }
    }
  }
  bool provider_ok;
  if (!entry.is_null()) {
    json provider_value = member(entry, "provider");
    std::string provider = truthy(provider_value) ? text_of(provider_value) : "unknown";
    bool configured = truthy(member(entry, "configured"));
    bool available = truthy(member(entry, "available"));
    std::string state = !configured ? "not configured"
                        : available ? "configured and running"
                                    : "configured; Agent Tollvex starts it on demand";
    provider_ok = configured;
    steps.push_back(step("provider", configured, provider + " is " + state + "."));
  } else {
    std::string running;
    json providers = member(capabilities, "providers");
    if (providers.is_array()) {
      for (auto& p : providers) {
        if (!p.is_object() || !truthy(member(p, "available"))) continue;
        running += (running.empty() ? "" : ", ") + text_of(member(p, "id"));
      }
    }
    provider_ok = !running.empty();
    steps.push_back(step("provider", provider_ok,
                         provider_ok ? "Running: " + running : "No local model provider is running in Agent Tollvex."));
  }

  // Step 3: the model is registered as an embedding model.
  json type = member(entry, "modelType");
  bool model_ok = !entry.is_null() && text_of(type).rfind("embedding", 0) == 0;
  steps.push_back(step("model", model_ok,
                       model_ok           ? model + " is registered."
                       : !entry.is_null() ? model + " is registered but is not an embedding model."
                                          : "Register an embedding model with id " + model + " in Agent Tollvex."));
  if (!provider_ok || !model_ok) {
    not_checked({"embed"});
    co_return result();
  }

  // Step 4: a test sentence embeds at the engine's width (the cache is bypassed).
  ordered_json check_body = {{"modelId", model}, {"text", CHECK_TEXT}};
  try {
    json answer = co_await post(EMBED_PATH, std::move(check_body));
    std::optional<std::vector<float>> vector = first_vector(answer);
    if (!vector) {
      steps.push_back(step("embed", false, "Tollvex returned no embedding vector."));
    } else {
      dimension = vector->size();
      if (vector->size() != EMBED_DIMS) {
        steps.push_back(step("embed", false,
                             "Got a " + std::to_string(vector->size()) + "-dimension vector; Agent Mnera needs " +
                                 std::to_string(EMBED_DIMS) + "."));
      } else {
        steps.push_back(
            step("embed", true, "Embedded a test sentence (" + std::to_string(vector->size()) + " dimensions)."));
      }
    }
  } catch (const TollvexClientError& e) {
    steps.push_back(step("embed", false, e.what()));
  }
  co_return result();
}

Task<void> TollvexClient::aclose() {
  if (pool_) pool_->close();
  co_return;
}

std::size_t TollvexClient::idle_connections() const { return pool_ ? pool_->idle_count() : 0; }

std::shared_ptr<TollvexClient> get_llm_client(std::shared_ptr<const MneraEngineSettings> settings) {
  return std::make_shared<TollvexClient>(std::move(settings));
}

}  // namespace mnera
