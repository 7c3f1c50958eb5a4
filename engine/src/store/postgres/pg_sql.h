// Statement building for the Postgres store: numbered placeholders with their values, the
// conditions of a WHERE clause, and reading times and arrays back in fixed text forms.
#pragma once
#include <cstdint>
#include <optional>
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
// refused with NulTextError before anything is sent.
pqxx::result exec(pqxx::transaction_base& tx, const std::string& sql, const Params& params = {});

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
