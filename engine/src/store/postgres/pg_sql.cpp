#include "store/postgres/pg_sql.h"

#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "common/nul_text.h"
#include "common/time_iso.h"
#include "store/postgres/pg_pool.h"

namespace mnera::pg {

std::string Params::add(std::optional<std::string> value) {
  values_.push_back(std::move(value));
  return "$" + std::to_string(values_.size());
}

std::string Params::add(std::int64_t value) { return add(std::optional<std::string>(std::to_string(value))); }

// Shortest text that reads back as the same double.
std::string Params::add(double value) { return add(std::optional<std::string>(fmt::format("{}", value))); }

std::string Params::add(bool value) { return add(value ? "true" : "false"); }

std::string Params::add_array(const std::vector<std::string>& items) {
  std::string literal = "{";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) literal += ',';
    literal += '"';
    for (char c : items[i]) {
      if (c == '"' || c == '\\') literal += '\\';
      literal += c;
    }
    literal += '"';
  }
  literal += '}';
  return add(std::optional<std::string>(std::move(literal)));
}

std::string Conditions::where() const {
  std::string out;
  for (std::size_t i = 0; i < clauses.size(); ++i) out += (i ? " AND " : " WHERE ") + clauses[i];
  return out;
}

namespace {

thread_local Operation* current_operation = nullptr;

// Whether a statement may change anything: all but plain reads.
bool may_write(std::string_view sql) {
  std::size_t at = sql.find_first_not_of(" \t\r\n(");
  if (at == std::string_view::npos) return false;
  std::string_view first = sql.substr(at, 6);
  return !(first.size() == 6 && (first[0] | 0x20) == 's' && (first[1] | 0x20) == 'e' && (first[2] | 0x20) == 'l' &&
           (first[3] | 0x20) == 'e' && (first[4] | 0x20) == 'c' && (first[5] | 0x20) == 't');
}

}  // namespace

Operation::Operation(Opener opener, std::chrono::milliseconds answer_limit,
                     std::chrono::milliseconds in_progress_patience)
    : opener_(std::move(opener)),
      answer_limit_(answer_limit),
      in_progress_patience_(in_progress_patience),
      outer_(current_operation) {
  current_operation = this;
}

Operation::~Operation() { current_operation = outer_; }

std::string count_recall_answers_stale(pqxx::transaction_base& tx) {
  return tx
      .exec(
          "UPDATE recall_cache_generation SET generation = generation + 1 WHERE id = 1 "
          "RETURNING txid_current()::text")[0][0]
      .c_str();
}

void commit(pqxx::dbtransaction& tx, std::optional<std::string> xid) {
  // The id is only asked for when the outcome of a lost commit can be checked.
  const bool checkable = current_operation && current_operation->opener_;
  if (checkable && !xid) xid = tx.exec("SELECT txid_current()::text")[0][0].c_str();
  const auto answer_limit = current_operation ? current_operation->answer_limit_ : std::chrono::milliseconds(0);
  try {
    // A peer that goes silent (a dropped route, a frozen host) would hold the commit forever: the
    // socket is shut down once the limit runs out, which libpq reports as a broken connection.
    SocketDeadline answer(tx.conn().sock(), answer_limit);
    tx.commit();
    return;
  } catch (const pqxx::in_doubt_error&) {
    const std::exception_ptr doubt = std::current_exception();
    if (!checkable) throw;
    const auto deadline = std::chrono::steady_clock::now() + current_operation->in_progress_patience_;
    while (true) {
      std::optional<std::string> status;
      try {
        auto connection = current_operation->opener_();
        SocketDeadline check_answer(connection->sock(), answer_limit);
        pqxx::nontransaction check(*connection);
        auto field = check.exec_params("SELECT txid_status($1::bigint)", *xid)[0][0];
        if (!field.is_null()) status = field.c_str();
      } catch (const std::exception&) {
        std::rethrow_exception(doubt);  // the server cannot be asked: the outcome stays unknown
      }
      if (status == "committed") return;
      if (status != "in progress") {
        throw NotCommitted("the connection to Postgres broke during a commit, which the server did not make");
      }
      if (std::chrono::steady_clock::now() >= deadline) std::rethrow_exception(doubt);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
}

pqxx::result exec(pqxx::transaction_base& tx, const std::string& sql, const Params& params) {
  if (current_operation && dynamic_cast<pqxx::nontransaction*>(&tx) && may_write(sql)) current_operation->wrote_ = true;
  std::vector<const char*> values;
  values.reserve(params.values().size());
  for (const auto& v : params.values()) {
    // libpq takes each value as a C string: a NUL would end it there, silently.
    if (v && holds_nul(*v)) throw NulTextError();
    values.push_back(v ? v->c_str() : nullptr);
  }
  return tx.exec_params(sql, pqxx::prepare::make_dynamic_params(values));
}

std::string utc_time(std::string_view iso) { return format_stored(parse_iso(iso)); }

std::optional<std::string> utc_time_opt(const std::optional<std::string>& iso) {
  if (!iso) return std::nullopt;
  return utc_time(*iso);
}

std::string time_text(std::string_view column) {
  return fmt::format("to_char({}, 'YYYY-MM-DD\"T\"HH24:MI:SS.US')", column);
}

std::optional<std::string> opt_text(const pqxx::field& field) {
  if (field.is_null()) return std::nullopt;
  return std::string(field.c_str(), field.size());
}

std::optional<std::string> opt_wire_time(const pqxx::field& field) {
  if (field.is_null()) return std::nullopt;
  return stored_to_wire(field.c_str());
}

std::string wire_time(const pqxx::field& field) { return stored_to_wire(field.c_str()); }

}  // namespace mnera::pg
