// Thin RAII layer over the SQLite C API, and the worker thread that owns a connection.
#pragma once
#include <sqlite3.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "common/async.h"

namespace mnera {

// A failed SQLite call: the message of the connection and the extended result code.
class DbError : public std::runtime_error {
 public:
  DbError(int code, const std::string& message) : std::runtime_error(message), code_(code) {}
  int code() const { return code_; }
  // True for SQLITE_CONSTRAINT_UNIQUE / PRIMARYKEY.
  bool is_unique_violation() const;
  // True when the disk that holds the database (or its journal) has no room left.
  bool is_disk_full() const;

 private:
  int code_;
};

struct Blob {
  const void* data;
  std::size_t size;
};

class Db;

// One prepared statement. It is reset when a step reaches the end, on reset() and on destruction,
// so a finished or abandoned statement never holds a read snapshot. A statement that came from its
// connection's cache goes back there on destruction instead of being finalized.
class Stmt {
 public:
  Stmt(sqlite3* db, sqlite3_stmt* stmt, Db* cache_owner = nullptr) : db_(db), stmt_(stmt), owner_(cache_owner) {}
  Stmt(Stmt&& other) noexcept : db_(other.db_), stmt_(other.stmt_), owner_(other.owner_) { other.stmt_ = nullptr; }
  Stmt& operator=(Stmt&&) = delete;
  Stmt(const Stmt&) = delete;
  ~Stmt();

  // Parameters are 1-based, as in SQLite.
  Stmt& bind(int index, std::nullptr_t);
  Stmt& bind(int index, std::int64_t value);
  Stmt& bind(int index, int value) { return bind(index, static_cast<std::int64_t>(value)); }
  Stmt& bind(int index, bool value) { return bind(index, static_cast<std::int64_t>(value ? 1 : 0)); }
  Stmt& bind(int index, double value);
  Stmt& bind(int index, std::string_view value);
  Stmt& bind(int index, const std::string& value) { return bind(index, std::string_view(value)); }
  Stmt& bind(int index, const char* value) { return bind(index, std::string_view(value)); }
  Stmt& bind(int index, Blob value);
  template <class T>
  Stmt& bind(int index, const std::optional<T>& value) {
    return value ? bind(index, *value) : bind(index, nullptr);
  }
  // Binds every argument in order, starting at parameter 1.
  template <class... Args>
  Stmt& bind_all(const Args&... args) {
    int i = 0;
    (bind(++i, args), ...);
    return *this;
  }

  // Advances; true while a row is available. At the end the statement is reset.
  bool step();
  // Steps to the end (for writes).
  void run();
  void reset();

  bool is_null(int col) const;
  std::int64_t int64(int col) const;
  double real(int col) const;
  std::string text(int col) const;
  std::optional<std::string> opt_text(int col) const;
  std::optional<double> opt_real(int col) const;
  std::optional<std::int64_t> opt_int64(int col) const;
  std::vector<unsigned char> blob(int col) const;
  int column_count() const;

 private:
  void check(int rc) const;
  sqlite3* db_;
  sqlite3_stmt* stmt_;
  Db* owner_;
};

// One open connection. Not thread-safe: it belongs to one DbWorker (or one test thread).
class Db {
 public:
  // Opens (creating) the file; busy timeout 5 s. `wal` puts the file in WAL mode with a journal
  // size limit.
  explicit Db(const std::string& path, bool wal = true, int flags = 0);
  Db(const Db&) = delete;
  ~Db();

  sqlite3* handle() const { return db_; }
  const std::string& path() const { return path_; }
  // Runs `sql`, which may hold several statements. A single statement is prepared once and kept.
  void exec(std::string_view sql);
  // A statement for `sql` (one statement): a kept one when this text was prepared before and that
  // statement is free, else a new one, kept afterwards.
  Stmt prepare(std::string_view sql);
  // Prepares `sql`, binds `args` and runs it to the end.
  template <class... Args>
  void run(std::string_view sql, const Args&... args) {
    auto st = prepare(sql);
    st.bind_all(args...);
    st.run();
  }
  int changes() const;
  std::int64_t last_insert_rowid() const;
  // How many prepared statements the connection keeps for reuse.
  std::size_t kept_statements() const;
  // How many statements the connection has compiled (each kept one counts once).
  std::uint64_t statements_compiled() const { return compiled_; }

  // Runs `fn` inside BEGIN IMMEDIATE ... COMMIT; rolls back and rethrows on error.
  template <class F>
  auto transaction(F&& fn) -> decltype(fn()) {
    exec("BEGIN IMMEDIATE");
    try {
      if constexpr (std::is_void_v<decltype(fn())>) {
        fn();
        exec("COMMIT");
      } else {
        auto result = fn();
        exec("COMMIT");
        return result;
      }
    } catch (...) {
      sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
      throw;
    }
  }

 private:
  friend class Stmt;
  // Most statement texts kept at once; texts built per call (lists of placeholders) would
  // otherwise pile up. The least recently used text goes first.
  static constexpr std::size_t KEPT_STATEMENTS_MAX = 128;
  struct KeptText {
    std::vector<sqlite3_stmt*> free;
    std::uint64_t last_use = 0;
  };
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
  };
  // Takes a free kept statement of `sql`, or nullptr.
  sqlite3_stmt* take_kept(std::string_view sql);
  // A statement for `sql`: a kept one, or one prepared now (`rc` SQLite's answer). `whole` when the
  // statement is all of `sql`, so that it can be kept under that text.
  struct Compiled {
    int rc;
    sqlite3_stmt* stmt;
    bool whole;
  };
  Compiled compile(std::string_view sql);
  // Called by a cached Stmt's destructor: resets it and keeps it, or finalizes it.
  void give_back(sqlite3_stmt* stmt) noexcept;
  void finalize_kept() noexcept;
  sqlite3* db_ = nullptr;
  std::string path_;
  std::unordered_map<std::string, KeptText, TextHash, std::equal_to<>> kept_;
  std::uint64_t use_clock_ = 0;
  std::uint64_t compiled_ = 0;
};

// How a grouped write waits for its commit: until it is on disk (`full`), or until SQLite has
// written it to the WAL file (`lazy`).
enum class Durability { full, lazy };

// A thread that owns one connection; every store operation is one job on it. Several stores can
// share one worker, so that their operations on one file never contend for its write lock or
// empty each other's page cache.
// The connection is opened lazily by the first job and dropped by close() (a later job reopens).
class DbWorker {
 public:
  using Opener = std::function<std::unique_ptr<Db>()>;
  explicit DbWorker(Opener opener);
  DbWorker(const DbWorker&) = delete;
  ~DbWorker();

  // Runs `fn(db)` on the worker thread and resumes the caller on its executor.
  template <class F>
  Task<std::invoke_result_t<F&, Db&>> run(F fn) {
    auto job = [this, fn = std::move(fn)]() mutable {
      jobs_run_.fetch_add(1, std::memory_order_relaxed);
      return fn(connection());
    };
    return run_on(executor(), std::move(job));
  }
  // Jobs run so far by `run` (each a trip to the worker thread and back).
  std::uint64_t jobs_run() const { return jobs_run_.load(std::memory_order_relaxed); }
  // Runs `fn(db)` in a group commit: writes queued while the worker is busy run one after another
  // inside one transaction, each in a savepoint of its own (a job that throws undoes only its own
  // writes and its caller alone gets the error), and every caller resumes only once that
  // transaction has committed. One commit then serves many concurrent writers.
  // `after` (when given) runs on the worker once that commit is done, for a job that succeeded;
  // what it throws goes to this caller.
  // A group of `Durability::lazy` jobs alone commits without waiting for the disk (synchronous
  // NORMAL): a power cut can lose it, never corrupt the file; the next durable commit makes it
  // durable too. For writes nobody is told about, such as the bookkeeping of a recall that has
  // already answered.
  // On a file in WAL mode a durable group, too, commits without waiting for the disk, and its
  // callers resume once a second thread has flushed the WAL file: the worker goes on with the
  // next jobs meanwhile, and one flush serves every commit made before it started. A caller is
  // told only once its write is on disk, as with synchronous FULL; other jobs may read it before.
  Task<void> run_grouped(std::function<void(Db&)> fn, std::function<void()> after = {},
                         Durability durability = Durability::full);
  // Replaces how the WAL file is flushed (by default fdatasync of the file at `wal_path`), for
  // tests. Set before the first grouped write.
  void set_wal_flush(std::function<void(const std::string& wal_path)> flush) { wal_flush_ = std::move(flush); }
  // A WAL file that has grown past CHECKPOINT_FRAMES frames is copied back into the database by a
  // thread of its own, on a connection of its own, while the worker goes on with its jobs: the
  // copy and its two flushes hold up no caller. Only a WAL file that still grows past
  // CHECKPOINT_FRAMES_MAX (the copies cannot keep up, or a reader holds them back) is copied by the
  // worker itself after a commit, as SQLite would, so that the file stays bounded.
  static constexpr int CHECKPOINT_FRAMES = 1000;
  static constexpr int CHECKPOINT_FRAMES_MAX = 8 * CHECKPOINT_FRAMES;
  // Replaces how the checkpoint thread copies the WAL file back (by default a passive checkpoint
  // on a connection of its own to the database at `db_path`), for tests. Set before the first write.
  void set_checkpoint(std::function<void(const std::string& db_path)> checkpoint) {
    checkpoint_ = std::move(checkpoint);
  }
  // Copies of the WAL file asked of the checkpoint thread so far, and those it has finished (failed
  // ones too): once the two are equal, no copy is pending.
  std::uint64_t checkpoints_asked() const { return checkpoints_asked_.load(); }
  std::uint64_t checkpoints_run() const { return checkpoints_run_.load(); }
  // Blocking form, for callers that are not coroutines (start-up, tests, shutdown).
  template <class F>
  std::invoke_result_t<F&, Db&> run_sync(F fn) {
    using R = std::invoke_result_t<F&, Db&>;
    if constexpr (std::is_void_v<R>) {
      run_sync_job([&fn](Db& db) { fn(db); });
    } else {
      std::optional<R> out;
      run_sync_job([&fn, &out](Db& db) { out.emplace(fn(db)); });
      return std::move(*out);
    }
  }
  // Closes the connection (on the worker thread) and waits for a checkpoint in progress; the next
  // job reopens it.
  void close();
  bool is_open() const { return open_.load(); }
  // Counts the connections opened so far: a job that sees a new number is on a fresh connection
  // (after a close), which holds none of the per-connection set-up an earlier job did.
  std::uint64_t generation() const { return generation_.load(); }
  // Waits until every job queued before this call has run; opens nothing.
  void drain();

 private:
  // A write waiting for the next group commit; `done` and `error` are touched on the worker only.
  struct GroupedJob {
    std::function<void(Db&)> fn;
    std::function<void()> after;
    bool durable = true;
    bool done = false;
    // Non-zero when the caller must wait for flush_through(flush_ticket) before it resumes.
    std::uint64_t flush_ticket = 0;
    std::exception_ptr error;
  };
  struct Loop;
  Db& connection();
  asio::any_io_executor executor() const;
  // Runs `fn(db)` on the worker thread and waits for it; rethrows what it threw.
  void run_sync_job(const std::function<void(Db&)>& fn);
  // Runs every pending grouped job in one transaction (on the worker thread).
  void commit_group();
  // True when the open connection keeps its journal in a WAL file (checked once per connection).
  bool in_wal_mode();
  // On the flush thread: makes every commit up to `ticket` durable, flushing the WAL file unless an
  // earlier flush already covered it.
  void flush_through(std::uint64_t ticket);
  // SQLite's call after each commit to a WAL file (`frames` in it now), on the worker thread.
  static int on_wal_commit(void* self, sqlite3* db, const char* schema, int frames);
  // On the checkpoint thread: copies the WAL file of the database at `db_path` back into it.
  void checkpoint_file(const std::string& db_path);
  // Waits until the thread of `loop` has run every job posted to it before this call.
  static void drain_loop(Loop& loop);
  Opener opener_;
  std::mutex group_mutex_;
  std::vector<std::shared_ptr<GroupedJob>> group_pending_;  // guarded by group_mutex_
  std::unique_ptr<Loop> loop_;
  std::unique_ptr<Db> db_;  // touched only on the worker thread
  std::atomic<bool> open_{false};
  std::atomic<std::uint64_t> generation_{0};
  std::atomic<std::uint64_t> jobs_run_{0};
  std::optional<bool> wal_mode_;  // of the open connection; worker thread only
  // Commits whose flush is pending: `committed_` counts them (worker thread), `flushed_` how many
  // a finished flush covers (flush thread). `wal_path_` is the WAL file of the last such commit.
  std::atomic<std::uint64_t> committed_{0};
  std::uint64_t flushed_ = 0;
  std::mutex wal_path_mutex_;
  std::string wal_path_;  // guarded by wal_path_mutex_
  std::function<void(const std::string&)> wal_flush_;
  std::unique_ptr<Loop> flush_loop_;
  std::function<void(const std::string&)> checkpoint_;
  // True from the post of a checkpoint until it has run, so that commits meanwhile post no other.
  std::atomic<bool> checkpoint_queued_{false};
  std::atomic<std::uint64_t> checkpoints_asked_{0};
  std::atomic<std::uint64_t> checkpoints_run_{0};
  // How many frames the WAL file held when the last checkpoint was asked for (worker thread only).
  int checkpoint_asked_at_ = 0;
  std::unique_ptr<Loop> checkpoint_loop_;
  std::thread thread_;
  std::thread flush_thread_;
  std::thread checkpoint_thread_;
};

}  // namespace mnera
