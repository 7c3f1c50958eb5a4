// Opt-in crash diagnostics: the user's preference file, and a small crash-report client of our own
// that sends one scrubbed event envelope per unexpected error to the Sentry project named by the
// DSN, from a background thread with a small bounded queue. Nothing is sent unless the user opted
// in and a DSN is configured.
#pragma once
#include <chrono>
#include <cstddef>
#include <exception>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mnera {

// What scrubbed values become.
inline constexpr const char* DIAGNOSTICS_REDACTED = "[redacted]";
inline constexpr const char* DIAGNOSTICS_DEFAULT_COMPONENT = "mnera-engine";
// The member of the preference file.
inline constexpr const char* DIAGNOSTICS_PREFERENCE_KEY = "crashDiagnosticsEnabled";

// ---- Preference ----

// SENTRY_DIAGNOSTICS_PREF_PATH when set and not empty, else <MNERA_DATA_DIR or .mnera-data>/
// diagnostics.json; a leading ~ expanded. Read from the process environment on every call.
std::string diagnostics_preference_path();
// {"crashDiagnosticsEnabled": bool}: true when SENTRY_DIAGNOSTICS_ENABLED is "true" in any letter
// case, else when the file holds an object whose member is exactly true; false for a missing,
// unreadable or malformed file.
nlohmann::ordered_json read_diagnostics_preference();
// Writes the file (creating its folder; indentation of 2 blanks) and returns what it wrote.
// Throws std::filesystem::filesystem_error / std::runtime_error when it cannot be written.
nlohmann::ordered_json write_diagnostics_preference(bool enabled);

// ---- Scrubbing ----

// A member name whose value must never leave the process (authorization, cookie, token, password,
// secret, dsn, prompt, transcript, memory, content, replacement, body, api key, model payloads).
bool is_sensitive_diagnostics_key(std::string_view key);
// Bearer tokens, drive paths, paths under /home/, /Users/, /mnt/, /tmp/, /var/, /app/ and
// secret-looking tokens (OpenAI, GitHub, Slack prefixes) replaced by "[redacted]".
std::string sanitize_diagnostics_string(std::string_view text);
// Texts cleaned, lists item by item, values of sensitive members blanked, recursively.
nlohmann::ordered_json sanitize_for_sentry(const nlohmann::ordered_json& value);

// ---- Reports ----

// What kind of failure an error is, as far as the noise filter cares.
enum class DiagnosticsErrorKind { timeout, unexpected_eof, connection_refused, name_resolution, cancelled, other };
DiagnosticsErrorKind classify_diagnostics_error(const std::exception& error);

// Loggers whose reports may be event-bus noise.
inline constexpr const char* NATS_CLIENT_LOGGER = "nats";
inline constexpr const char* EVENT_LOOP_LOGGER = "event-loop";

// A report on its way out: the event to send and what the filter looks at.
struct DiagnosticsReport {
  std::optional<std::string> logger;                  // the logger that made it; none for captured errors
  std::string log_message;                            // that logger's formatted message
  std::vector<DiagnosticsErrorKind> recorded_errors;  // kinds of the errors the event records
  std::exception_ptr error;                           // the error that caused the report
  nlohmann::ordered_json event;                       // the Sentry event
};

// Expected noise of the event-bus client: its logger reporting "nats: encountered error" about a
// time-out, an end of stream or a refused connection; the event loop's logger reporting a
// cancellation caused (somewhere in the cause chain) by a time-out or a name-resolution failure;
// or a name-resolution failure reported as such.
bool is_expected_nats_noise(const DiagnosticsReport& report);
// The report filter: nothing for noise, else the scrubbed event.
std::optional<nlohmann::ordered_json> diagnostics_before_send(const DiagnosticsReport& report);

// The parts of a Sentry DSN "scheme://public_key[:secret]@host[:port][/path]/project_id".
struct SentryDsn {
  std::string scheme;
  std::string public_key;
  std::string host_and_port;
  std::string path;  // without the project id, no trailing "/"
  std::string project_id;

  // nullopt when `dsn` is not of that form (http or https only).
  static std::optional<SentryDsn> parse(std::string_view dsn);
  // scheme://host[:port][/path]/api/<project_id>/envelope/
  std::string envelope_url() const;
};

// Initialises reporting once for the process: does nothing when already initialised, when the
// preference is false or when no DSN (SENTRY_DSN_MNERA, else SENTRY_DSN) is usable. Reads
// SENTRY_ENVIRONMENT (else APP_ENV, else "development"), SENTRY_RELEASE (else
// "agent-mnera@unknown") and SENTRY_TRACES_SAMPLE_RATE (else 0; throws std::invalid_argument when
// it is not a number). Returns whether reporting is initialised afterwards.
bool init_sentry_if_enabled(const std::string& component = DIAGNOSTICS_DEFAULT_COMPONENT);
bool diagnostics_initialized();

// Reports waiting for the background sender at most; further reports are dropped until it catches up.
inline constexpr std::size_t DIAGNOSTICS_MAX_QUEUED_REPORTS = 16;

// Reports `error` with `context` (scrubbed, under "diagnostics") when the preference, read
// afresh, is true; initialises first with the context's "component". Never blocks on the network:
// the envelope is queued for the background sender (dropped when the queue is full).
void capture_diagnostics_exception(std::exception_ptr error, nlohmann::ordered_json context);

// Waits at most `limit` for queued reports to be sent, stops the sender and returns to the
// uninitialised state (the end of the process, and tests).
void shutdown_diagnostics(std::chrono::milliseconds limit = std::chrono::seconds(2));

}  // namespace mnera
