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
// Rows (times requests) below which splitting a scan over threads costs more than it saves.
constexpr std::size_t ROWS_PER_PART = 1024;
// Rows one thread claims at a time: small enough that the threads of a split finish close
// together (about 60 us of reading at 768 dimensions).
constexpr std::size_t UNIT_ROWS = 512;
// How long the caller of a split polls for its helpers' last units before it sleeps: waking a
// sleeping thread costs more than that on a virtual machine.
constexpr auto SPLIT_SPIN = std::chrono::microseconds(200);
// Rows scored together against every request of a group: 96 KiB at 768 dimensions, held in the
// CPU cache while the requests read it.
constexpr std::size_t BLOCK_ROWS = 32;

std::atomic<std::uint64_t> helpers_posted{0};

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#else
  std::this_thread::yield();
#endif
}

void check(int rc, const char* what) {
  if (rc != 0) throw std::system_error(rc, std::generic_category(), what);
}

// The order of an answer (that of every ranked answer): higher similarity first, and of equal
// ones the smaller id, so that ties do not depend on where a row sits in the mirror. As the
// comparison of a heap it keeps the weakest row on top.
struct Stronger {
  const std::vector<std::string>& ids;  // by slot
  template <class S>
  bool operator()(const S& a, const S& b) const {
    return ranks_before(RankKey{a.similarity, std::nullopt, ids[a.slot]}, RankKey{b.similarity, std::nullopt, ids[b.slot]});
  }
};

// Keeps `scored` in `heap` when it is among the `k` strongest seen.
template <class S>
void offer(std::vector<S>& heap, std::size_t k, const S& scored, const Stronger& stronger) {
  if (heap.size() < k) {
    heap.push_back(scored);
    std::push_heap(heap.begin(), heap.end(), stronger);
  } else if (stronger(scored, heap.front())) {
    std::pop_heap(heap.begin(), heap.end(), stronger);
    heap.back() = scored;
    std::push_heap(heap.begin(), heap.end(), stronger);
  }
}

// Keeps `value` in `heap` (smallest on top) when it is among the `k` largest seen.
void offer_lower(std::vector<double>& heap, std::size_t k, double value) {
  if (heap.size() < k) {
    heap.push_back(value);
    std::push_heap(heap.begin(), heap.end(), std::greater<>{});
  } else if (value > heap.front()) {
    std::pop_heap(heap.begin(), heap.end(), std::greater<>{});
    heap.back() = value;
    std::push_heap(heap.begin(), heap.end(), std::greater<>{});
  }
}

// The rounding of a float sum of `n` products, relative to the sum of their magnitudes, in any
// order of summation (n u / (1 - n u), u = 2^-24).
double float_sum_error(std::size_t n) {
  const double u = std::ldexp(1.0, -24);
  return static_cast<double>(n) * u / (1.0 - static_cast<double>(n) * u);
}

// Slack for the double products that turn dot products into similarities.
constexpr double DOUBLE_SLACK = 1e-12;

std::atomic<std::uint64_t> rescored{0};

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

// The compact pass reads a row x as s c (codes c, scale s, coding error e = x - s c) and the query
// y as t d (small integers d, step t, rounding f = y - t d), and takes s t dot(c, d), an exact
// integer sum times the scales, for x . y. The exact x . y differs from it by e . y + s c . f:
// |e . y| is at most max |e_i| x |y|_1 and at most |e|_2 x |y|_2 (Cauchy-Schwarz), |s c . f| at
// most (|x|_2 + |e|_2) x |f|_2. The float sum a full scan computes differs from x . y by at most
// float_sum_error(dims) x the sum of the magnitudes of its products, itself at most max |x_i| x
// |y|_1. Times the two inverse norms, |y|_2 becomes 1, |y|_1 the query's margin factor and |f|_2
// its code error (QueryTerms); the row's terms are kept in code_errors_.
void MirrorRows::encode(std::size_t slot) {
  const float* values = row(slot);
  std::int8_t* codes = code(slot);
  float largest = 0.0f;
  bool finite = true;
  for (std::size_t i = 0; i < dims_; ++i) {
    finite = finite && std::isfinite(values[i]);
    largest = std::max(largest, std::fabs(values[i]));
  }
  if (!finite) {
    std::memset(codes, 0, dims_);
    code_scales_[slot] = 0.0f;
    code_errors_[slot] = {std::numeric_limits<double>::infinity(), 0.0, 0.0};
    return;
  }
  const float scale = largest / 127.0f;
  double coding_max = 0.0, coding_l2 = 0.0;
  for (std::size_t i = 0; i < dims_; ++i) {
    long q = scale > 0.0f ? std::lround(values[i] / scale) : 0;
    q = std::clamp(q, -127L, 127L);
    codes[i] = static_cast<std::int8_t>(q);
    double e = std::fabs(static_cast<double>(values[i]) - static_cast<double>(scale) * static_cast<double>(q));
    coding_max = std::max(coding_max, e);
    coding_l2 += e * e;
  }
  code_scales_[slot] = scale;
  const double inverse = inverse_norms_[slot] * (1.0 + DOUBLE_SLACK);
  const double rounding = float_sum_error(dims_) * static_cast<double>(largest);
  code_errors_[slot] = {coding_max * inverse, std::sqrt(coding_l2) * (1.0 + 1e-9) * inverse, rounding * inverse};
}

bool MirrorRows::code_query(const std::vector<float>& query, QueryTerms& terms) const {
  const std::int32_t most = code_query_max(dims_);
  if (most == 0) return false;
  double largest = 0.0, l1 = 0.0;
  for (float y : query) {
    if (!std::isfinite(y)) return false;
    largest = std::max(largest, std::fabs(static_cast<double>(y)));
    l1 += std::fabs(static_cast<double>(y));
  }
  const double step = largest / most;
  terms.codes.resize(dims_);
  double rounding2 = 0.0;
  for (std::size_t i = 0; i < dims_; ++i) {
    long d = step > 0.0 ? std::lround(query[i] / step) : 0;
    d = std::clamp<long>(d, -most, most);
    terms.codes[i] = static_cast<std::int16_t>(d);
    double f = static_cast<double>(query[i]) - step * static_cast<double>(d);
    rounding2 += f * f;
  }
  terms.margin = l1 * terms.inverse_norm * (1.0 + DOUBLE_SLACK) + DOUBLE_SLACK;
  terms.code_scale = step * terms.inverse_norm;
  terms.code_error = std::sqrt(rounding2) * (1.0 + 1e-9) * terms.inverse_norm;
  return true;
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
  for (std::uint32_t set = UNKNOWN_SET + 1; set < sets_.size(); ++set) counts.of_set[set_keys_[set]] = sets_[set].size();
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

void MirrorRows::score_slots(const std::size_t* slots, std::size_t count, const ScanRequest& request,
                             double query_inverse_norm, std::vector<Scored>& heap) const {
  std::array<const float*, BLOCK_ROWS> rows;
  std::array<float, BLOCK_ROWS> dots;
  for (std::size_t at = 0; at < count; at += BLOCK_ROWS) {
    std::size_t n = std::min(BLOCK_ROWS, count - at);
    for (std::size_t i = 0; i < n; ++i) rows[i] = row(slots[at + i]);
    dot_rows_at(request.query->data(), rows.data(), n, dims_, dots.data());
    for (std::size_t i = 0; i < n; ++i) {
      const std::size_t slot = slots[at + i];
      double similarity = static_cast<double>(dots[i]) * query_inverse_norm * inverse_norms_[slot];
      if (similarity >= request.at_least) offer(heap, request.k, Scored{similarity, slot}, Stronger{ids_});
    }
  }
}

void MirrorRows::score_unit(const Unit& unit, const std::vector<std::size_t>& members,
                            const std::vector<ScanRequest>& requests, const std::vector<QueryTerms>& terms,
                            std::vector<Partial>& parts) const {
  std::array<const float*, BLOCK_ROWS> rows;
  std::array<const std::int8_t*, BLOCK_ROWS> codes;
  std::array<std::size_t, BLOCK_ROWS> slots;
  std::array<float, BLOCK_ROWS> dots;
  std::array<std::int32_t, BLOCK_ROWS> code_dots;
  for (std::size_t at = unit.begin; at < unit.end; at += BLOCK_ROWS) {
    std::size_t count = std::min(BLOCK_ROWS, unit.end - at);
    for (std::size_t i = 0; i < count; ++i) {
      slots[i] = unit.slots ? unit.slots[at + i] : at + i;
      if (unit.compact) {
        codes[i] = code(slots[i]);
      } else {
        rows[i] = row(slots[i]);
      }
    }
    // The block stays in the CPU cache while every request of the group reads it.
    for (std::size_t r : members) {
      const ScanRequest& request = requests[r];
      const QueryTerms& query = terms[r];
      Partial& found = parts[r];
      if (!unit.compact) {
        dot_rows_at(request.query->data(), rows.data(), count, dims_, dots.data());
        for (std::size_t i = 0; i < count; ++i) {
          // A zero vector on either side has no direction: similarity 0.
          double similarity = static_cast<double>(dots[i]) * query.inverse_norm * inverse_norms_[slots[i]];
          if (similarity >= request.at_least) offer(found.heap, request.k, Scored{similarity, slots[i]}, Stronger{ids_});
        }
        continue;
      }
      dot_codes_at(query.codes.data(), codes.data(), count, dims_, code_dots.data());
      for (std::size_t i = 0; i < count; ++i) {
        const std::size_t slot = slots[i];
        double upper = std::numeric_limits<double>::infinity();
        const CodeError& error = code_errors_[slot];
        if (!std::isinf(error.coding_max)) {
          double approx = static_cast<double>(code_dots[i]) * code_scales_[slot] * query.code_scale * inverse_norms_[slot];
          double margin = std::min(error.coding_max * query.margin, error.coding_l2) +
                          (1.0 + error.coding_l2) * query.code_error + error.rounding * query.margin + DOUBLE_SLACK;
          offer_lower(found.lower, request.k, approx - margin);
          upper = approx + margin;
        }
        double floor = found.lower.size() == request.k ? std::max(found.lower.front(), request.at_least)
                                                        : request.at_least;
        if (upper >= floor) found.candidates.push_back({upper, slot});
      }
      // Candidates that fell below the rising floor go, so that the list stays short.
      if (found.candidates.size() > 4 * request.k + 1024 && found.lower.size() == request.k) {
        double floor = std::max(found.lower.front(), request.at_least);
        std::erase_if(found.candidates, [&](const Scored& c) { return c.similarity < floor; });
      }
    }
  }
}

void MirrorRows::rescore(Partial& found, const ScanRequest& request, double query_inverse_norm) const {
  // The k-th largest lower bound is at most the k-th best similarity: a row whose upper bound is
  // below it (or below `at_least`) cannot be in the answer.
  double floor = request.at_least;
  if (found.lower.size() >= request.k) {
    auto kth = found.lower.begin() + static_cast<std::ptrdiff_t>(request.k - 1);
    std::nth_element(found.lower.begin(), kth, found.lower.end(), std::greater<>{});
    floor = std::max(floor, *kth);
  }
  std::vector<std::size_t> slots;
  for (const Scored& c : found.candidates) {
    if (c.similarity >= floor) slots.push_back(c.slot);
  }
  std::sort(slots.begin(), slots.end());
  rescored.fetch_add(slots.size(), std::memory_order_relaxed);
  score_slots(slots.data(), slots.size(), request, query_inverse_norm, found.heap);
}

std::uint64_t MirrorRows::rescored_rows() { return rescored.load(std::memory_order_relaxed); }

std::vector<VectorHit> MirrorRows::nearest(const std::vector<float>& query, std::size_t k, std::size_t parts) const {
  std::vector<ScanRequest> one{ScanRequest{&query, k, std::nullopt}};
  return std::move(nearest_many(one, parts).front());
}

std::vector<std::vector<VectorHit>> MirrorRows::nearest_many(const std::vector<ScanRequest>& requests,
                                                              std::size_t parts, const ShareWork& share) const {
  for (const auto& request : requests) {
    if (request.query->size() != dims_) {
      throw std::invalid_argument("query vector has " + std::to_string(request.query->size()) +
                                  " elements; the index holds " + std::to_string(dims_));
    }
  }
  std::vector<std::vector<VectorHit>> answers(requests.size());
  // Requests that read the same rows form a group: all rows, or one scope set.
  std::vector<std::vector<std::size_t>> groups;
  std::unordered_map<std::uint32_t, std::size_t> group_of_set;
  std::vector<QueryTerms> terms(requests.size());
  std::vector<bool> compact(requests.size(), false);
  std::vector<Unit> units;
  std::size_t work = 0;  // rows x requests
  auto add_units = [&](std::size_t group, const std::vector<std::uint32_t>* slots, std::size_t rows, bool first_compact) {
    for (std::size_t begin = 0; begin < rows; begin += UNIT_ROWS) {
      units.push_back({group, slots ? slots->data() : nullptr, begin, std::min(rows, begin + UNIT_ROWS), first_compact});
    }
  };
  std::vector<std::uint32_t> group_sets;
  for (std::size_t r = 0; r < requests.size(); ++r) {
    const ScanRequest& request = requests[r];
    if (request.k == 0 || ids_.empty()) continue;
    double norm2 = squared_norm(request.query->data(), dims_);
    terms[r].inverse_norm = norm2 > 0.0 ? 1.0 / std::sqrt(norm2) : 0.0;
    // All rows: NO_SET; a scope without a set of its own has only the rows of unknown scope.
    std::uint32_t set = NO_SET;
    if (request.scope) {
      set = find_set(request.scope->project_id, request.scope->memory_type);
      if (set == NO_SET) set = UNKNOWN_SET;
    }
    auto [it, added] = group_of_set.try_emplace(set, groups.size());
    if (added) {
      groups.emplace_back();
      group_sets.push_back(set);
    }
    groups[it->second].push_back(r);
  }
  for (std::size_t g = 0; g < groups.size(); ++g) {
    std::uint32_t set = group_sets[g];
    const bool with_unknown = set != NO_SET && set != UNKNOWN_SET;
    const std::size_t rows = set == NO_SET ? ids_.size()
                                           : sets_[set].size() + (with_unknown ? sets_[UNKNOWN_SET].size() : 0);
    // A query that cannot be coded (an element that is not finite) has every row scored in full.
    bool group_compact = rows >= COMPACT_MIN_ROWS;
    for (std::size_t r : groups[g]) {
      group_compact = group_compact && requests[r].k <= rows / COMPACT_MAX_SHARE && code_query(*requests[r].query, terms[r]);
    }
    if (set == NO_SET) {
      add_units(g, nullptr, ids_.size(), group_compact);
    } else {
      add_units(g, &sets_[set], sets_[set].size(), group_compact);
      if (with_unknown) add_units(g, &sets_[UNKNOWN_SET], sets_[UNKNOWN_SET].size(), group_compact);
    }
    for (std::size_t r : groups[g]) compact[r] = group_compact;
    work += rows * groups[g].size();
  }

  std::vector<Partial> best(requests.size());
  parts = std::clamp<std::size_t>(std::min(parts, work / ROWS_PER_PART), 1, std::max<std::size_t>(1, units.size()));
  if (parts == 1) {
    for (const Unit& unit : units) {
      score_unit(unit, groups[unit.group], requests, terms, best);
    }
  } else {
    // Units are claimed from a counter by the caller, by helpers posted to the scan pool and by
    // whoever `share` hands the work to (searches waiting for this pass), each
    // into heaps of its own that it adds to the common ones when nothing is left to claim. The
    // caller claims until none is left and then waits only for units already claimed, so it never
    // waits on a helper still queued behind a busy pool; a helper that starts late finds nothing
    // to claim and never touches the rows.
    struct Split {
      std::atomic<std::size_t> next{0};
      std::mutex mutex;
      std::condition_variable finished;
      std::atomic<std::size_t> done{0};  // units scored and added to `best`; grows under `mutex`
      std::exception_ptr error;
    };
    auto split = std::make_shared<Split>();
    const std::size_t unit_count = units.size();
    auto work_fn = [this, split, &units, &groups, &requests, &terms, &best, unit_count] {
      // Nothing but `split` is touched before a unit is claimed.
      std::size_t u = split->next.fetch_add(1);
      if (u >= unit_count) return;
      std::vector<Partial> heaps(requests.size());
      std::size_t claimed = 0;
      std::exception_ptr error;
      for (; u < unit_count; u = split->next.fetch_add(1)) {
        ++claimed;
        if (error) continue;
        try {
          score_unit(units[u], groups[units[u].group], requests, terms, heaps);
        } catch (...) {
          error = std::current_exception();
        }
      }
      std::lock_guard lock(split->mutex);
      if (error && !split->error) split->error = error;
      if (!error) {
        for (std::size_t r = 0; r < heaps.size(); ++r) {
          auto add = [](auto& into, const auto& from) { into.insert(into.end(), from.begin(), from.end()); };
          add(best[r].heap, heaps[r].heap);
          add(best[r].lower, heaps[r].lower);
          add(best[r].candidates, heaps[r].candidates);
        }
      }
      if (split->done.fetch_add(claimed, std::memory_order_release) + claimed == unit_count) {
        split->finished.notify_all();
      }
    };
    auto shared_work = std::make_shared<std::function<void()>>(work_fn);
    // Threads that take part already (waiting searches) are not joined by as many helpers.
    const std::size_t joined = share ? share(shared_work) : 0;
    for (std::size_t h = 1 + joined; h < parts; ++h) {
      helpers_posted.fetch_add(1, std::memory_order_relaxed);
      boost::asio::post(vector_scan_pool(), [shared_work] { (*shared_work)(); });
    }
    work_fn();
    // The units still being scored were claimed moments ago: poll for them briefly first.
    const auto spin_until = std::chrono::steady_clock::now() + SPLIT_SPIN;
    for (unsigned i = 1; split->done.load(std::memory_order_acquire) != unit_count; ++i) {
      if (i % 64 == 0 && std::chrono::steady_clock::now() >= spin_until) break;
      cpu_relax();
    }
    std::unique_lock lock(split->mutex);
    split->finished.wait(lock, [&] { return split->done == unit_count; });
    if (split->error) std::rethrow_exception(split->error);
  }
  for (std::size_t r = 0; r < requests.size(); ++r) {
    if (compact[r]) rescore(best[r], requests[r], terms[r].inverse_norm);
    auto& scored = best[r].heap;
    std::size_t keep = std::min(requests[r].k, scored.size());
    std::partial_sort(scored.begin(), scored.begin() + static_cast<std::ptrdiff_t>(keep), scored.end(), Stronger{ids_});
    answers[r].reserve(keep);
    for (std::size_t i = 0; i < keep; ++i) answers[r].push_back({ids_[scored[i].slot], scored[i].similarity});
  }
  return answers;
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

std::size_t scan_threads_max() {
  static const std::size_t threads = std::max<std::size_t>(1, std::thread::hardware_concurrency() / 2);
  return threads;
}

std::uint64_t scan_helpers_posted() { return helpers_posted.load(std::memory_order_relaxed); }

boost::asio::thread_pool& vector_scan_pool() {
  static boost::asio::thread_pool pool(std::max(2u, std::thread::hardware_concurrency()));
  return pool;
}

}  // namespace mnera
