// PostgresMemoryStore: context artifacts, their sources and the expansion totals.
#include <pqxx/pqxx>

#include "store/postgres/pg_sql.h"
#include "store/postgres/postgres_store.h"

namespace mnera {
namespace pg {
namespace {

constexpr const char* EXPANSION_SCOPE = "global";
constexpr std::string_view ARTIFACT_REFERENCE_PREFIX = "mnera://artifact/";

const std::string ARTIFACT_COLUMNS =
    "id::text, project_id::text, content_digest, media_type, byte_count, line_count, "
    "token_count, " +
    time_text("created_at") + ", " + time_text("expires_at") + ", redaction_policy_version, redaction_count";

ArtifactCreateResponse to_artifact(const pqxx::row& row) {
  ArtifactCreateResponse a;
  a.artifact_id = row[0].c_str();
  a.artifact_uri = std::string(ARTIFACT_REFERENCE_PREFIX) + a.artifact_id;
  a.project_id = row[1].c_str();
  a.content_digest = row[2].as<std::string>();
  a.media_type = row[3].as<std::string>();
  a.byte_count = row[4].as<std::int64_t>();
  a.line_count = row[5].as<std::int64_t>();
  a.token_count = row[6].as<std::int64_t>();
  a.created_at = wire_time(row[7]);
  a.expires_at = wire_time(row[8]);
  a.redaction_policy_version = row[9].as<std::string>();
  a.redaction_count = row[10].as<std::int64_t>();
  return a;
}

// The artifact with this id, of this project when one is given.
std::optional<ArtifactCreateResponse> read_artifact(pqxx::connection& c, const std::string& artifact_id,
                                                    const std::optional<std::string>& project_id) {
  pqxx::nontransaction tx(c);
  Params p;
  auto sql = "SELECT " + ARTIFACT_COLUMNS + " FROM context_artifacts WHERE id = " + p.add(artifact_id) + "::uuid";
  if (project_id) sql += " AND project_id = " + p.add(*project_id) + "::uuid";
  auto rows = exec(tx, sql, p);
  if (rows.empty()) return std::nullopt;
  return to_artifact(rows[0]);
}

std::optional<ArtifactCreateResponse> read_by_digest(pqxx::transaction_base& tx, const std::string& project_id,
                                                     const std::string& digest) {
  Params p;
  auto rows = exec(tx,
                   "SELECT " + ARTIFACT_COLUMNS + " FROM context_artifacts WHERE project_id = " + p.add(project_id) +
                       "::uuid AND content_digest = " + p.add(digest),
                   p);
  if (rows.empty()) return std::nullopt;
  return to_artifact(rows[0]);
}

std::int64_t count_rows(pqxx::transaction_base& tx, const std::string& sql, const Params& params = {}) {
  return exec(tx, sql, params)[0][0].as<std::int64_t>();
}

}  // namespace
}  // namespace pg

Task<ArtifactCreateResult> PostgresMemoryStore::create_or_get_artifact(ArtifactUpload upload) {
  // Times are checked before anything is written.
  auto created_at = pg::utc_time(upload.created_at);
  auto expires_at = pg::utc_time(upload.expires_at);
  auto job = [&upload, created_at = std::move(created_at), expires_at = std::move(expires_at),
              project_quota = settings_->artifact_project_quota,
              global_quota = settings_->artifact_global_quota](pqxx::connection& c) {
    pqxx::nontransaction tx(c);
    ArtifactCreateResult result;
    if (auto found = pg::read_by_digest(tx, upload.project_id, upload.content_digest)) {
      result.artifact = std::move(*found);
      result.deduplicated = true;
      return result;
    }
    // Emptied rows still count against both quotas.
    pg::Params in_project_params;
    auto in_project = pg::count_rows(tx,
                                     "SELECT COUNT(*) FROM context_artifacts WHERE project_id = " +
                                         in_project_params.add(upload.project_id) + "::uuid",
                                     in_project_params);
    if (in_project >= project_quota) throw ArtifactQuotaExceededError("project", project_quota, in_project);
    auto in_all = pg::count_rows(tx, "SELECT COUNT(*) FROM context_artifacts");
    if (in_all >= global_quota) throw ArtifactQuotaExceededError("global", global_quota, in_all);
    pg::Params p;
    auto sql =
        "INSERT INTO context_artifacts (project_id, content_digest, media_type, content, byte_count, "
        "line_count, token_count, created_at, expires_at, redaction_policy_version, redaction_count) VALUES (" +
        p.add(upload.project_id) + "::uuid, " + p.add(upload.content_digest) + ", " + p.add(upload.media_type) + ", " +
        p.add(upload.canonical_content) + ", " + p.add(upload.byte_count) + ", " + p.add(upload.line_count) + ", " +
        p.add(upload.token_count) + ", " + p.add(created_at) + "::timestamp AT TIME ZONE 'UTC', " + p.add(expires_at) +
        "::timestamp AT TIME ZONE 'UTC', " + p.add(std::string(ARTIFACT_REDACTION_POLICY_VERSION)) + ", " +
        p.add(upload.redaction_count) + ") ON CONFLICT (project_id, content_digest) DO NOTHING RETURNING " +
        pg::ARTIFACT_COLUMNS;
    auto inserted = pg::exec(tx, sql, p);
    if (!inserted.empty()) {
      result.artifact = pg::to_artifact(inserted[0]);
      return result;
    }
    // A concurrent upload stored the same text after the look-up: answer its row.
    result.artifact = pg::read_by_digest(tx, upload.project_id, upload.content_digest).value();
    result.deduplicated = true;
    return result;
  };
  auto result = co_await with_connection(std::move(job));
  const ArtifactSource& source = upload.source;
  if (source.any()) {
    auto record = [&source, &artifact = result.artifact](pqxx::connection& c) {
      pqxx::nontransaction tx(c);
      pg::Params p;
      auto sql =
          "INSERT INTO artifact_sources (artifact_id, project_id, source_receipt_id, source_run_id, "
          "source_task_id, source_attempt_number) VALUES (" +
          p.add(artifact.artifact_id) + "::uuid, " + p.add(artifact.project_id) + "::uuid, " +
          p.add(source.receipt_id) + ", " + p.add(source.run_id) + ", " + p.add(source.task_id) + ", " +
          p.add(source.attempt_number ? std::optional<std::string>(std::to_string(*source.attempt_number))
                                      : std::nullopt) +
          "::integer)";
      pg::exec(tx, sql, p);
    };
    co_await with_connection(std::move(record));
  }
  co_return result;
}

Task<std::optional<ArtifactCreateResponse>> PostgresMemoryStore::get_artifact_by_id(std::string project_id,
                                                                                    std::string artifact_id) {
  auto job = [project_id = std::move(project_id), artifact_id = std::move(artifact_id)](pqxx::connection& c) {
    return pg::read_artifact(c, artifact_id, project_id);
  };
  co_return co_await with_connection(std::move(job));
}

Task<std::optional<ArtifactCreateResponse>> PostgresMemoryStore::get_artifact_by_id_any_project(
    std::string artifact_id) {
  auto job = [artifact_id = std::move(artifact_id)](pqxx::connection& c) {
    return pg::read_artifact(c, artifact_id, std::nullopt);
  };
  co_return co_await with_connection(std::move(job));
}

Task<std::optional<ArtifactBody>> PostgresMemoryStore::read_artifact_body(std::string project_id,
                                                                          std::string artifact_id) {
  auto job = [project_id = std::move(project_id), artifact_id = std::move(artifact_id)](pqxx::connection& c) {
    pqxx::nontransaction tx(c);
    pg::Params p;
    auto rows = pg::exec(tx,
                         "SELECT " + pg::ARTIFACT_COLUMNS + ", content FROM context_artifacts WHERE id = " +
                             p.add(artifact_id) + "::uuid AND project_id = " + p.add(project_id) + "::uuid",
                         p);
    std::optional<ArtifactBody> body;
    if (rows.empty()) return body;
    body.emplace(ArtifactBody{pg::to_artifact(rows[0]), rows[0][11].as<std::string>()});
    return body;
  };
  co_return co_await with_connection(std::move(job));
}

Task<ArtifactCleanupResult> PostgresMemoryStore::cleanup_expired_artifact_bodies(std::string now) {
  auto cutoff = pg::utc_time(now);
  auto job = [cutoff = std::move(cutoff)](pqxx::connection& c) {
    pqxx::nontransaction tx(c);
    ArtifactCleanupResult result;
    result.scanned = pg::count_rows(tx, "SELECT COUNT(*) FROM context_artifacts");
    const std::string expired = "expires_at <= $1::timestamp AT TIME ZONE 'UTC'";
    pg::Params p;
    p.add(cutoff);
    for (const auto& row : pg::exec(tx,
                                    "SELECT id::text, project_id::text FROM context_artifacts WHERE " + expired +
                                        " AND content <> '' ORDER BY expires_at ASC, id ASC",
                                    p)) {
      result.expired.push_back({row[0].c_str(), row[1].c_str()});
    }
    result.cleaned = static_cast<std::int64_t>(result.expired.size());
    result.already_deleted =
        pg::count_rows(tx, "SELECT COUNT(*) FROM context_artifacts WHERE " + expired + " AND content = ''", p);
    std::vector<std::string> ids;
    for (const auto& artifact : result.expired) ids.push_back(artifact.artifact_id);
    if (!ids.empty()) {
      pg::Params update;
      pg::exec(tx, "UPDATE context_artifacts SET content = '' WHERE id = ANY(" + update.add_array(ids) + "::uuid[])",
               update);
    }
    return result;
  };
  co_return co_await with_connection(std::move(job));
}

Task<std::vector<ArtifactSourceModel>> PostgresMemoryStore::list_artifact_sources(std::string artifact_id) {
  auto job = [artifact_id = std::move(artifact_id)](pqxx::connection& c) {
    pqxx::nontransaction tx(c);
    pg::Params p;
    auto sql =
        "SELECT artifact_id::text, project_id::text, source_receipt_id, source_run_id, source_task_id, "
        "source_attempt_number, " +
        pg::time_text("recorded_at") + " FROM artifact_sources WHERE artifact_id = " + p.add(artifact_id) +
        "::uuid ORDER BY recorded_at ASC, id ASC";
    std::vector<ArtifactSourceModel> out;
    for (const auto& row : pg::exec(tx, sql, p)) {
      std::optional<std::int64_t> attempt;
      if (!row[5].is_null()) attempt = row[5].as<std::int64_t>();
      out.push_back({row[0].c_str(), row[1].c_str(), pg::opt_text(row[2]), pg::opt_text(row[3]), pg::opt_text(row[4]),
                     attempt, pg::wire_time(row[6])});
    }
    return out;
  };
  co_return co_await with_connection(std::move(job));
}

Task<void> PostgresMemoryStore::record_expansion_metrics(std::int64_t latency_ms, std::int64_t returned_tokens) {
  auto job = [latency_ms, returned_tokens](pqxx::connection& c) {
    pqxx::nontransaction tx(c);
    pg::Params p;
    auto sql =
        "INSERT INTO expansion_metrics (scope, expansion_count, total_latency_ms, total_returned_tokens, "
        "updated_at) VALUES (" +
        p.add(pg::EXPANSION_SCOPE) + ", 1, " + p.add(latency_ms) + ", " + p.add(returned_tokens) +
        ", now() AT TIME ZONE 'UTC') ON CONFLICT (scope) DO UPDATE SET "
        "expansion_count = expansion_metrics.expansion_count + 1, "
        "total_latency_ms = expansion_metrics.total_latency_ms + excluded.total_latency_ms, "
        "total_returned_tokens = expansion_metrics.total_returned_tokens + excluded.total_returned_tokens, "
        "updated_at = excluded.updated_at";
    pg::exec(tx, sql, p);
  };
  co_await with_connection(std::move(job));
}

Task<ExpansionStatsResponse> PostgresMemoryStore::get_expansion_stats() {
  auto job = [](pqxx::connection& c) {
    pqxx::nontransaction tx(c);
    pg::Params p;
    ExpansionStatsResponse stats;
    auto rows =
        pg::exec(tx,
                 "SELECT expansion_count, total_latency_ms, total_returned_tokens, " + pg::time_text("updated_at") +
                     " FROM expansion_metrics WHERE scope = " + p.add(pg::EXPANSION_SCOPE),
                 p);
    if (rows.empty()) return stats;
    stats.expansion_count = rows[0][0].as<std::int64_t>();
    stats.total_latency_ms = rows[0][1].as<std::int64_t>();
    stats.total_returned_tokens = rows[0][2].as<std::int64_t>();
    stats.updated_at = pg::wire_time(rows[0][3]);
    if (stats.expansion_count > 0) {
      auto count = static_cast<double>(stats.expansion_count);
      stats.average_latency_ms = static_cast<double>(stats.total_latency_ms) / count;
      stats.average_returned_tokens = static_cast<double>(stats.total_returned_tokens) / count;
    }
    return stats;
  };
  co_return co_await with_connection(std::move(job));
}

}  // namespace mnera
