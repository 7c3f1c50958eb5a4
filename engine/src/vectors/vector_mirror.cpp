#include "vectors/vector_mirror.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <mutex>
#include <shared_mutex>
#include <stdexcept>
#include <system_error>
#include <thread>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include "vectors/dot_kernel.h"

namespace mnera {
namespace {

// Rows per storage chunk: growth allocates a chunk, never moves the rows already held.
constexpr std::size_t CHUNK_ROWS = 1024;
// Rows below which splitting a scan over threads costs more than it saves.
constexpr std::size_t ROWS_PER_PART = 1024;

void check(int rc, const char* what) {
  if (rc != 0) throw std::system_error(rc, std::generic_category(), what);
}

// Orders a min-heap of scored rows: the weakest kept row sits on top.
struct WeakerFirst {
  template <class S>
  bool operator()(const S& a, const S& b) const { return a.similarity > b.similarity; }
};

}  // namespace

SharedMutex::SharedMutex() {
  pthread_rwlockattr_t attr;
  check(pthread_rwlockattr_init(&attr), "pthread_rwlockattr_init");
  pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
  int rc = pthread_rwlock_init(&lock_, &attr);
  pthread_rwlockattr_destroy(&attr);
  check(rc, "pthread_rwlock_init");
}

SharedMutex::~SharedMutex() { pthread_rwlock_destroy(&lock_); }
void SharedMutex::lock() { check(pthread_rwlock_wrlock(&lock_), "pthread_rwlock_wrlock"); }
void SharedMutex::unlock() { pthread_rwlock_unlock(&lock_); }
void SharedMutex::lock_shared() { check(pthread_rwlock_rdlock(&lock_), "pthread_rwlock_rdlock"); }
void SharedMutex::unlock_shared() { pthread_rwlock_unlock(&lock_); }

MirrorRows::MirrorRows(std::size_t dims) : dims_(dims) {}

float* MirrorRows::row(std::size_t slot) const {
  return chunks_[slot / CHUNK_ROWS].get() + (slot % CHUNK_ROWS) * dims_;
}

void MirrorRows::upsert(const std::string& id, const float* values, std::size_t count) {
  if (count != dims_) {
    throw std::invalid_argument("vector has " + std::to_string(count) + " elements; the index holds " +
                                std::to_string(dims_));
  }
  double norm2 = squared_norm(values, dims_);
  double inverse = norm2 > 0.0 ? 1.0 / std::sqrt(norm2) : 0.0;
  if (auto found = slot_of_.find(id); found != slot_of_.end()) {
    std::memcpy(row(found->second), values, dims_ * sizeof(float));
    inverse_norms_[found->second] = inverse;
    return;
  }
  std::size_t slot = ids_.size();
  if (slot / CHUNK_ROWS == chunks_.size()) {
    chunks_.push_back(std::make_unique_for_overwrite<float[]>(CHUNK_ROWS * dims_));
  }
  slot_of_.emplace(id, slot);
  ids_.push_back(id);
  inverse_norms_.push_back(inverse);
  std::memcpy(row(slot), values, dims_ * sizeof(float));
}

void MirrorRows::erase(const std::string& id) {
  auto found = slot_of_.find(id);
  if (found == slot_of_.end()) return;
  std::size_t slot = found->second;
  slot_of_.erase(found);
  std::size_t last = ids_.size() - 1;
  if (slot != last) {
    std::memcpy(row(slot), row(last), dims_ * sizeof(float));
    inverse_norms_[slot] = inverse_norms_[last];
    ids_[slot] = std::move(ids_[last]);
    slot_of_[ids_[slot]] = slot;
  }
  ids_.pop_back();
  inverse_norms_.pop_back();
  while (chunks_.size() > (ids_.size() + CHUNK_ROWS - 1) / CHUNK_ROWS) chunks_.pop_back();
}

std::optional<std::vector<float>> MirrorRows::get(const std::string& id) const {
  auto found = slot_of_.find(id);
  if (found == slot_of_.end()) return std::nullopt;
  const float* values = row(found->second);
  return std::vector<float>(values, values + dims_);
}

void MirrorRows::scan_chunks(const float* query, double query_inverse_norm, std::size_t first_chunk,
                             std::size_t end_chunk, std::size_t k, std::vector<Scored>& heap) const {
  std::vector<float> dots(CHUNK_ROWS);
  heap.reserve(k);
  for (std::size_t c = first_chunk; c < end_chunk; ++c) {
    std::size_t base = c * CHUNK_ROWS;
    std::size_t rows = std::min(CHUNK_ROWS, ids_.size() - base);
    dot_rows(query, chunks_[c].get(), rows, dims_, dots.data());
    for (std::size_t i = 0; i < rows; ++i) {
      // A zero vector on either side has no direction: similarity 0, never a match.
      double similarity = static_cast<double>(dots[i]) * query_inverse_norm * inverse_norms_[base + i];
      if (heap.size() < k) {
        heap.push_back({similarity, base + i});
        std::push_heap(heap.begin(), heap.end(), WeakerFirst{});
      } else if (similarity > heap.front().similarity) {
        std::pop_heap(heap.begin(), heap.end(), WeakerFirst{});
        heap.back() = {similarity, base + i};
        std::push_heap(heap.begin(), heap.end(), WeakerFirst{});
      }
    }
  }
}

std::vector<VectorHit> MirrorRows::nearest(const std::vector<float>& query, std::size_t k,
                                           std::size_t parts) const {
  if (query.size() != dims_) {
    throw std::invalid_argument("query vector has " + std::to_string(query.size()) +
                                " elements; the index holds " + std::to_string(dims_));
  }
  std::vector<VectorHit> hits;
  if (k == 0 || ids_.empty()) return hits;
  double norm2 = squared_norm(query.data(), dims_);
  double query_inverse_norm = norm2 > 0.0 ? 1.0 / std::sqrt(norm2) : 0.0;
  std::size_t chunk_count = (ids_.size() + CHUNK_ROWS - 1) / CHUNK_ROWS;
  parts = std::clamp<std::size_t>(parts, 1, chunk_count);

  std::vector<Scored> best;
  if (parts == 1) {
    scan_chunks(query.data(), query_inverse_norm, 0, chunk_count, k, best);
  } else {
    // Parts are claimed from a counter by the caller and by helpers posted to the scan pool. The
    // caller claims until none is left and then waits only for parts already running, so it never
    // waits on a helper still queued behind a busy pool; a helper that starts late finds nothing
    // to claim and never touches the rows.
    struct Split {
      std::atomic<std::size_t> next{0};
      std::mutex mutex;
      std::condition_variable finished;
      std::size_t done = 0;
      std::exception_ptr error;
      std::vector<std::vector<Scored>> heaps;
    };
    auto split = std::make_shared<Split>();
    split->heaps.resize(parts);
    const float* q = query.data();
    auto work = [this, split, q, query_inverse_norm, chunk_count, parts, k] {
      for (std::size_t p; (p = split->next.fetch_add(1)) < parts;) {
        std::exception_ptr error;
        try {
          scan_chunks(q, query_inverse_norm, p * chunk_count / parts, (p + 1) * chunk_count / parts, k,
                      split->heaps[p]);
        } catch (...) {
          error = std::current_exception();
        }
        std::lock_guard lock(split->mutex);
        if (error && !split->error) split->error = error;
        if (++split->done == parts) split->finished.notify_all();
      }
    };
    for (std::size_t helper = 1; helper < parts; ++helper) boost::asio::post(vector_scan_pool(), work);
    work();
    std::unique_lock lock(split->mutex);
    split->finished.wait(lock, [&] { return split->done == parts; });
    if (split->error) std::rethrow_exception(split->error);
    for (auto& heap : split->heaps) best.insert(best.end(), heap.begin(), heap.end());
  }
  std::size_t keep = std::min(k, best.size());
  std::partial_sort(best.begin(), best.begin() + static_cast<std::ptrdiff_t>(keep), best.end(),
                    [](const Scored& a, const Scored& b) { return a.similarity > b.similarity; });
  hits.reserve(keep);
  for (std::size_t i = 0; i < keep; ++i) hits.push_back({ids_[best[i].slot], best[i].similarity});
  return hits;
}

VectorMirror::VectorMirror(std::size_t dims) : rows_(dims) {}

void VectorMirror::replace(MirrorRows rows) {
  {
    std::unique_lock lock(mutex_);
    std::swap(rows_, rows);
  }
  // `rows` now holds the previous rows and frees them here, outside the lock.
}

void VectorMirror::clear() { replace(MirrorRows(rows_.dims())); }

void VectorMirror::upsert(const std::string& id, const std::vector<float>& vector) {
  std::unique_lock lock(mutex_);
  rows_.upsert(id, vector.data(), vector.size());
}

void VectorMirror::erase(const std::vector<std::string>& ids) {
  std::unique_lock lock(mutex_);
  for (const auto& id : ids) rows_.erase(id);
}

std::optional<std::vector<float>> VectorMirror::get(const std::string& id) const {
  std::shared_lock lock(mutex_);
  return rows_.get(id);
}

std::vector<VectorHit> VectorMirror::nearest(const std::vector<float>& query, std::size_t k) const {
  std::shared_lock lock(mutex_);
  std::size_t threads = std::max(1u, std::thread::hardware_concurrency());
  std::size_t parts = std::min<std::size_t>(threads, std::max<std::size_t>(1, rows_.size() / ROWS_PER_PART));
  return rows_.nearest(query, k, parts);
}

std::size_t VectorMirror::size() const {
  std::shared_lock lock(mutex_);
  return rows_.size();
}

std::size_t VectorMirror::vector_bytes() const {
  std::shared_lock lock(mutex_);
  return rows_.vector_bytes();
}

boost::asio::thread_pool& vector_scan_pool() {
  static boost::asio::thread_pool pool(std::max(2u, std::thread::hardware_concurrency()));
  return pool;
}

}  // namespace mnera
