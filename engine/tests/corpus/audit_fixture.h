// The audit service over the real embedded stores (temp mnera.db, real vec0.so) with pinned
// vectors and a scripted model that records every prompt.
#pragma once
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/time_iso.h"
#include "core/config.h"
#include "core/models.h"
#include "corpus/audit.h"
#include "memory/memory_writer_fixture.h"
#include "model/tollvex_client.h"
#include "store/sqlite/sqlite_store.h"
#include "support/test_support.h"
#include "vectors/sqlite_vec_store.h"

namespace mnera::test {

struct Seed {
  std::string content;
  std::string type = "fact";
  std::string project;  // empty: the default project
  double importance = 0.5;
  std::vector<std::string> tags = {};
  int age_days = 0;                                         // created that many days (and an hour) ago
  std::optional<std::vector<float>> vector = std::nullopt;  // stored with an embedding when set
};

class AuditServiceTest : public ::testing::Test {
 protected:
  AuditServiceTest() {
    auto settings = std::make_shared<MneraEngineSettings>();
    settings->data_dir = dir_.path().string();
    settings_ = settings;
    store_ = std::make_shared<SqliteMemoryStore>(settings_);
    vectors_ = std::make_shared<SqliteVectorStore>(settings_, bin_path("vec0.so"), store_->worker());
  }

  // The scripted model: records the prompt, then answers with `answer_` (which may throw).
  GenerateTextFn model() {
    return [this](std::string, std::string prompt, std::optional<std::string>,
                  std::optional<std::string>) -> Task<std::string> {
      prompts_.push_back(prompt);
      co_return answer_(prompt);
    };
  }
  EmbedTextFn embedder() {
    return [this](std::string text) -> Task<std::vector<float>> {
      embedded_.push_back(text);
      if (embed_down_) throw TollvexClientError("embedding service down");
      co_return axis_vector(0);
    };
  }

  AuditService service(AuditService::Options options = {}) {
    DropRecallAnswersFn drop = [this]() -> Task<void> {
      ++recall_answer_drops_;
      co_return;
    };
    return AuditService(store_, vectors_, model(), embedder(), std::move(options), std::move(drop));
  }

  // Prompts that contain `marker`.
  std::size_t prompts_with(const std::string& marker) const {
    std::size_t n = 0;
    for (const auto& p : prompts_) n += p.find(marker) != std::string::npos ? 1 : 0;
    return n;
  }

  std::string project(const std::string& name) { return run_sync(store_->resolve_project_id(name)).id; }

  // Stores a memory directly; later seeds are newer, so lists show them first.
  std::string seed(Seed s) {
    StoredMemoryRecord r;
    r.id = "m" + std::to_string(++seeded_);
    r.content = s.content;
    r.content_hash = content_hash(s.content);
    r.memory_type = s.type;
    r.importance = s.importance;
    r.source_agent = "seed";
    r.project_id = s.project.empty() ? std::string(DEFAULT_PROJECT_ID) : s.project;
    r.tags = s.tags;
    Instant created =
        now_utc() - std::chrono::days(s.age_days) - std::chrono::hours(1) + std::chrono::milliseconds(seeded_);
    r.created_at = format_offset(created);
    r.updated_at = r.created_at;
    if (s.vector) r.embedding_id = r.id;
    run_sync(store_->insert_memory(r));
    if (s.vector) run_sync(vectors_->upsert_memory_embedding(r.id, *s.vector, nlohmann::ordered_json::object()));
    return r.id;
  }

  // Three memories whose two similar pairs (newest with oldest, middle with oldest) share no
  // tokens: only the model can classify them.
  void seed_doubtful_trio() {
    seed({.content = "Staging runs on fly.io", .vector = axis_vector(0)});
    seed({.content = "Production database lives in Frankfurt", .vector = vector_near_axis0(0.82, 1)});
    seed({.content = "Deploys happen on Fridays only", .vector = vector_near_axis0(0.81, 2)});
  }

  AuditResponse audit(const std::string& scope, std::optional<std::string> project_id = std::nullopt,
                      std::optional<std::vector<SkillEntry>> skills = std::nullopt,
                      std::optional<std::vector<ConfigEntry>> configs = std::nullopt) {
    auto svc = service();
    return run_sync(svc.run(scope, project_id, skills, configs));
  }

  static std::vector<AuditFinding> of_category(const AuditResponse& r, const std::string& category) {
    std::vector<AuditFinding> out;
    for (const auto& f : r.findings) {
      if (f.category == category) out.push_back(f);
    }
    return out;
  }

  StoredMemoryRecord stored(const std::string& id) { return run_sync(store_->find_memory_by_id(id)).value(); }

  TempDir dir_;
  std::shared_ptr<const MneraEngineSettings> settings_;
  std::shared_ptr<SqliteMemoryStore> store_;
  std::shared_ptr<SqliteVectorStore> vectors_;
  std::function<std::string(const std::string&)> answer_ = [](const std::string&) { return std::string("[]"); };
  std::vector<std::string> prompts_;
  std::vector<std::string> embedded_;
  bool embed_down_ = false;
  int recall_answer_drops_ = 0;  // calls of the drop of cached recall answers handed to service()
  int seeded_ = 0;
};

}  // namespace mnera::test
