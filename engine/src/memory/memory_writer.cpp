#include "memory/memory_writer.h"

#include <algorithm>
#include <unordered_map>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <spdlog/spdlog.h>

#include "bus/bus.h"
#include "common/errors.h"
#include "common/ids.h"
#include "common/secrets.h"
#include "common/text.h"
#include "common/time_iso.h"
#include "common/validation.h"
#include "core/config.h"
#include "memory_cache/memory_cache.h"
#include "model/tollvex_client.h"
#include "pipeline/conflict.h"
#include "pipeline/query.h"
#include "recall_cache/semantic_cache.h"
#include "store/memory_store.h"
#include "vectors/memory_with_vector.h"
#include "vectors/vector_payload.h"
#include "vectors/vector_store.h"

namespace mnera {

namespace {

using namespace asio::experimental::awaitable_operators;

// Neighbours examined for conflicts.
constexpr int CONFLICT_NEIGHBOURS = 5;

// Logs the first failure of an outage (`down`, with the error) and the first success after it
// (`back`); `failure` is empty for a success.
void note_outage(std::atomic<bool>& outage, const std::string& failure, std::string_view down, std::string_view back) {
  if (failure.empty()) {
    if (outage.exchange(false)) spdlog::info("{}", back);
  } else if (!outage.exchange(true)) {
    spdlog::warn("{}: {}", down, failure);
  }
}

// Drops the cached recall answers; what fails is answered as false, and logged once when drops
// begin to fail and once when they succeed again (an outage of the store fails every write's).
Task<bool> drop_recall_answers_logged(std::shared_ptr<MemoryStore> memory_store,
                                      std::shared_ptr<VectorStore> vector_store, std::string project_id) {
  static std::atomic<bool> outage{false};
  std::string failure;
  try {
    co_await drop_recall_answers(*memory_store, *vector_store, std::move(project_id));
  } catch (const std::exception& e) {
    failure = e.what();
  }
  note_outage(outage, failure, "Cached recall answers are not dropped with memory writes until the store answers again",
              "Cached recall answers are dropped with memory writes again");
  co_return failure.empty();
}

// One conflict publish, counted among those on their way until it ends.
template <class Publishing>
Task<void> publish_logged(MemoryIngestConsumer::PublishFn publish, std::shared_ptr<Publishing> publishing,
                          nlohmann::ordered_json event) {
  std::string failure;
  try {
    co_await publish(std::string(SUBJECT_MEMORY_CONFLICT), std::move(event));
  } catch (const std::exception& e) {
    failure = e.what();
  }
  --publishing->in_flight;
  note_outage(publishing->outage, failure,
              "Conflict events of stored memories are not published until the bus answers again",
              "Conflict events are published again");
}

// Rethrows the error of a memory's write; one whose outcome is unknown says that a retry is safe.
[[noreturn]] void rethrow_write_error(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const StoreOutcomeUnknown& e) {
    throw StoreOutcomeUnknown(std::string(e.what()) +
                              ". Repeating the same write is safe: a memory that was stored is answered as the "
                              "duplicate it is, never stored twice");
  }
}

}  // namespace

MemoryWriteMetadata MemoryWriteMetadata::read(ObjectReader& reader) {
  MemoryWriteMetadata m;
  m.memory_type = reader.required_enum("memory_type", MEMORY_TYPES);
  m.importance = reader.float_or("importance", 0.5);
  m.project = reader.string_or("project", "default");
  m.source_session = reader.optional_string("source_session");
  m.tags = reader.string_list("tags");
  m.supersedes = reader.optional_string("supersedes");
  return m;
}

MemoryWriteMetadata MemoryWriteMetadata::from_json(const nlohmann::ordered_json& metadata) {
  ObjectReader reader(metadata, "MemoryWriteMetadata");
  MemoryWriteMetadata m = read(reader);
  reader.finish();
  return m;
}

void MemoryWriteMetadata::check_type() const {
  if (std::find(MEMORY_TYPES.begin(), MEMORY_TYPES.end(), memory_type) != MEMORY_TYPES.end()) return;
  // The reader words the refusal as it would for an event's metadata.
  ObjectReader reader(nlohmann::ordered_json{{"memory_type", memory_type}}, "MemoryWriteMetadata");
  reader.required_enum("memory_type", MEMORY_TYPES);
  reader.finish();
}

// A neighbour judged a conflict or superseded by the new memory.
struct MemoryIngestConsumer::Decision {
  std::string existing_id;
  std::string outcome;
  std::string reason;
  double similarity;
};

MemoryIngestConsumer::MemoryIngestConsumer(Collaborators c)
    : memory_store_(std::move(c.memory_store)),
      vector_store_(std::move(c.vector_store)),
      memory_cache_(std::move(c.memory_cache)),
      embed_text_(std::move(c.embed_text)),
      settings_(c.settings ? std::move(c.settings) : std::make_shared<const MneraEngineSettings>()),
      conflict_resolver_(std::move(c.conflict_resolver)),
      generate_id_(c.generate_id ? std::move(c.generate_id) : std::function<std::string()>(uuid4)),
      now_iso_(c.now_iso ? std::move(c.now_iso)
                         : std::function<std::string()>([] { return format_offset(now_utc()); })),
      publish_conflict_event_(std::move(c.publish_conflict_event)) {}

std::string bus_memory_id(std::string_view event_id, std::string_view content_hash) {
  std::string name = "memory-of-bus-event.";
  name.append(content_hash).append(".").append(event_id);
  return uuid5_dns(name);
}

Task<IngestResult> MemoryIngestConsumer::process_event(MneraEventModel event) {
  co_return co_await ingest_event(std::move(event), std::nullopt);
}

Task<IngestResult> MemoryIngestConsumer::apply_bus_event(MneraEventModel event) {
  std::optional<std::string> memory_id;
  if (!event.id.empty()) memory_id = bus_memory_id(event.id, event.content_hash);
  co_return co_await ingest_event(std::move(event), std::move(memory_id));
}

Task<std::vector<float>> MemoryIngestConsumer::event_embedding(MneraEventModel event) {
  auto [content, secrets_stripped] = redact_sensitive_content(event.content);
  co_return co_await embed_text_(std::move(content));
}

Task<IngestResult> MemoryIngestConsumer::ingest_event(MneraEventModel event, std::optional<std::string> memory_id) {
  auto existing = co_await memory_store_->find_by_hash(event.content_hash);
  if (existing && memory_id && existing->id == *memory_id) {
    // This very event stored it: a repeated delivery, already applied.
    std::string id = existing->id;
    co_return IngestResult{std::move(id), true, false, std::move(*existing)};
  }
  if (existing) co_return co_await answer_duplicate(std::move(*existing));

  // The type is checked here, before any model call.
  MemoryWriteMetadata metadata = MemoryWriteMetadata::from_json(event.metadata);
  std::pair<std::string, bool> redacted = co_await redact_sensitive_content_off_loop(std::move(event.content));
  auto [content, secrets_stripped] = std::move(redacted);
  co_return co_await store_new(std::move(event.source), std::move(content), secrets_stripped,
                               std::move(event.content_hash), std::move(metadata), event.token_count,
                               std::move(memory_id));
}

Task<IngestResult> MemoryIngestConsumer::write(MemoryWrite write) {
  const auto token_count = static_cast<std::int64_t>(split_whitespace(write.content).size());
  std::pair<std::string, bool> redacted = co_await redact_sensitive_content_off_loop(std::move(write.content));
  auto [content, secrets_stripped] = std::move(redacted);
  std::string hash = write.content_hash ? std::move(*write.content_hash) : content_hash(content);
  auto existing = co_await memory_store_->find_by_hash(hash);
  if (existing) co_return co_await answer_duplicate(std::move(*existing));
  // As for an event, the metadata of a duplicate is not looked at.
  write.metadata.check_type();
  co_return co_await store_new(std::move(write.source), std::move(content), secrets_stripped, std::move(hash),
                               std::move(write.metadata), token_count);
}

Task<std::string> MemoryIngestConsumer::observe(Observation observation) {
  std::string key = std::string(OBSERVE_DEDUP_PREFIX) + sha256_hex(observation.content + observation.project);
  bool seen = false;
  try {
    seen = co_await memory_cache_->dedupe(key, OBSERVE_DEDUP_TTL_SECONDS);
  } catch (const std::exception& e) {
    spdlog::warn("Observe de-duplication unavailable: {}", e.what());
  }
  if (seen) co_return "deduped";
  try {
    ProjectRef project = co_await memory_store_->resolve_project_id(observation.project);
    // The hash of the text as observed: the redacted text is stored under it.
    std::string hash = content_hash(observation.content);
    if (observation.tags.empty()) observation.tags = {"auto-capture"};
    MemoryWrite observed{std::move(observation.source), std::move(observation.content), std::move(hash),
                         MemoryWriteMetadata{.memory_type = std::move(observation.memory_type),
                                             .importance = 0.5,
                                             .project = project.id,
                                             .source_session = std::move(observation.session_id),
                                             .tags = std::move(observation.tags)}};
    co_await write(std::move(observed));
  } catch (const std::exception& e) {
    spdlog::warn("Observed memory was not stored: {}", e.what());
    co_return "error";
  }
  co_return "ok";
}

Task<std::vector<std::string>> MemoryIngestConsumer::archive_memories(std::vector<std::string> memory_ids,
                                                                      std::string archived_at) {
  std::vector<std::string> archived;
  for (auto& id : memory_ids) {
    if (!co_await memory_store_->archive_memory(id, archived_at)) continue;
    co_await vector_store_->mark_memory_archived(id);
    archived.push_back(std::move(id));
  }
  if (!archived.empty()) co_await drop_recall_answers();
  co_return archived;
}

Task<std::vector<std::string>> MemoryIngestConsumer::delete_memories(std::vector<std::string> memory_ids) {
  std::vector<std::string> deleted = co_await memory_store_->delete_memories(std::move(memory_ids));
  if (!deleted.empty()) {
    co_await vector_store_->delete_memory_embeddings(deleted);
    co_await drop_recall_answers();
  }
  co_return deleted;
}

Task<void> MemoryIngestConsumer::drop_recall_answers() const {
  co_await mnera::drop_recall_answers(*memory_store_, *vector_store_, std::nullopt);
}

Task<IngestResult> MemoryIngestConsumer::store_new(std::string source, std::string content, bool secrets_stripped,
                                                   std::string hash, MemoryWriteMetadata metadata,
                                                   std::int64_t token_count, std::optional<std::string> given_id) {
  std::vector<float> embedding = co_await embed_text_(content);

  const std::string memory_id = given_id ? std::move(*given_id) : generate_id_();
  const std::string timestamp = now_iso_();
  std::optional<Decision> decision = co_await check_conflicts(hash, metadata, content, embedding);

  StoredMemoryRecord record;
  record.id = memory_id;
  record.content = content;
  record.content_hash = std::move(hash);
  record.memory_type = metadata.memory_type;
  record.importance = metadata.importance;
  record.source_agent = source;
  record.source_session = metadata.source_session;
  record.project_id = metadata.project;
  record.embedding_id = memory_id;
  record.supersedes = decision && decision->outcome == "supersedes" ? std::optional<std::string>(decision->existing_id)
                                                                    : metadata.supersedes;
  record.tags = std::move(metadata.tags);
  record.created_at = timestamp;
  record.updated_at = timestamp;

  // The vector goes before the row (a stop between them leaves an invisible vector, swept at the
  // next start, never a row that semantic recall cannot find); a vector the index refuses fails
  // the write with nothing stored. Two writes of the same content can both pass the hash check
  // while they wait for their embeddings; the unique hash then rejects the later insert (its
  // vector is removed again), which answers the earlier memory.
  std::exception_ptr write_error;
  bool dropped = false;
  try {
    // Named first: see run_on in common/async.h about temporaries inside co_await. The drop must
    // follow the memory's commit (a recall that reads the generation it raises must find the
    // memory): stores on one worker queue the insert first and the drop right behind it, so that
    // both share one commit; other stores drop once the insert has returned.
    Task<void> insert =
        insert_memory_with_vector(*memory_store_, *vector_store_, record, std::move(embedding), VectorRefused::fail);
    if (JointRowVectorWrite(*memory_store_, vector_store_.get())) {
      Task<bool> drop = drop_recall_answers_logged(memory_store_, vector_store_, record.project_id);
      dropped = co_await (std::move(insert) && std::move(drop));
    } else {
      co_await std::move(insert);
      dropped = co_await drop_recall_answers_logged(memory_store_, vector_store_, record.project_id);
    }
  } catch (...) {
    write_error = std::current_exception();
  }
  if (write_error) {
    std::optional<StoredMemoryRecord> winner;
    try {
      winner = co_await memory_store_->find_by_hash(record.content_hash);
    } catch (const std::exception&) {
      // The store cannot tell either: the write's own error says what is known.
      rethrow_write_error(write_error);
    }
    if (!winner) std::rethrow_exception(write_error);
    if (winner->id != memory_id) co_return co_await answer_duplicate(std::move(*winner));
    // The insert was stored although its answer was lost (a connection that broke during the
    // commit): the memory is answered as stored, and given back the vector that the failed insert
    // took away again.
    spdlog::warn("Memory {} was stored although its write reported a failure", memory_id);
    co_await repair_missing_vector(*winner);
  }

  // Only now that the new memory is stored does the superseded one leave recall. What follows the
  // memory's commit is best effort: the write is answered as stored whatever fails here.
  if (decision) {
    if (decision->outcome == "supersedes") {
      try {
        co_await memory_store_->archive_memory(decision->existing_id, timestamp);
        co_await vector_store_->mark_memory_archived(decision->existing_id);
      } catch (const std::exception& e) {
        spdlog::warn("Memory {} stays live although {} supersedes it: {}", decision->existing_id, memory_id, e.what());
      }
    }
    if (publish_conflict_event_) {
      MneraEventModel conflict;
      conflict.id = generate_id_();
      conflict.source = record.source_agent;
      conflict.event_type = "memory_conflict";
      conflict.content = content;
      conflict.content_hash = record.content_hash;
      conflict.token_count = token_count;
      conflict.timestamp = timestamp;
      conflict.metadata = {{"existing_memory_id", decision->existing_id},
                           {"proposed_memory_id", memory_id},
                           {"outcome", decision->outcome},
                           {"reason", decision->reason},
                           {"similarity", decision->similarity}};
      publish_after_write(co_await asio::this_coro::executor, conflict.to_json());
    }
  }

  // A drop that failed beside the insert is tried once more. Should that fail too, the write is
  // still answered as stored: the cached answers from before it are stale already (the memory
  // counted them so in its own commit, or the drop did as it was asked for) and are not served;
  // the next drop deletes them.
  if (!dropped) co_await drop_recall_answers_logged(memory_store_, vector_store_, record.project_id);
  co_await write_cache_entries(record);
  co_return IngestResult{memory_id, false, secrets_stripped, std::move(record)};
}

Task<void> MemoryIngestConsumer::write_cache_entries(const StoredMemoryRecord& record) {
  // The memory is stored by now: a cache that cannot be reached must not turn the write into a
  // failure (the caller would retry a write that is already there). The cache copy expires on its
  // own and the recent list is only a hint, so a missed entry costs nothing lasting.
  std::string failure;
  try {
    co_await memory_cache_->cache_memory(record.project_id, record.to_json(),
                                         static_cast<int>(settings_->redis_memory_ttl_seconds));
    co_await memory_cache_->add_recent_memory(record.project_id, record.id, record.created_at);
  } catch (const std::exception& e) {
    failure = e.what();
  }
  note_outage(cache_outage_, failure,
              "The memory cache cannot be written; memories are stored without cache entries until it answers again",
              "The memory cache takes writes again");
}

void MemoryIngestConsumer::publish_after_write(asio::any_io_executor loop, nlohmann::ordered_json event) const {
  if (publishing_->in_flight.fetch_add(1) >= MAX_CONFLICT_PUBLISHES) {
    --publishing_->in_flight;
    // The outage is logged by the publishes that wait.
    spdlog::debug("Conflict event of memory {} dropped: {} publishes still wait for the bus",
                  event["metadata"]["proposed_memory_id"].get<std::string>(), MAX_CONFLICT_PUBLISHES);
    return;
  }
  asio::co_spawn(loop, publish_logged(publish_conflict_event_, publishing_, std::move(event)), asio::detached);
}

Task<IngestResult> MemoryIngestConsumer::answer_duplicate(StoredMemoryRecord existing) {
  if (existing.is_archived) {
    // The vector's mark first: should the row's restore then fail, the memory stays archived
    // (recall skips an archived row whatever its vector's mark says) and the client's retry
    // restores both; the other order could leave a live row whose vector searches never find.
    co_await vector_store_->mark_memory_restored(existing.id);
    if (co_await memory_store_->restore_memory(existing.id, now_iso_())) existing.is_archived = false;
  }
  std::string id = existing.id;
  StoredMemoryRecord stored = existing;
  // As after a new memory: a drop that fails leaves the answers unserved, not the write failed.
  co_await drop_recall_answers_logged(memory_store_, vector_store_, existing.project_id);
  co_await repair_missing_vector(std::move(existing));
  co_return IngestResult{std::move(id), true, false, std::move(stored)};
}

Task<void> MemoryIngestConsumer::repair_missing_vector(StoredMemoryRecord existing) {
  if (co_await vector_store_->get_memory_embedding(existing.id)) co_return;
  // A memory stored without its vector (by an older engine stopped between its two writes, or
  // by an import whose text could not be embedded) gets one now; the duplicate is answered
  // either way.
  try {
    std::vector<float> embedding = co_await embed_text_(existing.content);
    co_await vector_store_->upsert_memory_embedding(existing.id, std::move(embedding), memory_vector_payload(existing));
  } catch (const std::exception& e) {
    spdlog::warn("Memory {} still has no vector: {}", existing.id, e.what());
  }
}

Task<std::optional<MemoryIngestConsumer::Decision>> MemoryIngestConsumer::check_conflicts(
    std::string content_hash, MemoryWriteMetadata metadata, std::string content, std::vector<float> embedding) {
  MemoryFilterModel same_kind;
  same_kind.project_id = metadata.project;
  same_kind.memory_type = metadata.memory_type;
  // Neighbours below the threshold are always distinct: the search leaves them out, unread.
  auto found = co_await search_memories_with_rows(*memory_store_, *vector_store_, embedding, CONFLICT_NEIGHBOURS,
                                                  build_memory_filter(same_kind, false),
                                                  conflict_resolver_->similarity_threshold());
  if (found.hits.empty()) co_return std::nullopt;
  std::unordered_map<std::string, double> similarity_of;
  for (const auto& hit : found.hits) similarity_of[hit.id] = hit.similarity;
  auto& neighbours = found.rows;
  // The new text is lowered and scanned once for all of its neighbours.
  auto proposed = std::make_shared<const ConflictText>(content);

  // Once the model has failed (a time-out, typically) in this write, the remaining neighbours go
  // through the rules alone: each further wait would only add the full time-out again.
  bool ask_model = true;
  for (auto& existing : neighbours) {
    if (existing.content_hash == content_hash || existing.is_archived) continue;
    const double similarity = similarity_of[existing.id];
    ConflictDecision decision;
    try {
      decision = co_await conflict_resolver_->resolve(existing, proposed, similarity, ask_model);
    } catch (const TollvexClientError&) {
      decision = ConflictDecision{"distinct", "llm_unavailable", true};
    }
    if (decision.model_failed) ask_model = false;
    if (decision.outcome == "conflict" || decision.outcome == "supersedes") {
      co_return Decision{existing.id, decision.outcome, decision.reason, similarity};
    }
  }
  co_return std::nullopt;
}

}  // namespace mnera
