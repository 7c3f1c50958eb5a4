// Statement building for the Postgres store: numbered placeholders with their values, the
// conditions of a WHERE clause, and reading times and arrays back in fixed text forms.
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <pqxx/pqxx>

namespace mnera::pg {

// The values of a statement's placeholders, numbered $1, $2, ... in the order they are added.
// Every value travels as text (or null); the statement casts where the column needs a type.
class Params {
 public:
  // Appends a value and gives its placeholder.
  std::string add(std::optional<std::string> value);
  std::string add(const char* value) { return add(std::optional<std::string>(value)); }
  std::string add(std::int64_t value);
  std::string add(int value) { return add(static_cast<std::int64_t>(value)); }
  std::string add(double value);
  std::string add(bool value);
  // A text array literal holding `items` exactly (cast it: $n::text[] or $n::uuid[]).
  std::string add_array(const std::vector<std::string>& items);

  const std::vector<std::optional<std::string>>& values() const { return values_; }

 private:
  std::vector<std::optional<std::string>> values_;
};

// A conjunction of conditions whose values live in `params`.
struct Conditions {
  Params params;
  std::vector<std::string> clauses;

  void add(std::string clause) { clauses.push_back(std::move(clause)); }
  // " WHERE a AND b", or nothing without conditions.
  std::string where() const;
};

// Runs `sql` with the parameters on `tx`. A value holding U+0000, which libpq would cut there, is
// refused with NulTextError before anything is sent. A statement that may write, sent outside a
// transaction, is noted for the running operation (see Operation).
pqxx::result exec(pqxx::transaction_base& tx, const std::string& sql, const Params& params = {});

// A transaction that the connection's loss ended before its commit, or whose commit the server
// reports as not made: nothing of it was kept, so the operation may run again.
class NotCommitted : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The store operation running on this thread, for exec and commit: whether one of its statements
// may have changed something outside a transaction (so its connection's loss leaves the outcome
// unknown), and how to open a connection of its own to check a commit.
class Operation {
 public:
  using Opener = std::function<std::unique_ptr<pqxx::connection>()>;
  // `answer_limit`: how long a commit (or the check of a lost one) waits for the server's answer
  // before its connection counts as lost; `in_progress_patience`: how long a lost commit may still
  // show as in progress (the server ends the session of a silent client within its idle bound).
  explicit Operation(Opener opener, std::chrono::milliseconds answer_limit = {},
                     std::chrono::milliseconds in_progress_patience = std::chrono::seconds(10));
  ~Operation();
  Operation(const Operation&) = delete;
  // True once a statement that may write has been sent outside a transaction.
  bool wrote_outside_transaction() const { return wrote_; }

 private:
  friend pqxx::result exec(pqxx::transaction_base&, const std::string&, const Params&);
  friend void commit(pqxx::dbtransaction& tx, std::optional<std::string> xid);
  Opener opener_;
  const std::chrono::milliseconds answer_limit_;
  const std::chrono::milliseconds in_progress_patience_;
  bool wrote_ = false;
  Operation* outer_;
};

// Counts a change of the memories in the recall-answer generation, inside the change's own
// transaction `tx`: every cached recall answer is stale from its commit on, and is not served
// until a drop of the recall answers has followed (see invalidate_recall_cache). Answers the
// transaction's id, for commit: every transaction counted here writes the one generation row, so
// the row is held for as few round trips as possible.
std::string count_recall_answers_stale(pqxx::transaction_base& tx);

// Commits `tx`, waiting for the answer no longer than the running operation's answer limit (then
// the connection counts as broken). When the connection breaks during the commit, the outcome is asked of the server on
// a connection of its own (by the transaction's id, `xid` when the caller has it already) instead
// of guessed: a commit that was made returns normally, one that was not throws NotCommitted, and
// when the server cannot be asked the loss's error (pqxx::in_doubt_error) passes on.
void commit(pqxx::dbtransaction& tx, std::optional<std::string> xid = std::nullopt);

// A caller's ISO 8601 time as naive UTC text (TimeParseError when it does not parse).
std::string utc_time(std::string_view iso);
std::optional<std::string> utc_time_opt(const std::optional<std::string>& iso);

// The SQL expression that reads the time column `column` as naive UTC text with microseconds.
std::string time_text(std::string_view column);

// The field's text, nullopt when null.
std::optional<std::string> opt_text(const pqxx::field& field);
// A time read through time_text in wire form; nullopt when null.
std::optional<std::string> opt_wire_time(const pqxx::field& field);
std::string wire_time(const pqxx::field& field);

}  // namespace mnera::pg
