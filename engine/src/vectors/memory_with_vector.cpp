#include "vectors/memory_with_vector.h"

#include <spdlog/spdlog.h>

#include <exception>
#include <string>

#include "common/errors.h"
#include "store/memory_store.h"
#include "vectors/sqlite_vec_store.h"
#include "vectors/vector_payload.h"
#include "vectors/vector_store.h"

namespace mnera {

JointRowVectorWrite::JointRowVectorWrite(MemoryStore& memory_store, VectorStore* vector_store)
    : rows_(memory_store.row_jobs()) {
  if (rows_ && vector_store) vectors_ = vector_store->embedded_on(rows_->worker());
}

Task<void> JointRowVectorWrite::write(StoredMemoryRecord row, std::string vector_id, std::vector<float> vector) const {
  auto row_write = rows_->row_insert(std::move(row));
  co_await vectors_->upsert_memory_embedding_with_row(std::move(vector_id), std::move(vector), std::move(row_write));
}

Task<MemorySearchAnswer> search_memories_with_rows(MemoryStore& memory_store, VectorStore& vector_store,
                                                   std::vector<float> vector, int limit, VectorFilter filter,
                                                   std::optional<double> min_similarity) {
  const MemoryRowJobs* rows = memory_store.row_jobs();
  if (SqliteVectorStore* embedded = rows ? vector_store.embedded_on(rows->worker()) : nullptr) {
    auto read_rows = [rows](Db& db, const std::vector<std::string>& ids) { return rows->read_rows(db, ids); };
    co_return co_await embedded->search_memory_embeddings_with_rows(std::move(vector), limit, std::move(filter),
                                                                    min_similarity, std::move(read_rows));
  }
  MemorySearchAnswer answer;
  answer.hits =
      co_await vector_store.search_memory_embeddings(std::move(vector), limit, std::move(filter), min_similarity);
  answer.rows = co_await memory_store.get_memories_by_ids(hit_ids(answer.hits));
  co_return answer;
}

Task<void> insert_memory_with_vector(MemoryStore& memory_store, VectorStore& vector_store, StoredMemoryRecord& record,
                                     std::optional<std::vector<float>> embedding, VectorRefused on_refused) {
  JointRowVectorWrite joint(memory_store, &vector_store);
  if (embedding && joint) {
    StoredMemoryRecord with_vector = record;
    with_vector.embedding_id = record.id;
    try {
      co_await joint.write(std::move(with_vector), record.id, std::move(*embedding));
      record.embedding_id = record.id;
      co_return;
    } catch (const VectorWriteFailed& e) {
      if (on_refused == VectorRefused::fail) std::rethrow_exception(e.cause());
      spdlog::warn("Memory {} is stored without a vector: {}", record.id, e.what());
      embedding.reset();
    }
  }
  bool has_vector = false;
  if (embedding) {
    try {
      co_await vector_store.upsert_memory_embedding(record.id, std::move(*embedding), memory_vector_payload(record));
      has_vector = true;
    } catch (const std::exception& e) {
      if (on_refused == VectorRefused::fail) throw;
      spdlog::warn("Memory {} is stored without a vector: {}", record.id, e.what());
    }
  }
  if (has_vector) record.embedding_id = record.id;

  std::exception_ptr insert_error;
  bool outcome_unknown = false;
  try {
    co_await memory_store.insert_memory(record);
  } catch (const StoreOutcomeUnknown&) {
    insert_error = std::current_exception();
    outcome_unknown = true;
  } catch (...) {
    insert_error = std::current_exception();
  }
  if (!insert_error) co_return;
  // A row that may have been stored keeps its vector: without it, recall by meaning would never
  // find a memory that is there. Should the row not have been stored, the vector is one without a
  // row, which the upkeep of the index removes.
  if (has_vector && !outcome_unknown) {
    std::vector<std::string> ids{record.id};
    try {
      co_await vector_store.delete_memory_embeddings(std::move(ids));
    } catch (const std::exception& e) {
      spdlog::warn("Vector of the unsaved memory {} could not be removed: {}", record.id, e.what());
    }
  }
  std::rethrow_exception(insert_error);
}

}  // namespace mnera
