// The memory write path: the single road by which a new memory enters the corpus.
#pragma once
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/async.h"
#include "core/models.h"
#include "model/model_calls.h"

namespace mnera {

class ConflictResolver;
class MemoryCache;
class MemoryStore;
class VectorStore;
struct MneraEngineSettings;

// The members of a memory-write event's metadata that describe the memory; unknown members are
// ignored.
struct MemoryWriteMetadata {
  std::string memory_type;  // required, a MEMORY_TYPES value
  double importance = 0.5;
  std::string project = "default";  // the project id the memory is stored under
  std::optional<std::string> source_session;
  std::vector<std::string> tags;
  std::optional<std::string> supersedes;

  static MemoryWriteMetadata read(ObjectReader& reader);
  // Throws ValidationError listing every failing member.
  static MemoryWriteMetadata from_json(const nlohmann::ordered_json& metadata);
  // Throws ValidationError when memory_type is no MEMORY_TYPES value.
  void check_type() const;
};

// A memory handed over by a write route: the text as received and its typed metadata.
struct MemoryWrite {
  std::string source;                       // the writing agent
  std::string content;                      // redacted by the writer, once
  std::optional<std::string> content_hash;  // absent: the hash of the redacted text
  MemoryWriteMetadata metadata;
};

// What an agent's hooks observed.
struct Observation {
  std::string source;   // the observing agent
  std::string project;  // a project name (or id)
  std::string content;
  std::string memory_type;
  std::vector<std::string> tags;  // none: "auto-capture"
  std::optional<std::string> session_id;
};

// Conflict events on their way to the bus at most; more are dropped (each publish that waits
// for a bus that is down holds a blocking-pool thread).
inline constexpr int MAX_CONFLICT_PUBLISHES = 8;

// The id of the memory that a bus event stores: a name-based UUID of the event's id and content
// hash, the same for every delivery of the event.
std::string bus_memory_id(std::string_view event_id, std::string_view content_hash);

// Memories and the lifetime of an observe de-duplication key.
inline constexpr int OBSERVE_DEDUP_TTL_SECONDS = 900;
inline constexpr std::string_view OBSERVE_DEDUP_PREFIX = "mnera:observe-dedup:";

// The one road by which a new memory enters the corpus, for the write routes and the bus alike:
// hash de-duplication (restoring an archived duplicate), redaction, embedding, conflict checks
// against the nearest memories of the same project and type, then the record, its vector, its
// cache entries, and the drop of every cached recall answer (which could otherwise miss the new
// memory). Keeps no state between writes but whether the memory cache is failing; runs on the
// event loop.
class MemoryIngestConsumer {
 public:
  // Publishes an event, given as its JSON object, under a subject.
  using PublishFn = std::function<Task<void>(std::string subject, nlohmann::ordered_json event)>;

  struct Collaborators {
    std::shared_ptr<MemoryStore> memory_store;
    std::shared_ptr<VectorStore> vector_store;
    std::shared_ptr<MemoryCache> memory_cache;
    EmbedTextFn embed_text;
    std::shared_ptr<const MneraEngineSettings> settings;  // null: the defaults
    std::shared_ptr<const ConflictResolver> conflict_resolver;
    std::function<std::string()> generate_id = {};  // default: a new UUID version 4
    std::function<std::string()> now_iso = {};      // default: now in UTC with "+00:00"
    PublishFn publish_conflict_event = {};          // absent when no bus runs
  };

  explicit MemoryIngestConsumer(Collaborators collaborators);

  // Stores the event's memory, or answers the existing memory of the same content hash (also
  // when a concurrent write of that hash stored it first), giving that memory a vector when it
  // has none. Collaborator errors propagate, except those of what follows the memory's commit:
  // the archiving of a superseded memory (logged), the cache entries and the conflict event
  // (logged once per outage; the event is published on its own task, after the answer). The
  // event's content_hash is stored as given; the metadata, memory type included, is validated
  // before any model call. The vector is stored before the row; a superseded memory is archived,
  // and the conflict event published, only once both are stored; when the vector cannot be
  // stored nothing is.
  // The cached recall answers are dropped once the new memory is visible to searches: on stores
  // that share one worker in a write queued right behind the memory's (so that both usually share
  // one commit and one wait for the disk); when that drop fails it is tried once more, and then
  // its error propagates. A duplicate drops them too.
  Task<IngestResult> process_event(MneraEventModel event);

  // As process_event for an event taken from the bus, which may come more than once (delivered
  // again after a stop or a lost acknowledgement): its new memory's id is bus_memory_id of the
  // event, so that an event whose memory is stored already is known as applied and changes
  // nothing (a memory archived since, superseded by a later write say, stays archived). Another
  // memory of the same hash is a duplicate as for process_event. An event without id is handled
  // as by process_event.
  Task<IngestResult> apply_bus_event(MneraEventModel event);

  // The embedding that a write of the event computes (of its redacted text): asked of the model
  // client ahead of the write (for the order of the bus's events), whose cache then answers the
  // write's own request.
  Task<std::vector<float>> event_embedding(MneraEventModel event);

  // As process_event for a route's write: the metadata comes typed (its memory type is checked
  // before any model call), the text is redacted once, and without a given hash the hash is that
  // of the redacted text.
  Task<IngestResult> write(MemoryWrite write);

  // A memory observed by an agent's hooks, written unless the same text for the same project was
  // observed within the last OBSERVE_DEDUP_TTL_SECONDS. Answers "deduped", "ok", or "error" for any
  // failure (a hook never sees one; it is logged).
  Task<std::string> observe(Observation observation);

  // Archives the memories (rows, then their vectors' marks), answering the ids archived; deletes
  // them (rows, then vectors), answering the ids deleted. Either drops the cached recall answers
  // when it changed anything, so that no cached answer holds a memory that is gone.
  Task<std::vector<std::string>> archive_memories(std::vector<std::string> memory_ids, std::string archived_at);
  Task<std::vector<std::string>> delete_memories(std::vector<std::string> memory_ids);

  // Drops every cached recall answer: after memories left recall by another road (pruning, an
  // audit's apply).
  Task<void> drop_recall_answers() const;

 private:
  struct Decision;
  // process_event, with the id of the event's memory when the event names it (apply_bus_event).
  Task<IngestResult> ingest_event(MneraEventModel event, std::optional<std::string> memory_id);
  // Stores a memory whose hash no stored memory holds; `content` is redacted already. Its id is
  // `memory_id`, or a new one from generate_id.
  Task<IngestResult> store_new(std::string source, std::string content, bool secrets_stripped, std::string hash,
                               MemoryWriteMetadata metadata, std::int64_t token_count,
                               std::optional<std::string> memory_id = std::nullopt);
  // The answer for a memory that already holds the event's hash, restoring it when archived.
  Task<IngestResult> answer_duplicate(StoredMemoryRecord existing);
  // Walks the nearest memories of the same project and type until one is judged a conflict or
  // superseded; nullopt when all are distinct.
  Task<std::optional<Decision>> check_conflicts(std::string content_hash, MemoryWriteMetadata metadata,
                                                std::string content, std::vector<float> embedding);
  // Gives a stored memory that has no vector one (best effort: failures are logged).
  Task<void> repair_missing_vector(StoredMemoryRecord existing);
  // The cache copy and recent-list entry of a stored memory (best effort: the first failure of an
  // outage is logged, and the first success after it).
  Task<void> write_cache_entries(const StoredMemoryRecord& record);
  // Publishes the conflict event of a stored memory on its own task: the write is answered
  // without waiting for the bus (a bus that is down holds a publish for its whole time-out).
  // Best effort, logged like the cache entries; while MAX_CONFLICT_PUBLISHES are on their way
  // (a bus that does not answer), further events are dropped.
  void publish_after_write(asio::any_io_executor loop, nlohmann::ordered_json event) const;

  const std::shared_ptr<MemoryStore> memory_store_;
  const std::shared_ptr<VectorStore> vector_store_;
  const std::shared_ptr<MemoryCache> memory_cache_;
  const EmbedTextFn embed_text_;
  const std::shared_ptr<const MneraEngineSettings> settings_;
  const std::shared_ptr<const ConflictResolver> conflict_resolver_;
  const std::function<std::string()> generate_id_;
  const std::function<std::string()> now_iso_;
  const PublishFn publish_conflict_event_;
  // Set while cache writes fail, so that an outage is logged once, not once per write.
  std::atomic<bool> cache_outage_{false};
  // The conflict publishes, shared with their tasks (which may outlive this): whether they fail,
  // and how many are on their way.
  struct Publishing {
    std::atomic<bool> outage{false};
    std::atomic<int> in_flight{0};
  };
  const std::shared_ptr<Publishing> publishing_ = std::make_shared<Publishing>();
};

}  // namespace mnera
