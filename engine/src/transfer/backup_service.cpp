#include "transfer/backup_service.h"

#include <spdlog/spdlog.h>
#include <unistd.h>

#include <array>
#include <cmath>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>

#include "common/ids.h"
#include "common/nul_text.h"
#include "common/time_iso.h"
#include "common/validation.h"
#include "store/memory_store.h"
#include "transfer/archive_format.h"
#include "transfer/envelope.h"
#include "transfer/export_scope.h"
#include "vectors/vector_payload.h"
#include "vectors/vector_store.h"

namespace mnera {
namespace {

using ojson = nlohmann::ordered_json;

// Overwrites a secret before its memory is given back.
void wipe(std::optional<std::string>& secret) {
  if (secret) wipe_secret(*secret);
  secret.reset();
}

// Wipes the secret when the scope ends, also on an error.
struct WipeOnExit {
  std::optional<std::string>& secret;
  ~WipeOnExit() { wipe(secret); }
};

std::string host_name() {
  std::array<char, 256> name{};
  if (gethostname(name.data(), name.size() - 1) != 0) return "unknown";
  return name.data();
}

ojson export_counts(std::int64_t memories, std::int64_t projects, std::int64_t audit_runs, std::int64_t vectors) {
  return {{"memories", memories}, {"projects", projects}, {"audit_runs", audit_runs}, {"vectors", vectors}};
}

// What the export read from the stores, handed to the blocking pool as a whole.
struct ExportInput {
  std::vector<StoredMemoryRecord> memories;
  std::vector<std::optional<std::vector<float>>> vectors;  // one per memory
  std::vector<ProjectRecord> projects;
  std::vector<AuditRunRecord> audit_runs;
  Manifest manifest;
  Instant exported_at;
  std::optional<std::string> passphrase;
};

struct ExportOutput {
  std::string bytes;
  ExportResult result;
};

// Lines, checksums, manifest, container and envelope: the CPU-bound part of an export.
ExportOutput build_archive(ExportInput input) {
  WipeOnExit wipe_passphrase{input.passphrase};
  std::string memories, projects, audit_runs, vectors;
  std::int64_t vector_count = 0;
  for (std::size_t i = 0; i < input.memories.size(); ++i) {
    memories += memory_line(input.memories[i]);
    if (!input.vectors[i]) continue;
    if (auto line = vector_line(input.memories[i].id, *input.vectors[i])) {
      vectors += *line;
      ++vector_count;
    } else {
      spdlog::warn("Export leaves out the vector of memory {}: it has a non-finite component", input.memories[i].id);
    }
  }
  for (const auto& project : input.projects) projects += spaced_line(project.to_json());
  for (const auto& run : input.audit_runs) audit_runs += spaced_line(run.to_json());
  const std::string* checked[] = {&memories, &projects, &audit_runs, &vectors};
  std::string checksums = checksums_text(checked);

  ojson counts = export_counts(static_cast<std::int64_t>(input.memories.size()),
                               static_cast<std::int64_t>(input.projects.size()),
                               static_cast<std::int64_t>(input.audit_runs.size()), vector_count);
  input.manifest.created_at = format_wire(input.exported_at);
  input.manifest.counts = counts;
  std::string manifest = manifest_text(input.manifest.to_json());

  const bool enciphered = input.passphrase && !input.passphrase->empty();
  ExportOutput out;
  if (enciphered) out.bytes.assign(ENVELOPE_HEADER_BYTES, '\0');
  const std::string* contents[] = {&manifest, &memories, &projects, &audit_runs, &vectors, &checksums};
  auto seconds = std::chrono::floor<std::chrono::seconds>(input.exported_at).time_since_epoch().count();
  write_archive(out.bytes, contents, seconds);
  if (enciphered) seal_envelope(out.bytes, *input.passphrase);

  out.result.archive_sha256 = sha256_hex(out.bytes);
  out.result.bytes_written = static_cast<std::int64_t>(out.bytes.size());
  out.result.counts = std::move(counts);
  return out;
}

// ---- Import ----

// One line of a member: its parsed value, or the parser's message.
template <class T>
using Parsed = std::variant<T, std::string>;

// What the import takes from the archive once it is checked and parsed.
struct ImportInput {
  std::vector<std::string> vector_errors;
  std::unordered_map<std::string, std::vector<float>> vectors;
  std::vector<Parsed<ojson>> projects;
  std::vector<Parsed<StoredMemoryRecord>> memories;
  std::vector<Parsed<ojson>> audit_runs;
};

std::string_view member_of(const ArchiveMembers& members, std::string_view name) {
  auto it = members.find(name);
  return it == members.end() ? std::string_view() : std::string_view(it->second);
}

// A JSON object line, or the reason it is none.
Parsed<ojson> parse_object(std::string_view line) {
  try {
    ojson value = ojson::parse(line);
    if (!value.is_object()) return std::string("line is not a JSON object");
    return value;
  } catch (const ojson::parse_error& e) {
    return std::string(e.what());
  }
}

void parse_vector_line(std::string_view line, ImportInput& input) {
  auto parsed = parse_object(line);
  if (auto* error = std::get_if<std::string>(&parsed)) {
    input.vector_errors.push_back("vector parse error: " + *error);
    return;
  }
  const ojson& object = std::get<ojson>(parsed);
  auto id = object.find("memory_id");
  auto list = object.find("vector");
  if (id == object.end() || !id->is_string()) {
    input.vector_errors.push_back("vector parse error: 'memory_id' must be a text");
    return;
  }
  if (list == object.end() || !list->is_array()) {
    input.vector_errors.push_back("vector parse error: 'vector' must be a list of numbers");
    return;
  }
  std::vector<float> vector;
  vector.reserve(list->size());
  for (const auto& component : *list) {
    if (!component.is_number()) {
      input.vector_errors.push_back("vector parse error: 'vector' must be a list of numbers");
      return;
    }
    vector.push_back(static_cast<float>(component.get<double>()));
  }
  input.vectors[id->get<std::string>()] = std::move(vector);
}

Parsed<StoredMemoryRecord> parse_memory_line(std::string_view line) {
  auto parsed = parse_object(line);
  if (auto* error = std::get_if<std::string>(&parsed)) return std::move(*error);
  try {
    return StoredMemoryRecord::from_json(std::get<ojson>(parsed));
  } catch (const ValidationError& e) {
    return std::string(e.what());
  }
}

// Opens and checks the archive, then parses every line: the refusals before anything is written.
ImportInput read_import(std::string_view source, std::optional<std::string> passphrase) {
  ArchiveMembers members;
  {
    WipeOnExit wipe_passphrase{passphrase};
    members = open_archive(source, passphrase);
  }
  auto manifest = members.find(MANIFEST_MEMBER);
  if (manifest == members.end()) throw ArchiveError("archive missing manifest.json");
  ojson manifest_json;
  try {
    manifest_json = ojson::parse(manifest->second);
  } catch (const ojson::parse_error& e) {
    throw ArchiveError(std::string("manifest.json is not JSON: ") + e.what());
  }
  Manifest::from_json(manifest_json);
  verify_checksums(members, /*with_vectors=*/true);

  ImportInput input;
  for (auto line : member_lines(member_of(members, VECTORS_MEMBER))) parse_vector_line(line, input);
  for (auto line : member_lines(member_of(members, PROJECTS_MEMBER))) input.projects.push_back(parse_object(line));
  for (auto line : member_lines(member_of(members, MEMORIES_MEMBER))) input.memories.push_back(parse_memory_line(line));
  for (auto line : member_lines(member_of(members, AUDIT_RUNS_MEMBER))) input.audit_runs.push_back(parse_object(line));
  return input;
}

// Turns each line holding a text that `store` cannot keep (U+0000 in server mode) into that line's
// error, naming the member, so that it is reported like a line that does not parse.
template <class T>
void refuse_unstorable_texts(std::vector<Parsed<T>>& lines, const MemoryStore& store) {
  if (store.keeps_nul_text()) return;
  for (auto& parsed : lines) {
    const T* value = std::get_if<T>(&parsed);
    if (!value) continue;
    std::vector<FieldError> errors;
    if constexpr (std::is_same_v<T, ojson>) {
      errors = nul_text_errors(*value);
    } else {
      errors = nul_text_errors(value->to_json());
    }
    if (!errors.empty()) parsed = std::string(ValidationError(std::move(errors)).what());
  }
}

// The text `id` of a project or audit-run line; a line without one ends the import.
std::string line_id(const ojson& line, std::string_view kind) {
  auto id = line.find("id");
  if (id == line.end() || !id->is_string()) throw ArchiveError(std::string(kind) + " line without a text 'id'");
  return id->get<std::string>();
}

// A line that lacks what its store write needs ends the import (an error of the import, not of
// the request).
void finish_line(ObjectReader& r) {
  try {
    r.finish();
  } catch (const ValidationError& e) {
    throw ArchiveError(e.what());
  }
}

ProjectRecord project_of(const ojson& line) {
  ObjectReader r(line, "ProjectRecord");
  ProjectRecord project;
  project.id = r.required_string("id");
  project.name = r.required_string("name");
  project.path = r.optional_string("path");
  finish_line(r);
  return project;
}

AuditRunRecord audit_run_of(const ojson& line) {
  ObjectReader r(line, "AuditRunRecord");
  AuditRunRecord run;
  run.id = r.required_string("id");
  run.scope = r.required_string("scope");
  run.project_id = r.optional_string("project_id");
  run.findings = r.required_value("findings");
  run.memories_analyzed = r.required_int("memories_analyzed");
  run.suppressed_count = r.required_int("suppressed_count");
  run.run_at = r.required_string("run_at");
  finish_line(r);
  return run;
}

// Project and audit-run lines: a line whose id `exists` is skipped, any other is counted as
// inserted and, in an apply run, stored by `save`. Parse failures are collected as
// "<kind> parse error: <message>".
template <class Exists, class Save>
Task<void> import_keyed_lines(std::vector<Parsed<ojson>>& lines, std::string_view kind, bool apply,
                              ImportResult& result, std::int64_t ImportCounts::*counter, Exists exists, Save save) {
  for (auto& parsed : lines) {
    if (auto* error = std::get_if<std::string>(&parsed)) {
      result.errors.push_back(std::string(kind) + " parse error: " + *error);
      continue;
    }
    const ojson& line = std::get<ojson>(parsed);
    if (co_await exists(line_id(line, kind))) {
      ++(result.skipped.*counter);
      continue;
    }
    if (apply) co_await save(line);
    ++(result.inserted.*counter);
  }
}

}  // namespace

BackupService::BackupService(MemoryStore& store, VectorStore* vectors) : store_(store), vectors_(vectors) {}

Task<ExportResult> BackupService::export_(std::string& output, ExportScope scope, std::string mnera_version,
                                          std::optional<EncryptionConfig> encryption, std::string postgres_version,
                                          std::string exporter, std::optional<std::string> passphrase) {
  ExportInput input;
  input.exported_at = now_utc();
  input.passphrase = std::move(passphrase);
  input.manifest.schema_version = std::string(BACKUP_SCHEMA_VERSION);
  input.manifest.mnera_version = std::move(mnera_version);
  input.manifest.source = ManifestSource{host_name(), std::move(postgres_version), std::move(exporter)};
  input.manifest.scope = scope;
  input.manifest.encryption = std::move(encryption);

  std::exception_ptr failure;
  try {
    // The manifest keeps the scope as requested; the stores read project ids.
    scope = co_await resolve_export_scope(store_, std::move(scope));
    if (scope.memories) {
      auto sequence = store_.iter_memories(scope);
      while (auto memory = co_await sequence->next()) {
        std::optional<std::vector<float>> vector;
        if (vectors_) vector = co_await vectors_->get_memory_embedding(memory->id);
        input.vectors.push_back(std::move(vector));
        input.memories.push_back(std::move(*memory));
      }
    }
    if (scope.projects) {
      auto sequence = store_.iter_projects(scope);
      while (auto project = co_await sequence->next()) input.projects.push_back(std::move(*project));
    }
    if (scope.audit_runs) {
      auto sequence = store_.iter_audit_runs(scope);
      while (auto run = co_await sequence->next()) input.audit_runs.push_back(std::move(*run));
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    wipe(input.passphrase);
    std::rethrow_exception(failure);
  }
  auto job = [input = std::move(input)]() mutable { return build_archive(std::move(input)); };
  ExportOutput built = co_await run_blocking(std::move(job));
  output = std::move(built.bytes);
  co_return std::move(built.result);
}

Task<ImportResult> BackupService::import_(std::string_view source, ImportMode mode, ConflictPolicy,
                                          std::optional<std::string> passphrase) {
  auto job = [source, passphrase = std::move(passphrase)]() mutable {
    return read_import(source, std::move(passphrase));
  };
  ImportInput input = co_await run_blocking(std::move(job));
  const bool apply = mode == ImportMode::apply;
  refuse_unstorable_texts(input.projects, store_);
  refuse_unstorable_texts(input.memories, store_);
  refuse_unstorable_texts(input.audit_runs, store_);

  ImportResult result;
  result.mode = mode;
  result.errors = std::move(input.vector_errors);

  auto project_exists = [this](std::string id) { return store_.get_project(std::move(id)); };
  auto save_project = [this](const ojson& line) { return store_.upsert_project(project_of(line)); };
  co_await import_keyed_lines(input.projects, "project", apply, result, &ImportCounts::projects, project_exists,
                              save_project);

  std::vector<std::pair<std::string, std::string>> links;  // (memory id, superseded id)
  for (auto& parsed : input.memories) {
    if (auto* error = std::get_if<std::string>(&parsed)) {
      result.errors.push_back("memory parse error: " + *error);
      continue;
    }
    StoredMemoryRecord& memory = std::get<StoredMemoryRecord>(parsed);
    const std::string archived_id = memory.id;
    std::string hash = memory.content_hash;
    std::optional<StoredMemoryRecord> receiver = co_await store_.find_by_hash(std::move(hash));
    if (receiver) {
      ++result.skipped.memories;
      if (apply && receiver->id == memory.id && !receiver->supersedes && memory.supersedes) {
        links.emplace_back(memory.id, *memory.supersedes);
      }
    } else if (!apply) {
      ++result.inserted.memories;
    } else {
      if (memory.supersedes) links.emplace_back(memory.id, *std::exchange(memory.supersedes, std::nullopt));
      StoredMemoryRecord record = memory;
      co_await store_.insert_memory(std::move(record));
      ++result.inserted.memories;
      receiver = std::move(memory);
    }
    if (!apply || !vectors_) continue;
    auto vector = input.vectors.find(archived_id);
    if (vector == input.vectors.end()) continue;
    nlohmann::ordered_json payload = memory_vector_payload(*receiver);
    co_await vectors_->upsert_memory_embedding(receiver->id, vector->second, std::move(payload));
    ++result.inserted.vectors;
  }
  for (auto& [memory_id, superseded_id] : links) co_await store_.set_memory_supersedes(memory_id, superseded_id);

  auto run_exists = [this](std::string id) { return store_.get_audit_run(std::move(id)); };
  auto save_run = [this](const ojson& line) { return store_.save_audit_run(audit_run_of(line)); };
  co_await import_keyed_lines(input.audit_runs, "audit run", apply, result, &ImportCounts::audit_runs, run_exists,
                              save_run);
  co_return result;
}

}  // namespace mnera
