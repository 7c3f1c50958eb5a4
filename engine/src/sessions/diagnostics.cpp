#include "sessions/diagnostics.h"

#include <cxxabi.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/system/system_error.hpp>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <spdlog/spdlog.h>
#include <sstream>
#include <thread>

#include "common/http_client.h"
#include "common/ids.h"
#include "common/json_input.h"
#include "common/regex.h"
#include "common/text.h"
#include "common/time_iso.h"
#include "core/config.h"
#include "core/engine_version.h"

namespace mnera {

namespace fs = std::filesystem;

namespace {

std::optional<std::string> env_value(const char* name) {
  const char* value = std::getenv(name);
  if (!value || !*value) return std::nullopt;
  return std::string(value);
}

bool env_says_enabled() {
  auto value = env_value("SENTRY_DIAGNOSTICS_ENABLED");
  return value && to_lower(*value) == "true";
}

bool preference_enabled() { return read_diagnostics_preference()[DIAGNOSTICS_PREFERENCE_KEY].get<bool>(); }

}  // namespace

// ---- Preference ----

std::string diagnostics_preference_path() {
  if (auto path = env_value("SENTRY_DIAGNOSTICS_PREF_PATH")) return expand_user(*path);
  std::string data_dir = env_value("MNERA_DATA_DIR").value_or(".mnera-data");
  return (fs::path(expand_user(data_dir)) / "diagnostics.json").string();
}

nlohmann::ordered_json read_diagnostics_preference() {
  bool enabled = env_says_enabled();
  if (!enabled) {
    std::ifstream in(diagnostics_preference_path(), std::ios::binary);
    if (in) {
      std::stringstream text;
      text << in.rdbuf();
      auto stored = parse_json_input_or_discarded(text.str());
      if (stored.is_object()) {
        auto it = stored.find(DIAGNOSTICS_PREFERENCE_KEY);
        enabled = it != stored.end() && it->is_boolean() && it->get<bool>();
      }
    }
  }
  return {{DIAGNOSTICS_PREFERENCE_KEY, enabled}};
}

nlohmann::ordered_json write_diagnostics_preference(bool enabled) {
  nlohmann::ordered_json payload = {{DIAGNOSTICS_PREFERENCE_KEY, enabled}};
  fs::path path(diagnostics_preference_path());
  if (path.has_parent_path()) fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << payload.dump(2);
  out.close();
  if (!out) throw std::runtime_error("cannot write the diagnostics preference file " + path.string());
  return payload;
}

// ---- Scrubbing ----

bool is_sensitive_diagnostics_key(std::string_view key) {
  static constexpr std::string_view WORDS[] = {"authorization", "cookie",  "token",       "password",
                                               "secret",        "dsn",     "prompt",      "transcript",
                                               "memory",        "content", "replacement", "body"};
  static const Regex API_KEY(R"(api[_-]?key)", /*caseless=*/true);
  static const Regex MODEL_PAYLOAD(R"(model[_-]?(?:request|response|payload))", /*caseless=*/true);
  std::string lower = to_lower(key);
  for (auto word : WORDS) {
    if (lower.find(word) != std::string::npos) return true;
  }
  return API_KEY.search(key) || MODEL_PAYLOAD.search(key);
}

std::string sanitize_diagnostics_string(std::string_view text) {
  static const Regex BEARER(R"(bearer\s+[A-Za-z0-9._~+/=-]+)", /*caseless=*/true);
  static const Regex DRIVE_PATH(R"([A-Za-z]:[\\/][^\s"'<>]+)");
  static const Regex HOME_PATH(R"(/(?:home|Users|mnt|tmp|var|app)/[^\s"'<>]*)");
  static const Regex SECRET_TOKEN(R"((?:sk-|ghp_|xox[baprs]-)[A-Za-z0-9_-]+)");
  std::string out = BEARER.replace_all(text, "Bearer [redacted]");
  out = DRIVE_PATH.replace_all(out, DIAGNOSTICS_REDACTED);
  out = HOME_PATH.replace_all(out, DIAGNOSTICS_REDACTED);
  return SECRET_TOKEN.replace_all(out, DIAGNOSTICS_REDACTED);
}

nlohmann::ordered_json sanitize_for_sentry(const nlohmann::ordered_json& value) {
  if (value.is_string()) return sanitize_diagnostics_string(value.get_ref<const std::string&>());
  if (value.is_array()) {
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const auto& item : value) out.push_back(sanitize_for_sentry(item));
    return out;
  }
  if (value.is_object()) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    for (const auto& [key, member] : value.items()) {
      out[key] = is_sensitive_diagnostics_key(key) ? nlohmann::ordered_json(DIAGNOSTICS_REDACTED)
                                                   : sanitize_for_sentry(member);
    }
    return out;
  }
  return value;
}

// ---- Reports ----

DiagnosticsErrorKind classify_diagnostics_error(const std::exception& error) {
  using Kind = DiagnosticsErrorKind;
  if (is_timeout_error(error)) return Kind::timeout;
  if (auto* http = dynamic_cast<const HttpClientError*>(&error)) {
    std::string message = to_lower(http->what());
    if (http->kind() == HttpErrorKind::connect) {
      if (message.rfind("cannot resolve", 0) == 0) return Kind::name_resolution;
      if (message.find("refused") != std::string::npos) return Kind::connection_refused;
    }
    if (http->kind() == HttpErrorKind::read &&
        (message.find("disconnected") != std::string::npos || message.find("end of stream") != std::string::npos))
      return Kind::unexpected_eof;
    return Kind::other;
  }
  if (auto* sys = dynamic_cast<const boost::system::system_error*>(&error)) {
    namespace ae = boost::asio::error;
    const auto& code = sys->code();
    if (code == ae::eof) return Kind::unexpected_eof;
    if (code == ae::connection_refused) return Kind::connection_refused;
    if (code == ae::host_not_found || code == ae::host_not_found_try_again || code == ae::no_data ||
        code == ae::no_recovery)
      return Kind::name_resolution;
    if (code == ae::operation_aborted) return Kind::cancelled;
    return Kind::other;
  }
  if (auto* sys = dynamic_cast<const std::system_error*>(&error)) {
    if (sys->code() == std::errc::connection_refused) return Kind::connection_refused;
    if (sys->code() == std::errc::operation_canceled) return Kind::cancelled;
  }
  return Kind::other;
}

namespace {

// The error and its nested causes, outermost first.
std::vector<std::exception_ptr> error_chain(std::exception_ptr error) {
  std::vector<std::exception_ptr> chain;
  while (error && chain.size() < 32) {
    chain.push_back(error);
    std::exception_ptr cause;
    try {
      std::rethrow_exception(error);
    } catch (const std::nested_exception& nested) {
      cause = nested.nested_ptr();
    } catch (...) {
    }
    error = cause;
  }
  return chain;
}

std::optional<DiagnosticsErrorKind> kind_of(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return classify_diagnostics_error(e);
  } catch (...) {
  }
  return std::nullopt;
}

bool contains_kind(const std::vector<DiagnosticsErrorKind>& kinds, std::initializer_list<DiagnosticsErrorKind> wanted) {
  for (auto kind : kinds) {
    for (auto w : wanted) {
      if (kind == w) return true;
    }
  }
  return false;
}

std::string type_name(const std::type_info& type) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> demangled(abi::__cxa_demangle(type.name(), nullptr, nullptr, &status),
                                                   std::free);
  return status == 0 && demangled ? std::string(demangled.get()) : std::string(type.name());
}

// {"type", "value"} of one error of the chain.
nlohmann::ordered_json exception_value(const std::exception_ptr& error) {
  nlohmann::ordered_json value;
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    value["type"] = type_name(typeid(e));
    value["value"] = e.what();
  } catch (...) {
    value["type"] = "unknown";
    value["value"] = "";
  }
  return value;
}

}  // namespace

bool is_expected_nats_noise(const DiagnosticsReport& report) {
  using Kind = DiagnosticsErrorKind;
  const auto& recorded = report.recorded_errors;
  if (report.logger == NATS_CLIENT_LOGGER && report.log_message.find("nats: encountered error") != std::string::npos &&
      contains_kind(recorded, {Kind::timeout, Kind::unexpected_eof, Kind::connection_refused}))
    return true;
  if (report.logger == EVENT_LOOP_LOGGER && contains_kind(recorded, {Kind::cancelled}) && report.error) {
    auto chain = error_chain(report.error);
    for (std::size_t i = 1; i < chain.size(); ++i) {
      auto kind = kind_of(chain[i]);
      if (kind == Kind::timeout || kind == Kind::name_resolution) return true;
    }
  }
  return contains_kind(recorded, {Kind::name_resolution}) && report.error &&
         kind_of(report.error) == Kind::name_resolution;
}

std::optional<nlohmann::ordered_json> diagnostics_before_send(const DiagnosticsReport& report) {
  if (is_expected_nats_noise(report)) return std::nullopt;
  return sanitize_for_sentry(report.event);
}

std::optional<SentryDsn> SentryDsn::parse(std::string_view dsn) {
  auto scheme_end = dsn.find("://");
  if (scheme_end == std::string_view::npos) return std::nullopt;
  SentryDsn out;
  out.scheme = to_lower(dsn.substr(0, scheme_end));
  if (out.scheme != "http" && out.scheme != "https") return std::nullopt;
  auto rest = dsn.substr(scheme_end + 3);
  auto path_start = rest.find('/');
  if (path_start == std::string_view::npos) return std::nullopt;
  auto authority = rest.substr(0, path_start);
  auto at = authority.rfind('@');
  if (at == std::string_view::npos) return std::nullopt;
  auto user_info = authority.substr(0, at);
  out.public_key = std::string(user_info.substr(0, user_info.find(':')));
  out.host_and_port = std::string(authority.substr(at + 1));
  std::string path(rest.substr(path_start));
  if (auto query = path.find_first_of("?#"); query != std::string::npos) path.erase(query);
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  auto last = path.rfind('/');
  out.project_id = path.substr(last + 1);
  out.path = path.substr(0, last);
  if (out.public_key.empty() || out.host_and_port.empty() || out.project_id.empty()) return std::nullopt;
  return out;
}

std::string SentryDsn::envelope_url() const {
  return scheme + "://" + host_and_port + path + "/api/" + project_id + "/envelope/";
}

namespace {

// One envelope on its way to the service.
struct Outgoing {
  std::string url;
  std::string auth_header;
  std::string body;
};

// The background sender: one thread, a small bounded queue, a short time-out per envelope.
class CrashReportSender {
 public:
  static constexpr std::chrono::seconds SEND_TIMEOUT{5};

  CrashReportSender() : shared_(std::make_shared<Shared>()) {
    thread_ = std::thread([shared = shared_] { run(shared); });
  }
  ~CrashReportSender() { stop(std::chrono::milliseconds(0)); }

  // False when the queue is full or the sender is stopping (the report is dropped).
  bool enqueue(Outgoing item) {
    std::lock_guard lock(shared_->mutex);
    if (shared_->stopping || shared_->queue.size() >= DIAGNOSTICS_MAX_QUEUED_REPORTS) return false;
    shared_->queue.push_back(std::move(item));
    shared_->changed.notify_all();
    return true;
  }

  // Waits at most `limit` for the queue to drain, then stops the thread. A send still running
  // after that finishes on its own (the thread is let go; it owns what it uses).
  void stop(std::chrono::milliseconds limit) {
    if (!thread_.joinable()) return;
    bool finished;
    {
      std::unique_lock lock(shared_->mutex);
      shared_->changed.wait_for(lock, limit, [&] { return shared_->queue.empty() && !shared_->busy; });
      shared_->stopping = true;
      shared_->queue.clear();
      shared_->changed.notify_all();
      finished = shared_->changed.wait_for(lock, std::chrono::milliseconds(100), [&] { return shared_->exited; });
    }
    if (finished) {
      thread_.join();
    } else {
      thread_.detach();
    }
  }

 private:
  struct Shared {
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<Outgoing> queue;  // guarded by mutex
    bool busy = false;           // guarded by mutex
    bool stopping = false;       // guarded by mutex
    bool exited = false;         // guarded by mutex
  };

  static void run(std::shared_ptr<Shared> shared) {
    std::unique_lock lock(shared->mutex);
    while (true) {
      shared->changed.wait(lock, [&] { return shared->stopping || !shared->queue.empty(); });
      if (shared->stopping) break;
      Outgoing item = std::move(shared->queue.front());
      shared->queue.pop_front();
      shared->busy = true;
      lock.unlock();
      send(std::move(item));
      lock.lock();
      shared->busy = false;
      shared->changed.notify_all();
    }
    shared->exited = true;
    shared->changed.notify_all();
  }

  static void send(Outgoing item) {
    const std::string shown_url = redact_url_credentials(item.url);
    HttpRequestSpec spec;
    spec.method = "POST";
    spec.url = std::move(item.url);
    spec.headers = {{"Content-Type", "application/x-sentry-envelope"}, {"X-Sentry-Auth", std::move(item.auth_header)}};
    spec.body = std::move(item.body);
    spec.timeouts = HttpTimeouts::all(SEND_TIMEOUT);
    try {
      asio::io_context io;
      auto answer = asio::co_spawn(io, http_request(std::move(spec)), asio::use_future);
      io.run();
      auto response = answer.get();
      if (response.status < 200 || response.status >= 300)
        spdlog::warn("Crash report to {} was refused with status {}", shown_url, response.status);
    } catch (const std::exception& e) {
      spdlog::warn("Crash report to {} failed: {}", shown_url, e.what());
    }
  }

  std::shared_ptr<Shared> shared_;
  std::thread thread_;
};

// Process state of reporting.
struct ReportingState {
  std::mutex mutex;
  bool initialized = false;  // guarded by mutex; the rest is set with it
  SentryDsn dsn;
  std::string environment;
  std::string release;
  std::string component;
  double traces_sample_rate = 0;
  std::unique_ptr<CrashReportSender> sender;
};

// Never destroyed: a report may still be on its way while the process ends.
ReportingState& reporting() {
  static auto* state = new ReportingState();
  return *state;
}

double read_sample_rate() {
  auto text = env_value("SENTRY_TRACES_SAMPLE_RATE");
  if (!text) return 0.0;
  std::string trimmed = strip(*text);
  char* end = nullptr;
  double rate = std::strtod(trimmed.c_str(), &end);
  if (trimmed.empty() || end != trimmed.c_str() + trimmed.size())
    throw std::invalid_argument("SENTRY_TRACES_SAMPLE_RATE must be a number, got '" + *text + "'");
  return rate;
}

std::string envelope(const nlohmann::ordered_json& event) {
  nlohmann::ordered_json header;
  header["event_id"] = event["event_id"];
  header["sent_at"] = format_wire(now_utc());
  std::string payload = event.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  nlohmann::ordered_json item;
  item["type"] = "event";
  item["length"] = payload.size();
  item["content_type"] = "application/json";
  return header.dump() + "\n" + item.dump() + "\n" + payload + "\n";
}

}  // namespace

bool init_sentry_if_enabled(const std::string& component) {
  auto& state = reporting();
  std::lock_guard lock(state.mutex);
  if (state.initialized) return true;
  if (!preference_enabled()) return false;
  auto dsn_text = env_value("SENTRY_DSN_MNERA");
  if (!dsn_text) dsn_text = env_value("SENTRY_DSN");
  if (!dsn_text) return false;
  auto dsn = SentryDsn::parse(*dsn_text);
  if (!dsn) {
    spdlog::warn("Crash reporting not started: the DSN is not a valid Sentry DSN");
    return false;
  }
  state.traces_sample_rate = read_sample_rate();
  state.dsn = std::move(*dsn);
  state.environment = env_value("SENTRY_ENVIRONMENT").value_or(env_value("APP_ENV").value_or("development"));
  state.release = env_value("SENTRY_RELEASE").value_or("agent-mnera@unknown");
  state.component = component;
  if (!state.sender) state.sender = std::make_unique<CrashReportSender>();
  state.initialized = true;
  spdlog::info("Crash reporting enabled for {} ({})", component, redact_url_credentials(state.dsn.envelope_url()));
  return true;
}

bool diagnostics_initialized() {
  auto& state = reporting();
  std::lock_guard lock(state.mutex);
  return state.initialized;
}

void capture_diagnostics_exception(std::exception_ptr error, nlohmann::ordered_json context) {
  if (!preference_enabled()) return;
  std::string component = DIAGNOSTICS_DEFAULT_COMPONENT;
  if (context.is_object() && context.contains("component") && context["component"].is_string())
    component = context["component"].get<std::string>();
  if (!init_sentry_if_enabled(component)) return;

  auto& state = reporting();
  DiagnosticsReport report;
  report.error = error;
  nlohmann::ordered_json values = nlohmann::ordered_json::array();
  auto chain = error_chain(error);
  // Sentry lists chained errors oldest first: the innermost cause leads.
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    auto value = exception_value(*it);
    if (it + 1 == chain.rend()) value["mechanism"] = {{"type", "middleware"}, {"handled", false}};
    values.push_back(std::move(value));
    if (auto kind = kind_of(*it)) report.recorded_errors.push_back(*kind);
  }

  std::string url, auth;
  nlohmann::ordered_json& event = report.event;
  {
    std::lock_guard lock(state.mutex);
    if (!state.initialized || !state.sender) return;
    std::string id = uuid4();
    std::erase(id, '-');
    event["event_id"] = id;
    event["timestamp"] = format_wire(now_utc());
    event["platform"] = "native";
    event["level"] = "error";
    event["environment"] = state.environment;
    event["release"] = state.release;
    event["tags"] = {{"app", "agent-mnera"}, {"component", state.component}};
    event["exception"] = {{"values", std::move(values)}};
    event["contexts"] = {{"diagnostics", sanitize_for_sentry(context)}};
    event["sdk"] = {{"name", "mnera.diagnostics"}, {"version", ENGINE_VERSION}};
    url = state.dsn.envelope_url();
    auth = std::string("Sentry sentry_version=7, sentry_client=mnera.diagnostics/") + ENGINE_VERSION +
           ", sentry_key=" + state.dsn.public_key;
  }
  auto filtered = diagnostics_before_send(report);
  if (!filtered) return;
  Outgoing outgoing{std::move(url), std::move(auth), envelope(*filtered)};
  std::lock_guard lock(state.mutex);
  if (state.sender && !state.sender->enqueue(std::move(outgoing)))
    spdlog::warn("Crash report dropped: the send queue is full");
}

void shutdown_diagnostics(std::chrono::milliseconds limit) {
  auto& state = reporting();
  std::unique_ptr<CrashReportSender> sender;
  {
    std::lock_guard lock(state.mutex);
    sender = std::move(state.sender);
    state.initialized = false;
  }
  if (sender) sender->stop(limit);
}

}  // namespace mnera
