// The write path over the real embedded stores (temp mnera.db, real vec0.so), with pinned
// embeddings and a scripted conflict model.
#pragma once
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/config.h"
#include "memory/memory_writer.h"
#include "memory_cache/memory_cache.h"
#include "model/tollvex_client.h"
#include "pipeline/conflict.h"
#include "store/sqlite/sqlite_store.h"
#include "support/test_support.h"
#include "support/wait.h"
#include "vectors/sqlite_vec_store.h"

namespace mnera::test {

// The unit vector along axis `axis`.
inline std::vector<float> axis_vector(int axis) {
  std::vector<float> v(EMBED_DIMS, 0.0f);
  v[axis] = 1.0f;
  return v;
}

// A unit vector whose cosine with axis 0 is `c`, leaning towards axis `axis`: neighbours built on
// different axes have exactly their own cosine with axis 0.
inline std::vector<float> vector_near_axis0(double c, int axis) {
  std::vector<float> v(EMBED_DIMS, 0.0f);
  v[0] = static_cast<float>(c);
  v[axis] = static_cast<float>(std::sqrt(std::max(0.0, 1.0 - c * c)));
  return v;
}

// A published event as the recording publisher saw it.
struct Published {
  std::string subject;
  nlohmann::ordered_json event;
  bool proposed_memory_stored = false;  // the event's proposed memory existed at publish time
};

class IngestTest : public ::testing::Test {
 protected:
  IngestTest() {
    auto settings = std::make_shared<MneraEngineSettings>();
    settings->data_dir = dir_.path().string();
    settings_ = settings;
    store_ = std::make_shared<SqliteMemoryStore>(settings_);
    vectors_ = std::make_shared<SqliteVectorStore>(settings_, bin_path("vec0.so"), store_->worker());
    cache_ = std::make_shared<InProcessMemoryCache>();
    resolver_ = std::make_shared<ConflictResolver>(scripted_model(), settings_);
  }

  // The write path under test; `vectors` replaces the real vector store when given.
  // `publisher` replaces the recording one when given.
  std::unique_ptr<MemoryIngestConsumer> make_consumer(bool with_publisher = true,
                                                      std::shared_ptr<VectorStore> vectors = nullptr,
                                                      MemoryIngestConsumer::PublishFn publisher = {}) {
    MemoryIngestConsumer::PublishFn publish = std::move(publisher);
    if (with_publisher && !publish) {
      publish = [this](std::string subject, nlohmann::ordered_json event) -> Task<void> {
        // The runtime turns the object back into an event: it must validate as one.
        MneraEventModel::from_json(event);
        Published p{subject, event};
        const auto& proposed = event["metadata"]["proposed_memory_id"];
        if (proposed.is_string()) {
          auto stored = co_await store_->find_memory_by_id(proposed.get<std::string>());
          p.proposed_memory_stored = stored.has_value();
        }
        published_.push_back(std::move(p));
      };
    }
    return std::make_unique<MemoryIngestConsumer>(MemoryIngestConsumer::Collaborators{
        .memory_store = store_,
        .vector_store = vectors ? vectors : vectors_,
        .memory_cache = cache_,
        .embed_text = pinned_embed(),
        .settings = settings_,
        .conflict_resolver = resolver_,
        .generate_id = [this] { return next_id(); },
        .now_iso = [] { return std::string("2026-03-01T10:00:00+00:00"); },
        .publish_conflict_event = publish,
    });
  }

  // Ids 00000000-0000-4000-8000-000000000001, ...002, ... in order of use.
  std::string next_id() {
    char buf[40];
    std::snprintf(buf, sizeof buf, "00000000-0000-4000-8000-%012d", ++ids_issued_);
    return buf;
  }

  // The embedding of a text: its pinned vector, else axis 767 (unrelated to every pinned one).
  // Fails like the local-model client while `model_down_`; with `embed_gate_` set, each call
  // waits until that many calls have arrived.
  EmbedTextFn pinned_embed() {
    return [this](std::string text) -> Task<std::vector<float>> {
      embed_calls_.push_back(text);
      if (model_down_) {
        throw TollvexClientError("Agent Tollvex at http://127.0.0.1:9 is unreachable (connect error)");
      }
      if (embed_gate_ > 0) {
        const bool all_arrived =
            co_await wait_until_async([this] { return static_cast<int>(embed_calls_.size()) >= embed_gate_; });
        EXPECT_TRUE(all_arrived);
      }
      auto found = pinned_.find(text);
      co_return found != pinned_.end() ? found->second : axis_vector(EMBED_DIMS - 1);
    };
  }

  // The conflict model: answers the outcome scripted for the existing memory's content
  // ("distinct" when none is), and records which existing contents it was asked about.
  GenerateTextFn scripted_model() {
    return [this](std::string, std::string prompt, std::optional<std::string>,
                  std::optional<std::string>) -> Task<std::string> {
      const std::string marker = "Existing Memory: ";
      const auto start = prompt.find(marker) + marker.size();
      const std::string existing = prompt.substr(start, prompt.find('\n', start) - start);
      model_asked_.push_back(existing);
      if (model_times_out_) throw TollvexClientError("Agent Tollvex at http://127.0.0.1:9 is unreachable (timed out)");
      auto scripted = model_outcomes_.find(existing);
      if (scripted == model_outcomes_.end()) {
        co_return std::string(R"({"outcome": "distinct", "reason": "unscripted"})");
      }
      const std::string& outcome = scripted->second;
      co_return nlohmann::json({{"outcome", outcome}, {"reason", "scripted " + outcome}}).dump();
    };
  }

  // Stores a memory directly (row and vector), as an earlier write would have.
  StoredMemoryRecord seed(const std::string& id, const std::string& content, const std::vector<float>& vector,
                          const std::string& memory_type = "decision", const std::string& project = "p1",
                          bool archived = false) {
    StoredMemoryRecord r;
    r.id = id;
    r.content = content;
    r.content_hash = content_hash(content);
    r.memory_type = memory_type;
    r.importance = 0.5;
    r.source_agent = "seed";
    r.project_id = project;
    r.embedding_id = id;
    r.created_at = "2026-02-01T09:00:00+00:00";
    r.updated_at = r.created_at;
    run_sync(store_->insert_memory(r));
    run_sync(vectors_->upsert_memory_embedding(id, vector, nlohmann::ordered_json::object()));
    if (archived) run_sync(store_->archive_memory(id, "2026-02-02T09:00:00+00:00"));
    return r;
  }

  static MneraEventModel write_event(const std::string& content, nlohmann::ordered_json metadata,
                                     std::optional<std::string> hash = std::nullopt) {
    MneraEventModel e;
    e.id = "9a1f0c3e-5b7d-4e2a-8c6f-0d1e2f3a4b5c";
    e.source = "claude-code";
    e.event_type = "memory_write";
    e.content = content;
    e.content_hash = hash ? *hash : content_hash(content);
    e.token_count = 7;
    e.timestamp = "2026-03-01T09:59:00+00:00";
    e.metadata = std::move(metadata);
    return e;
  }

  std::optional<StoredMemoryRecord> find(const std::string& id) { return run_sync(store_->find_memory_by_id(id)); }
  std::optional<StoredMemoryRecord> find_hash(const std::string& hash) { return run_sync(store_->find_by_hash(hash)); }

  TempDir dir_;
  std::shared_ptr<const MneraEngineSettings> settings_;
  std::shared_ptr<SqliteMemoryStore> store_;
  std::shared_ptr<SqliteVectorStore> vectors_;
  std::shared_ptr<InProcessMemoryCache> cache_;
  std::shared_ptr<ConflictResolver> resolver_;

  std::map<std::string, std::vector<float>> pinned_;
  std::vector<std::string> embed_calls_;
  bool model_down_ = false;
  int embed_gate_ = 0;
  std::map<std::string, std::string> model_outcomes_;  // existing content -> outcome
  bool model_times_out_ = false;                       // every conflict-model call fails like a time-out
  std::vector<std::string> model_asked_;
  std::vector<Published> published_;
  int ids_issued_ = 0;
};

}  // namespace mnera::test
