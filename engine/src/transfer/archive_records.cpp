#include "transfer/archive_records.h"

#include "common/json_values.h"
#include "common/validation.h"
#include "transfer/archive_error.h"
#include "transfer/envelope.h"

namespace mnera {
namespace {

using ojson = nlohmann::ordered_json;

ExportScope read_scope(ObjectReader& r) {
  ExportScope scope;
  scope.projects = r.bool_or("projects", true);
  scope.memories = r.bool_or("memories", true);
  scope.audit_runs = r.bool_or("audit_runs", true);
  scope.project_filter = r.optional_string_list("project_filter");
  scope.since = r.optional_string("since");
  scope.until = r.optional_string("until");
  return scope;
}

ManifestSource read_source(ObjectReader& r) {
  ManifestSource source;
  source.host = r.required_string("host");
  source.postgres_version = r.required_string("postgres_version");
  source.exporter = r.required_string("exporter");
  return source;
}

EncryptionConfig read_encryption(ObjectReader& r) {
  EncryptionConfig config;
  config.algorithm = r.required_string("algorithm");
  config.kdf = r.required_string("kdf");
  config.iterations = r.required_int("iterations");
  config.salt = r.required_string("salt");
  config.nonce = r.required_string("nonce");
  return config;
}

// A map from text to integer.
ojson read_counts(ObjectReader& r) {
  ojson counts = r.required_value("counts");
  if (counts.is_null() && !r.contains("counts")) return ojson::object();
  if (!counts.is_object()) {
    r.fail("counts", "dict_type", "Input should be a valid dictionary", counts);
    return ojson::object();
  }
  for (const auto& [key, value] : counts.items()) {
    if (!value.is_number_integer()) {
      r.fail_at(ojson::array({"counts", key}), "int_type", "Input should be a valid integer", value);
    }
  }
  return counts;
}

std::string major_of(std::string_view version) { return std::string(version.substr(0, version.find('.'))); }

void enforce_major_compatibility(const std::string& version) {
  std::string supported = major_of(BACKUP_SCHEMA_VERSION);
  if (major_of(version) != supported) {
    throw ArchiveError("Incompatible mnerapack schema_version '" + version + "'; this build supports major " +
                       supported + ".x");
  }
}

void enforce_encryption_record(const EncryptionConfig& config) {
  if (config.algorithm != "AES-256-GCM")
    throw ArchiveError("unsupported encryption algorithm '" + config.algorithm + "'");
  if (config.kdf != "PBKDF2-HMAC-SHA256") throw ArchiveError("unsupported key derivation '" + config.kdf + "'");
  if (config.iterations < static_cast<std::int64_t>(PBKDF2_MIN_ITERATIONS)) {
    throw ArchiveError("PBKDF2 iterations must be >= " + std::to_string(PBKDF2_MIN_ITERATIONS) + " (OWASP 2023)");
  }
}

}  // namespace

ojson export_scope_json(const ExportScope& scope) {
  ojson out = ojson::object();
  out["projects"] = scope.projects;
  out["memories"] = scope.memories;
  out["audit_runs"] = scope.audit_runs;
  out["project_filter"] = json_or_null(scope.project_filter);
  out["since"] = json_or_null(scope.since);
  out["until"] = json_or_null(scope.until);
  return out;
}

ojson EncryptionConfig::to_json() const {
  return {{"algorithm", algorithm}, {"kdf", kdf}, {"iterations", iterations}, {"salt", salt}, {"nonce", nonce}};
}

ojson ManifestSource::to_json() const {
  return {{"host", host}, {"postgres_version", postgres_version}, {"exporter", exporter}};
}

ojson Manifest::to_json() const {
  ojson out = ojson::object();
  out["schema_version"] = schema_version;
  out["mnera_version"] = mnera_version;
  out["created_at"] = created_at;
  out["source"] = source.to_json();
  out["scope"] = export_scope_json(scope);
  out["counts"] = counts;
  out["encryption"] = encryption ? encryption->to_json() : ojson(nullptr);
  return out;
}

Manifest Manifest::from_json(const ojson& j) {
  ObjectReader r(j, "Manifest");
  Manifest m;
  if (r.is_object()) {
    m.schema_version = r.required_string("schema_version");
    m.mnera_version = r.required_string("mnera_version");
    m.created_at = r.required_string("created_at");
    m.source = r.required_object("source", "ManifestSource", read_source);
    m.scope = r.required_object("scope", "ExportScope", read_scope);
    m.counts = read_counts(r);
    m.encryption = r.optional_object("encryption", "EncryptionConfig", read_encryption);
  }
  try {
    r.finish();
  } catch (const ValidationError& e) {
    throw ArchiveError(std::string("invalid manifest: ") + e.what());
  }
  enforce_major_compatibility(m.schema_version);
  if (m.encryption) enforce_encryption_record(*m.encryption);
  return m;
}

ojson ExportResult::to_json() const {
  return {{"archive_sha256", archive_sha256}, {"bytes_written", bytes_written}, {"counts", counts}};
}

std::string_view import_mode_text(ImportMode mode) { return mode == ImportMode::apply ? "apply" : "dry_run"; }

ojson ImportResult::to_json() const {
  ojson out = ojson::object();
  out["mode"] = import_mode_text(mode);
  out["inserted"] = {{"memories", inserted.memories},
                     {"projects", inserted.projects},
                     {"audit_runs", inserted.audit_runs},
                     {"vectors", inserted.vectors}};
  out["skipped"] = {{"memories", skipped.memories}, {"projects", skipped.projects}, {"audit_runs", skipped.audit_runs}};
  out["errors"] = errors;
  return out;
}

}  // namespace mnera
