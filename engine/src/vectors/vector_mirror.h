// An in-RAM copy of one vector table (ids and float32 vectors) answering exact cosine top-k
// searches. The sqlite-vec table stays the durable copy; the owner loads the mirror from it and
// applies each committed write. Searches run in parallel under a shared lock; writes take it
// exclusively for the few microseconds of a copy.
#pragma once
#include <pthread.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "vectors/vector_store.h"

namespace mnera {

// A reader-writer lock that lets a waiting writer in ahead of new readers, so a steady stream of
// searches cannot hold off a write.
class SharedMutex {
 public:
  SharedMutex();
  ~SharedMutex();
  SharedMutex(const SharedMutex&) = delete;
  SharedMutex& operator=(const SharedMutex&) = delete;
  void lock();
  void unlock();
  void lock_shared();
  void unlock_shared();

 private:
  pthread_rwlock_t lock_;
};

// The rows of a mirror, built without any lock (for a load) and then swapped in whole.
class MirrorRows {
 public:
  explicit MirrorRows(std::size_t dims);
  MirrorRows(MirrorRows&&) noexcept = default;
  MirrorRows& operator=(MirrorRows&&) noexcept = default;

  // Stores the vector of `id`, replacing an earlier one; throws invalid_argument on another width.
  void upsert(const std::string& id, const float* values, std::size_t count);
  // Removes `id` when present (the last row takes its place).
  void erase(const std::string& id);
  std::optional<std::vector<float>> get(const std::string& id) const;
  // The `k` rows of highest cosine similarity to `query`, best first, using up to `parts` threads
  // of `vector_scan_pool()` (the caller's thread is one of them).
  std::vector<VectorHit> nearest(const std::vector<float>& query, std::size_t k, std::size_t parts) const;

  std::size_t size() const { return ids_.size(); }
  std::size_t dims() const { return dims_; }
  // Bytes of vector data held (rows x dims x 4).
  std::size_t vector_bytes() const { return ids_.size() * dims_ * sizeof(float); }

 private:
  struct Scored {
    double similarity;
    std::size_t slot;
  };
  float* row(std::size_t slot) const;
  void scan_chunks(const float* query, double query_inverse_norm, std::size_t first_chunk,
                   std::size_t end_chunk, std::size_t k, std::vector<Scored>& heap) const;

  std::size_t dims_;
  std::vector<std::unique_ptr<float[]>> chunks_;  // CHUNK_ROWS rows each, filled in slot order
  std::vector<double> inverse_norms_;             // per slot; 0 for a zero vector
  std::vector<std::string> ids_;                  // per slot
  std::unordered_map<std::string, std::size_t> slot_of_;
};

// MirrorRows behind a SharedMutex: the form the vector index holds.
class VectorMirror {
 public:
  explicit VectorMirror(std::size_t dims);

  // Swaps in freshly loaded rows.
  void replace(MirrorRows rows);
  void clear();
  void upsert(const std::string& id, const std::vector<float>& vector);
  void erase(const std::vector<std::string>& ids);
  std::optional<std::vector<float>> get(const std::string& id) const;
  // Exact cosine top-k, best first; the scan of a large table is split over the scan pool.
  std::vector<VectorHit> nearest(const std::vector<float>& query, std::size_t k) const;
  std::size_t size() const;
  std::size_t vector_bytes() const;

 private:
  mutable SharedMutex mutex_;
  MirrorRows rows_;
};

// The threads that run vector scans (one per core).
boost::asio::thread_pool& vector_scan_pool();

}  // namespace mnera
