// The corpus the archive service's tests export and import: one engine's real stores (an SQLite
// file with the real vec0.so) filled with memories, vectors, a project and an audit run.
#pragma once
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/ids.h"
#include "core/config.h"
#include "store/sqlite/sqlite_store.h"
#include "support/test_support.h"
#include "transfer/archive_format.h"
#include "transfer/backup_service.h"
#include "vectors/sqlite_vec_store.h"
#include "vectors/vector_store.h"

namespace mnera::test {

using ojson = nlohmann::ordered_json;

// One engine's stores on a fresh data folder.
struct Corpus {
  TempDir dir;
  std::shared_ptr<MneraEngineSettings> settings = [this] {
    auto s = std::make_shared<MneraEngineSettings>();
    s->data_dir = dir.path().string();
    return s;
  }();
  SqliteMemoryStore store{dir.file("mnera.db")};
  SqliteVectorStore vectors{settings, bin_path("vec0.so")};

  Corpus() {
    run_sync(store.connect());
    run_sync(vectors.connect());
  }
  ~Corpus() {
    run_sync(vectors.close());
    run_sync(store.close());
  }
  BackupService service() { return BackupService(store, &vectors); }
};

inline std::vector<float> unit_vector(std::size_t axis, float value = 1.0f) {
  std::vector<float> v(EMBED_DIMS, 0.0f);
  v[axis] = value;
  return v;
}

inline StoredMemoryRecord memory(std::string id, std::string content, std::string created_at) {
  StoredMemoryRecord m;
  m.id = std::move(id);
  m.content = std::move(content);
  m.content_hash = sha256_hex(m.content);
  m.memory_type = "fact";
  m.importance = 1.0;
  m.source_agent = "agent-a";
  m.project_id = "11111111-1111-4111-8111-111111111111";
  m.embedding_id = m.id;
  m.tags = {"t1"};
  m.created_at = std::move(created_at);
  m.updated_at = m.created_at;
  return m;
}

// Three memories (one archived, one superseding a later one, one with a stored hash that is not
// the hash of its content), vectors for two, a project and an audit run.
inline void fill(Corpus& c) {
  auto first = memory("aaaaaaaa-0000-4000-8000-000000000001", "caf\xC3\xA9 \xE2\x80\xA8 line", "2026-03-01T10:00:00Z");
  first.supersedes = "aaaaaaaa-0000-4000-8000-000000000002";
  auto second = memory("aaaaaaaa-0000-4000-8000-000000000002", "second", "2026-03-02T10:00:00Z");
  second.is_archived = true;
  second.importance = 0.25;
  auto third = memory("aaaaaaaa-0000-4000-8000-000000000003", "observed [REDACTED]", "2026-03-03T10:00:00Z");
  third.content_hash = sha256_hex("observed secret=abc");  // hashed before redaction
  for (auto* m : {&first, &second, &third}) run_sync(c.store.insert_memory(*m));
  run_sync(c.vectors.upsert_memory_embedding(first.id, unit_vector(0, 0.1f), ojson::object()));
  run_sync(c.vectors.upsert_memory_embedding(third.id, unit_vector(5), ojson::object()));
  run_sync(c.store.upsert_project(ProjectRecord{"11111111-1111-4111-8111-111111111111", "proj\xC3\xA9", "/w/p"}));
  AuditRunRecord run;
  run.id = "bbbbbbbb-0000-4000-8000-000000000001";
  run.scope = "project";
  run.project_id = "11111111-1111-4111-8111-111111111111";
  run.findings = ojson::parse(R"([{"kind":"gap","score":0.5,"note":"n\u00e9"}])");
  run.memories_analyzed = 3;
  run.suppressed_count = 1;
  run.run_at = "2026-03-04T10:00:00Z";
  run_sync(c.store.save_audit_run(run));
}

inline std::vector<StoredMemoryRecord> all_memories(Corpus& c) {
  std::vector<StoredMemoryRecord> out;
  auto sequence = c.store.iter_memories(ExportScope{});
  while (auto m = run_sync(sequence->next())) out.push_back(std::move(*m));
  return out;
}

struct Exported {
  std::string bytes;
  ExportResult result;
  ArchiveMembers members;
};

inline Exported export_of(Corpus& c, ExportScope scope = {}, std::optional<std::string> passphrase = std::nullopt) {
  Exported e;
  auto service = c.service();
  e.result = run_sync(service.export_(e.bytes, scope, "0.3.1", std::nullopt, "unknown", "rest", passphrase));
  e.members = open_archive(e.bytes, passphrase);
  return e;
}

inline std::string error_of(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "<no error>";
}

// An archive holding exactly these member texts, with a valid manifest and checksums.
inline const std::string VALID_MANIFEST =
    R"({"schema_version":"1.0.0","mnera_version":"0.3.1","created_at":"2026-01-01T00:00:00Z",)"
    R"("source":{"host":"h","postgres_version":"unknown","exporter":"cli"},"scope":{},"counts":{},"encryption":null})";

inline std::string craft_archive(std::string memories, std::string projects = "", std::string audit_runs = "",
                                 std::string vectors = "", std::string manifest = VALID_MANIFEST) {
  const std::string* checked[] = {&memories, &projects, &audit_runs, &vectors};
  std::string checksums = checksums_text(checked);
  const std::string* contents[] = {&manifest, &memories, &projects, &audit_runs, &vectors, &checksums};
  std::string out;
  write_archive(out, contents, 1767225600);
  return out;
}

}  // namespace mnera::test
