// The record types of the portable archive: the manifest and its parts, and the answers of an
// export and an import. JSON member order is the order of the fields.
#pragma once
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "store/store_records.h"

namespace mnera {

// The scope as JSON: projects, memories, audit_runs, project_filter, since, until.
nlohmann::ordered_json export_scope_json(const ExportScope& scope);

// A description of the cipher set-up that a manifest may carry; no writer of this system fills
// it, readers validate it.
struct EncryptionConfig {
  std::string algorithm;  // only "AES-256-GCM"
  std::string kdf;        // only "PBKDF2-HMAC-SHA256"
  std::int64_t iterations = 0;
  std::string salt;
  std::string nonce;
  nlohmann::ordered_json to_json() const;
};

// Where an archive was made.
struct ManifestSource {
  std::string host;
  std::string postgres_version;
  std::string exporter;  // "cli" or "rest"
  nlohmann::ordered_json to_json() const;
};

struct Manifest {
  std::string schema_version;
  std::string mnera_version;
  std::string created_at;
  ManifestSource source;
  ExportScope scope;
  nlohmann::ordered_json counts = nlohmann::ordered_json::object();  // text -> integer
  std::optional<EncryptionConfig> encryption;

  nlohmann::ordered_json to_json() const;
  // Reads and validates a manifest: required members and their types, the major version and the
  // encryption record; a refusal throws ArchiveError with its message.
  static Manifest from_json(const nlohmann::ordered_json& j);
};

struct ExportResult {
  std::string archive_sha256;  // lower-case hex over every byte written, envelope included
  std::int64_t bytes_written = 0;
  nlohmann::ordered_json counts;  // memories, projects, audit_runs, vectors
  nlohmann::ordered_json to_json() const;
};

enum class ImportMode { dry_run, apply };
// Every import skips by content hash; the other policies are accepted and behave the same.
enum class ConflictPolicy { skip_by_hash, upsert, fail };

std::string_view import_mode_text(ImportMode mode);

struct ImportCounts {
  std::int64_t memories = 0;
  std::int64_t projects = 0;
  std::int64_t audit_runs = 0;
  std::int64_t vectors = 0;
};

struct ImportResult {
  ImportMode mode = ImportMode::dry_run;
  ImportCounts inserted;
  ImportCounts skipped;  // its vectors are never counted and not written
  std::vector<std::string> errors;
  // {"mode", "inserted": {memories, projects, audit_runs, vectors},
  //  "skipped": {memories, projects, audit_runs}, "errors"}
  nlohmann::ordered_json to_json() const;
};

}  // namespace mnera
