#include "common/db.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <future>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace mnera {

namespace {

// How long a connection waits for a lock another connection holds before it answers SQLITE_BUSY.
constexpr std::chrono::microseconds BUSY_WAIT_LIMIT{5'000'000};
constexpr std::chrono::microseconds BUSY_FIRST_PAUSE{20};
constexpr std::chrono::microseconds BUSY_LONGEST_PAUSE{1'000};

// The pause before retry number `count` + 1: short at first, since the engine's own connections hold
// the write lock for one commit at a time (SQLite's default handler sleeps whole milliseconds, which
// is longer than most of those commits).
std::chrono::microseconds busy_pause(int count) {
  auto pause = BUSY_FIRST_PAUSE;
  for (int i = 0; i < count && pause < BUSY_LONGEST_PAUSE; ++i) pause *= 2;
  return std::min(pause, BUSY_LONGEST_PAUSE);
}

// The busy handler of every connection: retries with growing pauses until BUSY_WAIT_LIMIT has passed.
int wait_while_busy(void*, int count) {
  std::chrono::microseconds waited{0};
  for (int i = 0; i < count; ++i) {
    waited += busy_pause(i);
    if (waited >= BUSY_WAIT_LIMIT) return 0;
  }
  std::this_thread::sleep_for(busy_pause(count));
  return 1;
}

}  // namespace

bool DbError::is_unique_violation() const {
  return code_ == SQLITE_CONSTRAINT_UNIQUE || code_ == SQLITE_CONSTRAINT_PRIMARYKEY;
}

bool DbError::is_disk_full() const {
  return (code_ & 0xff) == SQLITE_FULL ||
         ((code_ & 0xff) == SQLITE_IOERR &&
          std::string_view(what()).find(std::strerror(ENOSPC)) != std::string_view::npos);
}

Stmt::~Stmt() {
  if (!stmt_) return;
  if (owner_) {
    owner_->give_back(stmt_);
  } else {
    sqlite3_finalize(stmt_);
  }
}

void Stmt::check(int rc) const {
  if (rc != SQLITE_OK) throw DbError(sqlite3_extended_errcode(db_), sqlite3_errmsg(db_));
}

Stmt& Stmt::bind(int index, std::nullptr_t) {
  check(sqlite3_bind_null(stmt_, index));
  return *this;
}
Stmt& Stmt::bind(int index, std::int64_t value) {
  check(sqlite3_bind_int64(stmt_, index, value));
  return *this;
}
Stmt& Stmt::bind(int index, double value) {
  check(sqlite3_bind_double(stmt_, index, value));
  return *this;
}
Stmt& Stmt::bind(int index, std::string_view value) {
  check(sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
  return *this;
}
Stmt& Stmt::bind(int index, Blob value) {
  check(sqlite3_bind_blob64(stmt_, index, value.data, value.size, SQLITE_TRANSIENT));
  return *this;
}

bool Stmt::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  int ext = sqlite3_extended_errcode(db_);
  std::string msg = sqlite3_errmsg(db_);
  sqlite3_reset(stmt_);
  if (rc == SQLITE_DONE) return false;
  throw DbError(ext, msg);
}

void Stmt::run() {
  while (step()) {
  }
}

void Stmt::reset() {
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

bool Stmt::is_null(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }
std::int64_t Stmt::int64(int col) const { return sqlite3_column_int64(stmt_, col); }
double Stmt::real(int col) const { return sqlite3_column_double(stmt_, col); }
std::string Stmt::text(int col) const {
  auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
  return p ? std::string(p, sqlite3_column_bytes(stmt_, col)) : std::string();
}
std::optional<std::string> Stmt::opt_text(int col) const {
  if (is_null(col)) return std::nullopt;
  return text(col);
}
std::optional<double> Stmt::opt_real(int col) const {
  if (is_null(col)) return std::nullopt;
  return real(col);
}
std::optional<std::int64_t> Stmt::opt_int64(int col) const {
  if (is_null(col)) return std::nullopt;
  return int64(col);
}
std::vector<unsigned char> Stmt::blob(int col) const {
  auto* p = static_cast<const unsigned char*>(sqlite3_column_blob(stmt_, col));
  return p ? std::vector<unsigned char>(p, p + sqlite3_column_bytes(stmt_, col)) : std::vector<unsigned char>();
}
int Stmt::column_count() const { return sqlite3_column_count(stmt_); }

Db::Db(const std::string& path, bool wal, int flags) : path_(path) {
  if (flags == 0) flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX;
  int rc = sqlite3_open_v2(path.c_str(), &db_, flags, nullptr);
  if (rc != SQLITE_OK) {
    std::string msg = db_ ? sqlite3_errmsg(db_) : "out of memory";
    int code = db_ ? sqlite3_extended_errcode(db_) : rc;
    sqlite3_close(db_);
    db_ = nullptr;
    throw DbError(code, "cannot open database " + path + ": " + msg);
  }
  sqlite3_extended_result_codes(db_, 1);
  sqlite3_busy_handler(db_, wait_while_busy, nullptr);
  if (wal) {
    // synchronous stays at SQLite's default (FULL): an acknowledged commit is on disk even after
    // a power loss.
    try {
      exec("PRAGMA journal_mode=WAL");
      exec("PRAGMA journal_size_limit=67108864");
    } catch (...) {
      // A file that opens but is no database, or cannot be written: the destructor will not run.
      finalize_kept();
      sqlite3_close_v2(db_);
      db_ = nullptr;
      throw;
    }
  }
}

Db::~Db() {
  finalize_kept();
  if (db_) sqlite3_close_v2(db_);
}

void Db::finalize_kept() noexcept {
  for (auto& [text, kept] : kept_) {
    for (sqlite3_stmt* st : kept.free) sqlite3_finalize(st);
  }
  kept_.clear();
}

std::size_t Db::kept_statements() const {
  std::size_t n = 0;
  for (const auto& [text, kept] : kept_) n += kept.free.size();
  return n;
}

sqlite3_stmt* Db::take_kept(std::string_view sql) {
  auto it = kept_.find(sql);
  if (it == kept_.end() || it->second.free.empty()) return nullptr;
  sqlite3_stmt* st = it->second.free.back();
  it->second.free.pop_back();
  it->second.last_use = ++use_clock_;
  return st;
}

Db::Compiled Db::compile(std::string_view sql) {
  if (sqlite3_stmt* st = take_kept(sql)) return {SQLITE_OK, st, true};
  sqlite3_stmt* st = nullptr;
  ++compiled_;
  int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &st, nullptr);
  // Only a statement whose text is all of `sql` can be found again under that text.
  return {rc, st, st != nullptr && std::string_view(sqlite3_sql(st)) == sql};
}

void Db::give_back(sqlite3_stmt* stmt) noexcept {
  sqlite3_reset(stmt);
  sqlite3_clear_bindings(stmt);
  try {
    std::string_view text = sqlite3_sql(stmt);
    auto it = kept_.find(text);
    if (it == kept_.end()) {
      if (kept_.size() >= KEPT_STATEMENTS_MAX) {
        auto oldest = std::min_element(kept_.begin(), kept_.end(), [](const auto& a, const auto& b) {
          return a.second.last_use < b.second.last_use;
        });
        for (sqlite3_stmt* st : oldest->second.free) sqlite3_finalize(st);
        kept_.erase(oldest);
      }
      it = kept_.emplace(std::string(text), KeptText{}).first;
    }
    it->second.free.push_back(stmt);
    it->second.last_use = ++use_clock_;
  } catch (...) {
    sqlite3_finalize(stmt);
  }
}

void Db::exec(std::string_view sql) {
  Compiled compiled = compile(sql);
  if (compiled.rc == SQLITE_OK && compiled.whole) {
    Stmt(db_, compiled.stmt, this).run();
    return;
  }
  // Several statements, a comment alone, or an error: SQLite runs the text as a script.
  if (compiled.stmt) sqlite3_finalize(compiled.stmt);
  char* err = nullptr;
  std::string s(sql);
  int rc = sqlite3_exec(db_, s.c_str(), nullptr, nullptr, &err);
  if (rc != SQLITE_OK) {
    std::string msg = err ? err : sqlite3_errmsg(db_);
    sqlite3_free(err);
    throw DbError(sqlite3_extended_errcode(db_), msg);
  }
}

Stmt Db::prepare(std::string_view sql) {
  Compiled compiled = compile(sql);
  if (compiled.rc != SQLITE_OK) throw DbError(sqlite3_extended_errcode(db_), sqlite3_errmsg(db_));
  return Stmt(db_, compiled.stmt, compiled.whole ? this : nullptr);
}

int Db::changes() const { return sqlite3_changes(db_); }
std::int64_t Db::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }

struct DbWorker::Loop {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> guard{asio::make_work_guard(io)};
};

DbWorker::DbWorker(Opener opener)
    : opener_(std::move(opener)),
      loop_(std::make_unique<Loop>()),
      flush_loop_(std::make_unique<Loop>()),
      checkpoint_loop_(std::make_unique<Loop>()),
      thread_([this] { loop_->io.run(); }),
      flush_thread_([this] { flush_loop_->io.run(); }),
      checkpoint_thread_([this] { checkpoint_loop_->io.run(); }) {}

DbWorker::~DbWorker() {
  asio::post(loop_->io, [this] {
    db_.reset();
    open_ = false;
  });
  loop_->guard.reset();
  thread_.join();
  flush_loop_->guard.reset();
  flush_thread_.join();
  checkpoint_loop_->guard.reset();
  checkpoint_thread_.join();
}

asio::any_io_executor DbWorker::executor() const { return loop_->io.get_executor(); }

void DbWorker::run_sync_job(const std::function<void(Db&)>& fn) {
  std::packaged_task<void()> task([this, &fn] { fn(connection()); });
  auto fut = task.get_future();
  asio::post(loop_->io, [&task] { task(); });
  fut.get();
}

Task<void> DbWorker::run_grouped(std::function<void(Db&)> fn, std::function<void()> after, Durability durability) {
  auto job = std::make_shared<GroupedJob>();
  job->fn = std::move(fn);
  job->after = std::move(after);
  job->durable = durability == Durability::full;
  {
    std::lock_guard lock(group_mutex_);
    group_pending_.push_back(job);
  }
  // The worker commits the group and hands a write that must wait for its flush straight to the
  // flush thread, which resumes the caller: the caller's event loop sees the write once, at the end.
  auto initiation = [this, job](auto handler) {
    using Handler = decltype(handler);
    // The executor is read before the handler is moved away.
    auto caller_guard = asio::make_work_guard(asio::get_associated_executor(handler));
    auto resume = [caller = std::move(caller_guard),
                   held = std::make_shared<Handler>(std::move(handler))](std::exception_ptr error) mutable {
      auto executor = caller.get_executor();
      caller.reset();
      asio::post(executor, [held, error] { (*held)(error); });
    };
    asio::post(loop_->io, [this, job, resume = std::move(resume)]() mutable {
      std::exception_ptr error;
      std::uint64_t ticket = 0;
      try {
        if (!job->done) commit_group();
        if (job->error) std::rethrow_exception(job->error);
        ticket = job->flush_ticket;
      } catch (...) {
        error = std::current_exception();
      }
      if (error || ticket == 0) {
        resume(error);
        return;
      }
      asio::post(flush_loop_->io, [this, ticket, resume = std::move(resume)]() mutable {
        std::exception_ptr flush_error;
        try {
          flush_through(ticket);
        } catch (...) {
          flush_error = std::current_exception();
        }
        resume(flush_error);
      });
    });
  };
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr)>(std::move(initiation),
                                                                                          asio::use_awaitable);
}

Db& DbWorker::connection() {
  if (!db_) {
    db_ = opener_();
    checkpoint_asked_at_ = 0;
    // Replaces SQLite's own checkpoints after a commit (on a WAL file only; see on_wal_commit).
    sqlite3_wal_hook(db_->handle(), &DbWorker::on_wal_commit, this);
    wal_mode_.reset();
    open_ = true;
    generation_.fetch_add(1);
  }
  return *db_;
}

bool DbWorker::in_wal_mode() {
  Db& db = connection();
  if (!wal_mode_) {
    auto st = db.prepare("PRAGMA journal_mode");
    wal_mode_ = st.step() && st.text(0) == "wal" && sqlite3_filename_wal(sqlite3_db_filename(db.handle(), "main"));
    st.reset();
  }
  return *wal_mode_;
}

namespace {

// fdatasync of the file at `path` through a descriptor of its own (a flush covers the file, whichever
// descriptor wrote it). A WAL file that is gone was checkpointed into the database, which SQLite
// flushed before it removed the file.
void flush_file(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return;
    throw DbError(SQLITE_IOERR_FSYNC, "cannot open " + path + " to flush it: " + std::strerror(errno));
  }
  int rc;
  do {
    rc = ::fdatasync(fd);
  } while (rc != 0 && errno == EINTR);
  const int error = errno;
  ::close(fd);
  if (rc != 0) throw DbError(SQLITE_IOERR_FSYNC, "cannot flush " + path + ": " + std::strerror(error));
}

}  // namespace

void DbWorker::flush_through(std::uint64_t ticket) {
  if (flushed_ >= ticket) return;
  // Every commit counted so far has written its WAL frames: this flush covers them all.
  const std::uint64_t covered = committed_.load();
  std::string path;
  {
    std::lock_guard lock(wal_path_mutex_);
    path = wal_path_;
  }
  if (wal_flush_) {
    wal_flush_(path);
  } else {
    flush_file(path);
  }
  flushed_ = std::max(flushed_, covered);
}

int DbWorker::on_wal_commit(void* self, sqlite3* db, const char* schema, int frames) {
  auto* worker = static_cast<DbWorker*>(self);
  if (frames >= CHECKPOINT_FRAMES_MAX) {
    // What SQLite itself does after a commit; a checkpoint that fails now is tried after the next.
    sqlite3_wal_checkpoint_v2(db, schema, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    worker->checkpoint_asked_at_ = 0;
    return SQLITE_OK;
  }
  // The frames of the WAL file up to the last checkpoint asked for are copied, or soon will be.
  if (frames < worker->checkpoint_asked_at_) worker->checkpoint_asked_at_ = 0;  // started over
  if (frames - worker->checkpoint_asked_at_ < CHECKPOINT_FRAMES || worker->checkpoint_queued_.exchange(true)) {
    return SQLITE_OK;
  }
  worker->checkpoint_asked_at_ = frames;
  const char* file = sqlite3_db_filename(db, schema);
  try {
    if (!file || !*file) throw std::invalid_argument("no file");
    std::string path(file);
    worker->checkpoints_asked_.fetch_add(1);
    asio::post(worker->checkpoint_loop_->io, [worker, path = std::move(path)] {
      worker->checkpoint_file(path);
      worker->checkpoints_run_.fetch_add(1);
      worker->checkpoint_queued_ = false;
    });
  } catch (...) {
    worker->checkpoint_queued_ = false;  // no checkpoint is coming: a later commit asks again
    worker->checkpoint_asked_at_ = 0;
  }
  return SQLITE_OK;
}

void DbWorker::checkpoint_file(const std::string& db_path) {
  try {
    if (checkpoint_) {
      checkpoint_(db_path);
      return;
    }
    // A passive checkpoint copies what no reader still needs and never waits for a lock; when it
    // has copied everything, the worker's next write starts the WAL file over.
    Db db(db_path, /*wal=*/false, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX);
    // A connection finds the file in WAL mode with its first read.
    db.exec("PRAGMA schema_version");
    sqlite3_wal_checkpoint_v2(db.handle(), "main", SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
  } catch (...) {
    // The file is gone or cannot be opened now: a later commit past the mark asks again, and the
    // worker copies the WAL file itself once it reaches the bound.
  }
}

void DbWorker::drain_loop(Loop& loop) {
  std::promise<void> done;
  asio::post(loop.io, [&done] { done.set_value(); });
  done.get_future().wait();
}

void DbWorker::commit_group() {
  std::vector<std::shared_ptr<GroupedJob>> group;
  {
    std::lock_guard lock(group_mutex_);
    group.swap(group_pending_);
  }
  auto fail_all = [&](std::exception_ptr error) {
    for (auto& job : group) {
      if (!job->error) job->error = error;
      job->done = true;
    }
  };
  const bool lazy = std::none_of(group.begin(), group.end(), [](const auto& job) { return job->durable; });
  bool flush_after = false;
  try {
    Db& db = connection();
    // Connections commit with synchronous FULL, SQLite's default; a lazy group alone waits for no
    // disk, and a durable group on a WAL file leaves the wait to the flush thread.
    flush_after = !lazy && in_wal_mode();
    const bool normal = lazy || flush_after;
    if (normal) db.exec("PRAGMA synchronous=NORMAL");
    struct Restore {
      Db& db;
      bool normal;
      ~Restore() {
        if (normal) sqlite3_exec(db.handle(), "PRAGMA synchronous=FULL", nullptr, nullptr, nullptr);
      }
    } restore{db, normal};
    db.transaction([&] {
      for (auto& job : group) {
        db.exec("SAVEPOINT grouped_write");
        try {
          job->fn(db);
          db.exec("RELEASE grouped_write");
        } catch (...) {
          job->error = std::current_exception();
          db.exec("ROLLBACK TO grouped_write");
          db.exec("RELEASE grouped_write");
        }
      }
    });
  } catch (...) {
    fail_all(std::current_exception());
    return;
  }
  std::uint64_t ticket = 0;
  if (flush_after) {
    {
      std::lock_guard lock(wal_path_mutex_);
      wal_path_ = sqlite3_filename_wal(sqlite3_db_filename(connection().handle(), "main"));
    }
    ticket = committed_.fetch_add(1) + 1;
  }
  for (auto& job : group) {
    job->done = true;
    if (job->durable) job->flush_ticket = ticket;
    if (job->error || !job->after) continue;
    try {
      job->after();
    } catch (...) {
      job->error = std::current_exception();
    }
  }
}

void DbWorker::drain() { drain_loop(*loop_); }

void DbWorker::close() {
  std::promise<void> done;
  asio::post(loop_->io, [this, &done] {
    db_.reset();
    open_ = false;
    done.set_value();
  });
  done.get_future().wait();
  // A checkpoint posted by the last commits holds a connection to the file: the caller may be
  // about to move or remove it.
  drain_loop(*checkpoint_loop_);
}

}  // namespace mnera
