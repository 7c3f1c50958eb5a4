#include "store/postgres/pg_sql.h"

#include <fmt/format.h>

#include "common/nul_text.h"
#include "common/time_iso.h"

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

pqxx::result exec(pqxx::transaction_base& tx, const std::string& sql, const Params& params) {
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
