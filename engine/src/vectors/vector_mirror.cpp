#include "vectors/vector_mirror.h"

#include <algorithm>
#include <atomic>
#include <chrono>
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
void check(int rc, const char* what) {
  if (rc != 0) throw std::system_error(rc, std::generic_category(), what);
}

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
bool SharedMutex::try_lock_shared() { return pthread_rwlock_tryrdlock(&lock_) == 0; }

MirrorRows::MirrorRows(std::size_t dims) : dims_(dims), sets_(1), set_keys_(1) {}

float* MirrorRows::row(std::size_t slot) const {
  return chunks_[slot / CHUNK_ROWS].get() + (slot % CHUNK_ROWS) * dims_;
}

std::int8_t* MirrorRows::code(std::size_t slot) const {
  return code_chunks_[slot / CHUNK_ROWS].get() + (slot % CHUNK_ROWS) * dims_;
}

namespace {
// The key of a project's set (type empty) or of a project-and-type set.
std::string set_key(const std::string& project_id, const std::string& memory_type) {
  std::string key = project_id;
  if (!memory_type.empty()) key.append(1, '\0').append(memory_type);
  return key;
}
}  // namespace

std::uint32_t MirrorRows::find_set(const std::string& project_id, const std::string& memory_type) const {
  auto found = set_of_.find(set_key(project_id, memory_type));
  return found == set_of_.end() ? NO_SET : found->second;
}

std::uint32_t MirrorRows::make_set(const std::string& project_id, const std::string& memory_type) {
  auto [it, added] = set_of_.try_emplace(set_key(project_id, memory_type), static_cast<std::uint32_t>(sets_.size()));
  if (added) {
    sets_.emplace_back();
    set_keys_.push_back(it->first);
  }
  return it->second;
}

void MirrorRows::mark_changed(std::uint32_t set) {
  if (set >= set_changed_.size()) set_changed_.resize(sets_.size(), false);
  if (set_changed_[set]) return;
  set_changed_[set] = true;
  changed_sets_.push_back(set);
}

ScopeRowCounts MirrorRows::scope_counts() const {
  ScopeRowCounts counts;
  counts.all = ids_.size();
  counts.unknown = sets_[UNKNOWN_SET].size();
  for (std::uint32_t set = UNKNOWN_SET + 1; set < sets_.size(); ++set)
    counts.of_set[set_keys_[set]] = sets_[set].size();
  return counts;
}

void MirrorRows::update_counts(ScopeRowCounts& counts) {
  counts.all = ids_.size();
  for (std::uint32_t set : changed_sets_) {
    set_changed_[set] = false;
    if (set == UNKNOWN_SET) {
      counts.unknown = sets_[set].size();
    } else {
      counts.of_set[set_keys_[set]] = sets_[set].size();
    }
  }
  changed_sets_.clear();
}

std::size_t ScopeRowCounts::scored(const std::optional<VectorScope>& scope) const {
  if (!scope) return all;
  auto found = of_set.find(set_key(scope->project_id, scope->memory_type));
  return unknown + (found == of_set.end() ? 0 : found->second);
}

void MirrorRows::join(std::size_t slot, int index, std::uint32_t set) {
  auto& members = sets_[set];
  member_[slot][index] = {set, static_cast<std::uint32_t>(members.size())};
  members.push_back(static_cast<std::uint32_t>(slot));
  mark_changed(set);
}

void MirrorRows::leave(std::size_t slot, int index) {
  Membership m = member_[slot][index];
  if (m.set == NO_SET) return;
  auto& members = sets_[m.set];
  std::uint32_t moved = members.back();
  members[m.position] = moved;
  member_[moved][index].position = m.position;
  members.pop_back();
  member_[slot][index] = {NO_SET, 0};
  mark_changed(m.set);
}

void MirrorRows::place(std::size_t slot, const VectorScope* scope) {
  leave(slot, 0);
  leave(slot, 1);
  if (!scope) {
    join(slot, 0, UNKNOWN_SET);
    return;
  }
  join(slot, 0, make_set(scope->project_id, ""));
  if (!scope->memory_type.empty()) join(slot, 1, make_set(scope->project_id, scope->memory_type));
}

void MirrorRows::upsert(const std::string& id, const float* values, std::size_t count, const VectorScope* scope) {
  if (count != dims_) {
    throw std::invalid_argument("vector has " + std::to_string(count) + " elements; the index holds " +
                                std::to_string(dims_));
  }
  if (ids_.size() >= NO_SET) throw std::length_error("the vector mirror is full");
  double norm2 = squared_norm(values, dims_);
  double inverse = norm2 > 0.0 ? 1.0 / std::sqrt(norm2) : 0.0;
  if (auto found = slot_of_.find(id); found != slot_of_.end()) {
    std::memcpy(row(found->second), values, dims_ * sizeof(float));
    inverse_norms_[found->second] = inverse;
    encode(found->second);
    place(found->second, scope);
    return;
  }
  std::size_t slot = ids_.size();
  if (slot / CHUNK_ROWS == chunks_.size()) {
    chunks_.push_back(std::make_unique_for_overwrite<float[]>(CHUNK_ROWS * dims_));
    code_chunks_.push_back(std::make_unique_for_overwrite<std::int8_t[]>(CHUNK_ROWS * dims_));
  }
  slot_of_.emplace(id, slot);
  ids_.push_back(id);
  inverse_norms_.push_back(inverse);
  code_scales_.push_back(0.0f);
  code_errors_.push_back({});
  member_.push_back({Membership{NO_SET, 0}, Membership{NO_SET, 0}});
  std::memcpy(row(slot), values, dims_ * sizeof(float));
  encode(slot);
  place(slot, scope);
}

void MirrorRows::set_scope(const std::string& id, const VectorScope& scope) {
  if (auto found = slot_of_.find(id); found != slot_of_.end()) place(found->second, &scope);
}

void MirrorRows::erase(const std::string& id) {
  auto found = slot_of_.find(id);
  if (found == slot_of_.end()) return;
  std::size_t slot = found->second;
  slot_of_.erase(found);
  leave(slot, 0);
  leave(slot, 1);
  std::size_t last = ids_.size() - 1;
  if (slot != last) {
    std::memcpy(row(slot), row(last), dims_ * sizeof(float));
    std::memcpy(code(slot), code(last), dims_);
    inverse_norms_[slot] = inverse_norms_[last];
    code_scales_[slot] = code_scales_[last];
    code_errors_[slot] = code_errors_[last];
    ids_[slot] = std::move(ids_[last]);
    slot_of_[ids_[slot]] = slot;
    member_[slot] = member_[last];
    for (const Membership& m : member_[slot]) {
      if (m.set != NO_SET) sets_[m.set][m.position] = static_cast<std::uint32_t>(slot);
    }
  }
  ids_.pop_back();
  inverse_norms_.pop_back();
  code_scales_.pop_back();
  code_errors_.pop_back();
  member_.pop_back();
  while (chunks_.size() > (ids_.size() + CHUNK_ROWS - 1) / CHUNK_ROWS) {
    chunks_.pop_back();
    code_chunks_.pop_back();
  }
}

std::optional<std::vector<float>> MirrorRows::get(const std::string& id) const {
  auto found = slot_of_.find(id);
  if (found == slot_of_.end()) return std::nullopt;
  const float* values = row(found->second);
  return std::vector<float>(values, values + dims_);
}

std::size_t MirrorRows::rows_in_scope(const VectorScope& scope) const {
  std::uint32_t set = find_set(scope.project_id, scope.memory_type);
  return sets_[UNKNOWN_SET].size() + (set == NO_SET ? 0 : sets_[set].size());
}

// A search waiting in a mirror's queue for the pass that answers it.
struct VectorMirror::Waiting {
  ScanRequest request;
  std::vector<VectorHit> answer;
  std::exception_ptr error;
  bool done = false;  // guarded by queue_mutex_
};

VectorMirror::VectorMirror(std::size_t dims) : rows_(dims) {}

void VectorMirror::replace(MirrorRows rows) {
  ScopeRowCounts counts = rows.scope_counts();
  {
    std::unique_lock lock(mutex_);
    std::swap(rows_, rows);
    std::lock_guard counts_lock(counts_mutex_);
    std::swap(counts_, counts);
  }
  // `rows` now holds the previous rows and frees them here, outside the lock.
}

void VectorMirror::update_counts() {
  std::lock_guard counts_lock(counts_mutex_);
  rows_.update_counts(counts_);
}

void VectorMirror::clear() { replace(MirrorRows(rows_.dims())); }

void VectorMirror::upsert(const std::string& id, const std::vector<float>& vector, const VectorScope* scope) {
  std::unique_lock lock(mutex_);
  rows_.upsert(id, vector.data(), vector.size(), scope);
  update_counts();
}

void VectorMirror::erase(const std::vector<std::string>& ids) {
  std::unique_lock lock(mutex_);
  for (const auto& id : ids) rows_.erase(id);
  update_counts();
}

std::optional<std::vector<float>> VectorMirror::get(const std::string& id) const {
  std::shared_lock lock(mutex_);
  return rows_.get(id);
}

std::vector<std::optional<std::vector<float>>> VectorMirror::get_many(const std::vector<std::string>& ids) const {
  std::shared_lock lock(mutex_);
  std::vector<std::optional<std::vector<float>>> vectors;
  vectors.reserve(ids.size());
  for (const auto& id : ids) vectors.push_back(rows_.get(id));
  return vectors;
}

void VectorMirror::run_pass(const std::vector<Waiting*>& batch) const {
  std::vector<ScanRequest> requests;
  requests.reserve(batch.size());
  for (const Waiting* w : batch) requests.push_back(w->request);
  try {
    std::vector<std::vector<VectorHit>> answers;
    {
      std::shared_lock lock(mutex_);
      auto share = [this](std::shared_ptr<std::function<void()>> work) {
        std::lock_guard queue_lock(queue_mutex_);
        pass_work_ = std::move(work);
        queue_changed_.notify_all();
        return idle_waiters_;
      };
      answers = rows_.nearest_many(requests, scan_threads_max(), share);
    }
    passes_.fetch_add(1);
    for (std::size_t i = 0; i < batch.size(); ++i) batch[i]->answer = std::move(answers[i]);
  } catch (...) {
    for (Waiting* w : batch) w->error = std::current_exception();
  }
}

std::size_t VectorMirror::scored_rows(const std::optional<VectorScope>& scope, std::size_t requests) const {
  std::lock_guard counts_lock(counts_mutex_);
  return counts_.scored(scope) * requests;
}

std::size_t VectorMirror::scored_rows(const std::vector<ScanRequest>& requests) const {
  std::lock_guard counts_lock(counts_mutex_);
  std::size_t rows = 0;
  for (const auto& request : requests) {
    if (request.k > 0) rows += counts_.scored(request.scope);
  }
  return rows;
}

std::optional<std::vector<std::vector<VectorHit>>> VectorMirror::nearest_now(
    const std::vector<ScanRequest>& requests) const {
  if (scored_rows(requests) > INLINE_ROWS || !mutex_.try_lock_shared()) return std::nullopt;
  std::shared_lock lock(mutex_, std::adopt_lock);
  return rows_.nearest_many(requests, 1);
}

std::vector<std::vector<VectorHit>> VectorMirror::nearest_many(const std::vector<ScanRequest>& requests) const {
  if (scored_rows(requests) <= INLINE_ROWS) {
    // A small scan costs less than the wait for a shared pass.
    std::shared_lock lock(mutex_);
    return rows_.nearest_many(requests, 1);
  }
  std::vector<Waiting> waiting(requests.size());
  for (std::size_t i = 0; i < requests.size(); ++i) waiting[i].request = requests[i];
  std::unique_lock lock(queue_mutex_);
  for (auto& w : waiting) queue_.push_back(&w);
  auto all_done = [&] { return std::all_of(waiting.begin(), waiting.end(), [](const Waiting& w) { return w.done; }); };
  const std::function<void()>* helped = nullptr;
  while (!all_done()) {
    if (scanning_) {
      // Rather than idle, this thread takes part in the running pass (once).
      if (pass_work_ && pass_work_.get() != helped) {
        auto work = pass_work_;
        helped = work.get();
        lock.unlock();
        (*work)();
        lock.lock();
        continue;
      }
      ++idle_waiters_;
      queue_changed_.wait(lock);
      --idle_waiters_;
      continue;
    }
    // No pass is running: this caller runs one for everything queued, its own requests included.
    scanning_ = true;
    std::vector<Waiting*> batch;
    batch.swap(queue_);
    lock.unlock();
    run_pass(batch);
    lock.lock();
    for (Waiting* w : batch) w->done = true;
    scanning_ = false;
    pass_work_.reset();
    queue_changed_.notify_all();
  }
  lock.unlock();
  std::vector<std::vector<VectorHit>> answers;
  answers.reserve(waiting.size());
  for (auto& w : waiting) {
    if (w.error) std::rethrow_exception(w.error);
    answers.push_back(std::move(w.answer));
  }
  return answers;
}

std::vector<VectorHit> VectorMirror::nearest(const std::vector<float>& query, std::size_t k,
                                             const std::optional<VectorScope>& scope) const {
  std::vector<ScanRequest> one{ScanRequest{&query, k, scope}};
  return std::move(nearest_many(one).front());
}

std::size_t VectorMirror::size() const {
  std::shared_lock lock(mutex_);
  return rows_.size();
}

std::size_t VectorMirror::vector_bytes() const {
  std::shared_lock lock(mutex_);
  return rows_.vector_bytes();
}

}  // namespace mnera
