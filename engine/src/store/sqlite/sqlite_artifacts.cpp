// SqliteMemoryStore: context artifacts, their sources and the expansion totals.
#include "common/db.h"
#include "common/ids.h"
#include "common/time_iso.h"
#include "store/sqlite/sqlite_rows.h"
#include "store/sqlite/sqlite_store.h"

namespace mnera {

namespace sqlite {
namespace {

constexpr const char* ARTIFACT_COLUMNS =
    "id, project_id, content_digest, media_type, byte_count, line_count, token_count, created_at, expires_at, "
    "redaction_policy_version, redaction_count";
constexpr const char* EXPANSION_SCOPE = "global";
constexpr std::string_view ARTIFACT_REFERENCE_PREFIX = "mnera://artifact/";

// The metadata of the current row (columns of ARTIFACT_COLUMNS).
ArtifactCreateResponse to_artifact(const Stmt& st) {
  ArtifactCreateResponse a;
  a.artifact_id = st.text(0);
  a.artifact_uri = std::string(ARTIFACT_REFERENCE_PREFIX) + a.artifact_id;
  a.project_id = st.text(1);
  a.content_digest = st.text(2);
  a.media_type = st.text(3);
  a.byte_count = st.int64(4);
  a.line_count = st.int64(5);
  a.token_count = st.int64(6);
  a.created_at = stored_to_wire(st.text(7));
  a.expires_at = stored_to_wire(st.text(8));
  a.redaction_policy_version = st.text(9);
  a.redaction_count = st.int64(10);
  return a;
}

std::optional<ArtifactCreateResponse> read_artifact(Db& db, const std::string& where, const std::string& first,
                                                    const std::optional<std::string>& second = std::nullopt) {
  auto st = db.prepare(std::string("SELECT ") + ARTIFACT_COLUMNS + " FROM context_artifacts WHERE " + where);
  st.bind(1, first);
  if (second) st.bind(2, *second);
  if (!st.step()) return std::nullopt;
  auto artifact = to_artifact(st);
  st.reset();
  return artifact;
}

std::int64_t count_rows(Db& db, const std::string& sql, const std::optional<std::string>& arg = std::nullopt) {
  auto st = db.prepare(sql);
  if (arg) st.bind(1, *arg);
  st.step();
  auto n = st.int64(0);
  st.reset();
  return n;
}

}  // namespace
}  // namespace sqlite

Task<ArtifactCreateResult> SqliteMemoryStore::create_or_get_artifact(ArtifactUpload upload) {
  // Times are checked before anything is written.
  auto created_at = sqlite::stored_time(upload.created_at);
  auto expires_at = sqlite::stored_time(upload.expires_at);
  auto job = [upload = std::move(upload), created_at = std::move(created_at), expires_at = std::move(expires_at),
              project_quota = settings_->artifact_project_quota,
              global_quota = settings_->artifact_global_quota](Db& db) {
    return db.transaction([&] {
      ArtifactCreateResult result;
      auto found =
          sqlite::read_artifact(db, "project_id = ? AND content_digest = ?", upload.project_id, upload.content_digest);
      if (found) {
        result.artifact = std::move(*found);
        result.deduplicated = true;
      } else {
        // Emptied rows still count against both quotas.
        auto in_project =
            sqlite::count_rows(db, "SELECT COUNT(*) FROM context_artifacts WHERE project_id = ?", upload.project_id);
        if (in_project >= project_quota) throw ArtifactQuotaExceededError("project", project_quota, in_project);
        auto in_all = sqlite::count_rows(db, "SELECT COUNT(*) FROM context_artifacts");
        if (in_all >= global_quota) throw ArtifactQuotaExceededError("global", global_quota, in_all);
        auto id = uuid4();
        db.run(std::string("INSERT INTO context_artifacts (") + sqlite::ARTIFACT_COLUMNS +
                   ", content) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
               id, upload.project_id, upload.content_digest, upload.media_type, upload.byte_count, upload.line_count,
               upload.token_count, created_at, expires_at, std::string(ARTIFACT_REDACTION_POLICY_VERSION),
               upload.redaction_count, upload.canonical_content);
        result.artifact = sqlite::read_artifact(db, "id = ?", id).value();
      }
      const ArtifactSource& source = upload.source;
      if (source.any()) {
        db.run(
            "INSERT INTO artifact_sources (id, artifact_id, project_id, source_receipt_id, source_run_id, "
            "source_task_id, source_attempt_number, recorded_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
            uuid4(), result.artifact.artifact_id, result.artifact.project_id, source.receipt_id, source.run_id,
            source.task_id, source.attempt_number, format_stored(now_utc()));
      }
      return result;
    });
  };
  co_return co_await worker_->run(std::move(job));
}

Task<std::optional<ArtifactCreateResponse>> SqliteMemoryStore::get_artifact_by_id(std::string project_id,
                                                                                  std::string artifact_id) {
  auto job = [project_id = std::move(project_id), artifact_id = std::move(artifact_id)](Db& db) {
    return sqlite::read_artifact(db, "id = ? AND project_id = ?", artifact_id, project_id);
  };
  co_return co_await worker_->run(std::move(job));
}

Task<std::optional<ArtifactCreateResponse>> SqliteMemoryStore::get_artifact_by_id_any_project(std::string artifact_id) {
  auto job = [artifact_id = std::move(artifact_id)](Db& db) {
    return sqlite::read_artifact(db, "id = ?", artifact_id);
  };
  co_return co_await worker_->run(std::move(job));
}

Task<std::optional<ArtifactBody>> SqliteMemoryStore::read_artifact_body(std::string project_id,
                                                                        std::string artifact_id) {
  auto job = [project_id = std::move(project_id), artifact_id = std::move(artifact_id)](Db& db) {
    auto st = db.prepare(std::string("SELECT ") + sqlite::ARTIFACT_COLUMNS +
                         ", content FROM context_artifacts WHERE id = ? AND project_id = ?");
    st.bind_all(artifact_id, project_id);
    std::optional<ArtifactBody> body;
    if (!st.step()) return body;
    body.emplace(ArtifactBody{sqlite::to_artifact(st), st.text(11)});
    st.reset();
    return body;
  };
  co_return co_await worker_->run(std::move(job));
}

Task<ArtifactCleanupResult> SqliteMemoryStore::cleanup_expired_artifact_bodies(std::string now) {
  auto cutoff = sqlite::stored_time(now);
  auto job = [cutoff = std::move(cutoff)](Db& db) {
    return db.transaction([&] {
      ArtifactCleanupResult result;
      result.scanned = sqlite::count_rows(db, "SELECT COUNT(*) FROM context_artifacts");
      auto st = db.prepare(
          "SELECT id, project_id FROM context_artifacts WHERE expires_at <= ? AND content != '' "
          "ORDER BY expires_at ASC, id ASC");
      st.bind(1, cutoff);
      while (st.step()) result.expired.push_back({st.text(0), st.text(1)});
      result.cleaned = static_cast<std::int64_t>(result.expired.size());
      result.already_deleted = sqlite::count_rows(
          db, "SELECT COUNT(*) FROM context_artifacts WHERE expires_at <= ? AND content = ''", cutoff);
      auto empty = db.prepare("UPDATE context_artifacts SET content = '' WHERE id = ?");
      for (const auto& artifact : result.expired) {
        empty.bind(1, artifact.artifact_id);
        empty.run();
      }
      return result;
    });
  };
  co_return co_await worker_->run(std::move(job));
}

Task<std::vector<ArtifactSourceModel>> SqliteMemoryStore::list_artifact_sources(std::string artifact_id) {
  auto job = [artifact_id = std::move(artifact_id)](Db& db) {
    auto st = db.prepare(
        "SELECT artifact_id, project_id, source_receipt_id, source_run_id, source_task_id, source_attempt_number, "
        "recorded_at FROM artifact_sources WHERE artifact_id = ? ORDER BY recorded_at ASC, rowid ASC");
    st.bind(1, artifact_id);
    std::vector<ArtifactSourceModel> out;
    while (st.step()) {
      out.push_back({st.text(0), st.text(1), st.opt_text(2), st.opt_text(3), st.opt_text(4), st.opt_int64(5),
                     stored_to_wire(st.text(6))});
    }
    return out;
  };
  co_return co_await worker_->run(std::move(job));
}

Task<void> SqliteMemoryStore::record_expansion_metrics(std::int64_t latency_ms, std::int64_t returned_tokens) {
  auto job = [latency_ms, returned_tokens](Db& db) {
    db.run(
        "INSERT INTO expansion_metrics (scope, expansion_count, total_latency_ms, total_returned_tokens, updated_at) "
        "VALUES (?, 1, ?, ?, ?) ON CONFLICT(scope) DO UPDATE SET expansion_count = expansion_count + 1, "
        "total_latency_ms = total_latency_ms + excluded.total_latency_ms, "
        "total_returned_tokens = total_returned_tokens + excluded.total_returned_tokens, "
        "updated_at = excluded.updated_at",
        sqlite::EXPANSION_SCOPE, latency_ms, returned_tokens, format_stored(now_utc()));
  };
  co_await worker_->run(std::move(job));
}

Task<ExpansionStatsResponse> SqliteMemoryStore::get_expansion_stats() {
  auto job = [](Db& db) {
    ExpansionStatsResponse stats;
    auto st = db.prepare(
        "SELECT expansion_count, total_latency_ms, total_returned_tokens, updated_at FROM expansion_metrics "
        "WHERE scope = ?");
    st.bind(1, sqlite::EXPANSION_SCOPE);
    if (!st.step()) return stats;
    stats.expansion_count = st.int64(0);
    stats.total_latency_ms = st.int64(1);
    stats.total_returned_tokens = st.int64(2);
    stats.updated_at = stored_to_wire(st.text(3));
    st.reset();
    if (stats.expansion_count > 0) {
      auto count = static_cast<double>(stats.expansion_count);
      stats.average_latency_ms = static_cast<double>(stats.total_latency_ms) / count;
      stats.average_returned_tokens = static_cast<double>(stats.total_returned_tokens) / count;
    }
    return stats;
  };
  co_return co_await worker_->run(std::move(job));
}

}  // namespace mnera
