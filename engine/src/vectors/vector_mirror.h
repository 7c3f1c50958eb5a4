// An in-RAM copy of one vector table (ids and float32 vectors) answering exact cosine top-k
// searches, over all rows or over the rows of one project (and type). The sqlite-vec table stays
// the durable copy; the owner loads the mirror from it and applies each committed write. Searches
// run under a shared lock; writes take it exclusively for the few microseconds of a copy.
#pragma once
#include <pthread.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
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
  // Takes the lock shared when that needs no wait; false otherwise.
  bool try_lock_shared();

 private:
  pthread_rwlock_t lock_;
};

// Where a memory vector belongs: the project and the type of its memory. A search scoped to a
// project (and type) scores only the vectors of that scope, and those whose scope is not known.
struct VectorScope {
  std::string project_id;
  std::string memory_type;  // empty: the whole project
};

// One query of a scan: the `k` nearest rows to `query` among all rows, or among those of `scope`
// (plus the rows of unknown scope) when one is given, leaving out rows less similar than
// `at_least`. Rows of equal similarity rank by their ids (the order of core/result_order.h), so an
// answer is one and the same however the scan is split and wherever a row sits in the mirror.
struct ScanRequest {
  const std::vector<float>* query = nullptr;
  std::size_t k = 0;
  std::optional<VectorScope> scope;
  double at_least = -std::numeric_limits<double>::infinity();
};

// How many rows a mirror holds in all, of unknown scope, and in each scope set: what a search of a
// scope will score, known without the mirror's lock.
struct ScopeRowCounts {
  std::size_t all = 0;
  std::size_t unknown = 0;
  std::unordered_map<std::string, std::size_t> of_set;  // by set key (a project, or a project and type)
  // Rows one request of `scope` (none: all rows) scores.
  std::size_t scored(const std::optional<VectorScope>& scope) const;
};

// The rows of a mirror, built without any lock (for a load) and then swapped in whole.
class MirrorRows {
 public:
  explicit MirrorRows(std::size_t dims);
  MirrorRows(MirrorRows&&) noexcept = default;
  MirrorRows& operator=(MirrorRows&&) noexcept = default;

  // Stores the vector of `id`, replacing an earlier one; throws invalid_argument on another width.
  // `scope` null: not known (then every scoped search scores the row).
  void upsert(const std::string& id, const float* values, std::size_t count, const VectorScope* scope = nullptr);
  // Files a stored row under `scope`; unknown ids are skipped.
  void set_scope(const std::string& id, const VectorScope& scope);
  // Removes `id` when present (the last row takes its place).
  void erase(const std::string& id);
  std::optional<std::vector<float>> get(const std::string& id) const;
  // The `k` rows of highest cosine similarity to `query`, best first, using up to `parts` threads
  // of `vector_scan_pool()` (the caller's thread is one of them).
  std::vector<VectorHit> nearest(const std::vector<float>& query, std::size_t k, std::size_t parts) const;
  // The answers to several requests from one pass over the rows: each block of rows is read once
  // and scored against every request that covers it. Exact, like one nearest() per request:
  // requests over at least COMPACT_MIN_ROWS rows (asking for few of them) read the compact copy (one
  // byte per element) first, in integer sums against the query as small integers, which bound each
  // row's similarity within a proven margin, and only the rows whose bound can reach the k-th best
  // (and `at_least`) are scored again in full.
  // `share`, when given, is handed the pass's work when it is split: any thread may run it to take
  // part (it returns once nothing is left to claim) until this call returns. It answers how many
  // threads it handed the work to; that many fewer helpers are woken on the scan pool.
  using ShareWork = std::function<std::size_t(std::shared_ptr<std::function<void()>>)>;
  std::vector<std::vector<VectorHit>> nearest_many(const std::vector<ScanRequest>& requests, std::size_t parts,
                                                   const ShareWork& share = {}) const;
  // Rows one request of `scope` scores (those filed under it and those of unknown scope).
  std::size_t rows_in_scope(const VectorScope& scope) const;
  // Every count, as of now.
  ScopeRowCounts scope_counts() const;
  // Brings `counts` (as of the last call, or of scope_counts()) up to date with the changes made
  // since: only the sets whose rows changed are written.
  void update_counts(ScopeRowCounts& counts);

  // Rows from which requests read the compact copy first, when none asks for more than
  // 1 / COMPACT_MAX_SHARE of them: below that, scoring the candidates again costs about what the
  // compact reading spares.
  static constexpr std::size_t COMPACT_MIN_ROWS = 512;
  static constexpr std::size_t COMPACT_MAX_SHARE = 8;
  // Rows scored in full by compact passes so far (those whose bound could reach the answer).
  static std::uint64_t rescored_rows();

  std::size_t size() const { return ids_.size(); }
  std::size_t dims() const { return dims_; }
  // Bytes of vector data held (rows x dims x 4).
  std::size_t vector_bytes() const { return ids_.size() * dims_ * sizeof(float); }

 private:
  struct Scored {
    double similarity;
    std::size_t slot;
  };
  // One request's share of a scan, as one thread found it.
  struct Partial {
    std::vector<Scored> heap;        // the k strongest rows scored in full, the weakest on top
    std::vector<double> lower;       // compact pass: the k largest lower bounds, the smallest on top
    std::vector<Scored> candidates;  // compact pass: rows whose upper bound (as `similarity`) may reach the k-th
  };
  // A run of rows that one thread scores against the requests of one group.
  struct Unit {
    std::size_t group;
    const std::uint32_t* slots;  // null: the slots begin..end themselves
    std::size_t begin, end;
    bool compact;  // read in the compact copy first
  };
  // What a request brings to a scan: its inverse norm and, for the compact pass, its elements as
  // small integers (step x codes approximates them) with the factors of its margin.
  struct QueryTerms {
    double inverse_norm = 0.0;
    double margin = 0.0;      // |query|_1 x inverse_norm: the factor of a row's coding_max and rounding
    double code_scale = 0.0;  // the step x inverse_norm
    double code_error = 0.0;  // |query - step x codes|_2 x inverse_norm
    std::vector<std::int16_t> codes;
  };
  // A slot's place in a scope set: which set, at which position (NO_SET: none).
  struct Membership {
    std::uint32_t set;
    std::uint32_t position;
  };
  static constexpr std::uint32_t NO_SET = 0xffffffffu;
  // Set 0 holds the rows of unknown scope; every row is in set 0 or in a project set (index 0 of
  // its memberships) and then also in a project-and-type set (index 1).
  static constexpr std::uint32_t UNKNOWN_SET = 0;
  float* row(std::size_t slot) const;
  std::int8_t* code(std::size_t slot) const;
  // Writes the compact copy of the row at `slot` and the bounds of its error.
  void encode(std::size_t slot);
  // Fills in the compact-pass members of `terms` (inverse_norm set) for `query`; false when an
  // element is not finite.
  bool code_query(const std::vector<float>& query, QueryTerms& terms) const;
  void place(std::size_t slot, const VectorScope* scope);
  void join(std::size_t slot, int index, std::uint32_t set);
  void leave(std::size_t slot, int index);
  // The set of a project (type empty) or a project and type; NO_SET when none was made.
  std::uint32_t find_set(const std::string& project_id, const std::string& memory_type) const;
  std::uint32_t make_set(const std::string& project_id, const std::string& memory_type);
  // Notes that the rows of `set` changed, for update_counts.
  void mark_changed(std::uint32_t set);
  void score_unit(const Unit& unit, const std::vector<std::size_t>& members, const std::vector<ScanRequest>& requests,
                  const std::vector<QueryTerms>& terms, std::vector<Partial>& parts) const;
  // Scores `slots` in full for request `r` into `heap`.
  void score_slots(const std::size_t* slots, std::size_t count, const ScanRequest& request, double query_inverse_norm,
                   std::vector<Scored>& heap) const;
  // After a compact pass: scores in full the candidates whose bound reaches the k-th largest lower
  // bound (and `at_least`), into `found.heap`.
  void rescore(Partial& found, const ScanRequest& request, double query_inverse_norm) const;

  std::size_t dims_;
  std::vector<std::unique_ptr<float[]>> chunks_;  // CHUNK_ROWS rows each, filled in slot order
  std::vector<double> inverse_norms_;             // per slot; 0 for a zero vector
  // What bounds the distance of a similarity read from the compact copy to the one a full scan
  // computes, for a query of margin factor m and code error c (QueryTerms): min(coding_max x m,
  // coding_l2) + (1 + coding_l2) x c + rounding x m. Each is already multiplied by the row's inverse
  // norm; coding_max is infinite for a row with an element that is not finite.
  struct CodeError {
    double coding_max;
    double coding_l2;
    double rounding;
  };
  // The compact copy: per slot, each element as a multiple of `code_scales_` in [-127, 127].
  std::vector<std::unique_ptr<std::int8_t[]>> code_chunks_;
  std::vector<float> code_scales_;
  std::vector<CodeError> code_errors_;
  std::vector<std::string> ids_;  // per slot
  std::unordered_map<std::string, std::size_t> slot_of_;
  std::vector<std::array<Membership, 2>> member_;  // per slot
  std::vector<std::vector<std::uint32_t>> sets_;   // slots of each scope set
  std::vector<std::string> set_keys_;              // key of each scope set (set 0: none)
  std::unordered_map<std::string, std::uint32_t> set_of_;
  std::vector<std::uint32_t> changed_sets_;  // sets whose rows changed since update_counts, once each
  std::vector<bool> set_changed_;            // per set: listed in changed_sets_
};

// MirrorRows behind a SharedMutex: the form the vector index holds. Concurrent searches share
// passes: a search that arrives while a pass runs waits for it to end and is answered by the next
// one, together with every other search that arrived meanwhile.
class VectorMirror {
 public:
  explicit VectorMirror(std::size_t dims);

  // Swaps in freshly loaded rows.
  void replace(MirrorRows rows);
  void clear();
  void upsert(const std::string& id, const std::vector<float>& vector, const VectorScope* scope = nullptr);
  void erase(const std::vector<std::string>& ids);
  std::optional<std::vector<float>> get(const std::string& id) const;
  // Exact cosine top-k, best first, among all rows or those of `scope`.
  std::vector<VectorHit> nearest(const std::vector<float>& query, std::size_t k,
                                 const std::optional<VectorScope>& scope = std::nullopt) const;
  // One answer per request, in order: from shared passes, or from a scan of its own when the
  // requests score at most INLINE_ROWS rows together.
  std::vector<std::vector<VectorHit>> nearest_many(const std::vector<ScanRequest>& requests) const;
  // The answers of nearest_many scanned on the calling thread at once, when the requests score at
  // most INLINE_ROWS rows together and the lock is free now (no write holds it or waits for it);
  // else nullopt, and the caller sends the search to a scan thread. It never waits for the lock.
  std::optional<std::vector<std::vector<VectorHit>>> nearest_now(const std::vector<ScanRequest>& requests) const;
  // Rows requests of `scope` would score, times `requests`: read from counts kept beside the rows,
  // without the lock that scans and writes take.
  std::size_t scored_rows(const std::optional<VectorScope>& scope, std::size_t requests = 1) const;
  // Rows up to which searches scan at once on their own thread instead of sharing passes.
  static constexpr std::size_t INLINE_ROWS = 1024;
  // The stored vectors of `ids` (nullopt for an id without one), read under one lock.
  std::vector<std::optional<std::vector<float>>> get_many(const std::vector<std::string>& ids) const;
  std::size_t size() const;
  std::size_t vector_bytes() const;
  // Passes run so far (each answers one or more searches).
  std::uint64_t passes() const { return passes_.load(); }

 private:
  struct Waiting;
  // Runs `batch` in one pass over the rows; fills in each one's answer or error.
  void run_pass(const std::vector<Waiting*>& batch) const;
  // Rows the requests score together.
  std::size_t scored_rows(const std::vector<ScanRequest>& requests) const;
  // Brings counts_ up to date after a change of rows_ (with mutex_ held exclusively).
  void update_counts();

  mutable SharedMutex mutex_;
  MirrorRows rows_;
  // Kept in step with rows_ by every write; read by searches that must not wait for mutex_.
  mutable std::mutex counts_mutex_;
  ScopeRowCounts counts_;  // guarded by counts_mutex_
  mutable std::mutex queue_mutex_;
  mutable std::condition_variable queue_changed_;
  mutable std::vector<Waiting*> queue_;   // guarded by queue_mutex_
  mutable bool scanning_ = false;         // guarded by queue_mutex_
  mutable std::size_t idle_waiters_ = 0;  // searches asleep until the pass ends; guarded by queue_mutex_
  // The running pass's work, which waiting searches take part in; guarded by queue_mutex_.
  mutable std::shared_ptr<std::function<void()>> pass_work_;
  mutable std::atomic<std::uint64_t> passes_{0};
};

// Threads one pass takes at most (the caller's included): about half the cores, so that a
// loaded machine slows a search down instead of stalling it behind its slowest part.
std::size_t scan_threads_max();

// The threads that run vector scans (one per core).
boost::asio::thread_pool& vector_scan_pool();

// Helpers posted to the scan pool by split scans so far.
std::uint64_t scan_helpers_posted();

}  // namespace mnera
