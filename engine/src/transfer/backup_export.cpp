#include "transfer/backup_service.h"

#include <spdlog/spdlog.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "common/ids.h"
#include "common/time_iso.h"
#include "store/memory_store.h"
#include "transfer/archive_format.h"
#include "transfer/envelope.h"
#include "transfer/export_scope.h"
#include "vectors/vector_store.h"

namespace mnera {
namespace {

using ojson = nlohmann::ordered_json;

std::string host_name() {
  std::array<char, 256> name{};
  if (gethostname(name.data(), name.size() - 1) != 0) return "unknown";
  return name.data();
}

ojson export_counts(std::int64_t memories, std::int64_t projects, std::int64_t audit_runs, std::int64_t vectors) {
  return {{"memories", memories}, {"projects", projects}, {"audit_runs", audit_runs}, {"vectors", vectors}};
}

// The four data members of an export while they are gathered, each in its spool.
struct ExportSpools {
  explicit ExportSpools(const std::filesystem::path& folder)
      : memories(folder), projects(folder), audit_runs(folder), vectors(folder) {}
  MemberSpool memories, projects, audit_runs, vectors;
  std::int64_t memory_count = 0, project_count = 0, audit_run_count = 0, vector_count = 0;
};

// Checksums, manifest, container and envelope: the CPU-bound part of an export, streamed from
// the spools to `output`.
ExportResult write_export(ExportSpools& spools, Manifest manifest, Instant exported_at,
                          std::optional<std::string> passphrase, const ArchiveOutput& output,
                          const StopCheck& stopping) {
  WipeOnExit wipe_passphrase{passphrase};
  std::string digests[] = {spools.memories.digest(), spools.projects.digest(), spools.audit_runs.digest(),
                           spools.vectors.digest()};
  std::string checksums;
  for (std::size_t i = 0; i < CHECKED_MEMBERS.size(); ++i) {
    checksums += digests[i] + "  " + std::string(bare_member_name(CHECKED_MEMBERS[i])) + "\n";
  }
  ojson counts = export_counts(spools.memory_count, spools.project_count, spools.audit_run_count, spools.vector_count);
  manifest.created_at = format_wire(exported_at);
  manifest.counts = counts;
  std::string manifest_member = manifest_text(manifest.to_json());

  // What leaves the writer: enciphered when a passphrase is given, hashed and counted as written.
  Sha256Stream archive_digest;
  std::uint64_t written = 0;
  auto emit = [&](std::string_view bytes) {
    archive_digest.update(bytes);
    written += bytes.size();
    output(bytes);
  };
  std::optional<EnvelopeSealer> sealer;
  if (passphrase && !passphrase->empty()) {
    sealer.emplace(*passphrase);
    emit(sealer->header());
  }
  std::string sealed;
  auto compressed = [&](std::string_view bytes) {
    if (!sealer) return emit(bytes);
    sealed.assign(bytes);
    sealer->seal(sealed.data(), sealed.size());
    emit(sealed);
  };
  auto seconds = std::chrono::floor<std::chrono::seconds>(exported_at).time_since_epoch().count();
  ArchiveWriter writer(compressed, seconds);
  auto add_text = [&](std::string_view name, std::string_view text) {
    writer.add_member(name, text.size());
    writer.write(text);
  };
  auto add_spool = [&](std::string_view name, MemberSpool& spool) {
    writer.add_member(name, spool.size());
    spool.read_back([&](std::string_view bytes) {
      if (stopping && stopping()) throw TransferStopped();
      writer.write(bytes);
    });
  };
  add_text(MANIFEST_MEMBER, manifest_member);
  add_spool(MEMORIES_MEMBER, spools.memories);
  add_spool(PROJECTS_MEMBER, spools.projects);
  add_spool(AUDIT_RUNS_MEMBER, spools.audit_runs);
  add_spool(VECTORS_MEMBER, spools.vectors);
  add_text(CHECKSUMS_MEMBER, checksums);
  writer.finish();
  if (sealer) emit(sealer->finish());

  ExportResult result;
  result.archive_sha256 = archive_digest.hex();
  result.bytes_written = static_cast<std::int64_t>(written);
  result.counts = std::move(counts);
  return result;
}

}  // namespace

Task<ExportResult> BackupService::export_(ArchiveOutput output, ExportScope scope, std::string mnera_version,
                                          std::optional<EncryptionConfig> encryption, std::string postgres_version,
                                          std::string exporter, std::optional<std::string> passphrase) {
  WipeOnExit wipe_passphrase{passphrase};
  const Instant exported_at = now_utc();
  Manifest manifest;
  manifest.schema_version = std::string(BACKUP_SCHEMA_VERSION);
  manifest.mnera_version = std::move(mnera_version);
  manifest.source = ManifestSource{host_name(), std::move(postgres_version), std::move(exporter)};
  manifest.scope = scope;
  manifest.encryption = std::move(encryption);
  // The manifest keeps the scope as requested; the stores read project ids.
  scope = co_await resolve_export_scope(store_, std::move(scope));

  // The members go to spool files as the stores yield them, so the export holds one record (and
  // one vector) at a time; the archive is then written from the spools.
  auto spools =
      std::make_shared<ExportSpools>(spool_folder_.empty() ? std::filesystem::temp_directory_path() : spool_folder_);
  if (scope.memories) {
    auto sequence = store_.iter_memories(scope);
    while (auto memory = co_await sequence->next()) {
      if (stopping_ && stopping_()) throw TransferStopped();
      spools->memories.append(memory_line(*memory));
      ++spools->memory_count;
      if (!vectors_) continue;
      auto vector = co_await vectors_->get_memory_embedding(memory->id);
      if (!vector) continue;
      if (auto line = vector_line(memory->id, *vector)) {
        spools->vectors.append(*line);
        ++spools->vector_count;
      } else {
        spdlog::warn("Export leaves out the vector of memory {}: it has a non-finite component", memory->id);
      }
    }
  }
  if (scope.projects) {
    auto sequence = store_.iter_projects(scope);
    while (auto project = co_await sequence->next()) {
      if (stopping_ && stopping_()) throw TransferStopped();
      spools->projects.append(spaced_line(project->to_json()));
      ++spools->project_count;
    }
  }
  if (scope.audit_runs) {
    auto sequence = store_.iter_audit_runs(scope);
    while (auto run = co_await sequence->next()) {
      if (stopping_ && stopping_()) throw TransferStopped();
      spools->audit_runs.append(spaced_line(run->to_json()));
      ++spools->audit_run_count;
    }
  }
  auto job = [spools, manifest = std::move(manifest), exported_at, passphrase = std::move(passphrase),
              output = std::move(output), stopping = stopping_]() mutable {
    return write_export(*spools, std::move(manifest), exported_at, std::move(passphrase), output, stopping);
  };
  co_return co_await run_blocking(std::move(job));
}

Task<ExportResult> BackupService::export_(std::string& output, ExportScope scope, std::string mnera_version,
                                          std::optional<EncryptionConfig> encryption, std::string postgres_version,
                                          std::string exporter, std::optional<std::string> passphrase) {
  auto archive = std::make_shared<std::string>();
  ArchiveOutput append = [archive](std::string_view bytes) { archive->append(bytes); };
  ExportResult result =
      co_await export_(std::move(append), std::move(scope), std::move(mnera_version), std::move(encryption),
                       std::move(postgres_version), std::move(exporter), std::move(passphrase));
  output = std::move(*archive);
  co_return result;
}

}  // namespace mnera
