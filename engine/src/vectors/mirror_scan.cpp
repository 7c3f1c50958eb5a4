// The scans of the mirror: the exact float32 top-k over all rows or one scope, split over the scan
// pool's threads or shared by the searches that wait for one pass, and the compact first pass that
// reads the one-byte copy within proven bounds and scores in full only the rows that may reach the
// answer. The rows themselves (storage, scopes, writes) are in vector_mirror.cpp.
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
#include "vectors/top_k.h"

namespace mnera {
namespace {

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

// The order of an answer (that of every ranked answer): higher similarity first, and of equal
// ones the smaller id, so that ties do not depend on where a row sits in the mirror. As the
// comparison of a heap it keeps the weakest row on top.
struct Stronger {
  const std::vector<std::string>& ids;  // by slot
  template <class S>
  bool operator()(const S& a, const S& b) const {
    return ranks_before(RankKey{a.similarity, std::nullopt, ids[a.slot]},
                        RankKey{b.similarity, std::nullopt, ids[b.slot]});
  }
};

// Keeps `scored` in `heap` when it is among the `k` strongest seen. Most rows of a scan score below
// the weakest kept: they are passed by on their similarity alone, without reading their ids.
template <class S>
void offer(std::vector<S>& heap, std::size_t k, const S& scored, const Stronger& stronger) {
  if (heap.size() == k && k > 0 && scored.similarity < heap.front().similarity) return;
  offer_top_k(heap, k, scored, stronger);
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
          if (similarity >= request.at_least)
            offer(found.heap, request.k, Scored{similarity, slots[i]}, Stronger{ids_});
        }
        continue;
      }
      dot_codes_at(query.codes.data(), codes.data(), count, dims_, code_dots.data());
      for (std::size_t i = 0; i < count; ++i) {
        const std::size_t slot = slots[i];
        double upper = std::numeric_limits<double>::infinity();
        const CodeError& error = code_errors_[slot];
        if (!std::isinf(error.coding_max)) {
          double approx =
              static_cast<double>(code_dots[i]) * code_scales_[slot] * query.code_scale * inverse_norms_[slot];
          double margin = std::min(error.coding_max * query.margin, error.coding_l2) +
                          (1.0 + error.coding_l2) * query.code_error + error.rounding * query.margin + DOUBLE_SLACK;
          offer_lower(found.lower, request.k, approx - margin);
          upper = approx + margin;
        }
        double floor =
            found.lower.size() == request.k ? std::max(found.lower.front(), request.at_least) : request.at_least;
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
  auto add_units = [&](std::size_t group, const std::vector<std::uint32_t>* slots, std::size_t rows,
                       bool first_compact) {
    for (std::size_t begin = 0; begin < rows; begin += UNIT_ROWS) {
      units.push_back(
          {group, slots ? slots->data() : nullptr, begin, std::min(rows, begin + UNIT_ROWS), first_compact});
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
    const std::size_t rows =
        set == NO_SET ? ids_.size() : sets_[set].size() + (with_unknown ? sets_[UNKNOWN_SET].size() : 0);
    // A query that cannot be coded (an element that is not finite) has every row scored in full.
    bool group_compact = rows >= COMPACT_MIN_ROWS;
    for (std::size_t r : groups[g]) {
      group_compact =
          group_compact && requests[r].k <= rows / COMPACT_MAX_SHARE && code_query(*requests[r].query, terms[r]);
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
    keep_best(scored, requests[r].k, Stronger{ids_});
    answers[r].reserve(scored.size());
    for (const Scored& hit : scored) answers[r].push_back({ids_[hit.slot], hit.similarity});
  }
  return answers;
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
